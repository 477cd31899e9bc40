// Typed lines beyond plain evaluation, in the real window: top-level await
// (results shown when settled, where the line was entered; declarations kept
// for later lines; rejections in the error style), `_`, and require relative
// to the working directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QDir>
#include <QFile>

#include <functional>
#include <set>

#include <QTextBlock>

#include "ConsoleSettings.h"

#include "InputSupport.h"

using namespace input_test;
using ostrelle::test::Evaluate;
using ostrelle::test::OutputMark;
using ostrelle::test::OutputSince;

namespace {

// The tests read a plain line's result as soon as this returns. A line that awaits needs Serve
// before its result is read.
void Enter(const QString& line) {
  Type(line);
  Press(Qt::Key_Return);
}

}  // namespace

// The rows share one runtime, and FreshConsole clears the text and the history but not the
// variables. Names such as v, sum or twice therefore outlive their row, and a new row should
// choose names of its own.
TEST(TypedLine, TopLevelAwaitShowsTheOutcomeWhenItSettles) {
  struct Row {
    const char* what;
    QStringList lines;
    // A null string, written {}, skips this comparison.
    QString transcript;  // once everything settled
    // Results of several lines run together without a break: 'late' followed by 2 is expected as
    // "'late'2".
    QString results;     // the text in the result style
    // Null and empty differ here: isNull() decides which check is made and how long the row may
    // take.
    QString error;       // a text the error lines hold, or null for none
  };
  const std::vector<Row> rows = {
      {"a resolved promise", {"await Promise.resolve(5)"}, "> await Promise.resolve(5)\n5\n> ", "5", {}},
      {"a declaration stays for later lines",
       {"const v = await Promise.resolve({ a: 1 })", "v.a"},
       "> const v = await Promise.resolve({ a: 1 })\n> v.a\n1\n> ", "1", {}},
      {"patterns, let, var and class",
       {"let { a, b: [c] } = await Promise.resolve({ a: 1, b: [2] }); var d = 3; class K {}", "[a, c, d, typeof K]"},
       {}, "[ 1, 2, 3, 'function' ]", {}},
      {"a function declared beside an await", {"await 0; function twice(x) { return 2 * x }", "twice(4)"}, {}, "8", {}},
      {"for await", {"let sum = 0; for await (const x of [1, 2]) sum += x", "sum"}, {}, "3", {}},
      {"a rejection, in the error style", {"await Promise.reject(new Error('nope'))"},
       "> await Promise.reject(new Error('nope'))\nUncaught Error: nope\n> ", "", "Uncaught Error: nope"},
      {"a late result goes after its own line",
       {"await new Promise((resolve) => setTimeout(() => resolve('late'), 100))", "1+1"},
       "> await new Promise((resolve) => setTimeout(() => resolve('late'), 100))\n'late'\n> 1+1\n2\n> ", "'late'2",
       {}},
      {"a promise the result holds is not awaited again", {"await 0, [Promise.resolve(1)]"}, {},
       "[ Promise { 1 } ]", {}},
      {"await inside a function only is plain", {"async function g() { return await 7 }", "await g()"}, {}, "7", {}},
      {"a syntax error stays the engine's", {"await )"}, {}, "", "SyntaxError"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    FreshConsole();
    const int mark = OutputMark();
    // Nothing is served between the lines, so a later one can be typed while an earlier one is
    // still pending. In the 'late' row 1+1 is entered long before the 100 ms are over, and its
    // output must still come below 'late'.
    for (const QString& line : rows[i].lines) Enter(line);
    const QString results = rows[i].results;
    Serve([&] { return InStyle(Delegate()->styles().result()) == results && !InStyle(Delegate()->styles().error()).isNull(); },
          rows[i].error.isNull() ? 300 : 3000);
    // The condition is never true, so this serves for the full 150 ms. Output that comes too much
    // or too late, such as a second result, then has time to appear before the checks.
    Serve([] { return false; }, 150);
    if (!rows[i].transcript.isNull()) {
      EXPECT_EQ(Transcript(), rows[i].transcript);
    }
    EXPECT_EQ(InStyle(Delegate()->styles().result()), rows[i].results);
    if (rows[i].error.isNull()) {
      EXPECT_EQ(InStyle(Delegate()->styles().error()), "");
    } else {
      // Only a part of the error text is compared, since the wording after "SyntaxError" is the
      // engine's own.
      EXPECT_TRUE(InStyle(Delegate()->styles().error()).contains(rows[i].error)) << InStyle(Delegate()->styles().error()).toStdString();
    }
    // A rejected await has to be reported once, in the error style, and not a second time on
    // standard error as a rejection nobody handled. The mark is taken anew for each row, so output
    // of earlier rows does not count.
    EXPECT_FALSE(OutputSince(mark, Delegate()->styles().standardError()).contains("Unhandled rejection"));
    EXPECT_TRUE(Transcript().endsWith("\n> "));
  }
}

// The results are read as one string: 42, 43, 'settled' and 7 make "4243'settled'7". The 7 is the
// length of the settled string without its quotes, which shows that `_` takes the awaited value
// and not the promise.
TEST(TypedLine, UnderscoreHoldsTheLastResultUntilALineAssignsIt) {
  FreshConsole();
  const int mark = OutputMark();
  Enter("6*7");
  Enter("_ + 1");
  Enter("await Promise.resolve('settled')");
  // The next line is meant to read the settled string through `_`, so its result must have been
  // shown first.
  Serve([] { return InStyle(Delegate()->styles().result()).endsWith("'settled'"); }, 3000);
  Enter("_.length");
  EXPECT_EQ(InStyle(Delegate()->styles().result()), "4243'settled'7");
  // From here on `_` no longer follows the results: 1+1 shows 2, yet `_` still answers 'mine'.
  Enter("_ = 'mine'");
  Enter("1+1");
  Enter("_");
  EXPECT_TRUE(InStyle(Delegate()->styles().result()).endsWith("'mine'2'mine'"));
  EXPECT_TRUE(OutputSince(mark, Delegate()->styles().meta()).contains("Expression assignment to _ now disabled."));
}

TEST(TypedLine, RequireResolvesAgainstTheWorkingDirectory) {
  // The process id keeps test runs that share a working directory from writing and removing each
  // other's file.
  const QString name = QStringLiteral("ostrelle-local-%1").arg(getpid());
  QFile file(QDir::current().filePath(name + ".js"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("module.exports = { from: 'the working directory' };\n");
  // Closing writes out QFile's buffer, without which require could find an empty file.
  file.close();
  FreshConsole();
  Enter(QStringLiteral("require('./%1').from").arg(name));
  // The file can go before the checks because require loads synchronously, while the line is being
  // entered.
  file.remove();
  EXPECT_EQ(InStyle(Delegate()->styles().result()), "'the working directory'");
  EXPECT_EQ(InStyle(Delegate()->styles().error()), "");
}

TEST(TypedLine, ResultsAreColouredByKindUnlessTheSettingIsOff) {
  WriteConsoleSetting(QStringLiteral("colouredResults"), true);
  // The colour of `text` in the last result line.
  const auto colourOf = [](const QString& text) -> QColor {
    // The last block is the new prompt, so the result is in the block before it. Of a result with
    // several lines this would see only the last.
    const QTextBlock line = View()->document()->lastBlock().previous();
    for (auto it = line.begin(); !it.atEnd(); ++it) {
      // A fragment is a run of characters in one format. Text that spans two formats is therefore
      // not found, and the invalid colour returned below makes the caller's ASSERT fail.
      if (it.fragment().text().contains(text)) return it.fragment().charFormat().foreground().color();
    }
    return QColor();
  };
  const QColor plain = Delegate()->styles().result().foreground().color();
  const struct {
    const char* what;
    // Each value is wrapped in an array so that its line holds both the coloured value and
    // brackets in the plain result style to compare it with.
    QString entry;
    QString shown;
  } rows[] = {
      {"a number", "[42]", "42"},     {"a string", "['text']", "'text'"},
      {"undefined", "[undefined]", "undefined"}, {"null", "[null]", "null"},
      {"a boolean", "[true]", "true"}, {"a symbol", "[Symbol('s')]", "Symbol(s)"},
      {"a date", "[new Date(0)]", "1970-01-01T00:00:00.000Z"}, {"a regular expression", "[/re/g]", "/re/g"},
      {"a special value", "[function named() {}]", "[Function: named]"}, {"a bigint", "[7n]", "7n"},
  };
  // Holds each colour once. Nine of the ten kinds add theirs, but kinds may share one, as numbers,
  // bigints and booleans do in node's default inspect styles, so the test asks for at least six.
  std::set<QRgb> colours;
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    FreshConsole();
    Enter(rows[i].entry);
    const QColor colour = colourOf(rows[i].shown);
    ASSERT_TRUE(colour.isValid());
    EXPECT_GT(colour.lightnessF(), 0.5) << "readable on the dark background";
    // The brackets keep the result style; no escape sequence is shown.
    EXPECT_EQ(colourOf("["), plain);
    EXPECT_FALSE(Transcript().contains(u'\x1b'));
    // null is told apart by bold type instead of a colour, so it is left out of the colour
    // comparison and its font weight is checked.
    if (QString(rows[i].what) != "null") {
      EXPECT_NE(colour, plain);
      colours.insert(colour.rgba());
    } else {
      QTextBlock line = View()->document()->lastBlock().previous();
      bool bold = false;
      for (auto it = line.begin(); !it.atEnd(); ++it) bold |= it.fragment().text() == "null" && it.fragment().charFormat().fontWeight() == QFont::Bold;
      EXPECT_TRUE(bold);
    }
  }
  EXPECT_GE(colours.size(), 6u) << "the kinds are told apart";
  // Errors keep the error style; off, results are in the result style alone.
  FreshConsole();
  Enter("throw new TypeError('t')");
  EXPECT_TRUE(InStyle(Delegate()->styles().error()).contains("TypeError"));
  WriteConsoleSetting(QStringLiteral("colouredResults"), false);
  FreshConsole();
  Enter("[42, 'text']");
  // With the setting off the values have the same format as the brackets, so the whole line comes
  // back as result text.
  EXPECT_EQ(InStyle(Delegate()->styles().result()), "[ 42, 'text' ]");
}

// The .mjs ending makes node load the file as an ES module, which the export statements need. The
// file has to stay until the rows that import it have settled.
TEST(TypedLine, ImportFromTypedLinesResolvesAgainstTheWorkingDirectory) {
  const QString name = QStringLiteral("ostrelle-module-%1.mjs").arg(getpid());
  QFile file(QDir::current().filePath(name));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("export default 'from the working directory';\nexport const answer = 42;\n");
  file.close();
  struct Row {
    const char* what;
    QString line;
    // What the result text begins with; empty means that the line must show no result. The promise
    // row stops at "Promise {" because what follows depends on the promise's state.
    QString result;
  };
  const Row rows[] = {
      {"a builtin, awaited", "typeof (await import('node:fs')).readFileSync", "'function'"},
      {"a relative module, awaited", QStringLiteral("(await import('./%1')).default").arg(name),
       "'from the working directory'"},
      {"a declaration from an import", QStringLiteral("const { answer } = await import('./%1')").arg(name), ""},
      {"the promise of an import, not awaited", "import('node:path').then((path) => path.sep)", "Promise {"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    FreshConsole();
    Enter(rows[i].line);
    // Any text starts with an empty string, so without the isEmpty() test the declaration row
    // would stop waiting at once. As it is, that row serves for its full 300 ms, which gives the
    // import time to settle.
    Serve([&] { return !rows[i].result.isEmpty() && InStyle(Delegate()->styles().result()).startsWith(rows[i].result); },
          rows[i].result.isEmpty() ? 300 : 5000);
    if (rows[i].result.isEmpty()) {
      EXPECT_EQ(InStyle(Delegate()->styles().result()), "");
    } else {
      EXPECT_TRUE(InStyle(Delegate()->styles().result()).startsWith(rows[i].result)) << InStyle(Delegate()->styles().result()).toStdString();
    }
    EXPECT_EQ(InStyle(Delegate()->styles().error()), "");
  }
  FreshConsole();
  // `answer` was declared by the third row. It is still known here because FreshConsole leaves the
  // runtime's variables alone.
  Enter("answer");
  EXPECT_EQ(InStyle(Delegate()->styles().result()), "42");
  file.remove();
}
