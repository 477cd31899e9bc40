// ostrelle-probe: the real Ostrelle application (AppDelegate, .ui file,
// main.js) that reports on the standard output it started with, for the
// console benchmarks (console.js). OSTRELLE_PROBE selects what it measures:
//   launch  prints "painted-at <CLOCK_MONOTONIC ns>" of the end of the console
//           pane's first paint with its prompt, then "ready", and ends at once
//   flood   after the launch, runs a script that writes OSTRELLE_PROBE_MIB MiB
//           to standard output in lines of 100 bytes, by console.log per line
//           or (OSTRELLE_PROBE_WRITE=once) in one process.stdout.write, and
//           prints "flood <bytes> <ms until all of it is in the output pane>
//           <ms the script ran> <peak KiB before> <peak KiB after>"
//           With OSTRELLE_PROBE_WRITE=blocks the script writes 64 KiB blocks of
//           those lines in setImmediate bursts, so that its own memory stays
//           flat (for floods of a GiB); "all of it in the pane" is then "all of
//           it given to the pane", which keeps only its scrollback.
//   keys    posts a key press to the console pane every 20 ms from another
//           thread (as the window system delivers input) and measures how long
//           each took until the pane handled it and until the pane was next
//           painted: first OSTRELLE_PROBE_KEYS keys with nothing else going on,
//           then as many during a flood of OSTRELLE_PROBE_MIB MiB written by
//           console.log per line in setImmediate bursts of 500 lines. Prints
//           "keys idle <n> <median handled> <p99> <max> <median painted> <p99>
//           <max>", the same for "keys flood", then "flood <bytes> <ms>"
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdlib>

#include "AppDelegate.h"
#include "OutputPane.h"
#include "halvorn/NodeJS.h"
#include "halvorn/platform/Application.h"

using namespace halvorn;

namespace {

FILE* gReport = nullptr;

AppDelegate* Delegate() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (auto* delegate = window->findChild<AppDelegate*>()) return delegate;
  }
  return nullptr;
}

long PeakKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLong();
  }
  return -1;
}

// Reports once the console pane's viewport has been painted with the
// prompt: watches every event of the application from before the launch.
// The paint is done inside the filter, so that the moment it ended is known
// (CLOCK_MONOTONIC, as node's process.hrtime): "painted-at <ns>", then
// "ready" from the next turn, whatever runs between the two.
class FirstPaint : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint || done_) return false;
    auto* pane = qobject_cast<ConsoleTextView*>(watched->parent());
    if (!pane || watched != pane->viewport() || pane->document()->isEmpty()) return false;
    done_ = true;
    QCoreApplication::sendEvent(watched, event);
    const long long paintedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    QTimer::singleShot(0, [paintedAt] {
      std::fprintf(gReport, "painted-at %lld\nready\n", paintedAt);
      std::fflush(gReport);
      _exit(0);
    });
    return true;
  }

 private:
  bool done_ = false;
};

// The script that writes `bytes` of 100-byte lines, as OSTRELLE_PROBE_WRITE
// says (default: console.log per line, in one run of the script).
QString FloodScript(const QByteArray& how, qsizetype bytes) {
  if (how == "once") {
    return QStringLiteral("process.stdout.write(('x'.repeat(99) + '\\n').repeat(Math.ceil(%1 / 100)))").arg(bytes);
  }
  if (how == "turns") {
    return QStringLiteral("{ const line = 'x'.repeat(99); for (let n = 0; n < %1; n += 200) { console.log(line); "
                          "console.error(line); } }")
        .arg(bytes);
  }
  if (how == "blocks") {
    return QStringLiteral("{ const block = ('x'.repeat(99) + '\\n').repeat(655); let left = %1;"
                          "  (function burst() { for (let k = 0; k < 16 && left > 0; k++, left -= block.length)"
                          "    process.stdout.write(block);"
                          "    if (left > 0) setImmediate(burst); })(); }")
        .arg(bytes);
  }
  if (how == "bursts") {
    return QStringLiteral("{ const line = 'x'.repeat(99); let left = %1;"
                          "  (function burst() { for (let k = 0; k < 500 && left > 0; k++, left -= 100) console.log(line);"
                          "    if (left > 0) setImmediate(burst); })(); }")
        .arg(bytes);
  }
  return QStringLiteral("{ const line = 'x'.repeat(99); for (let n = 0; n < %1; n += 100) console.log(line); }").arg(bytes);
}

qsizetype FloodBytes() {
  const long mib = std::max(1L, std::strtol(qgetenv("OSTRELLE_PROBE_MIB").constData(), nullptr, 10));
  return static_cast<qsizetype>(mib) * 1024 * 1024;
}

// What the output pane has been given since the launch (it keeps only its
// scrollback of it).
qint64 GivenToThePane(AppDelegate* delegate) { return delegate->outputPane()->savedSize(); }

