// The input line in the real window: typing, editing, pasting and Return on
// the console pane; the edit and selection rules; evaluation and what it
// shows.
#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QTextDocument>

#include <functional>
#include <memory>

#include "InputSupport.h"

using namespace input_test;
using ostrelle::test::Evaluate;
using ostrelle::test::OutputMark;
using ostrelle::test::OutputSince;

namespace {

void SelectBackwards(int characters) {
  for (int i = 0; i < characters; ++i) Press(QKeySequence::SelectPreviousChar);
}

struct Scenario {
  const char* what;
  QString clipboard;  // put on the clipboard first, unless null
  std::function<void()> steps;
  QString transcript;
  QStringList history;
  bool caretAtEnd = true;
};

}  // namespace

TEST(InputLine, KeysAndPastesOnTheConsolePane) {
  const auto paste = [] { Press(QKeySequence::Paste); };
  const std::vector<Scenario> rows = {
      {"Return mid-line evaluates the whole line", {},
       [] {
         Type("1+1");
         Press(Qt::Key_Left);
         Press(Qt::Key_Left);
         Press(Qt::Key_Return);
       },
       "> 1+1\n2\n> ", {"1+1"}},
      {"Enter on the keypad", {}, [] { Type("2*3"), Press(Qt::Key_Enter, Qt::KeypadModifier); }, "> 2*3\n6\n> ",
       {"2*3"}},
      {"blank Return", {}, [] { Type("  "), Press(Qt::Key_Return); }, ">   \n> ", {}},
      {"Backspace at the input start", {},
       [] {
         Type("ab");
         Press(Qt::Key_Home);
         Press(Qt::Key_Backspace);
         Press(Qt::Key_Left);
         Press(Qt::Key_Backspace);
       },
       "> ab", {}, false},
      {"typing over a selection inside the input", {},
       [] {
         Type("hello");
         SelectBackwards(3);
         Type("p");
       },
       "> hep", {}},
      {"two pasted lines and an unterminated third", "1+1\n2+2\n3+3", paste, "> 1+1\n2\n> 2+2\n4\n> 3+3",
       {"1+1", "2+2"}},
      {"pasted CRLF lines, one of them empty", "1\r\n\r\n2\r\n", paste, "> 1\n1\n> \n> 2\n2\n> ", {"1", "2"}},
      {"what was typed stays in front of a pasted line", "5\n", [=] { Type("x = "), paste(); }, "> x = 5\n5\n> ",
       {"5"}},
      {"an object literal", {}, [] { Type("{a: 1}"), Press(Qt::Key_Return); }, "> {a: 1}\n{ a: 1 }\n> ", {"{a: 1}"}},
      {"an array", {}, [] { Type("[1, 2]"), Press(Qt::Key_Return); }, "> [1, 2]\n[ 1, 2 ]\n> ", {"[1, 2]"}},
      {"a function declaration", {}, [] { Type("  function f() {}"), Press(Qt::Key_Return); },
       ">   function f() {}\n[Function: f]\n> ", {"function f() {}"}},
      {"undefined shows no result line", {}, [] { Type("var x = 1"), Press(Qt::Key_Return); }, "> var x = 1\n> ",
       {"var x = 1"}},
      {"Return over a selection evaluates the line as shown", {},
       [] {
         Type("1+23");
         SelectBackwards(2);
         Press(Qt::Key_Return);
       },
       "> 1+23\n24\n> ", {"1+23"}},
      {"complete lines pasted over a selection replace it", "7\n8",
       [=] {
         Type("1+23");
         SelectBackwards(2);
         paste();
       },
       "> 1+7\n7\n> 8", {"7"}},
      {"a line break followed by text: the text is the new input line", "\n2+2", [=] { Type("1+1"), paste(); },
       "> 1+1\n2\n> 2+2", {"1+1"}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Scenario& row = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.what);
    FreshConsole();
    if (!row.clipboard.isNull()) QGuiApplication::clipboard()->setText(row.clipboard);
    row.steps();
    EXPECT_EQ(Transcript(), row.transcript);
    EXPECT_EQ(Delegate()->history().entries(), row.history);
    if (row.caretAtEnd) {
      EXPECT_EQ(View()->selectedRange(), (TextRange{View()->textLength(), 0}));
    }
  }
}

