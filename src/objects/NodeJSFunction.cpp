#include "halvorn/NodeJSFunction.h"

#include <exception>

#include "halvorn/Assert.h"
#include "halvorn/Conversion.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSWatchdog.h"
#include "host/ScriptEntry.h"
#include "platform/MainThread.h"

namespace halvorn {

namespace {

// The block wrapper's function reaches its wrapper through this cell, never
// through the wrapper's own address: the function can outlive the wrapper, and
// the cell is how a late call finds out. The wrapper clears `self` when it goes;
// the cell itself goes when the engine collects the function.
struct Liveness {
  const NodeJSFunction* self;
  v8::Global<v8::Function> function;

  static void Collected(const v8::WeakCallbackInfo<Liveness>& info) {
    Liveness* liveness = info.GetParameter();
    liveness->function.Reset();
    delete liveness;
  }
};

// A function runs in the context it belongs to.
v8::Local<v8::Context> ContextOf(v8::Isolate* isolate, v8::Local<v8::Function> function) {
  v8::Local<v8::Context> context;
  if (function->GetCreationContext().ToLocal(&context)) return context;
  return isolate->GetCurrentContext();
}

void ThrowError(v8::Isolate* isolate, const QString& message) {
  const QByteArray text = message.toUtf8();
  isolate->ThrowException(v8::Exception::Error(
      v8::String::NewFromUtf8(isolate, text.constData(), v8::NewStringType::kNormal, static_cast<int>(text.size()))
          .ToLocalChecked()));
}

void SetError(NodeJSError* error, const QString& description) {
  if (error) *error = NodeJSError::nodeErrorWithLocalizedDescription(description);
}

v8::Local<v8::Function> NewFunction(v8::FunctionCallback callback, v8::Local<v8::Value> data) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  // The factories' calling rule: new functions belong to the caller's context.
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  HALVORN_ASSERT(!context.IsEmpty());
  // v8::Function::New gives each wrapper a template of its own that the
  // context does not cache, so the engine can collect the function once
  // neither this object nor script refers to it.
  return v8::Function::New(context, callback, data).FromMaybe(v8::Local<v8::Function>());
}

}  // namespace

class NodeJSFunction::State {
 public:
  v8::Global<v8::Function> function;
  // Shared with the calls running it, so that a block that lets go of its own
  // wrapper finishes its call.
  std::shared_ptr<const Block> block;
  // Not owned: the engine's collection of the function deletes it.
  Liveness* liveness = nullptr;
};

NodeJSFunction::NodeJSFunction(ConstructionKey) : state_(std::make_unique<State>()) {}

NodeJSFunction::~NodeJSFunction() {
  // Letting go of the engine handle off the main thread would race the engine.
  platform::RequireMainThread("NodeJSFunction::~NodeJSFunction");
  if (state_->liveness) state_->liveness->self = nullptr;
}

void NodeJSFunction::holdFunction(v8::Local<v8::Function> function) {
  platform::RequireMainThread("NodeJSFunction::functionWithFunction");
  state_->function.Reset(v8::Isolate::GetCurrent(), function);
}

void NodeJSFunction::holdCFunction(v8::FunctionCallback function, void* data) {
  platform::RequireMainThread("NodeJSFunction::functionWithCFunction");
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::External> dataValue = v8::External::New(isolate, data ? data : this);
  state_->function.Reset(isolate, NewFunction(function, dataValue));
}

void NodeJSFunction::holdBlock(Block block) {
  platform::RequireMainThread("NodeJSFunction::functionWithBlock");
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  state_->block = std::make_shared<const Block>(std::move(block));
  auto* liveness = new Liveness{this, {}};
  v8::Local<v8::Function> function = NewFunction(InvocationProxy, v8::External::New(isolate, liveness));
  if (function.IsEmpty()) {
    delete liveness;
    return;
  }
  state_->liveness = liveness;
  state_->function.Reset(isolate, function);
  liveness->function.Reset(isolate, function);
  liveness->function.SetWeak(liveness, &Liveness::Collected, v8::WeakCallbackType::kParameter);
}

void NodeJSFunction::InvocationProxy(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Local<v8::Value> data = info.Data();
  HALVORN_ASSERT(!data.IsEmpty());
  const NodeJSFunction* self = static_cast<Liveness*>(data.As<v8::External>()->Value())->self;
  if (!self) {
    ThrowError(info.GetIsolate(),
               QStringLiteral("native function called after its NodeJSFunction wrapper was destroyed"));
    return;
  }
  HALVORN_ASSERT(self->state_->block != nullptr);
  // The block may let go of its own wrapper while it runs; this copy keeps it
  // alive until it returns.
  const std::shared_ptr<const Block> block = self->state_->block;
  v8::Local<v8::Value> result;
  // A C++ exception must not unwind through the engine's frames.
  try {
    result = (*block)(info);
  } catch (const std::exception& exception) {
    ThrowError(info.GetIsolate(), QStringLiteral("native exception: %1").arg(QString::fromUtf8(exception.what())));
    return;
  } catch (...) {
    ThrowError(info.GetIsolate(), QStringLiteral("native exception"));
    return;
  }
  if (!result.IsEmpty()) info.GetReturnValue().Set(result);
}

