#include "halvorn/NodeJSScript.h"

#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"
#include "host/HostState.h"
#include "host/ScriptEntry.h"

namespace halvorn {

std::shared_ptr<NodeJSScript> NodeJSScript::compiledScriptFromSource(const QString& source, const QString& origin,
                                                                     v8::Local<v8::Context> context,
                                                                     NodeJSError* error) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Script> script = NodeJS::compile(source, origin, context, error);
  if (script.IsEmpty()) return nullptr;
  auto object = std::make_shared<NodeJSScript>();
  object->hold(script, context.IsEmpty() ? NodeJS::mainContext() : context);
  return object;
}

std::shared_ptr<NodeJSScript> NodeJSScript::compiledScriptFromSource(const QString& source, NodeJSError* error) {
  return compiledScriptFromSource(source, QString(), v8::Local<v8::Context>(), error);
}

std::shared_ptr<NodeJSScript> NodeJSScript::compiledScriptFromSource(const QString& source) {
  NodeJSError error;
  std::shared_ptr<NodeJSScript> script = compiledScriptFromSource(source, &error);
  if (!script && error) halvorn::Log("%s %s", __PRETTY_FUNCTION__, qPrintable(error.description()));
  return script;
}

std::shared_ptr<NodeJSScript> NodeJSScript::scriptWithScript(v8::Local<v8::Script> script) {
  auto object = std::make_shared<NodeJSScript>();
  object->initWithScript(script);
  return object;
}

void NodeJSScript::initWithScript(v8::Local<v8::Script> script) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  hold(script, context.IsEmpty() ? halvorn::host::MainContext().Get(isolate) : context);
}

void NodeJSScript::hold(v8::Local<v8::Script> script, v8::Local<v8::Context> context) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  script_.Reset(isolate, script);
  context_.Reset(isolate, script.IsEmpty() ? v8::Local<v8::Context>() : context);
}

v8::Local<v8::Value> NodeJSScript::run(NodeJSError* error) {
  if (script_.IsEmpty() || context_.IsEmpty()) {
    if (error) *error = NodeJSError::nodeErrorWithLocalizedDescription(QStringLiteral("no script"));
    return {};
  }
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Context> context = context_.Get(isolate);
  v8::Context::Scope enter(context);
  halvorn::host::ScriptEntryScope entry(isolate);
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Value> result;
  if (!script_.Get(isolate)->Run(context).ToLocal(&result) && error) {
    *error = NodeJSError::errorFromV8TryCatch(tryCatch);
  }
  return scope.Escape(result);
}

QString NodeJSScript::description() const {
  if (script_.IsEmpty()) return QStringLiteral("<null>");
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  return QString::number(script_.Get(isolate)->GetUnboundScript()->GetId());
}

QDebug operator<<(QDebug stream, const std::shared_ptr<NodeJSScript>& script) {
  QDebugStateSaver saver(stream);
  stream.noquote() << (script ? script->description() : QStringLiteral("<null>"));
  return stream;
}

}  // namespace halvorn