// A paste of more lines than a group is entered over several turns: a line
// of the first group keeps the main thread 40 ms, longer than a slice, so
// the rest waits for the next turn. Keys typed meanwhile come after the
// paste; Ctrl+C without a selection, or Console › Interrupt Evaluation,
// stops it.
TEST(InputLine, APasteOfManyLinesIsEnteredTurnByTurn) {
  const auto paste = [] { Press(QKeySequence::Paste); };
  const int group = InputLine::kPasteGroupLines;
  const QString slow = QStringLiteral("for (const t = Date.now(); Date.now() - t < 40;);");
  QStringList lines = {slow};
  for (int i = 1; i <= 2 * group; ++i) lines << QStringLiteral("k = %1").arg(i);
  lines.insert(group, lines.at(group));  // a repeat of the newest entry is kept once
  InputLine* input = Delegate()->inputLine();

  FreshConsole();
  QGuiApplication::clipboard()->setText(lines.join(u'\n') + QStringLiteral("\nk"));
  paste();
  ASSERT_TRUE(input->enteringPaste());
  Type("+1");
  EXPECT_FALSE(Transcript().contains(QStringLiteral("+1"))) << "a key waits for the paste";
  ASSERT_TRUE(Serve([&] { return !input->enteringPaste() && Transcript().endsWith(QStringLiteral("k+1")); }));
  lines.removeAt(group);
  EXPECT_EQ(Delegate()->history().entries(), lines);
  EXPECT_TRUE(Transcript().endsWith(QStringLiteral("> k = %1\n%1\n> k+1").arg(2 * group))) << Transcript().toStdString();

  FreshConsole();
  const int mark = OutputMark();
  paste();
  ASSERT_TRUE(input->enteringPaste());
  Press(QKeySequence::Copy);
  EXPECT_FALSE(input->enteringPaste());
  EXPECT_EQ(OutputSince(mark, Delegate()->styles().meta()),
            QStringLiteral("Paste stopped: %1 pasted lines were not entered\n").arg(lines.size() + 2 - group));
  EXPECT_EQ(Delegate()->history().entries(), lines.mid(0, group));
  EXPECT_TRUE(Transcript().endsWith(QStringLiteral("> k = %1\n%1\n> ").arg(group - 1))) << Transcript().toStdString();

  // Console › Interrupt Evaluation stops a paste as well, and only then is
  // it enabled.
  auto* interrupt = Delegate()->window()->findChild<QAction*>(QStringLiteral("interruptEvaluation"));
  ASSERT_NE(interrupt, nullptr);
  EXPECT_FALSE(interrupt->isEnabled());
  FreshConsole();
  paste();
  ASSERT_TRUE(input->enteringPaste());
  EXPECT_TRUE(interrupt->isEnabled());
  interrupt->trigger();
  EXPECT_FALSE(input->enteringPaste());
  EXPECT_FALSE(interrupt->isEnabled());
}

