// Ctrl+Space completion and the font zoom in the real window.
#include <gtest/gtest.h>

#include <QAction>
#include <QDeadlineTimer>
#include <QListWidget>
#include <QMainWindow>
#include <QWheelEvent>

#include <algorithm>
#include <functional>

#include "ConsoleSettings.h"
#include "InputSupport.h"
#include "OutputPane.h"

using namespace input_test;
using ostrelle::test::Evaluate;

namespace {

// Looks the list up by object name at each call instead of keeping a pointer, and gives null while
// the view has no such child.
QListWidget* Popup() { return View()->findChild<QListWidget*>(QStringLiteral("completions")); }

// An empty result stands for a missing popup, a hidden one and one without items alike, so the
// tests read isEmpty() as closed.
QStringList Shown() {
  QStringList names;
  if (!Popup() || !Popup()->isVisible()) return names;
  for (int i = 0; i < Popup()->count(); ++i) names << Popup()->item(i)->text();
  return names;
}

QString InputLineText() { return Delegate()->inputLine()->line().toPlainText(); }

void Complete() { Press(Qt::Key_Space, Qt::ControlModifier); }

}  // namespace

TEST(Completion, CtrlSpaceOffersTheNamesThatContinueThePath) {
  // The getter and the Proxy's traps leave a mark in globalThis.ran, so a completion that runs
  // script to find names is caught afterwards. The flag is set to false last, once everything is
  // defined. zeta is a let declaration, which makes no property of globalThis, so a search of that
  // object alone would miss it.
  Evaluate("let zeta = { alpha: 1, alps: 2, beta: 3 };"
           "globalThis.trap = { get boom() { globalThis.ran = true; return { x: 1 } }, plain: { deep: 1 } };"
           "globalThis.px = new Proxy({}, { ownKeys() { globalThis.ran = true; return [] },"
           "  getPrototypeOf() { globalThis.ran = true; return null },"
           "  getOwnPropertyDescriptor() { globalThis.ran = true } });"
           "globalThis.ran = false; undefined");
  struct Row {
    const char* what;
    QString typed;
    QStringList includes;  // empty with `none`: no popup
    QStringList excludes;
    bool none = false;
  };
  const std::vector<Row> rows = {
      {"a dotted path", "process.", {"argv", "env", "nextTick", "hasOwnProperty", "__proto__"}, {"process"}},
      {"a path and a prefix", "process.ar", {"arch", "argv", "argv0"}, {"env"}},
      {"a bare identifier", "x = proc", {"process"}, {"Promise"}},
      {"a global that is a console declaration", "zeta.al", {"alpha", "alps"}, {"beta"}},
      {"through a data property", "trap.plain.d", {"deep"}, {}},
      {"a getter is named but not run", "trap.", {"boom", "plain"}, {}},
      {"nothing behind a getter", "trap.boom.", {}, {}, true},
      {"nothing behind a Proxy", "px.", {}, {}, true},
      {"nothing after a call", "f().", {}, {}, true},
      {"nothing after a number", "1.", {}, {}, true},
      {"nothing for a name that is not there", "nosuchthing.", {}, {}, true},
      {"a string's methods", "'abc'; zeta.alpha.toFix", {"toFixed"}, {}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    // The check below compares the whole input line with what was typed, so nothing may be left in
    // it from the row before.
    FreshConsole();
    Type(rows[i].typed);
    Complete();
    const QStringList shown = Shown();
    if (rows[i].none) {
      EXPECT_TRUE(shown.isEmpty()) << shown.join(' ').toStdString();
    } else {
      for (const QString& name : rows[i].includes) EXPECT_TRUE(shown.contains(name)) << name.toStdString();
      for (const QString& name : rows[i].excludes) EXPECT_FALSE(shown.contains(name)) << name.toStdString();
      // Sorted, Object.prototype's __accessors__ after every other name.
      QStringList sorted = shown;
      // Compares the group first, then by code unit within a group. For hasOwnProperty against
      // __proto__, legacyA is false and legacyB true, so the answer is true and hasOwnProperty
      // goes first, though '_' by itself sorts before 'h'.
      std::stable_sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
        const bool legacyA = a.startsWith(QLatin1String("__")), legacyB = b.startsWith(QLatin1String("__"));
        return legacyA != legacyB ? legacyB : a < b;
      });
      EXPECT_EQ(shown, sorted);
    }
    EXPECT_EQ(InputLineText(), rows[i].typed) << "Ctrl+Space inserts nothing";
    // The flag is not put back between rows, so after something has run the later rows fail too;
    // the first failing row is the one to look at.
    EXPECT_EQ(Evaluate("globalThis.ran"), "false") << "nothing ran";
    Press(Qt::Key_Escape);
    EXPECT_TRUE(Shown().isEmpty());
  }
}

