// Small script helpers for the bridge and object tests.
#pragma once

#include <gtest/gtest.h>
#include <v8.h>

#include <QString>

#include <cstdio>
#include <functional>
#include <string>

#include "halvorn/NodeJS.h"

namespace halvorn::test {

// The completion value of `source` in the main context; a failure fails the
// test and gives an empty handle.
inline v8::Local<v8::Value> Eval(const QString& source) {
  NodeJSError error;
  v8::Local<v8::Value> value = NodeJS::eval(source, QStringLiteral("<test>"), {}, &error);
  EXPECT_FALSE(value.IsEmpty()) << source.toStdString() << ": " << error.description().toStdString();
  return value;
}

// Whether `predicate`, a script expression over `v`, holds for `value`.
inline bool Holds(v8::Local<v8::Value> value, const QString& predicate) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::Value> check = Eval(QStringLiteral("(v) => (%1)").arg(predicate));
  if (check.IsEmpty() || value.IsEmpty()) return false;
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Value> result;
  if (!check.As<v8::Function>()->Call(context, v8::Undefined(isolate), 1, &value).ToLocal(&result)) return false;
  return result->IsTrue();
}

// What the process writes to standard error while `body` runs (the log goes
// there).
inline std::string CaptureStderr(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  std::fflush(stderr);
  return testing::internal::GetCapturedStderr();
}

}  // namespace halvorn::test