TEST(InputLine, ProposedEditsFollowTheRules) {
  // The record "> 1\n1\n", then a prompt and "abcdef".
  const struct {
    const char* what;
    // Positions from the last line's start; -1 is the last line break.
    int location;
    int length;
    QString replacement;
    QString transcript;
  } rows[] = {
      {"at the last line break", -1, 0, "x", "> 1\n1\n> abcdef"},
      {"over the last line break", -1, 2, "", "> 1\n1\n> abcdef"},
      {"in the record", -6, 2, "", "> 1\n1\n> abcdef"},
      {"a deletion from the prompt into the input", 5, 8, "", "> 1\n1\n> cdef"},
      {"a deletion inside the prompt", 5, 3, "", "> 1\n1\n> abcdef"},
      {"text put into the prompt", 3, 0, "x", "> 1\n1\n> abcdef"},
      {"a replacement from the prompt on", 10, 3, "Z", "> 1\n1\n> cdef"},
      {"an insertion in the input", 13, 0, "X", "> 1\n1\n> abXcdef"},
      {"a replacement in the input", 12, 2, "Z", "> 1\n1\n> aZdef"},
      {"deleting the whole input", 11, 6, "", "> 1\n1\n> "},
      {"beyond the end", 17, 5, "", "> 1\n1\n> abcdef"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    FreshConsole();
    Type("1");
    Press(Qt::Key_Return);
    Type("abcdef");
    const int lineStart = Delegate()->inputLine()->prompt().location;
    View()->proposeReplacement({lineStart + rows[i].location, rows[i].length}, rows[i].replacement);
    EXPECT_EQ(Transcript(), rows[i].transcript);
  }
}

// Drags the mouse from `from` to `to` in `steps` moves.
void Drag(int from, int to, int steps = 1) {
  QTest::mousePress(View()->viewport(), Qt::LeftButton, {}, PointAt(from));
  for (int i = 1; i <= steps; ++i) QTest::mouseMove(View()->viewport(), PointAt(from + (to - from) * i / steps));
  QTest::mouseRelease(View()->viewport(), Qt::LeftButton, {}, PointAt(to));
}

TEST(InputLine, SelectionsInTheRecordStayHighlightedAndAreCopiedOnce) {
  // The record is "> 1\n1\n> 22\n22\n", then a prompt and the input.
  struct Row {
    const char* what;
    QString input;
    std::function<void()> gesture;
    QString copied;  // null: nothing copied
    std::function<TextRange()> selected;
  };
  const auto lineStart = [] { return Delegate()->inputLine()->prompt().location; };
  const auto all = [] { return TextRange{0, View()->textLength()}; };
  const std::vector<Row> rows = {
      {"select all with input", "abc", [] { Press(QKeySequence::SelectAll); }, "<all>", all},
      {"select all without input", "", [] { Press(QKeySequence::SelectAll); }, "<all>", all},
      {"a click into the record", "abc", [] { QTest::mouseClick(View()->viewport(), Qt::LeftButton, {}, PointAt(0)); },
       QString(), [] { return TextRange{InputStart(), 0}; }},
      {"a click into the prompt", "abc",
       [] { QTest::mouseClick(View()->viewport(), Qt::LeftButton, {}, PointAt(InputStart() - 3)); }, QString(),
       [] { return TextRange{InputStart(), 0}; }},
      {"a drag across the record's last line", "abc", [=] { Drag(lineStart() - 3, lineStart() - 1); }, "22",
       [=] { return TextRange{lineStart() - 3, 2}; }},
      {"a drag in many steps across lines", "abc", [=] { Drag(lineStart() - 6, lineStart() - 2, 8); }, "22\n2",
       [=] { return TextRange{lineStart() - 6, 4}; }},
      {"a drag from the prompt into the input", "abc", [] { Drag(InputStart() - 2, InputStart() + 2, 3); },
       "> ab", [] { return TextRange{InputStart(), 2}; }},
      {"a drag inside the input", "abcdef", [] { Drag(InputStart() + 1, InputStart() + 4, 3); }, QString(),
       [] { return TextRange{InputStart() + 1, 3}; }},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    FreshConsole();
    Type("1"), Press(Qt::Key_Return);
    Type("22"), Press(Qt::Key_Return);
    Type(rows[i].input);
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    const int mark = OutputMark();

    rows[i].gesture();

    const QString notice = OutputSince(mark, Delegate()->styles().meta());
    if (rows[i].copied.isNull()) {
      EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
      EXPECT_EQ(notice, "");
    } else {
      const QString expected = rows[i].copied == "<all>" ? View()->plainText(all()) : rows[i].copied;
      EXPECT_EQ(QGuiApplication::clipboard()->text(), expected);
      EXPECT_EQ(notice, "Copied selection to pasteboard\n");
    }
    EXPECT_EQ(View()->selectedRange(), rows[i].selected());
  }
}

TEST(InputLine, AfterASelectionInTheRecordCopyCopiesItAndTypingGoesToTheInputLine) {
  const struct {
    const char* what;
    std::function<void()> copy;
  } rows[] = {
      {"Ctrl+C", [] { Press(QKeySequence::Copy); }},
      {"the context menu's Copy",
       [] {
         std::unique_ptr<QMenu> menu(View()->createConsoleContextMenu(nullptr));
         QAction* copy = menu->findChild<QAction*>("copy");
         ASSERT_TRUE(copy && copy->isEnabled());
         copy->trigger();
       }},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    FreshConsole();
    Type("'first'"), Press(Qt::Key_Return);
    Type("abcd");
    Press(Qt::Key_Left);
    const int caret = View()->selectedRange().location;
    const int lineStart = Delegate()->inputLine()->prompt().location;
    Drag(lineStart - 7, lineStart - 1, 4);  // in the result line "'first'"
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    rows[i].copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "first'");
    EXPECT_EQ(View()->selectedRange(), (TextRange{lineStart - 7, 6})) << "still highlighted";

    Type("X");
    EXPECT_TRUE(Transcript().endsWith("\n> abcXd")) << Transcript().toStdString();
    EXPECT_EQ(View()->selectedRange(), (TextRange{caret + 1, 0}));
  }
}

