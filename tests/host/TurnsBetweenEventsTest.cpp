// The runtime's turn inside one long Qt dispatch: Qt delivers every queued
// window-system event in one go, and a timer of node's that falls due, or I/O
// that becomes ready, during such a burst is served between two of its
// events, not after the last one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPointer>
#include <QTest>
#include <QWindow>
#include <QtTest/qtestspontaneevent.h>
#include <QWidget>

#include <functional>

#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSFunction.h"
#include "support/HostTest.h"

using namespace halvorn;

namespace {

// Each key costs about a millisecond, as a heavy key handler can; the view
// notes the first key that found the script's callback run (it sets globalThis.timerRan).
class SlowKeys : public QWidget {
 public:
  int keys = 0;
  int firstKeyAfterTimer = -1;
  inline static int delivered = 0;
  std::function<void(int key)> onKey;

 protected:
  void keyPressEvent(QKeyEvent*) override {
    ++delivered;
    QElapsedTimer busy;
    busy.start();
    if (onKey) onKey(keys);
    while (busy.nsecsElapsed() < 1'000'000) {
    }
    if (firstKeyAfterTimer < 0 && NodeJS::eval(QStringLiteral("globalThis.timerRan"))->IsTrue()) {
      firstKeyAfterTimer = keys;
    }
    ++keys;
  }
};

// A key click handed to `window` as the window system's (spontaneous), as
// Qt hands what it read to a window, which forwards it to its widget.
void ClickKey(QWindow* window, const QPointer<QWindow>& alive) {
  for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
    if (!alive) return;
    QKeyEvent event(type, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QSpontaneKeyEvent::setSpontaneous(&event);
    QCoreApplication::instance()->notify(window, &event);
  }
}

// Shows the view and sends `count` key clicks to its window.
void SendKeys(QWidget& view, int count) {
  if (!view.isVisible()) {
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  }
  const QPointer<QWindow> window(view.windowHandle());
  for (int i = 0; i < count; ++i) ClickKey(window, window);
}

// The key events go to the window as the window system's, one after another
// inside this one Qt event handler (the test body), as Qt does with a burst
// it has read. The timer is started by the key handler of key
// 10, so that it surely falls due inside the burst: started before it, it
// could already be due at the first key on a slow or loaded machine.
TEST(TurnsBetweenEvents, ATimerDueDuringABurstOfWindowSystemEventsRunsInsideIt) {
  NodeJS::eval(QStringLiteral("globalThis.timerRan = false;"));
  SlowKeys view;
  view.onKey = [](int key) {
    if (key == 10) NodeJS::eval(QStringLiteral("setTimeout(() => { globalThis.timerRan = true }, 5);"));
  };
  constexpr int kKeys = 300;
  SendKeys(view, kKeys);
  ASSERT_EQ(view.keys, kKeys);
  // Due 5 ms after key 10, in a burst of at least 300 ms (each key costs 1 ms
  // of the clock, however slowly the machine runs).
  EXPECT_GT(view.firstKeyAfterTimer, 10);
  EXPECT_LT(view.firstKeyAfterTimer, kKeys - 1);
}

// Ready I/O too: bytes that arrive on a pipe the script reads, written by
// the key handler while the burst is being delivered, reach the script's
// 'data' listener before the burst ends.
TEST(TurnsBetweenEvents, IoThatBecomesReadyDuringABurstIsServedInsideIt) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  NodeJS::eval(QStringLiteral("globalThis.timerRan = false;"
                              "globalThis.pipeReader = new (require('net').Socket)({ fd: %1, readable: true });"
                              "pipeReader.on('data', () => { globalThis.timerRan = true });")
                   .arg(fds[0]));
  // One turn, so that the reader is watched before the burst.
  test::SpinFor(20);
  SlowKeys view;
  view.onKey = [&](int key) {
    if (key == 10) {
      ASSERT_EQ(write(fds[1], "x", 1), 1);
    }
  };
  constexpr int kKeys = 300;
  SendKeys(view, kKeys);
  EXPECT_GT(view.firstKeyAfterTimer, 10);
  EXPECT_LT(view.firstKeyAfterTimer, kKeys - 1);
  NodeJS::eval(QStringLiteral("pipeReader.destroy()"));
  close(fds[1]);
}