v8::Local<v8::Value> NodeJSFunction::callWithV8Arguments(const v8::Local<v8::Value>* arguments, int count,
                                                         v8::Local<v8::Value> thisObject, NodeJSError* error) const {
  platform::RequireMainThread("NodeJSFunction::callWithV8Arguments");
  if (halvorn::host::RuntimeEnded()) {
    SetError(error, QString::fromLatin1(host::kRuntimeEndedDescription));
    return {};
  }
  HALVORN_ASSERT(!function().IsEmpty());
  HALVORN_ASSERT(count == 0 || (count > 0 && arguments != nullptr));
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Function> function = this->function();
  v8::Local<v8::Value> receiver = thisObject.IsEmpty() ? v8::Local<v8::Value>(function) : thisObject;
  if (!receiver->IsObject()) {
    SetError(error, QStringLiteral("thisObject is not an object"));
    return {};
  }
  // An empty argument handle is no value: script sees undefined.
  std::vector<v8::Local<v8::Value>> filled;
  for (int i = 0; i < count; ++i) {
    if (!arguments[i].IsEmpty()) continue;
    filled.assign(arguments, arguments + count);
    for (v8::Local<v8::Value>& argument : filled) {
      if (argument.IsEmpty()) argument = v8::Undefined(isolate);
    }
    arguments = filled.data();
    break;
  }

  v8::Local<v8::Context> context = ContextOf(isolate, function);
  v8::Context::Scope enter(context);
  halvorn::host::ScriptEntryScope entry(isolate);
  if (entry.refused()) {
    if (error) *error = NodeJSError::nodeErrorWithLocalizedDescription(QString::fromLatin1(NodeJSWatchdog::kRefusedDescription));
    return {};
  }
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Value> result;
  if (!function->Call(context, receiver, count, const_cast<v8::Local<v8::Value>*>(arguments)).ToLocal(&result) &&
      error) {
    *error = entry.interrupted() ? NodeJSError::nodeErrorWithLocalizedDescription(
                                       QString::fromLatin1(NodeJSWatchdog::kInterruptedDescription))
                                 : NodeJSError::errorFromV8TryCatch(tryCatch);
  }
  return scope.Escape(result);
}

v8::Local<v8::Value> NodeJSFunction::callWithV8Arguments(const v8::Local<v8::Value>* arguments, int count,
                                                         NodeJSError* error) const {
  return callWithV8Arguments(arguments, count, v8::Local<v8::Value>(), error);
}

v8::Local<v8::Value> NodeJSFunction::callWithThisObject(v8::Local<v8::Value> thisObject, NodeJSError* error) const {
  return callWithV8Arguments(nullptr, 0, thisObject, error);
}

v8::Local<v8::Value> NodeJSFunction::callAndSetError(NodeJSError* error) const {
  return callWithV8Arguments(nullptr, 0, v8::Local<v8::Value>(), error);
}

v8::Local<v8::Value> NodeJSFunction::call() const {
  v8::EscapableHandleScope scope(v8::Isolate::GetCurrent());
  NodeJSError error;
  v8::Local<v8::Value> result = callAndSetError(&error);
  if (result.IsEmpty()) Log("error in halvorn::NodeJSFunction::call(): %s", qPrintable(error.description()));
  return scope.Escape(result);
}

v8::Local<v8::Function> NodeJSFunction::function() const {
  platform::RequireMainThread("NodeJSFunction::function");
  if (state_->function.IsEmpty()) return {};
  return state_->function.Get(v8::Isolate::GetCurrent());
}

v8::Local<v8::Value> NodeJSFunction::v8Value() const { return function(); }

QString NodeJSFunction::description() const {
  if (state_->function.IsEmpty()) return QStringLiteral("<null>");
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Function> function = this->function();
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::String> text;
  if (!function->FunctionProtoToString(ContextOf(isolate, function)).ToLocal(&text)) return QStringLiteral("function");
  return halvorn::stringWithV8String(text);
}

v8::Local<v8::Function> NodeJSFunction::FunctionFromSource(const QString& source, const QString& origin,
                                                           v8::Local<v8::Context> context, NodeJSError* error) {
  platform::RequireMainThread("NodeJSFunction::functionFromString");
  v8::EscapableHandleScope scope(v8::Isolate::GetCurrent());
  QString text = source.trimmed();
  if (text.isEmpty()) {
    SetError(error, QStringLiteral("empty source"));
    return {};
  }
  // The closing parenthesis goes on a line of its own, so that a trailing
  // line comment cannot swallow it; the source keeps its line numbers.
  if (text.startsWith(QLatin1String("function"))) text = QLatin1Char('(') + text + QLatin1String("\n)");
  v8::Local<v8::Value> value = NodeJS::eval(text, origin, context, error);
  if (value.IsEmpty()) return {};
  if (!value->IsFunction()) {
    SetError(error, QStringLiteral("CompileError: not a function"));
    return {};
  }
  return scope.Escape(value.As<v8::Function>());
}

void NodeJSFunction::RequireMainThread(const char* function) { platform::RequireMainThread(function); }

}  // namespace halvorn