TEST(Completion, ThePopupFiltersAsThePersonTypesAndInserts) {
  // The prefix process.versi is continued by version and versions, in that order, which fixes what
  // the first and second entries are. The history row stores an entry beforehand: an Up that
  // reached the history would put "old entry" in the input line in place of "process.".
  struct Row {
    const char* what;
    std::function<void()> steps;
    QString inputLine;
    bool open;
  };
  const std::vector<Row> rows = {
      {"typing filters", [] { Type("process."), Complete(), Type("versi"); }, "process.versi", true},
      {"Return inserts the first", [] { Type("process.versi"), Complete(), Press(Qt::Key_Return); },
       "process.version", false},
      {"Down then Return inserts the second",
       [] { Type("process.versi"), Complete(), Press(Qt::Key_Down), Press(Qt::Key_Return); }, "process.versions",
       false},
      {"a click inserts",
       [] {
         Type("process.versi");
         Complete();
         QListWidget* popup = Popup();
         // visualItemRect answers in viewport coordinates, which is why the click goes to the
         // viewport and not to the list itself. Item 1 is versions.
         const QRect second = popup->visualItemRect(popup->item(1));
         QTest::mouseClick(popup->viewport(), Qt::LeftButton, {}, second.center());
       },
       "process.versions", false},
      {"typing what no name continues closes it", [] { Type("process."), Complete(), Type("zzz"); },
       "process.zzz", false},
      {"Backspace past the path closes it", [] { Type("process.v"), Complete(), Press(Qt::Key_Backspace),
                                                  Press(Qt::Key_Backspace); },
       "process", false},
      {"the arrows walk the popup, not the history",
       [] { StoreHistory({"old entry"}), Type("process."), Complete(), Press(Qt::Key_Up), Press(Qt::Key_Down); },
       "process.", true},
      {"Tab stays inert", [] { Type("process.ver"), Complete(), Press(Qt::Key_Tab); }, "process.ver", true},
      {"Return then evaluates", [] { Type("process.versi"), Complete(), Press(Qt::Key_Return), Press(Qt::Key_Return); },
       "", false},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    FreshConsole();
    // The array is replaced for each row, but the listener is added once, since process.on would
    // add another at each call. It looks globalThis.keys up when a key arrives and so fills the
    // current row's array.
    Evaluate("globalThis.keys = []; if (!globalThis.listening) "
             "{ globalThis.listening = true; process.on('keyPress', (code) => globalThis.keys.push(code)) }");
    rows[i].steps();
    EXPECT_EQ(InputLineText(), rows[i].inputLine);
    EXPECT_EQ(!Shown().isEmpty(), rows[i].open);
    // Read before the Escape below, which is no part of the row; whatever that key records goes
    // away when the next row replaces the array.
    EXPECT_EQ(Evaluate("globalThis.keys.length"), "0") << "no keyPress while completing";
    Press(Qt::Key_Escape);
  }
  // Reads what the second Return of the last row printed, so that row has to stay last.
  EXPECT_EQ(InStyle(Delegate()->styles().result()), Evaluate("process.version"));
}

