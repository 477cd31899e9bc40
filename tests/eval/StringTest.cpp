// Engine strings as QStrings.
#include <gtest/gtest.h>

#include "EvalSupport.h"

namespace {

TEST(StringWithV8String, KeepsTextUpToTheFirstNul) {
  struct Row {
    QString engine;
    QString expected;
  };
  const Row rows[] = {
      {QStringLiteral("abc"), QStringLiteral("abc")},
      {QString::fromUtf8("Ångström, naïve, Œuvre"), QString::fromUtf8("Ångström, naïve, Œuvre")},
      {QString::fromUtf8("wide 😀 chars"), QString::fromUtf8("wide 😀 chars")},
      {QString(), QString("")},
      {QStringLiteral("ab") + QChar(0) + QStringLiteral("cd"), QStringLiteral("ab")},
  };
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  for (size_t row = 0; row < std::size(rows); ++row) {
    // A scope for each row frees that row's handles before the next one begins.
    v8::HandleScope scope(isolate);
    // Built from UTF-16 so that the U+0000 really is inside the engine string.
    const QString& text = rows[row].engine;
    // The explicit length keeps the fifth row at 5 units, "ab", U+0000, "cd"; without it V8 would
    // measure up to the NUL and the row would test nothing.
    v8::Local<v8::String> string =
        v8::String::NewFromTwoByte(isolate, reinterpret_cast<const uint16_t*>(text.utf16()), v8::NewStringType::kNormal,
                                   static_cast<int>(text.size()))
            .ToLocalChecked();
    const QString converted = halvorn::stringWithV8String(string);
    EXPECT_EQ(converted, rows[row].expected) << "row " << row;
    // QString's == treats null and empty as equal, so only this check shows that the empty row
    // gives an empty string, not a null one.
    EXPECT_FALSE(converted.isNull()) << "row " << row;
  }
}

}  // namespace
