// The arrow keys in the real window: walking the stored history, the key
// events the script receives, and the keys that do nothing.
#include <gtest/gtest.h>

#include <QMetaObject>

#include <functional>

#include "InputSupport.h"

using namespace input_test;
using ostrelle::test::Evaluate;
using ostrelle::test::OutputMark;
using ostrelle::test::OutputSince;

namespace {

// A console with its first prompt and `typed` on the input line, `stored` as
// the history, no walk, and a script recording every keyPress.
void Start(const QStringList& stored, const QString& typed) {
  // Clearing comes before storing because it also ends a walk. StoreHistory alone leaves the
  // cursor where it was, which the rows with a shrunken list rely on, so a walk from the row
  // before would otherwise carry over.
  Delegate()->clearHistory();
  StoreHistory(stored);
  View()->document()->clear();
  QTextCursor(View()->document()).insertFragment(Delegate()->linePrefix());
  View()->setSelectedRange({View()->textLength(), 0});
  Type(typed);
  // The rows of a test share one process, so the listener is added once; a second one would record
  // each code twice. It looks up globalThis.keys at each event and therefore fills the new array.
  Evaluate("globalThis.keys = []; if (!globalThis.listening) "
           "{ globalThis.listening = true; process.on('keyPress', (code) => globalThis.keys.push(code)) }");
}

QString InputLineText() { return Delegate()->inputLine()->line().toPlainText(); }

void Up() { Press(Qt::Key_Up); }
void Down() { Press(Qt::Key_Down); }

// One row of the table: the state to start from, the keys to press, and what must hold afterwards.
struct Walk {
  const char* what;
  QStringList stored;
  QString typed;
  std::function<void()> steps;
  QString inputLine;
  // 0 means no walk; otherwise 1 is the newest entry, 2 the one before it, and so on.
  quint64 cursor;
  // The array as inspected text, with 126 for Up and 125 for Down. Arrows that change nothing are
  // in it too.
  QString keys;  // what the script received
};

}  // namespace

TEST(HistoryNavigation, WalksThroughTheStoredHistory) {
  const QStringList abc = {"a", "b", "c"};
  const std::vector<Walk> rows = {
      {"up with no history changes nothing", {}, "typed", [] { Up(); }, "typed", 0, "[ 126 ]"},
      {"down while not walking changes nothing", abc, "typed", [] { Down(); }, "typed", 0, "[ 125 ]"},
      {"up shows the newest", abc, "typed", [] { Up(); }, "c", 1, "[ 126 ]"},
      {"up, up, down", abc, "typed", [] { Up(), Up(), Down(); }, "c", 1, "[ 126, 126, 125 ]"},
      {"up, up, down, down restores the typed line", abc, "par", [] { Up(), Up(), Down(), Down(); }, "par", 0,
       "[ 126, 126, 125, 125 ]"},
      {"a further down does nothing", abc, "par", [] { Up(), Down(), Down(); }, "par", 0, "[ 126, 125, 125 ]"},
      {"an empty typed line is restored too", abc, "", [] { Up(), Up(), Down(), Down(); }, "", 0,
       "[ 126, 126, 125, 125 ]"},
      {"up at the oldest keeps it", {"a", "b"}, "", [] { Up(), Up(), Up(), Up(); }, "a", 2,
       "[ 126, 126, 126, 126 ]"},
      {"an edit of a recalled entry is dropped by the next arrow", {"a", "b"}, "",
       [] {
         // Up shows "b", typing makes it "bX", the next Up shows "a", and Down brings back the
         // stored "b" without the X.
         Up();
         Type("X");
         Up();
         Down();
       },
       "b", 1, "[ 126, 126, 125 ]"},
      {"shift and alt with an arrow are the arrow", abc, "t",
       [] {
         Press(Qt::Key_Up, Qt::ShiftModifier);
         Press(Qt::Key_Up, Qt::AltModifier);
         Press(Qt::Key_Down, Qt::ShiftModifier);
       },
       "c", 1, "[ 126, 126, 125 ]"},
      {"an entry with line breaks is shown on one line", {"let a = 1\nlet b = 2"}, "", [] { Up(); },
       "let a = 1 let b = 2", 1, "[ 126 ]"},
      {"the list shrank during the walk: down shows its oldest", abc, "t",
       [] {
         // The cursor is at 3 when the list shrinks to one entry. One step down would be 2, still
         // beyond the list, so it lands on entry 1, "x".
         Up(), Up(), Up();
         StoreHistory({"x"});
         Down();
       },
       "x", 1, "[ 126, 126, 126, 125 ]"},
      {"the list shrank during the walk: up keeps what is shown", abc, "t",
       [] {
         // The cursor drops from 3 to 1 here as well, but the text stays "a", although that entry
         // is no longer stored.
         Up(), Up(), Up();
         StoreHistory({"x"});
         Up();
       },
       "a", 1, "[ 126, 126, 126, 126 ]"},
      {"the list was emptied during the walk: the typed line comes back", abc, "t",
       [] {
         // With nothing left to show, Down from cursor 2 goes straight to 0 and restores "t".
         Up(), Up();
         StoreHistory({});
         Down();
       },
       "t", 0, "[ 126, 126, 125 ]"},
      {"clear history during a walk ends it and keeps the shown entry", abc, "t",
       [] {
         // Unlike emptying the list, clearing ends the walk at once: "c" becomes the ordinary
         // input line, Down does not bring back "t", and Up finds nothing.
         Up();
         Delegate()->clearHistory();
         Down();
         Up();
       },
       "c", 0, "[ 126, 125, 126 ]"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Walk& row = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.what);
    Start(row.stored, row.typed);
    row.steps();
    EXPECT_EQ(InputLineText(), row.inputLine);
    EXPECT_EQ(Delegate()->historyWalk().cursor(), row.cursor);
    EXPECT_EQ(Evaluate("globalThis.keys"), row.keys);
    // The console stays a prompt and an input line.
    EXPECT_EQ(Transcript(), "> " + row.inputLine);
  }
}

