/*
 * Calls the console's helper functions in script and turns their answers into Qt values. The
 * methods go through call(), which gets the function from helper() and reduces a missing helper or
 * a failed call to an empty handle, which they then read as nothing to do. Promises are the one
 * case that answers later: whenSettled() stores the callback under a number, and script hands that
 * number back to a single shared function.
 */
#include "ConsoleScript.h"

#include <unordered_map>

#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSFunction.h"

using namespace halvorn;

namespace {

QString ToQString(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  // An empty handle from a failed call() ends up here too and becomes a null string.
  if (value.IsEmpty() || !value->IsString()) return {};
  const v8::String::Value text(isolate, value);
  return QString(reinterpret_cast<const QChar*>(*text), text.length());
}

v8::Local<v8::String> ToV8(v8::Isolate* isolate, const QString& text) {
  return v8::String::NewFromTwoByte(isolate, reinterpret_cast<const uint16_t*>(text.utf16()),
                                    v8::NewStringType::kNormal, static_cast<int>(text.size()))
      .ToLocalChecked();
}

}  // namespace

v8::Local<v8::Function> ConsoleScript::helper(const char* name) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::EscapableHandleScope scope(isolate);
  // Looked up again on each call until found, then kept in a Global, since a local handle would
  // end with this scope.
  if (helpers_.IsEmpty()) {
    v8::Local<v8::Value> found = NodeJS::eval(QStringLiteral("process[Symbol.for('ostrelle.console')]"));
    if (found.IsEmpty() || !found->IsObject()) return {};
    helpers_.Reset(isolate, found.As<v8::Object>());
  }
  v8::Local<v8::Context> context = NodeJS::mainContext();
  v8::Local<v8::Value> function;
  if (!helpers_.Get(isolate)->Get(context, v8::String::NewFromUtf8(isolate, name).ToLocalChecked()).ToLocal(&function) ||
      !function->IsFunction()) {
    return {};
  }
  // Without Escape the handle would end with the scope opened above.
  return scope.Escape(function.As<v8::Function>());
}

v8::Local<v8::Value> ConsoleScript::call(const char* name, std::initializer_list<v8::Local<v8::Value>> arguments) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Function> function = helper(name);
  if (function.IsEmpty()) return {};
  NodeJSError error;
  v8::Local<v8::Value> result = NodeJSFunction::functionWithFunction(function)->callWithV8Arguments(
      arguments.begin(), static_cast<int>(arguments.size()), helpers_.Get(isolate), &error);
  // Empty means the call failed; a helper that returns undefined gives a handle that is not empty.
  // A missing helper returned earlier, without a log line.
  if (result.IsEmpty()) {
    Log("console support: %s failed: %s", name, qPrintable(error.localizedDescription()));
    return {};
  }
  return scope.Escape(result);
}

QString ConsoleScript::rewriteTopLevelAwait(const QString& source) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  return ToQString(isolate, call("rewriteTopLevelAwait", {ToV8(isolate, source)}));
}

void ConsoleScript::whenSettled(v8::Local<v8::Value> promise, Settled settled) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  if (!report_) {
    // One function for every settlement; the pending ones are found by id.
    report_ = NodeJSFunction::functionWithBlock([this](const v8::FunctionCallbackInfo<v8::Value>& info) {
      v8::Isolate* isolate = info.GetIsolate();
      // Numbers count up from 0, so -1, used when the conversion fails, finds no entry.
      const int id = info[0]->Int32Value(isolate->GetCurrentContext()).FromMaybe(-1);
      const auto found = settlements_.find(id);
      if (found != settlements_.end()) {
        const Settled settled = std::move(found->second);
        // Taken out before it is called: the callback may itself add or clear settlements, and a
        // second report of the same number finds nothing.
        settlements_.erase(found);
        settled(info[1]->BooleanValue(isolate), info[2]);
      }
      return v8::Local<v8::Value>(v8::Undefined(isolate));
    });
  }
  const int id = nextSettlement_++;
  // Stored before the call, so that a report made during the call would already find it. If the
  // call fails, the entry is removed again and the callback is dropped uncalled.
  settlements_.emplace(id, std::move(settled));
  if (call("settle", {promise, v8::Integer::New(isolate, id), report_->v8Value()}).IsEmpty()) settlements_.erase(id);
}

bool ConsoleScript::setLastResult(v8::Local<v8::Value> value) {
  v8::Local<v8::Value> taken = call("setLastResult", {value});
  // Only the value true counts; a failed call or any other answer gives false.
  return !taken.IsEmpty() && taken->IsTrue();
}

ConsoleScript::Completions ConsoleScript::complete(const QString& lineBeforeCaret) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  // Holds the handles made for each name below; the answer is copied into Qt strings, so none has
  // to outlive this method.
  v8::HandleScope scope(isolate);
  Completions completions;
  v8::Local<v8::Value> result = call("complete", {ToV8(isolate, lineBeforeCaret)});
  if (result.IsEmpty() || !result->IsObject()) return completions;
  v8::Local<v8::Context> context = NodeJS::mainContext();
  v8::Local<v8::Object> object = result.As<v8::Object>();
  v8::Local<v8::Value> prefix;
  v8::Local<v8::Value> names;
  if (!object->Get(context, v8::String::NewFromUtf8Literal(isolate, "prefix")).ToLocal(&prefix) ||
      !object->Get(context, v8::String::NewFromUtf8Literal(isolate, "names")).ToLocal(&names) || !names->IsArray()) {
    // valid is still false here, so a result without a names array reads as nothing to complete.
    return completions;
  }
  completions.valid = true;
  completions.prefix = ToQString(isolate, prefix);
  v8::Local<v8::Array> array = names.As<v8::Array>();
  completions.names.reserve(array->Length());
  for (uint32_t i = 0; i < array->Length(); ++i) {
    v8::Local<v8::Value> name;
    // A name that cannot be read is left out, and the rest are still collected.
    if (array->Get(context, i).ToLocal(&name)) completions.names.append(ToQString(isolate, name));
  }
  return completions;
}