TEST(FontZoom, KeysAndTheWheelScaleBothPanesAndTheSizeIsKept) {
  QMainWindow* window = Delegate()->window();
  QPlainTextEdit* output = Delegate()->outputTextView();
  // Shortcuts reach the active window only.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  FreshConsole();
  Type("1+1");
  // More output than the pane shows, its end in view: a zoom keeps it there.
  Delegate()->outputPane()->appendCaptured(OutputPane::Stdout, QByteArray("a line of output\n").repeated(400));
  // Shown once the pane has placed and scrolled (a turn or two of the loop).
  const auto endShown = [&] {
    // Tests the position before the deadline, so a pane already in place returns at once. On
    // expiry it answers false and leaves the failure message to the caller.
    QDeadlineTimer deadline(2000);
    for (;;) {
      QTextCursor end(output->document());
      end.movePosition(QTextCursor::End);
      const QRect line = output->cursorRect(end);
      if (line.top() >= 0 && line.bottom() <= output->viewport()->height()) return true;
      if (deadline.hasExpired()) return false;
      // qWait runs the event loop, without which the pending layout and scrolling could not
      // happen.
      QTest::qWait(10);
    }
  };
  ASSERT_TRUE(endShown());
  // Opens the settings anew at each call, to read what was stored and not what the window holds. A
  // missing key reads as 0, the same as no zoom.
  const auto zoom = [] { return OpenConsoleSettings()->value(QStringLiteral("fontZoom"), 0).toInt(); };
  const auto sizes = [&] {
    QTextCursor typed(View()->document());
    typed.movePosition(QTextCursor::End);
    // At the end of the document charFormat() is that of the character before the cursor, the last
    // 1 of "1+1". So text already typed is measured as well as the style for text to come.
    return std::make_tuple(View()->font().pointSizeF(), output->font().pointSizeF(), typed.charFormat().fontPointSize(),
                           Delegate()->styles().input().fontPointSize());
  };
  const auto action = [&](const char* name) {
    return [=] { window->findChild<QAction*>(QString::fromLatin1(name))->trigger(); };
  };
  // Qt counts 120 for one notch of a common wheel, so 240 is two steps up and -120 one step down.
  const auto wheel = [&](int delta) {
    return [=] {
      const QPoint at(10, 10);
      QWheelEvent event(at, output->viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                        Qt::ControlModifier, Qt::NoScrollPhase, false);
      QCoreApplication::sendEvent(output->viewport(), &event);
    };
  };
  // zoom is the level after the step, not the change, so the rows build on each other: 1, 2, 1, 0,
  // -1, 0, 2, 1, 2, 0. The first needs a start at 0, and the last leaves 0 in the settings.
  const struct {
    const char* what;
    std::function<void()> step;
    int zoom;
  } rows[] = {
      {"Ctrl+plus", [] { Press(Qt::Key_Plus, Qt::ControlModifier); }, 1},
      {"Ctrl+=", [] { Press(Qt::Key_Equal, Qt::ControlModifier); }, 2},
      {"Ctrl+minus", [] { Press(Qt::Key_Minus, Qt::ControlModifier); }, 1},
      {"Ctrl+0", [] { Press(Qt::Key_0, Qt::ControlModifier); }, 0},
      {"View › Zoom Out", action("zoomOut"), -1},
      {"View › Actual Size", action("resetZoom"), 0},
      {"Ctrl+wheel up over the output pane", wheel(240), 2},
      {"Ctrl+wheel down", wheel(-120), 1},
      {"View › Zoom In", action("zoomIn"), 2},
      {"the end", action("resetZoom"), 0},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    rows[i].step();
    // Level 2 gives 1.21, so 13 becomes 15.73 and 11 becomes 13.31; level -1 turns 11 into 10. The
    // comparisons allow a few units in the last place, so sizes rounded to whole points would
    // fail.
    const double factor = std::pow(1.1, rows[i].zoom);
    const auto [console, out, typed, style] = sizes();
    EXPECT_DOUBLE_EQ(console, 13 * factor);
    EXPECT_DOUBLE_EQ(out, 11 * factor);
    EXPECT_DOUBLE_EQ(typed, 13 * factor);
    EXPECT_DOUBLE_EQ(style, 13 * factor);
    EXPECT_EQ(zoom(), rows[i].zoom);
    EXPECT_TRUE(endShown()) << "the output's last line left the view";
  }
  EXPECT_EQ(InputLineText(), "1+1") << "the zoom keys type nothing";
}