TEST(InputLine, EvaluationShowsResultsErrorsAndLogs) {
  struct Row {
    const char* what;
    QString entry;
    QString result;  // the line in the result style, or null
    QString error;   // a text the error line holds, or null
    QString log;     // a text a log line of the output pane holds, or null
  };
  const Row rows[] = {
      {"a number", "6*7", "42", {}, {}},
      {"a string", "'a' + 'b'", "'ab'", {}, {}},
      {"a syntax error", "1+", {}, "SyntaxError", "eval: "},
      {"a throw", "throw new Error('boom')", {}, "Error: boom", "eval: "},
      {"a Proxy whose traps throw", "new Proxy({}, {get() { throw 1 }, ownKeys() { throw 2 }})", "{}", {}, {}},
      {"a getter that throws", "({get a() { throw new Error('g') }})", "{ a: [Getter] }", {}, {}},
      {"a value whose inspection throws",
       "({[Symbol.for('nodejs.util.inspect.custom')]() { throw new Error('no show') }})", {}, "no show", {}},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    FreshConsole();
    const int mark = OutputMark();
    Type(rows[i].entry);
    Press(Qt::Key_Return);
    const QString results = InStyle(Delegate()->styles().result());
    const QString errors = InStyle(Delegate()->styles().error());
    if (rows[i].result.isNull()) {
      EXPECT_EQ(results, "");
    } else {
      EXPECT_EQ(results, rows[i].result);
    }
    if (rows[i].error.isNull()) {
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_TRUE(errors.contains(rows[i].error)) << errors.toStdString();
    }
    if (!rows[i].log.isNull()) {
      EXPECT_TRUE(Serve([&] { return OutputSince(mark, Delegate()->styles().standardError()).contains(rows[i].log); }, 3000))
          << OutputSince(mark, Delegate()->styles().standardError()).toStdString();
    }
    // The outcome comes before the new prompt, and the console goes on.
    EXPECT_TRUE(Transcript().endsWith("\n> ")) << Transcript().toStdString();
    EXPECT_EQ(Delegate()->history().entries(), QStringList{rows[i].entry});
  }
  FreshConsole();
  Type("'still here'");
  Press(Qt::Key_Return);
  EXPECT_EQ(InStyle(Delegate()->styles().result()), "'still here'");
}

TEST(InputLine, TypedTextIsInTheInputStyle) {
  FreshConsole();
  Type("1+1");
  EXPECT_EQ(InStyle(Delegate()->styles().input()), "1+1");
}

TEST(InputLine, PromiseJobsRunBeforeReturnIsHandled) {
  FreshConsole();
  Type("Promise.resolve(2).then(v => { globalThis.seen = v })");
  Press(Qt::Key_Return);
  // Nothing served in between: the job ran inside the key's handling.
  EXPECT_EQ(Evaluate("globalThis.seen"), "2");
  EXPECT_EQ(InStyle(Delegate()->styles().result()), "Promise { undefined }");
}

