// Small helpers shared by the evaluation tests.
#pragma once

#include <v8.h>

#include <QString>

#include <ostream>

#include "halvorn/Conversion.h"
#include "halvorn/NodeJS.h"

// gtest prints QStrings as text.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace halvorn::test {

// Evaluates in the main context and gives the result as a string; a failure
// gives "<failed: description>".
inline QString EvalToString(const QString& source) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  NodeJSError error;
  v8::Local<v8::Value> value = NodeJS::eval(source, QStringLiteral("<test>"), {}, &error);
  if (value.IsEmpty()) return QStringLiteral("<failed: %1>").arg(error.localizedDescription());
  v8::Local<v8::String> text;
  if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&text)) return QStringLiteral("<not a string>");
  return stringWithV8String(text);
}

// Puts a native function on the main context's global object.
inline void SetGlobalFunction(const char* name, v8::FunctionCallback callback) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = NodeJS::mainContext();
  v8::Local<v8::String> key = v8::String::NewFromUtf8(isolate, name).ToLocalChecked();
  context->Global()->Set(context, key, v8::Function::New(context, callback).ToLocalChecked()).Check();
}

}  // namespace halvorn::test
