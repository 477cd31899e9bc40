// interrupt-bench [ROUNDS]: interrupting a runaway line in the real Ostrelle
// window, and what watching for one costs, each beside its baseline in the
// same run.
//
//   ctrl-c   `while(true){}` entered; once the console shows it busy, Ctrl+C is
//            posted from another thread (as the window system delivers input)
//            at a varying moment; measured until the console pane has painted
//            the new prompt. Baseline: a key posted the same way while nothing
//            runs, until the pane has painted it.
//   return   Return on `1+1` until the result and the next prompt are there,
//            with the busy watch on, against the same with it off
//            (NodeJSWatchdog::setWatching(false)), rounds alternating.
//
// The bench runs in the combined loop, in a temporary home. Its figures go to
// a copy of standard output taken before the console captured it.
#include <node.h>
#include <uv.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "AppDelegate.h"
#include "support/ConsoleBench.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSWatchdog.h"

using namespace halvorn;
using namespace console_bench;

namespace {

int gRounds = 40;

void Report(const char* what, const Figures& subject, const char* baselineName, const Figures& baseline,
            const char* target) {
  std::fprintf(gReport, "%-8s median %8.3f ms  p99 %8.3f ms | %-22s median %8.3f ms  p99 %8.3f ms | "
                        "ratio (median) %5.2f | target: %s\n",
               what, subject.median, subject.p99, baselineName, baseline.median, baseline.p99,
               baseline.median > 0 ? subject.median / baseline.median : 0.0, target);
  std::fflush(gReport);
}

// Serves the runtime and Qt until `done` answers true or `timeoutMs` passed.
bool SpinUntil(const std::function<bool()>& done, int timeoutMs) {
  uv_loop_t* loop = node::GetCurrentEventLoop(v8::Isolate::GetCurrent());
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > end) return false;
    v8::HandleScope scope(v8::Isolate::GetCurrent());
    uv_run(loop, UV_RUN_NOWAIT);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void SpinFor(int ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  SpinUntil([&] { return Clock::now() >= end; }, ms + 1000);
}

// Paints of the console pane, with the moment of the last one.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(QWidget* viewport) { viewport->installEventFilter(this); }
  std::atomic<int> count{0};
  Clock::time_point last;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      last = Clock::now();
      ++count;
    }
    return false;
  }
};

// Posts one key to `target` from its own thread after `delayMs`, and keeps the
// moment it was posted.
class KeyPoster {
 public:
  KeyPoster(QObject* target, Qt::Key key, Qt::KeyboardModifiers modifiers, QString text, int delayMs)
      : thread_([=] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
          posted_ = Clock::now();
          postedFlag_ = true;
          QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, key, modifiers, text));
        }) {}
  ~KeyPoster() { thread_.join(); }
  bool posted() const { return postedFlag_; }
  Clock::time_point when() const { return posted_; }

 private:
  Clock::time_point posted_;
  std::atomic<bool> postedFlag_{false};
  std::thread thread_;
};

// Starts a KeyPoster with Ctrl+C when the script becomes busy.
class CtrlCWhenBusy : public NodeJSWatchdog::Observer {
 public:
  CtrlCWhenBusy(QObject* target, int delayMs) : target_(target), delayMs_(delayMs) {
    NodeJSWatchdog::addObserver(this);
  }
  ~CtrlCWhenBusy() override { NodeJSWatchdog::removeObserver(this); }
  void scriptBecameBusy() override {
    if (!poster) poster = std::make_unique<KeyPoster>(target_, Qt::Key_C, Qt::ControlModifier, QString(), delayMs_);
  }
  std::unique_ptr<KeyPoster> poster;

 private:
  QObject* target_;
  int delayMs_;
};

void BenchCtrlC(AppDelegate* delegate) {
  ConsoleTextView* view = delegate->textView();
  PaintWatch paints(view->viewport());
  std::vector<double> interrupt;
  std::vector<double> idle;
  for (int i = 0; i < gRounds; ++i) {
    // A moment that falls anywhere between two of the watchdog's visits.
    const int delay = 40 + (i * 7) % NodeJSWatchdog::kServeIntervalMs;
    ClearConsole(delegate);
    SpinFor(20);
    {
      CtrlCWhenBusy ctrlC(view, delay);
      QTest::keyClicks(view, QStringLiteral("while(true){}"));
      QTest::keyClick(view, Qt::Key_Return);
      const int before = paints.count;
      SpinUntil([&] { return paints.count > before; }, 5000);
      if (ctrlC.poster && ctrlC.poster->posted()) interrupt.push_back(Milliseconds(paints.last - ctrlC.poster->when()));
    }
    {
      SpinFor(20);
      const int before = paints.count;
      KeyPoster key(view, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"), delay % 10);
      SpinUntil([&] { return key.posted() && paints.count > before && paints.last > key.when(); }, 5000);
      idle.push_back(Milliseconds(paints.last - key.when()));
    }
  }
  Report("ctrl-c", Summarise(interrupt), "a key while idle", Summarise(idle), "ctrl-c median and p99 <= 100 ms");
}

void BenchReturn(AppDelegate* delegate) {
  ConsoleTextView* view = delegate->textView();
  std::vector<double> watched;
  std::vector<double> unwatched;
  const int rounds = gRounds * 25;
  for (int i = 0; i < rounds; ++i) {
    if (i % 100 == 0) ClearConsole(delegate);
    const bool watch = i % 2 == 0;
    NodeJSWatchdog::setWatching(watch);
    QTest::keyClicks(view, QStringLiteral("1+1"));
    const Clock::time_point start = Clock::now();
    QTest::keyClick(view, Qt::Key_Return);
    (watch ? watched : unwatched).push_back(Milliseconds(Clock::now() - start));
  }
  NodeJSWatchdog::setWatching(true);
  Report("return", Summarise(watched), "the watch off", Summarise(unwatched), "within noise of the watch off");
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc > 1) gRounds = std::max(10, std::atoi(argv[1]));
  return RunInOstrelle(
      argc, argv,
      [](AppDelegate* delegate) {
        v8::HandleScope scope(v8::Isolate::GetCurrent());
        std::fprintf(gReport, "interrupt-bench: %d rounds (return: %d)\n", gRounds, gRounds * 25);
        BenchReturn(delegate);
        BenchCtrlC(delegate);
        halvorn::exitProcess(0);
      },
      1);
}
