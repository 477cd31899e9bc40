// Script that runs too long in the real Ostrelle window: the window goes on
// painting and says it is busy, Ctrl+C / the menu item / SIGINT stop the
// script, and the runtime is fully usable afterwards. The busy script blocks
// the test's own key press (Return runs the line), so what happens meanwhile
// is done from a Qt timer, which fires from the events the watchdog
// processes inside the script.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QClipboard>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTimer>

#include <functional>

#include "ConsoleText.h"
#include "InputSupport.h"
#include "halvorn/NodeJSWatchdog.h"

using namespace input_test;
using ostrelle::test::Evaluate;
using ostrelle::test::OutputMark;
using ostrelle::test::OutputSince;

namespace {

const QString kBusyLine = QStringLiteral("evaluating… Ctrl+C interrupts");

// Counts the console pane's paints while a busy script runs.
class PaintCounter : public QObject {
 public:
  PaintCounter() { View()->viewport()->installEventFilter(this); }
  int whileBusy = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && halvorn::NodeJSWatchdog::isScriptBusy()) ++whileBusy;
    return false;
  }
};

// Runs `action` from inside the busy script once the busy line has been
// painted, as a person waits to see it before pressing Ctrl+C. Keeps what it
// saw of the busy line and of its paint. A window that never paints while the
// script spins would hold the action back for good: after a wait that only a
// hang reaches, the action runs anyway, so that the test ends and says so.
struct WhileBusy {
  static constexpr int kHangMs = 10000;
  explicit WhileBusy(std::function<void()> action) {
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [this, action] {
      if (!Transcript().contains(kBusyLine)) return;
      if (!sawBusyLine) sinceBusyLine.start();
      sawBusyLine = true;
      if (paints.whileBusy == 0 && !sinceBusyLine.hasExpired(kHangMs)) return;
      timer.stop();
      if (action) action();
    });
    timer.start();
  }
  PaintCounter paints;
  QTimer timer;
  QElapsedTimer sinceBusyLine;
  bool sawBusyLine = false;
};

void CtrlC() { Press(Qt::Key_C, Qt::ControlModifier); }

void TriggerInterruptItem() {
  Delegate()->window()->findChild<QAction*>(QStringLiteral("interruptEvaluation"))->trigger();
}

void Sigint() { ::kill(::getpid(), SIGINT); }

// The runtime after an interruption: a later line evaluates, a timer set up
// afterwards fires, and the console ends with a fresh prompt.
void ExpectUsable(const char* row) {
  Type(QStringLiteral("1+1"));
  Press(Qt::Key_Return);
  EXPECT_TRUE(Transcript().endsWith(QStringLiteral("> 1+1\n2\n> "))) << row << "\n" << qPrintable(Transcript());
  Type(QStringLiteral("setTimeout(() => { globalThis.later = 'fired' }, 20), undefined"));
  Press(Qt::Key_Return);
  EXPECT_TRUE(Serve([] { return Evaluate(QStringLiteral("globalThis.later")) == QLatin1String("'fired'"); }))
      << row << ": a timer set after the interruption did not fire";
  Evaluate(QStringLiteral("delete globalThis.later"));
}

// A console with nothing but a fresh prompt.
void ClearedConsole() {
  Delegate()->clearScrollback();
  Delegate()->inputLine()->replace(QString());
  View()->setSelectedRange({View()->textLength(), 0});
}

