// The console pane as a person sees it: lines of a million characters shown
// at once and copied back exactly, the view following the input line, and
// wrapping instead of sideways scrolling, lines in right-to-left scripts
// read from the left. In the real window.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>

#include <functional>

#include "ConsoleText.h"
#include "InputSupport.h"

using namespace input_test;
using ostrelle::test::Evaluate;

namespace {

int LongestBlock() {
  int longest = 0;
  for (QTextBlock block = View()->document()->begin(); block.isValid(); block = block.next()) {
    longest = std::max(longest, block.length() - 1);
  }
  return longest;
}

// A text of `length` units without blanks or line breaks, with a surrogate
// pair now and then, that evaluates to itself.
QString LongStringLiteral(int length) {
  QString text = QStringLiteral("'");
  text.reserve(length);
  while (text.size() < length - 3) text += (text.size() % 997 == 0) ? QStringLiteral("\U0001F600") : QStringLiteral("x");
  while (text.size() < length - 1) text += u'y';
  return text + u'\'';
}

bool CaretInView() {
  const QRect caret = View()->cursorRect();
  return View()->viewport()->rect().intersects(caret);
}

}  // namespace

TEST(ConsoleView, LinesOfAMillionCharactersAreShownAndCopiedExactly) {
  const QString literal = LongStringLiteral(1'000'000);
  struct Row {
    const char* what;
    std::function<void()> steps;
    // The text the console shows on one line, as copied.
    std::function<QString()> line;
  };
  const std::vector<Row> rows = {
      {"a pasted complete line",
       [&] {
         QGuiApplication::clipboard()->setText(literal + u'\n');
         Press(QKeySequence::Paste);
       },
       [&] { return literal; }},
      {"a pasted line that stays the input line, then Return",
       [&] {
         QGuiApplication::clipboard()->setText(literal);
         Press(QKeySequence::Paste);
         Type("");
         Press(Qt::Key_Return);
       },
       [&] { return literal; }},
      {"a result of a million characters",
       [] {
         Evaluate("require('util').inspect.defaultOptions.maxStringLength = null");
         Type("'ab'.repeat(500000)");
         Press(Qt::Key_Return);
         Evaluate("require('util').inspect.defaultOptions.maxStringLength = 10000");
       },
       [] { return QStringLiteral("'%1'").arg(QStringLiteral("ab").repeated(500000)); }},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    FreshConsole();
    rows[i].steps();
    const QString line = rows[i].line();
    EXPECT_LE(LongestBlock(), 2 * kLongestConsoleBlock);
    // Each line of the record, as copied with select all.
    Press(QKeySequence::SelectAll);
    Press(QKeySequence::Copy);
    // An echoed line has its prompt in front.
    const QStringList lines = QGuiApplication::clipboard()->text().split(u'\n');
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& shown) {
      return shown == line || (shown.endsWith(line) && shown.size() == line.size() + kLinePrefixFormat.size());
    })) << "lines " << lines.size();
    // The console answers as before.
    Type("1+1");
    Press(Qt::Key_Return);
    EXPECT_TRUE(Transcript().endsWith("> 1+1\n2\n> "));
  }
}

TEST(ConsoleView, EveryEditOfTheInputLineBringsTheInsertionPointIntoView) {
  const struct {
    const char* what;
    std::function<void()> edit;
  } rows[] = {
      {"typing", [] { Type("z"); }},
      {"Backspace", [] { Press(Qt::Key_Backspace); }},
      {"a paste without line breaks", [] {
         QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
         Press(QKeySequence::Paste);
       }},
      {"a recalled entry", [] { Press(Qt::Key_Up); }},
      {"a recalled entry and back", [] { Press(Qt::Key_Up), Press(Qt::Key_Down); }},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    FreshConsole();
    QString lines;
    for (int n = 0; n < 100; ++n) lines += QStringLiteral("%1\n").arg(n);
    QGuiApplication::clipboard()->setText(lines);
    Press(QKeySequence::Paste);
    ASSERT_TRUE(PasteEntered());
    Type("abc");
    // Scrolled up as with the wheel, the delayed scroll after the paste done.
    Serve([] { return false; }, 50);
    View()->verticalScrollBar()->setValue(0);
    ASSERT_FALSE(CaretInView());
    rows[i].edit();
    EXPECT_TRUE(CaretInView());
  }
}