// Script on the stack: a native call that delivers window-system events
// (keys sent from a function the script called) must not run the runtime's
// callbacks in the middle of that script.
TEST(TurnsBetweenEvents, NothingOfTheRuntimeRunsWhileScriptIsOnTheStack) {
  SlowKeys view;
  SendKeys(view, 0);  // shown before the script runs
  auto sendKeys = NodeJSFunction::functionWithBlock([&view](const v8::FunctionCallbackInfo<v8::Value>&) {
    SendKeys(view, 50);
    return v8::Local<v8::Value>();
  });
  v8::Local<v8::Object> global = test::Context()->Global();
  ASSERT_TRUE(global->Set(test::Context(), v8::String::NewFromUtf8Literal(test::Isolate(), "sendKeys"),
                          sendKeys->function()).FromJust());
  v8::Local<v8::Value> ranDuringTheCall =
      NodeJS::eval(QStringLiteral("globalThis.timerRan = false;"
                                  "setTimeout(() => { globalThis.timerRan = true }, 5);"
                                  "sendKeys();"
                                  "globalThis.timerRan"));
  ASSERT_EQ(view.keys, 50);
  EXPECT_TRUE(ranDuringTheCall->IsFalse());
  EXPECT_EQ(view.firstKeyAfterTimer, -1);
  // And it runs once the script is done.
  EXPECT_TRUE(test::SpinUntil([] { return NodeJS::eval(QStringLiteral("globalThis.timerRan"))->IsTrue(); }));
}

// Qt sends a widget's paint event as a spontaneous one, from inside its
// repaint: no turn there. A timer due when the repaint begins runs after it,
// not inside the paint, where a script that spun would keep the window from
// painting again for as long as it ran, and where one that closed a window
// left Qt to flush a window it had taken down (a crash, seen when a message
// box was closed by a timer due while it was being painted).
TEST(TurnsBetweenEvents, APaintIsNoTurn) {
  class Painted : public QWidget {
   public:
    int paints = 0;
    bool timerRanBeforeAPaint = false;

   protected:
    void paintEvent(QPaintEvent*) override {
      ++paints;
      if (NodeJS::eval(QStringLiteral("globalThis.timerRan"))->IsTrue()) timerRanBeforeAPaint = true;
    }
  } view;
  view.resize(100, 100);
  view.show();
  ASSERT_TRUE(test::SpinUntil([&] { return view.paints > 0; }));
  NodeJS::eval(QStringLiteral("globalThis.timerRan = false; setTimeout(() => { globalThis.timerRan = true }, 1);"));
  QElapsedTimer due;
  due.start();
  while (due.elapsed() < 5) {
  }
  const int before = view.paints;
  view.repaint();
  ASSERT_GT(view.paints, before);
  EXPECT_FALSE(view.timerRanBeforeAPaint);
  EXPECT_TRUE(test::SpinUntil([] { return NodeJS::eval(QStringLiteral("globalThis.timerRan"))->IsTrue(); }));
}

// A turn that deletes the window a key was being handed to, as native code a
// timer calls may do: the key goes nowhere, and Qt, which still held the
// window in the frames of its delivery, is not returned into a deleted
// object (the turn is taken before the window has the event, never where it
// forwards it to the widget with focus).
TEST(TurnsBetweenEvents, ATurnMayDeleteTheWindowTheEventWasFor) {
  auto* window = new QWidget;
  auto* keys = new SlowKeys;
  keys->setParent(window);
  keys->setFocusPolicy(Qt::StrongFocus);
  const QPointer<QWidget> alive(window);
  auto deleteWindow = NodeJSFunction::functionWithBlock([&alive](const v8::FunctionCallbackInfo<v8::Value>&) {
    delete alive.data();
    return v8::Local<v8::Value>();
  });
  v8::Local<v8::Object> global = test::Context()->Global();
  ASSERT_TRUE(global->Set(test::Context(), v8::String::NewFromUtf8Literal(test::Isolate(), "deleteWindow"),
                          deleteWindow->function()).FromJust());
  keys->onKey = [](int key) {
    if (key == 10) NodeJS::eval(QStringLiteral("setTimeout(() => deleteWindow(), 5);"));
  };
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  keys->setFocus();
  SlowKeys::delivered = 0;
  constexpr int kKeys = 300;
  const QPointer<QWindow> handle(window->windowHandle());
  for (int i = 0; i < kKeys && handle; ++i) ClickKey(handle, handle);
  EXPECT_TRUE(alive.isNull());
  EXPECT_GT(SlowKeys::delivered, 10);
  EXPECT_LT(SlowKeys::delivered, kKeys);
}