TEST(RunawayLine, StoppedOrFinishedAndTheRuntimeGoesOn) {
  const struct {
    const char* name;
    const char* line;
    bool upArrow;                // then press Up (and Down), whose keyPress event spins
    std::function<void()> stop;  // null: the line ends by itself
    const char* error;           // what its error line holds, or null
    const char* result;          // what its result line begins with, or null
  } rows[] = {
      {"while(true) in the line, Ctrl+C", "while(true){}", false, CtrlC, "Interrupted", nullptr},
      {"for(;;) in a setTimeout callback, Ctrl+C", "setTimeout(() => { for(;;){} }, 0), 'set'", false, CtrlC,
       "Interrupted", "'set'"},
      {"the menu item", "for(;;){}", false, TriggerInterruptItem, "Interrupted", nullptr},
      {"SIGINT", "while(true){}", false, Sigint, "Interrupted", nullptr},
      {"a keyPress listener, Ctrl+C", "process.once('keyPress', () => { for(;;){} }), 'armed'", true, CtrlC,
       "Interrupted", "'armed'"},
      {"a promise job, Ctrl+C", "Promise.resolve().then(() => { for(;;){} }), 'queued'", false, CtrlC, "Interrupted",
       nullptr},
      {"infinite recursion stays a RangeError", "(function f(){ return f() })()", false, nullptr,
       "RangeError: Maximum call stack size exceeded", nullptr},
      {"a long loop that ends by itself",
       "(() => { const end = Date.now() + 800; while (Date.now() < end); return 'finished' })()", false, nullptr,
       nullptr, "'finished'"},
  };
  for (const auto& row : rows) {
    ClearedConsole();
    const bool spins = row.stop || std::string(row.name).find("long loop") != std::string::npos;
    WhileBusy busy(row.stop);
    Type(QString::fromUtf8(row.line));
    Press(Qt::Key_Return);
    if (row.upArrow) {
      Press(Qt::Key_Up);
      Press(Qt::Key_Down);
    }
    // The timer's loop spins after the line has returned.
    if (row.stop) Serve([&] { return busy.sawBusyLine && !Transcript().contains(kBusyLine); }, 2 * WhileBusy::kHangMs);
    const QString transcript = Transcript();
    EXPECT_EQ(busy.sawBusyLine, spins) << row.name << "\n" << qPrintable(transcript);
    if (spins) {
      EXPECT_GT(busy.paints.whileBusy, 0) << row.name << ": no paint while busy";
    }
    EXPECT_FALSE(transcript.contains(kBusyLine)) << row.name << "\n" << qPrintable(transcript);
    EXPECT_TRUE(transcript.endsWith(QStringLiteral("\n> "))) << row.name << "\n" << qPrintable(transcript);
    const QString errors = InStyle(Delegate()->styles().error());
    if (row.error) {
      EXPECT_TRUE(errors.contains(QString::fromUtf8(row.error))) << row.name << "\n" << qPrintable(transcript);
    } else {
      EXPECT_TRUE(errors.isEmpty()) << row.name << "\n" << qPrintable(transcript);
    }
    if (row.result) {
      EXPECT_TRUE(InStyle(Delegate()->styles().result()).startsWith(QString::fromUtf8(row.result)))
          << row.name << "\n" << qPrintable(transcript);
    }
    ExpectUsable(row.name);
  }
}

// Keys typed while the script runs are held and applied afterwards, in order;
// Ctrl+C with a selection copies and leaves the script running.
TEST(RunawayLine, KeysTypedMeanwhileAreHeldAndCtrlCWithASelectionCopies) {
  QGuiApplication::clipboard()->clear();
  QString copied;
  bool stillBusyAfterCopy = false;
  bool heldNotice = false;
  WhileBusy busy([&] {
    View()->setSelectedRange({0, 5});
    CtrlC();
    copied = QGuiApplication::clipboard()->text();
    stillBusyAfterCopy = halvorn::NodeJSWatchdog::isScriptBusy();
    View()->setSelectedRange({View()->textLength(), 0});
    Type(QStringLiteral("6*7"));
    Press(Qt::Key_Return);
    heldNotice = Transcript().contains(QRegularExpression(QRegularExpression::escape(kBusyLine) + QStringLiteral("; \\d+ typed keys wait until it ends")));
    CtrlC();
  });
  Type(QStringLiteral("while(true){}"));
  Press(Qt::Key_Return);
  Serve([] { return Transcript().endsWith(QStringLiteral("> 6*7\n42\n> ")); });
  EXPECT_TRUE(busy.sawBusyLine);
  EXPECT_EQ(copied, ConsoleTextOf(*View()->document(), 0, 5));
  EXPECT_TRUE(heldNotice);
  EXPECT_TRUE(stillBusyAfterCopy);
  EXPECT_TRUE(Transcript().endsWith(QStringLiteral("> while(true){}\nInterrupted\n> 6*7\n42\n> ")))
      << qPrintable(Transcript());
}

// A quit request while sources remain is postponed, and the console says so.
TEST(RunawayLine, APostponedQuitSaysSo) {
  const int mark = OutputMark();
  Evaluate(QStringLiteral("globalThis.server = require('net').createServer().listen(0, '127.0.0.1'), 1"));
  Serve([] { return Evaluate(QStringLiteral("server.listening")) == QLatin1String("true"); });
  Delegate()->window()->findChild<QAction*>(QStringLiteral("terminate"))->trigger();
  EXPECT_TRUE(Serve([&] { return !OutputSince(mark, Delegate()->styles().meta()).isEmpty(); }));
  EXPECT_EQ(OutputSince(mark, Delegate()->styles().meta()),
            QStringLiteral("Quit postponed: 1 event source still active; quit again to end now\n"));
}

}  // namespace

namespace {

// setWatching(false) leaves a long line alone; on again, the watch is back
// (the watcher thread, asleep meanwhile, is woken).
TEST(RunawayLine, TheWatchTurnsOffAndOnAgain) {
  const QString line = QStringLiteral("(() => { const end = Date.now() + 700; while (Date.now() < end); return 'done' })()");
  for (bool watching : {false, true}) {
    halvorn::NodeJSWatchdog::setWatching(watching);
    EXPECT_EQ(halvorn::NodeJSWatchdog::isWatching(), watching);
    ClearedConsole();
    WhileBusy busy(nullptr);
    Type(line);
    Press(Qt::Key_Return);
    EXPECT_EQ(busy.sawBusyLine, watching) << "watching " << watching;
    EXPECT_TRUE(Transcript().endsWith(QStringLiteral("'done'\n> "))) << qPrintable(Transcript());
  }
}

}  // namespace