TEST(ConsoleView, AResizeKeepsThePromptLineInViewWhenItWasInView) {
  QMainWindow* window = Delegate()->window();
  const QSize size = window->size();
  for (const bool scrolledUp : {false, true}) {
    SCOPED_TRACE(scrolledUp ? "scrolled up" : "at the prompt");
    FreshConsole();
    window->resize(size);
    QString lines;
    for (int n = 0; n < 100; ++n) lines += QStringLiteral("%1\n").arg(n);
    QGuiApplication::clipboard()->setText(lines);
    Press(QKeySequence::Paste);
    ASSERT_TRUE(PasteEntered());
    QScrollBar* bar = View()->verticalScrollBar();
    // The paste's delayed scroll to the end must be done before scrolling up.
    ASSERT_TRUE(Serve([bar] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 5000));
    Serve([] { return false; }, 50);
    if (scrolledUp) bar->setValue(10);
    const int before = bar->value();
    window->resize(size.width() / 2, size.height() / 2);
    Serve([] { return false; }, 50);
    if (scrolledUp) {
      EXPECT_EQ(bar->value(), before);
    } else {
      EXPECT_TRUE(CaretInView());
    }
  }
  window->resize(size);
}

TEST(ConsoleView, LongUnbreakableRunsWrapInsteadOfScrollingSideways) {
  FreshConsole();
  Type("'" + QString(3000, u'w') + "'");
  Press(Qt::Key_Return);
  // The result's end and the scroll bars that follow its layout come in turns
  // of the loop, not in one: the settled view is waited for, then looked at.
  // The result's last block is laid out whether or not the view has scrolled
  // to it yet.
  const auto resultEnd = [] { return View()->document()->lastBlock().previous(); };
  const auto settled = [&] {
    const QTextBlock result = resultEnd();
    if (!result.text().endsWith(QStringLiteral("ww'")) || result.text().contains(u'>')) return false;
    View()->document()->documentLayout()->blockBoundingRect(result);
    return result.layout()->lineCount() > 1 && View()->horizontalScrollBar()->maximum() == 0;
  };
  Serve(settled, 30000);
  EXPECT_EQ(View()->horizontalScrollBar()->maximum(), 0);
  const QTextBlock result = resultEnd();
  View()->document()->documentLayout()->blockBoundingRect(result);
  EXPECT_TRUE(result.text().endsWith(QStringLiteral("ww'"))) << qPrintable(result.text().left(80));
  EXPECT_GT(result.layout()->lineCount(), 1);
}

// A line that begins in a right-to-left script (a Hebrew string typed, its
// result, what a script logs) still reads from the left like every other
// line: the prompt stays at the left edge, in front of the input, and a
// Latin word logged after a Hebrew one stays right of it. Text inside a line
// keeps its own direction.
TEST(ConsoleView, LinesInARightToLeftScriptStartAtTheLeftLikeTheOthers) {
  const auto startsAtTheLeft = [](QPlainTextEdit* pane, const QTextBlock& block) {
    QTextCursor cursor(block);
    return pane->cursorRect(cursor).left() <= 4;
  };
  FreshConsole();
  // The logged line first in the output pane, where its direction would be
  // taken from it.
  Delegate()->clearOutput(nullptr);
  const int mark = ostrelle::test::OutputMark();
  const QString hebrew = QStringLiteral("\u05E9\u05DC\u05D5\u05DD");
  QGuiApplication::clipboard()->setText(hebrew);
  Press(QKeySequence::Paste);
  ASSERT_TRUE(View()->document()->lastBlock().text().endsWith(hebrew));
  EXPECT_TRUE(startsAtTheLeft(View(), View()->document()->lastBlock())) << "the prompt of a line in Hebrew";
  for (int i = 0; i < hebrew.size(); ++i) Press(Qt::Key_Backspace);
  // The same letters as escapes: what the script logs and its result.
  const QString escaped = QStringLiteral("\\u05E9\\u05DC\\u05D5\\u05DD");
  Type(QStringLiteral("console.log('%1 ok'), '%1'").arg(escaped));
  Press(Qt::Key_Return);
  ASSERT_TRUE(View()->toPlainText().contains(QStringLiteral("'%1'").arg(hebrew)));
  for (QTextBlock block = View()->document()->begin(); block.isValid(); block = block.next()) {
    EXPECT_TRUE(startsAtTheLeft(View(), block)) << "console line: " << block.text().toStdString();
  }
  QPlainTextEdit* output = Delegate()->outputTextView();
  ASSERT_TRUE(Serve([&] {
    return ostrelle::test::OutputSince(mark, Delegate()->styles().standardOutput()).contains(hebrew + u' ');
  }));
  const QTextBlock logged = output->document()->begin();
  ASSERT_TRUE(logged.text().startsWith(hebrew + QStringLiteral(" ok"))) << logged.text().toStdString();
  // The word then "ok" reads from the left: "ok" right of the word.
  const auto x = [output, &logged](int offset) {
    QTextCursor cursor(logged);
    cursor.setPosition(logged.position() + offset);
    return output->cursorRect(cursor).left();
  };
  EXPECT_GT(x(hebrew.size() + 1), x(0)) << "output line";
}
