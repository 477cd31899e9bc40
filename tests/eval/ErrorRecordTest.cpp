// Error records made from what a script throws, and from fixed texts.
#include <gtest/gtest.h>

#include "EvalSupport.h"
#include "halvorn/NodeJSError.h"

using namespace halvorn;

namespace {

// Checks the records that describe a failed evaluation: what a thrown value, a fixed text, an
// empty TryCatch and a terminated run each turn into. A table pairs scripts with the description,
// line and source line expected, and one loop runs its rows through NodeJS::eval and compares the
// userInfo map with the accessors that report the same facts. Match says how strictly a
// description is compared. The tests work in the isolate that is current when they start, so one
// must be entered already, and a termination requested here has to be cancelled here too.
enum class Match { Exactly, StartsWith, Contains };

// One script and the record it must leave. The sourceline is the full text of the line that threw,
// not just the throwing expression, and for a source of several lines it leaves the others out.
struct ThrownCase {
  const char* source;
  const char* description;
  // StartsWith suits a description that is a stack trace, whose later frames belong to the host
  // and not to the script.
  Match match;
  // Counted from 1: the source with "var x = 1;" before its throw expects 2.
  int lineno;
  const char* sourceline;
  // A second text the description must contain (for fallbacks), or null.
  const char* alsoContains = nullptr;
};

// Read together, the rows fix an order of choice: a stack with text wins, then an object's
// message, while a primitive gives its own text. An object without either is described by its
// missing message, so {} gives "undefined" and not "[object Object]".
const ThrownCase kThrownCases[] = {
    // A string has no stack trace: the description is the string itself.
    {"throw 'plain words'", "plain words", Match::Exactly, 1, "throw 'plain words'"},
    // An error's stack trace: name and message, then where it was thrown.
    {"throw new TypeError('bad thing')", "TypeError: bad thing\n", Match::StartsWith, 1,
     "throw new TypeError('bad thing')", "<input>:1"},
    {"throw {message: 'from a plain object'}", "from a plain object", Match::Exactly, 1,
     "throw {message: 'from a plain object'}"},
    {"throw {}", "undefined", Match::Exactly, 1, "throw {}"},
    {"throw null", "null", Match::Exactly, 1, "throw null"},
    {"throw undefined", "undefined", Match::Exactly, 1, "throw undefined"},
    {"throw 17", "17", Match::Exactly, 1, "throw 17"},
    // An empty stack has no text: the message is used instead.
    {"throw {stack: '', message: 'stack was empty'}", "stack was empty", Match::Exactly, 1,
     "throw {stack: '', message: 'stack was empty'}"},
    // What a "stack" getter throws must not replace the original exception
    // (its message, line and source line stay those of the first throw).
    {"var x = 1;\nthrow {get stack() { throw new Error('stack getter') }, message: 'kept'}", "kept", Match::Exactly,
     2, "throw {get stack() { throw new Error('stack getter') }, message: 'kept'}"},
    // Texts that cannot be made: the description says so and why.
    {"throw {get message() { throw new Error('getter failed') }}", "(its text could not be made: Error: getter failed)",
     Match::Contains, 1, "throw {get message() { throw new Error('getter failed') }}"},
    {"throw {message: {toString() { throw new RangeError('no text') }}}",
     "(its text could not be made: RangeError: no text)", Match::Contains, 1,
     "throw {message: {toString() { throw new RangeError('no text') }}}"},
    {"throw new Proxy({}, {get() { throw new Error('trap') }, has() { throw new Error('trap') }})",
     "(its text could not be made: Error: trap)", Match::Contains, 1,
     "throw new Proxy({}, {get() { throw new Error('trap') }, has() { throw new Error('trap') }})"},
    {"throw Symbol('sym')", "Symbol(sym) (its text could not be made: TypeError: Cannot convert a Symbol value to a string)",
     Match::Exactly, 1, "throw Symbol('sym')"},
};

TEST(ErrorRecord, RecordsWhatEachThrownValueGives) {
  for (size_t row = 0; row < std::size(kThrownCases); ++row) {
    const ThrownCase& c = kThrownCases[row];
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << c.source);
    // Opened anew for each row, so one row's handles are released before the next row runs.
    v8::HandleScope scope(v8::Isolate::GetCurrent());
    NodeJSError error;
    // Failure shows in two places: the returned handle is empty, and the record behind the pointer
    // is filled in.
    EXPECT_TRUE(NodeJS::eval(QString::fromUtf8(c.source), QStringLiteral("<input>"), {}, &error).IsEmpty());
    // A new NodeJSError is null, so this proves that eval wrote a record. Being an ASSERT, it also
    // ends the loop, and the remaining rows are not tried.
    ASSERT_FALSE(error.isNull());
    EXPECT_EQ(error.domain(), QStringLiteral("node.js"));
    EXPECT_EQ(error.code(), 0);
    const QVariantMap& info = error.userInfo();
    EXPECT_EQ(info.value("filename"), QVariant(QStringLiteral("<input>")));
    EXPECT_EQ(info.value("lineno"), QVariant(c.lineno));
    EXPECT_EQ(info.value("sourceline"), QVariant(QString::fromUtf8(c.sourceline)));
    EXPECT_EQ(error.fileName(), QStringLiteral("<input>"));
    EXPECT_EQ(error.line(), c.lineno);
    EXPECT_EQ(error.sourceLine(), QString::fromUtf8(c.sourceline));
    EXPECT_FALSE(error.isTermination());
    const QString description = info.value(NodeJSLocalizedDescriptionKey).toString();
    EXPECT_EQ(error.localizedDescription(), description);
    const QString expected = QString::fromUtf8(c.description);
    switch (c.match) {
      case Match::Exactly: EXPECT_EQ(description, expected); break;
      case Match::StartsWith: EXPECT_TRUE(description.startsWith(expected)) << description.toStdString(); break;
      case Match::Contains: EXPECT_TRUE(description.contains(expected)) << description.toStdString(); break;
    }
    // Only the TypeError row sets this: after the prefix is matched, its stack must still name
    // "<input>:1", the place of the throw.
    if (c.alsoContains) {
      EXPECT_TRUE(description.contains(c.alsoContains)) << description.toStdString();
    }
  }
}

