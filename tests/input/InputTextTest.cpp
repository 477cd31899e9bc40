// The input line's text rules, row by row.
#include <gtest/gtest.h>

#include "InputText.h"

namespace {

using namespace input_text;

// Each line is quoted so that a failure message tells no lines, shown as [], from one empty line,
// shown as ["" ].
std::string Show(const QStringList& lines) {
  std::string out = "[";
  for (const QString& line : lines) out += "\"" + line.toStdString() + "\" ";
  return out + "]";
}

// A break ends a line and opens no further one: "a\n" is one line, "\n" is one empty line, and
// empty text has none. "\r\n" counts as one break and "\r\r" as two. "\v" and "\f" stay inside a
// line here, although SplitAtLastLineBreak does split at "\v".
TEST(InputText, LinesFollowTheLineEnumeration) {
  const struct {
    QString text;
    QStringList lines;
  } rows[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\r\nb", {"a", "", "b"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {QString::fromUtf16(u"a\u2028b\u0085c\u2029d"), {"a", "b", "c", "d"}},
      {"a\vb\fc", {"a\vb\fc"}},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(Lines(rows[i].text), rows[i].lines)
        << "row " << i << ": got " << Show(Lines(rows[i].text)) << " expected " << Show(rows[i].lines);
  }
}

// The last break belongs to neither part: "a\r\n\r\nb" gives the head "a\r\n" and the tail "b". An
// empty head does not tell whether there was a break, since "abc" and "\nfoo" both have one.
TEST(InputText, SplitAtTheLastLineBreakCountsCarriageReturnLineFeedAsOne) {
  const struct {
    QString text, head, tail;
  } rows[] = {
      {"1+1\n", "1+1", ""},   {"\n", "", ""},         {"\r\n", "", ""},      {"a\nb\nc", "a\nb", "c"},
      {"\nfoo", "", "foo"},   {"abc", "", "abc"},     {"a\vb", "a", "b"},    {"a\r\n\r\nb", "a\r\n", "b"},
      {"a\r", "a", ""},       {QString::fromUtf16(u"x\u2029y"), "x", "y"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Split split = SplitAtLastLineBreak(rows[i].text);
    EXPECT_EQ(split.head, rows[i].head) << "row " << i;
    EXPECT_EQ(split.tail, rows[i].tail) << "row " << i;
  }
}

// The source is made from the trimmed entry, so leading blanks cannot hide a first "{", "[" or
// "function". The parentheses make {a: 1} an object literal where a bare one would be read as a
// block.
TEST(InputText, TrimmingAndWrapping) {
  const struct {
    QString entry, trimmed, source;
  } rows[] = {
      {QString::fromUtf16(u" \t a b \n\u00a0\u2028"), "a b", "a b"},
      {QString::fromUtf16(u"\u3000{a: 1}\u0085"), "{a: 1}", "({a: 1})"},
      {"  [1, 2]", "[1, 2]", "([1, 2])"},
      {"\nfunction f() {}\r\n", "function f() {}", "(function f() {})"},
      // A plain prefix test, as for function objects made from source.
      {"functional = 1", "functional = 1", "(functional = 1)"},
      {"x = {a: 1}", "x = {a: 1}", "x = {a: 1}"},
      {" \n\t", "", ""},
      {"", "", ""},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(Trimmed(rows[i].entry), rows[i].trimmed) << "row " << i;
    EXPECT_EQ(SourceForEvaluation(Trimmed(rows[i].entry)), rows[i].source) << "row " << i;
  }
}

// "\r\n" becomes a single space.
TEST(InputText, EntriesOnOneLine) {
  EXPECT_EQ(OnOneLine("a\r\nb\nc\rd\ve"), "a b c d e");
  EXPECT_EQ(OnOneLine("plain"), "plain");
}

}  // namespace