// Native work that goes on in pieces of a millisecond (as the output pane
// places a flood chunk by chunk) and asks for the runtime's turn between
// them: a timer that falls due during the work runs at the next piece, not
// once all of it is done; in work that a script called, nothing of the
// runtime runs until that script has returned.
TEST(TurnsBetweenEvents, NativeWorkInPiecesTakesTheRuntimesTurnBetweenThem) {
  // The first piece that found the timer run, -1 if none did.
  const auto work = [](int pieces) {
    int first = -1;
    for (int piece = 0; piece < pieces; ++piece) {
      QElapsedTimer busy;
      busy.start();
      while (busy.nsecsElapsed() < 1'000'000) {
      }
      NodeJS::takeTurnIfDue();
      if (first < 0 && NodeJS::eval(QStringLiteral("globalThis.timerRan"))->IsTrue()) first = piece;
      // Started after this piece's turn, so that it cannot run before the
      // next piece however slowly the machine runs.
      if (piece == 10) NodeJS::eval(QStringLiteral("setTimeout(() => { globalThis.timerRan = true }, 5);"));
    }
    return first;
  };
  NodeJS::eval(QStringLiteral("globalThis.timerRan = false;"));
  const int first = work(300);
  EXPECT_GT(first, 10);
  EXPECT_LT(first, 299);

  auto workInPieces = NodeJSFunction::functionWithBlock([&work](const v8::FunctionCallbackInfo<v8::Value>&) {
    return v8::Local<v8::Value>(v8::Integer::New(test::Isolate(), work(50)));
  });
  v8::Local<v8::Object> global = test::Context()->Global();
  ASSERT_TRUE(global->Set(test::Context(), v8::String::NewFromUtf8Literal(test::Isolate(), "workInPieces"),
                          workInPieces->function()).FromJust());
  v8::Local<v8::Value> fromScript = NodeJS::eval(QStringLiteral("globalThis.timerRan = false; workInPieces()"));
  EXPECT_EQ(fromScript->Int32Value(test::Context()).FromMaybe(0), -1);
  EXPECT_TRUE(test::SpinUntil([] { return NodeJS::eval(QStringLiteral("globalThis.timerRan"))->IsTrue(); }));
}

// A timer that falls due while a turn's callbacks run (a long setImmediate
// burst) runs in that turn, as node's own loop runs it at the top of its next
// iteration, before Qt's next event; a timer that keeps falling due gets that
// extra run once per turn, so Qt's events are still served.
TEST(TurnsBetweenEvents, ATimerThatFallsDueDuringATurnRunsBeforeQtsNextEvent) {
  int served = 0;
  bool timerRanFirst = false;
  auto postQtEvent = NodeJSFunction::functionWithBlock([&](const v8::FunctionCallbackInfo<v8::Value>&) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] {
      if (served++ == 0) timerRanFirst = NodeJS::eval(QStringLiteral("globalThis.timerRan"))->IsTrue();
    }, Qt::QueuedConnection);
    return v8::Local<v8::Value>();
  });
  v8::Local<v8::Object> global = test::Context()->Global();
  ASSERT_TRUE(global->Set(test::Context(), v8::String::NewFromUtf8Literal(test::Isolate(), "postQtEvent"),
                          postQtEvent->function()).FromJust());
  // Started inside the immediate, the timer cannot run before it.
  NodeJS::eval(QStringLiteral("globalThis.timerRan = false;"
                              "setImmediate(() => {"
                              "  setTimeout(() => { globalThis.timerRan = true }, 1);"
                              "  const end = Date.now() + 20;"
                              "  while (Date.now() < end);"
                              "  postQtEvent();"
                              "});"));
  ASSERT_TRUE(test::SpinUntil([&] { return served > 0; }));
  EXPECT_TRUE(timerRanFirst);

  // A timer that is due again at the end of every one of its runs.
  NodeJS::eval(QStringLiteral("globalThis.busyTimer = setTimeout(function busy() {"
                              "  globalThis.busyTimer = setTimeout(busy, 1);"
                              "  const end = Date.now() + 3;"
                              "  while (Date.now() < end);"
                              "  postQtEvent();"
                              "}, 1);"));
  EXPECT_TRUE(test::SpinUntil([&] { return served > 20; }));
  NodeJS::eval(QStringLiteral("clearTimeout(globalThis.busyTimer)"));
}

// Qt's own descriptors ready (here glib's wake-up, which a posted event
// writes) are no work of the runtime's: asked between pieces of native work,
// the runtime is not due for them, or a flood's every slice would end at
// once while the window system's events wait.
TEST(TurnsBetweenEvents, QtsReadyDescriptorsDoNotMakeTheRuntimeDue) {
  // Turns of the combined loop, so that its wait has taken Qt's descriptors.
  test::SpinFor(50);
  QObject receiver;
  QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
  // Past the millisecond between two looks at the descriptors.
  usleep(3000);
  EXPECT_FALSE(NodeJS::runtimeDue());
  QCoreApplication::removePostedEvents(&receiver);
}

}  // namespace