TEST(ErrorRecord, WithoutOriginTheFilenameIsUndefined) {
  v8::HandleScope scope(v8::Isolate::GetCurrent());
  NodeJSError error;
  EXPECT_TRUE(NodeJS::eval(QStringLiteral("throw 'x'"), QString(), {}, &error).IsEmpty());
  // A null origin does not leave the entry out: it becomes the nine-letter text "undefined", which
  // code that reads filename has to expect.
  EXPECT_EQ(error.userInfo().value("filename"), QVariant(QStringLiteral("undefined")));
  EXPECT_EQ(error.localizedDescription(), QStringLiteral("x"));
}

TEST(ErrorRecord, FixedAndEmptyRecords) {
  const NodeJSError fixed = NodeJSError::nodeErrorWithLocalizedDescription(QStringLiteral("empty source"));
  EXPECT_EQ(fixed.domain(), QStringLiteral("node.js"));
  EXPECT_EQ(fixed.code(), 0);
  EXPECT_EQ(fixed.userInfo(), (QVariantMap{{NodeJSLocalizedDescriptionKey, QStringLiteral("empty source")}}));
  EXPECT_EQ(fixed.localizedDescription(), QStringLiteral("empty source"));
  EXPECT_TRUE(fixed.fileName().isNull());
  EXPECT_EQ(fixed.line(), 0);
  EXPECT_TRUE(fixed.sourceLine().isNull());
  EXPECT_FALSE(fixed.isTermination());

  // Nothing was thrown inside this TryCatch, yet the record made from it is not null. It has a
  // domain and a code but no userInfo, so its description falls back to a general sentence built
  // around them.
  v8::TryCatch nothingCaught(v8::Isolate::GetCurrent());
  const NodeJSError empty = NodeJSError::errorFromV8TryCatch(nothingCaught);
  EXPECT_FALSE(empty.isNull());
  EXPECT_EQ(empty.domain(), QStringLiteral("node.js"));
  EXPECT_EQ(empty.code(), 0);
  EXPECT_TRUE(empty.userInfo().isEmpty());
  EXPECT_EQ(empty.localizedDescription(), QStringLiteral("The operation couldn't be completed. (node.js error 0.)"));

  // Only the default-constructed record counts as null, unlike the empty one above.
  EXPECT_TRUE(NodeJSError().isNull());
}

TEST(ErrorRecord, TerminatedExecutionIsATerminationRecord) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  // Compiled before the termination is requested, so that Run is what meets it and ToLocalChecked
  // has a script to unwrap.
  v8::Local<v8::Script> script =
      v8::Script::Compile(context, v8::String::NewFromUtf8Literal(isolate, "1")).ToLocalChecked();
  NodeJSError error;
  {
    v8::TryCatch tryCatch(isolate);
    // This only files a request, which takes effect when script code next runs. Run therefore
    // gives an empty result although the source "1" cannot throw.
    isolate->TerminateExecution();
    EXPECT_TRUE(script->Run(context).IsEmpty());
    // The record must be made while the TryCatch is alive; error is declared outside the block to
    // outlast it.
    error = NodeJSError::errorFromV8TryCatch(tryCatch);
    // Withdraws the termination so that it cannot stop scripts run later in this isolate.
    isolate->CancelTerminateExecution();
  }
  EXPECT_TRUE(error.isTermination());
  EXPECT_EQ(error.localizedDescription(), QStringLiteral("execution terminated"));
  EXPECT_EQ(error.userInfo().value(NodeJSLocalizedDescriptionKey), QVariant(QStringLiteral("execution terminated")));
}

TEST(ErrorRecord, DescriptionForLogsHoldsEverything) {
  v8::HandleScope scope(v8::Isolate::GetCurrent());
  NodeJSError error;
  NodeJS::eval(QStringLiteral("throw 'logged'"), QStringLiteral("<input>"), {}, &error);
  // The description stands in quotes and is not repeated in UserInfo, where the other entries
  // follow in key order.
  EXPECT_EQ(error.description(), QStringLiteral("Error Domain=node.js Code=0 \"logged\" "
                                                "UserInfo={filename=<input>, lineno=1, sourceline=throw 'logged'}"));
}

TEST(ToCString, GivesTheViewsTextOrAFixedText) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::TryCatch tryCatch(isolate);

  EXPECT_STREQ(ToCString(v8::String::Utf8Value(isolate, v8::String::NewFromUtf8Literal(isolate, "abc"))), "abc");
  // An empty handle has no text to convert, so the fixed text takes its place.
  EXPECT_STREQ(ToCString(v8::String::Utf8Value(isolate, v8::Local<v8::Value>())), "<str conversion failed>");
  // The outer parentheses make the braces an object literal instead of a block. Running the script
  // only builds the object; its toString throws later, when Utf8Value converts it.
  v8::Local<v8::Value> unprintable =
      v8::Script::Compile(context, v8::String::NewFromUtf8Literal(isolate, "({toString() { throw 1 }})"))
          .ToLocalChecked()
          ->Run(context)
          .ToLocalChecked();
  EXPECT_STREQ(ToCString(v8::String::Utf8Value(isolate, unprintable)), "<str conversion failed>");
}

}  // namespace