void Flood(AppDelegate* delegate) {
  const qsizetype bytes = FloodBytes();
  const qint64 start = GivenToThePane(delegate);
  const long peakBefore = PeakKiB();
  QElapsedTimer timer;
  timer.start();
  {
    v8::HandleScope scope(v8::Isolate::GetCurrent());
    NodeJS::eval(FloodScript(qgetenv("OSTRELLE_PROBE_WRITE"), bytes));
  }
  const qint64 scriptMs = timer.elapsed();
  QTimer* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [=] {
    if (GivenToThePane(delegate) - start < bytes) return;
    std::fprintf(gReport, "flood %lld %lld %lld %ld %ld\n", static_cast<long long>(bytes),
                 static_cast<long long>(timer.elapsed()), static_cast<long long>(scriptMs), peakBefore, PeakKiB());
    std::fflush(gReport);
    _exit(0);
  });
  poll->start(1);
}

// --- Keys during a flood.

using Clock = std::chrono::steady_clock;

// Key presses posted from a thread of their own; for each, when it was
// posted, handled by the console pane, and first painted after that.
class KeyProbe : public QObject {
 public:
  explicit KeyProbe(ConsoleTextView* view) : view_(view) {
    view_->installEventFilter(this);
    view_->viewport()->installEventFilter(this);
  }
  ~KeyProbe() override { stop(); }

  void start() {
    running_ = true;
    poster_ = std::thread([this] {
      while (running_) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          posted_.push_back(Clock::now());
        }
        QCoreApplication::postEvent(view_, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a")));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void stop() {
    running_ = false;
    if (poster_.joinable()) poster_.join();
  }
  // Milliseconds from posting to handling and to painting, one per key that
  // was both.
  void take(std::vector<double>* handled, std::vector<double>* painted) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < painted_.size() && i < posted_.size(); ++i) {
      handled->push_back(std::chrono::duration<double, std::milli>(handled_[i] - posted_[i]).count());
      painted->push_back(std::chrono::duration<double, std::milli>(painted_[i] - posted_[i]).count());
    }
    posted_.erase(posted_.begin(), posted_.begin() + std::min(posted_.size(), painted_.size()));
    handled_.erase(handled_.begin(), handled_.begin() + std::min(handled_.size(), painted_.size()));
    painted_.clear();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == view_ && event->type() == QEvent::KeyPress) {
      handled_.push_back(Clock::now());
    } else if (watched == view_->viewport() && event->type() == QEvent::Paint) {
      const auto now = Clock::now();
      while (painted_.size() < handled_.size()) painted_.push_back(now);
    }
    return false;
  }

 private:
  ConsoleTextView* view_;
  std::atomic<bool> running_{false};
  std::thread poster_;
  std::mutex mutex_;
  std::vector<Clock::time_point> posted_;
  std::vector<Clock::time_point> handled_;  // main thread only
  std::vector<Clock::time_point> painted_;
};

void PrintKeys(const char* what, std::vector<double> handled, std::vector<double> painted) {
  auto at = [](std::vector<double>& v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
  };
  std::fprintf(gReport, "keys %s %zu %.2f %.2f %.2f %.2f %.2f %.2f\n", what, handled.size(), at(handled, 0.5),
               at(handled, 0.99), at(handled, 1.0), at(painted, 0.5), at(painted, 0.99), at(painted, 1.0));
  std::fflush(gReport);
}

void Keys(AppDelegate* delegate) {
  static KeyProbe probe(delegate->textView());
  delegate->textView()->setFocus();
  const int idleKeys = std::max(10, qEnvironmentVariableIntValue("OSTRELLE_PROBE_KEYS"));
  probe.start();
  QTimer::singleShot(idleKeys * 20, [delegate] {
    probe.stop();
    QTimer::singleShot(100, [delegate] {
      std::vector<double> handled, painted;
      probe.take(&handled, &painted);
      PrintKeys("idle", handled, painted);
      const qsizetype bytes = FloodBytes();
      const qint64 start = GivenToThePane(delegate);
      auto* timer = new QElapsedTimer;
      timer->start();
      {
        v8::HandleScope scope(v8::Isolate::GetCurrent());
        NodeJS::eval(FloodScript("bursts", bytes));
      }
      probe.start();
      QTimer* poll = new QTimer;
      QObject::connect(poll, &QTimer::timeout, [=] {
        if (GivenToThePane(delegate) - start < bytes) return;
        poll->stop();
        probe.stop();
        const qint64 ms = timer->elapsed();
        QTimer::singleShot(100, [=] {
          std::vector<double> handled, painted;
          probe.take(&handled, &painted);
          PrintKeys("flood", handled, painted);
          std::fprintf(gReport, "flood %lld %lld\n", static_cast<long long>(bytes), static_cast<long long>(ms));
          std::fflush(gReport);
          _exit(0);
        });
      });
      poll->start(5);
    });
  });
}

}  // namespace

int main(int argc, char* argv[]) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  gReport = fdopen(dup(fileno(stdout)), "w");
  halvorn::Application::sharedApplication(argc, argv);
  static FirstPaint firstPaint;
  if (qgetenv("OSTRELLE_PROBE") == "keys") {
    QTimer::singleShot(1, [] {
      AppDelegate* delegate = Delegate();
      if (!delegate) std::abort();
      Keys(delegate);
    });
  } else if (qgetenv("OSTRELLE_PROBE") == "flood") {
    QTimer::singleShot(1, [] {
      AppDelegate* delegate = Delegate();
      if (!delegate) std::abort();
      Flood(delegate);
    });
  } else {
    QCoreApplication::instance()->installEventFilter(&firstPaint);
  }
  return NodeJSApplicationMain(argc, argv);
}