TEST(InputLine, AMissingInspectFunctionShowsAnErrorLine) {
  // Each test has a process of its own: no line was evaluated here yet, so
  // util.inspect is looked up at the first Return below.
  Evaluate("globalThis.savedInspect = require('util').inspect; require('util').inspect = 42");
  FreshConsole();
  Type("1+1");
  Press(Qt::Key_Return);
  EXPECT_TRUE(InStyle(Delegate()->styles().error()).contains("util.inspect is not available"))
      << InStyle(Delegate()->styles().error()).toStdString();
  EXPECT_EQ(InStyle(Delegate()->styles().result()), "");
  EXPECT_TRUE(Transcript().endsWith("\n> "));

  // Looked up again at the next evaluation, once it is back.
  Evaluate("require('util').inspect = globalThis.savedInspect");
  FreshConsole();
  Type("1+1");
  Press(Qt::Key_Return);
  EXPECT_EQ(InStyle(Delegate()->styles().result()), "2");
}

TEST(InputLine, TheConsoleScrollsToItsEndShortlyAfterAnEvaluation) {
  FreshConsole();
  QString lines;
  for (int i = 0; i < 80; ++i) lines += QStringLiteral("%1\n").arg(i);
  QGuiApplication::clipboard()->setText(lines);
  Press(QKeySequence::Paste);
  QScrollBar* bar = View()->verticalScrollBar();
  bar->setValue(0);
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_TRUE(Serve([bar] { return bar->value() == bar->maximum(); }, 2000));
  EXPECT_EQ(View()->selectedRange(), (TextRange{View()->textLength(), 0}));
}

// The record keeps its scrollback: many entries, or one huge result, leave
// the newest lines and one notice of what left; the prompt line and what is
// typed on it stay, and the console goes on. Clear Scrollback takes the
// notice too.
TEST(InputLine, TheRecordKeepsItsScrollbackWithANoticeOfWhatLeft) {
  InputLine* line = Delegate()->inputLine();
  const qint64 lines = line->scrollbackLines();
  const qint64 characters = line->scrollbackCharacters();
  const QTextDocument* document = View()->document();
  const auto notice = [] { return Transcript().section(u'\n', 0, 0); };
  const auto enter = [](const QString& pasted) {
    QGuiApplication::clipboard()->setText(pasted);
    Press(QKeySequence::Paste);
    ASSERT_TRUE(PasteEntered());
    Type(QStringLiteral("typed"));
  };

  // 100 entries, each echoed and answered: 201 lines with the last prompt.
  line->setScrollback(40, 1000000);
  FreshConsole();
  QString entries;
  for (int i = 1; i <= 100; ++i) entries += QStringLiteral("%1 * 2\n").arg(i);
  enter(entries);
  EXPECT_LE(document->blockCount(), 1 + 40 + 40 / 16 + 2);
  EXPECT_TRUE(notice().endsWith(QStringLiteral("earlier lines (%1 characters) have left the console.")
                                    .arg(QLocale::system().toString(line->charactersLeft()))))
      << notice().toStdString();
  EXPECT_TRUE(notice().startsWith(QString::number(line->linesLeft()) + " ")) << notice().toStdString();
  // Every line is either counted as gone or still there, after the notice.
  EXPECT_EQ(line->linesLeft() + document->blockCount() - 1, 201);
  EXPECT_TRUE(Transcript().endsWith("\n> 100 * 2\n200\n> typed")) << Transcript().right(100).toStdString();

  // One result line of 10,002 characters against a limit of 3,000: its
  // oldest part leaves with the lines before it.
  line->setScrollback(1000000, 3000);
  FreshConsole();
  enter(QStringLiteral("'x'.repeat(10000)\n"));
  EXPECT_LE(document->characterCount(), 3000 + 3000 / 16 + 200);
  EXPECT_TRUE(notice().contains("earlier lines")) << notice().toStdString();
  EXPECT_TRUE(Transcript().endsWith(QString(500, u'x') + "'\n> typed")) << Transcript().right(100).toStdString();
  // The console goes on at its end.
  Press(Qt::Key_Return);
  EXPECT_TRUE(Transcript().contains("typed is not defined")) << Transcript().right(200).toStdString();

  // Console › Clear Scrollback takes the notice too, and the count starts again.
  Delegate()->clearScrollback();
  Type(QStringLiteral("1"));
  Press(Qt::Key_Return);
  EXPECT_FALSE(Transcript().contains("earlier lines")) << Transcript().toStdString();
  EXPECT_EQ(line->linesLeft(), 0);
  line->setScrollback(lines, characters);
}
