// Ctrl+R reverse history search in the real window.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QLineEdit>

#include <functional>

#include "HistorySearch.h"
#include "InputSupport.h"

using namespace input_test;

namespace {

QLineEdit* Field() { return View()->findChild<QLineEdit*>(QStringLiteral("historySearchField")); }
// Reads the label without a null check, so it may be called only once a search has created it.
QString Match() { return View()->findChild<QLabel*>(QStringLiteral("historySearchMatch"))->text(); }
QString InputLineText() { return Delegate()->inputLine()->line().toPlainText(); }

// The query goes to the field key by key, so the search runs on each prefix: "letx" passes through
// the matches of "let" before it misses.
void Search(const QString& query) {
  Press(Qt::Key_R, Qt::ControlModifier);
  ASSERT_TRUE(Field() && Field()->isVisible());
  QTest::keyClicks(Field(), query);
}
void InField(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) { QTest::keyClick(Field(), key, modifiers); }

}  // namespace

TEST(HistorySearch, CtrlRFindsNewestFirstAndReturnTakesTheMatch) {
  // Focus moves only in the active window.
  Delegate()->window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(Delegate()->window()));
  // Oldest first. "let" is in entries 0 and 2, so a search meets "let b = 2" before "let a = 1".
  const QStringList stored = {"let a = 1", "print(a)", "let b = 2", "two\nlines", "other"};
  struct Row {
    const char* what;
    std::function<void()> steps;
    QString match;      // shown while searching (before the last key)
    QString inputLine;  // afterwards
  };
  const std::vector<Row> rows = {
      {"the newest match", [] { Search("let"); }, "let b = 2", "let b = 2"},
      {"Ctrl+R again: the next older", [] { Search("let"), InField(Qt::Key_R, Qt::ControlModifier); }, "let a = 1",
       "let a = 1"},
      {"past the oldest the oldest stays",
       [] { Search("let"), InField(Qt::Key_R, Qt::ControlModifier), InField(Qt::Key_R, Qt::ControlModifier); },
       "let a = 1", "let a = 1"},
      {"a substring anywhere, shown on one line", [] { Search("lines"); }, "two lines", "two lines"},
      {"no match", [] { Search("zzz"); }, "(no match)", "typed"},
      {"typing on after a miss finds nothing either", [] { Search("letx"); }, "(no match)", "typed"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    FreshConsole();
    StoreHistory(stored);
    Type("typed");
    rows[i].steps();
    // Read before Return, which closes the field.
    EXPECT_EQ(Match(), rows[i].match);
    EXPECT_EQ(InputLineText(), "typed") << "nothing changes while searching";
    InField(Qt::Key_Return);
    EXPECT_FALSE(Field()->isVisible());
    // Return only puts the match on the input line and does not evaluate it. Without a match,
    // "typed" stays.
    EXPECT_EQ(InputLineText(), rows[i].inputLine);
    EXPECT_EQ(View()->selectedRange(), (TextRange{View()->textLength(), 0}));
    EXPECT_TRUE(View()->hasFocus());
  }
  // Escape leaves the input line as it was, and typing goes on there.
  FreshConsole();
  StoreHistory(stored);
  Type("typed");
  Search("let");
  // "let" has a match at this point, so Escape must drop it and not take it as Return does.
  InField(Qt::Key_Escape);
  EXPECT_FALSE(Field()->isVisible());
  Type("!");
  EXPECT_EQ(InputLineText(), "typed!");
  // The search's own rule, as the benchmark uses it.
  EXPECT_EQ(HistorySearch::find(stored, "let", stored.size()), 2);
  // The last argument is an exclusive upper bound: with 2, only entries 0 and 1 are looked at, and
  // "let a = 1" at 0 is the newest that matches. Passing the index of one match thus gives the
  // next older one.
  EXPECT_EQ(HistorySearch::find(stored, "let", 2), 0);
  // A bound of 0 leaves no entry to look at, which gives -1, the value for no match.
  EXPECT_EQ(HistorySearch::find(stored, "let", 0), -1);
  // An empty query finds nothing, although every string contains the empty one.
  EXPECT_EQ(HistorySearch::find(stored, "", stored.size()), -1);
}
