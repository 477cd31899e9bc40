// The entry editor (Ctrl+E) in the real window: multi-line entries evaluated
// as one piece, unwrapped, recorded as one history entry.
#include <gtest/gtest.h>

#include <QMainWindow>
#include <QPlainTextEdit>

#include <functional>

#include "InputSupport.h"

using namespace input_test;
using ostrelle::test::Evaluate;

namespace {

// Null as long as the window has no child of that name, so callers test the pointer before asking
// for visibility.
QPlainTextEdit* Editor() { return Delegate()->window()->findChild<QPlainTextEdit*>(QStringLiteral("entryEditor")); }

// Ctrl+E from the console pane: the window's shortcut.
void OpenEditor() {
  QMainWindow* window = Delegate()->window();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  View()->setFocus();
  // Ctrl+E also closes an open editor, as the Escape test below checks, so an editor that is
  // already open is left alone.
  if (Editor() && Editor()->isVisible()) return;
  Press(Qt::Key_E, Qt::ControlModifier);
  // A failed ASSERT returns from this helper only; the calling test runs on.
  ASSERT_TRUE(Editor() && Editor()->isVisible());
}

// Pastes the text in one step, line breaks included, then submits it with Ctrl+Return. The paste
// goes in at the cursor, so the editor must be empty for the entry to equal `text`.
void Submit(const QString& text) {
  QGuiApplication::clipboard()->setText(text);
  QTest::keyClick(Editor(), Qt::Key_V, Qt::ControlModifier);
  QTest::keyClick(Editor(), Qt::Key_Return, Qt::ControlModifier);
}

// For n = 4 the loop adds 1+2+3+4 = 10, which is not over 100, so g(4) gives 10 and not 'big'.
const char kFunction[] =
    "function g(n) {\n"
    "  let total = 0;\n"
    "  for (let i = 1; i <= n; ++i) {\n"
    "    total += i;\n"
    "  }\n"
    "  if (total > 100) {\n"
    "    return 'big';\n"
    "  }\n"
    "  return total;\n"
    "}";

}  // namespace

TEST(EntryEditor, CtrlReturnEvaluatesTheWholeTextAsOneEntry) {
  struct Row {
    const char* what;
    QString entry;
    QString then;  // typed on the console's input line afterwards
    QString results;
    // Null, unlike an empty string, marks the row that expects a TypeError instead.
    QString transcriptEnd;
  };
  // Continuation lines of an echoed entry are expected behind 11 blanks, so "  let total = 0;"
  // shows with 11 + 2 = 13 in front.
  const QString indent(11, u' ');
  const std::vector<Row> rows = {
      {"a pasted ten-line function, callable afterwards", kFunction, "g(4)", "10",
       "> " + QString(kFunction).replace("\n", "\n" + indent) + "\n> g(4)\n10\n> "},
      {"a function declaration defines its name", "function f() { return 'f' }", "f()", "'f'", "\n> f()\n'f'\n> "},
      {"a block is a block", "{ let z = 3; z }", "", "3", "> { let z = 3; z }\n3\n> "},
      {"two statements and an error", "const q = 1;\nq.no.such", "", "", {}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    FreshConsole();
    OpenEditor();
    Submit(rows[i].entry);
    EXPECT_EQ(Editor()->toPlainText(), "");
    // Checked before `then` is typed, as that line would add a second entry.
    EXPECT_EQ(Delegate()->history().entries(), QStringList{rows[i].entry});
    if (!rows[i].then.isEmpty()) {
      View()->setFocus();
      Type(rows[i].then);
      Press(Qt::Key_Return);
    }
    // The first row expects "10" alone: a declaration submitted here shows no result, while one
    // entered on the input line shows [Function: f].
    EXPECT_EQ(InStyle(Delegate()->styles().result()), rows[i].results);
    if (rows[i].transcriptEnd.isNull()) {
      EXPECT_TRUE(InStyle(Delegate()->styles().error()).contains("TypeError")) << InStyle(Delegate()->styles().error()).toStdString();
    } else {
      EXPECT_TRUE(Transcript().endsWith(rows[i].transcriptEnd)) << Transcript().toStdString();
    }
  }
  // The arrows show the entry on one line.
  FreshConsole();
  OpenEditor();
  // The line break is replaced by one blank when the entry is recalled on the input line.
  Submit("1 +\n2");
  View()->setFocus();
  Press(Qt::Key_Up);
  EXPECT_EQ(Delegate()->inputLine()->line().toPlainText(), "1 + 2");
}

TEST(EntryEditor, EscapeClosesKeepingTheTextAndCtrlUpRecallsHistory) {
  FreshConsole();
  Type("typed");
  OpenEditor();
  QTest::keyClicks(Editor(), "a");
  QTest::keyClick(Editor(), Qt::Key_Return);
  QTest::keyClicks(Editor(), "b");
  // Up and Down move between the editor's lines.
  QTest::keyClick(Editor(), Qt::Key_Up);
  // Block 0 is the line "a": plain Up moved the cursor and recalled nothing.
  EXPECT_EQ(Editor()->textCursor().blockNumber(), 0);
  QTest::keyClick(Editor(), Qt::Key_Escape);
  EXPECT_FALSE(Editor()->isVisible());
  EXPECT_EQ(Delegate()->inputLine()->line().toPlainText(), "typed") << "the arrows walked nothing";
  OpenEditor();
  // Closing only hides the editor, so the draft is still there.
  EXPECT_EQ(Editor()->toPlainText(), "a\nb");
  QTest::keyClick(Editor(), Qt::Key_E, Qt::ControlModifier);
  EXPECT_FALSE(Editor()->isVisible());

  StoreHistory({"older\nentry", "newest"});
  OpenEditor();
  QTest::keyClick(Editor(), Qt::Key_Up, Qt::ControlModifier);
  EXPECT_EQ(Editor()->toPlainText(), "newest");
  QTest::keyClick(Editor(), Qt::Key_Up, Qt::ControlModifier);
  EXPECT_EQ(Editor()->toPlainText(), "older\nentry");
  // The first Ctrl+Down goes back to "newest", the second past it to the draft "a\nb", which the
  // walk has kept.
  QTest::keyClick(Editor(), Qt::Key_Down, Qt::ControlModifier);
  QTest::keyClick(Editor(), Qt::Key_Down, Qt::ControlModifier);
  EXPECT_EQ(Editor()->toPlainText(), "a\nb");
  // What was typed on the input line comes back after the entry's prompt.
  QTest::keyClick(Editor(), Qt::Key_Return, Qt::ControlModifier);
  EXPECT_TRUE(Transcript().endsWith("\n> typed")) << Transcript().toStdString();
  QTest::keyClick(Editor(), Qt::Key_Escape);
}