TEST(HistoryNavigation, TheRestoredLineKeepsItsFormats) {
  Start({"a", "b"}, "par");
  // Typing gives the input style only, so a second style is appended to show whether the line is
  // kept with its formats or as bare text.
  Delegate()->inputLine()->appendText(QStringLiteral("tial"), Delegate()->styles().error());
  Up();
  Up();
  // Just "a" in the input style: the recalled entry has replaced the whole line, "par" included.
  EXPECT_EQ(InStyle(Delegate()->styles().input()), "a");
  Down();
  Down();
  EXPECT_EQ(InputLineText(), "partial");
  EXPECT_EQ(InStyle(Delegate()->styles().input()), "par");
  EXPECT_EQ(InStyle(Delegate()->styles().error()), "tial");
  // Once restored, the kept line is emptied, so a later Down has nothing old to put back.
  EXPECT_TRUE(Delegate()->historyWalk().keptLine().isEmpty());
}

TEST(HistoryNavigation, ReturnEvaluatesTheRecalledLineAndEndsTheWalk) {
  Start({"1+1", "2+2"}, "typed");
  Up();
  // Typed behind the recalled "2+2", this makes "2+20", which evaluates to 22 and is stored as a
  // third entry; "2+2" itself stays as it was.
  Type("0");
  Press(Qt::Key_Return);
  EXPECT_EQ(Transcript(), "> 2+20\n22\n> ");
  EXPECT_EQ(Delegate()->history().entries(), (QStringList{"1+1", "2+2", "2+20"}));
  EXPECT_EQ(Delegate()->historyWalk().cursor(), 0u);
  // Nothing saved is put back.
  Down();
  EXPECT_EQ(InputLineText(), "");
  Up();
  EXPECT_EQ(InputLineText(), "2+20");
}

TEST(HistoryNavigation, TabAndEscapeChangeNothing) {
  Start({"a"}, "ab");
  // Puts the caret between "a" and "b", where an inserted character or a moved caret would show in
  // the checks below.
  Press(Qt::Key_Left);
  for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Escape, Qt::Key_Backtab}) {
    Press(key);
  }
  // Shift+Tab can arrive as Key_Backtab or as Key_Tab with the Shift modifier; both forms are
  // covered.
  Press(Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(Transcript(), "> ab");
  EXPECT_EQ(View()->selectedRange(), (TextRange{InputStart() + 1, 0}));
  EXPECT_EQ(Evaluate("globalThis.keys"), "[]");
  EXPECT_EQ(Delegate()->historyWalk().cursor(), 0u);
}

TEST(HistoryNavigation, AThrowingListenerLeavesTheConsoleUsable) {
  Start({"a"}, "");
  // Registered after the recording listener from Start, so that one runs first and has noted the
  // code before this one throws.
  Evaluate("process.on('keyPress', () => { throw new Error('listener') })");
  Up();
  Down();
  // Both codes are there: the exception from the first arrow does not keep the second from being
  // reported.
  EXPECT_EQ(Evaluate("globalThis.keys"), "[ 126, 125 ]");
  Type("1+1");
  Press(Qt::Key_Return);
  EXPECT_EQ(InStyle(Delegate()->styles().result()), "2");
}
