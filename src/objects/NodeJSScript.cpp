/*
 * Compiles JavaScript source through NodeJS, keeps the script with its context in persistent
 * handles, and runs it on request. hold() has to store a script before run() has anything to
 * execute, and run() enters the stored context, whichever one the caller is in. A failed compile
 * or run returns an empty handle and fills the caller's optional NodeJSError, which success leaves
 * untouched.
 */
#include "halvorn/NodeJSScript.h"

#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSWatchdog.h"
#include "host/ScriptEntry.h"
#include "platform/MainThread.h"

namespace halvorn {

v8::Local<v8::Script> NodeJSScript::Compile(const QString& source, const QString& origin,
                                            v8::Local<v8::Context> context, NodeJSError* error, LogFailure log) {
  platform::RequireMainThread("NodeJSScript::compiledScriptFromSource");
  // The facade's fatal rule applies whenever a record is asked for, by the
  // caller or for the log.
  NodeJSError record;
  const bool wantRecord = error || log == LogFailure::Yes;
  v8::Local<v8::Script> script = NodeJS::compile(source, origin, context, wantRecord ? &record : nullptr);
  if (script.IsEmpty()) {
    if (error) *error = record;
    if (log == LogFailure::Yes && record) {
      Log("halvorn::NodeJSScript::compiledScriptFromSource(const QString&) %s", qPrintable(record.description()));
    }
  }
  return script;
}

void NodeJSScript::hold(v8::Local<v8::Script> script, v8::Local<v8::Context> context) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  // An empty script drops the one held before and leaves context_ as it was; run() still refuses,
  // since it tests script_ too.
  script_.Reset(isolate, script);
  if (script.IsEmpty()) return;
  // No context given: the script was compiled in the main context.
  context_.Reset(isolate, context.IsEmpty() ? NodeJS::mainContext() : context);
}

v8::Local<v8::Value> NodeJSScript::run(NodeJSError* error) const {
  platform::RequireMainThread("NodeJSScript::run");
  // Comes before the first use of the isolate, so a call after the runtime's end gets an error and
  // never reaches V8.
  if (halvorn::host::RuntimeEnded()) {
    if (error) *error = NodeJSError::nodeErrorWithLocalizedDescription(QString::fromLatin1(host::kRuntimeEndedDescription));
    return {};
  }
  if (script_.IsEmpty() || context_.IsEmpty()) {
    if (error) *error = NodeJSError::nodeErrorWithLocalizedDescription(QStringLiteral("no script"));
    return {};
  }
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  // The result's handle is made inside this scope and would die with it; Escape() below moves it
  // out to the caller's.
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Context> context = context_.Get(isolate);
  v8::Context::Scope enter(context);
  halvorn::host::ScriptEntryScope entry(isolate);
  if (entry.refused()) {
    if (error) *error = NodeJSError::nodeErrorWithLocalizedDescription(QString::fromLatin1(NodeJSWatchdog::kRefusedDescription));
    return {};
  }
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Value> result;
  // The error is built while tryCatch still holds the exception. An interruption is asked about
  // first, so it is reported with the watchdog's text and not as an exception of the script.
  if (!script_.Get(isolate)->Run(context).ToLocal(&result) && error) {
    *error = entry.interrupted() ? NodeJSError::nodeErrorWithLocalizedDescription(
                                       QString::fromLatin1(NodeJSWatchdog::kInterruptedDescription))
                                 : NodeJSError::errorFromV8TryCatch(tryCatch);
  }
  return scope.Escape(result);
}

v8::Local<v8::Script> NodeJSScript::script() const {
  platform::RequireMainThread("NodeJSScript::script");
  if (script_.IsEmpty()) return {};
  return script_.Get(v8::Isolate::GetCurrent());
}

QString NodeJSScript::description() const {
  if (script_.IsEmpty()) return QStringLiteral("<null>");
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  // The id belongs to the unbound script, so bindings of one script to several contexts print the
  // same number.
  return QString::number(script_.Get(isolate)->GetUnboundScript()->GetId());
}

QDebug operator<<(QDebug stream, const std::shared_ptr<NodeJSScript>& script) {
  QDebugStateSaver saver(stream);
  stream.noquote() << (script ? script->description() : QStringLiteral("<null>"));
  return stream;
}

void NodeJSScript::RequireMainThread(const char* function) { platform::RequireMainThread(function); }

}  // namespace halvorn
