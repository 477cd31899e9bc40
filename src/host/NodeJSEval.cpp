// The facade's evaluation: the main context, `process`, and compiling and
// evaluating source text with failures as error records.

#include <v8.h>

#include <QByteArray>

#include <optional>

#include "HostState.h"
#include "ScriptEntry.h"
#include "halvorn/Assert.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSWatchdog.h"
#include "platform/MainThread.h"
#include "Watchdog.h"

namespace halvorn {

namespace {

// The engine cannot go on after the failure: the record is logged and the
// process ends the way node's process.exit(3) would.
[[noreturn]] void EndWithFatalError(const NodeJSError& error) {
  halvorn::Log("fatal: %s", qPrintable(error.description()));
  halvorn::host::ExitProcess(3);
}

// Length -1: the engine's string ends at the text's first U+0000.
v8::MaybeLocal<v8::String> ScriptString(v8::Isolate* isolate, const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return v8::String::NewFromUtf8(isolate, utf8.constData(), v8::NewStringType::kNormal, -1);
}

v8::MaybeLocal<v8::Script> CompileText(v8::Local<v8::Context> context, const QString& source, const QString& origin) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::String> text;
  if (!ScriptString(isolate, source).ToLocal(&text)) return {};
  v8::Local<v8::String> name;
  if (!origin.isNull() && !ScriptString(isolate, origin).ToLocal(&name)) return {};
  // The host-defined options give the code node's import(), resolving against
  // the working directory; without an origin the script has no name.
  v8::ScriptOrigin scriptOrigin(isolate, name, 0, 0, false, -1, {}, false, false, false,
                                host::HostState::Find(isolate)->session().importOptionsForEval());
  return v8::Script::Compile(context, text, &scriptOrigin);
}

void SetError(NodeJSError* error, const QString& description) {
  if (error) *error = NodeJSError::nodeErrorWithLocalizedDescription(description);
}

void SetRefused(NodeJSError* error) { SetError(error, QString::fromLatin1(NodeJSWatchdog::kRefusedDescription)); }

void SetInterrupted(NodeJSError* error) { SetError(error, QString::fromLatin1(NodeJSWatchdog::kInterruptedDescription)); }

}  // namespace

v8::Local<v8::Context> NodeJS::mainContext() {
  platform::RequireMainThread("NodeJS::mainContext");
  // Before the runtime starts there is no isolate, and so no state.
  const host::HostState* state = host::HostState::FindCurrent();
  return state ? state->mainContext() : v8::Local<v8::Context>();
}

v8::Local<v8::Object> NodeJS::process() {
  platform::RequireMainThread("NodeJS::process");
  host::HostState* state = host::HostState::FindCurrent();
  if (!state || !state->hasMainContext()) return {};
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Context> context = mainContext();
  // A script may have replaced the global with an accessor that throws, or with
  // something that is not an object: then there is no process object to give.
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Value> value;
  if (!context->Global()->Get(context, state->processName()).ToLocal(&value) || !value->IsObject()) return {};
  return scope.Escape(value.As<v8::Object>());
}

v8::Local<v8::Script> NodeJS::compile(const QString& source, const QString& origin, v8::Local<v8::Context> context,
                                      NodeJSError* error) {
  platform::RequireMainThread("NodeJS::compile");
  if (halvorn::host::RuntimeEnded()) {
    SetError(error, QString::fromLatin1(halvorn::host::kRuntimeEndedDescription));
    return {};
  }
  HALVORN_ASSERT(!mainContext().IsEmpty());
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Context> main = mainContext();
  v8::Context::Scope enterMain(main);
  std::optional<v8::Context::Scope> enterGiven;
  if (!context.IsEmpty()) enterGiven.emplace(context);

  if (source.isNull()) {
    SetError(error, QStringLiteral("no source text"));
    return {};
  }
  if (halvorn::host::ScriptEntriesRefused()) {
    SetRefused(error);
    return {};
  }

  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Script> script;
  if (!CompileText(context.IsEmpty() ? main : context, source, origin).ToLocal(&script) && error) {
    if (tryCatch.HasCaught()) {
      *error = NodeJSError::errorFromV8TryCatch(tryCatch);
      if (!tryCatch.CanContinue()) EndWithFatalError(*error);
    } else {
      SetError(error, QStringLiteral("internal error"));
    }
  }
  return scope.Escape(script);
}

v8::Local<v8::Value> NodeJS::eval(const QString& source, const QString& origin, v8::Local<v8::Context> context,
                                  NodeJSError* error) {
  platform::RequireMainThread("NodeJS::eval");
  if (halvorn::host::RuntimeEnded()) {
    SetError(error, QString::fromLatin1(halvorn::host::kRuntimeEndedDescription));
    return {};
  }
  HALVORN_ASSERT(!mainContext().IsEmpty());
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Context> main = mainContext();
  v8::Context::Scope enterMain(main);
  // Ticks and promise jobs the script queues run when this closes, after the
  // try/catch below is gone: what fails there is node's to report, as after
  // any of its own callbacks.
  halvorn::host::ScriptEntryScope entry(isolate);
  if (entry.refused()) {
    SetRefused(error);
    return {};
  }

  v8::Local<v8::Script> script = compile(source, origin, context, error);
  if (script.IsEmpty()) return {};

  // The script runs in the context it is bound to; its failure is described
  // from there.
  v8::Local<v8::Context> bound = context.IsEmpty() ? main : context;
  v8::Context::Scope enterBound(bound);
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Value> result;
  if (!script->Run(bound).ToLocal(&result) && error) {
    // The watchdog's interruption is the caller's to show, not fatal: the
    // termination is cancelled once the script has unwound.
    if (entry.interrupted()) {
      SetInterrupted(error);
      return {};
    }
    *error = NodeJSError::errorFromV8TryCatch(tryCatch);
    if (tryCatch.HasCaught() && !tryCatch.CanContinue()) EndWithFatalError(*error);
  }
  return scope.Escape(result);
}

}  // namespace halvorn
