// input-bench [ROUNDS]: the console's input line in the real Ostrelle window,
// each figure beside a baseline measured in the same run.
//
//   return   Return on "1+1" until its result line is shown, against the same
//            evaluation and util.inspect call made directly (what the console
//            adds: the edit rules, the history, the appends). A repeat of the
//            newest entry leaves the stored history alone, so "return-new"
//            enters a new sum each time and pays for writing the history file.
//   up       the up arrow with 1000 stored entries, per press, against reading
//            the stored history alone (which every press must do).
//   record   recording a new entry with 1000 stored, against writing the same
//            list through the settings file (where the history was kept before).
//   delay    how long a key posted from another thread (as the window system
//            delivers input) waits until the console pane has handled it, while
//            a chain of setImmediate callbacks keeps the runtime busy, against
//            the same with the runtime idle.
//
// The bench runs in the combined loop, in a temporary home (the user's
// settings are never touched). Its figures go to a copy of standard output
// taken before the console captured it.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "AppDelegate.h"
#include "support/ConsoleBench.h"
#include "ConsoleSettings.h"
#include "HistoryStore.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSFunction.h"

using namespace halvorn;
using namespace console_bench;

namespace {

int gRounds = 1000;

void Report(const char* what, const Figures& subject, const char* baselineName, const Figures& baseline,
            const char* target) {
  std::fprintf(gReport, "%-10s console  median %7.3f ms  p99 %7.3f ms | %-22s median %7.3f ms  p99 %7.3f ms | "
                        "ratio (median) %5.2f | target: %s\n",
               what, subject.median, subject.p99, baselineName, baseline.median, baseline.p99,
               baseline.median > 0 ? subject.median / baseline.median : 0.0, target);
  std::fflush(gReport);
}

// --- Return on 1+1.

void BenchReturn(AppDelegate* delegate, bool newEntries) {
  ConsoleTextView* view = delegate->textView();
  std::vector<double> console;
  std::vector<double> direct;
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  auto inspect = NodeJSFunction::functionFromString(QStringLiteral("require('util').inspect"), nullptr);
  for (int i = 0; i < gRounds; ++i) {
    // A console that has seen a hundred exchanges, as in use.
    if (i % 100 == 0) ClearConsole(delegate);
    const QString entry = newEntries ? QStringLiteral("1+%1").arg(i) : QStringLiteral("1+1");
    QTest::keyClicks(view, entry);
    console.push_back(Time([view] { QTest::keyClick(view, Qt::Key_Return); }));
    direct.push_back(Time([&] {
      v8::HandleScope inner(isolate);
      NodeJSError error;
      v8::Local<v8::Value> value = NodeJS::eval(entry, QStringLiteral("<input>"), {}, &error);
      v8::Local<v8::Value> shown = inspect->callWithV8Arguments(&value, 1, nullptr);
      const v8::String::Utf8Value text(isolate, shown);
      if (!*text) std::abort();
    }));
  }
  Report(newEntries ? "return-new" : "return", Summarise(console), "eval + inspect", Summarise(direct),
         "console median <= 2 ms");
}

// --- The up arrow with 1000 entries.

void BenchUp(AppDelegate* delegate) {
  QStringList entries;
  for (int i = 0; i < 1000; ++i) entries << QStringLiteral("entry number %1 = [%1, %1 * 2]").arg(i);
  delegate->history().replace(entries);
  ConsoleTextView* view = delegate->textView();
  std::vector<double> console;
  std::vector<double> read;
  for (int i = 0; i < gRounds; ++i) {
    if (i % 1000 == 0) {
      // Back to the live line: a fresh walk through all entries.
      while (delegate->historyWalk().cursor() > 0) QTest::keyClick(view, Qt::Key_Down);
    }
    console.push_back(Time([view] { QTest::keyClick(view, Qt::Key_Up); }));
    read.push_back(Time([delegate] {
      if (delegate->history().entries().size() != 1000) std::abort();
    }));
  }
  Report("up", Summarise(console), "reading the history", Summarise(read), "console <= 1 ms per press");
}

// --- Recording one new entry with 1000 stored.

// The history file (read, merge and atomic replace under the lock) against
// writing the same list through the settings file, as the history was kept
// before it had a file of its own.
void BenchRecord(AppDelegate* delegate) {
  QStringList entries;
  for (int i = 0; i < 1000; ++i) entries << QStringLiteral("entry number %1 = [%1, %1 * 2]").arg(i);
  delegate->history().replace(entries);
  std::vector<double> file;
  std::vector<double> settings;
  for (int i = 0; i < gRounds; ++i) {
    const QString entry = QStringLiteral("1+%1").arg(i);
    file.push_back(Time([&] { delegate->history().record(entry); }));
    entries = entries.mid(1) << entry;
    settings.push_back(Time([&] { WriteConsoleSetting(QStringLiteral("oldHistory"), entries); }));
  }
  WriteConsoleSetting(QStringLiteral("oldHistory"), QVariant());
  Report("record", Summarise(file), "the settings file", Summarise(settings), "cheaper than the settings file");
}

// --- Key delay while the runtime is busy.

// Posts `count` key presses to `view` from another thread, one every
// `intervalMs`, and collects how long each waited until the view had handled
// it. Then calls `done` with the delays, from the loop.
class KeyDelayProbe : public QObject {
 public:
  KeyDelayProbe(ConsoleTextView* view, int count, std::function<void(std::vector<double>)> done)
      : view_(view), count_(count), done_(std::move(done)) {
    connect(view_->document(), &QTextDocument::contentsChange, this, [this](int, int, int added) {
      const Clock::time_point now = Clock::now();
      std::lock_guard<std::mutex> lock(mutex_);
      if (added <= 0 || handled_ >= posted_.size()) return;
      delays_.push_back(Milliseconds(now - posted_[handled_++]));
      if (handled_ == static_cast<size_t>(count_)) QTimer::singleShot(0, this, [this] { finish(); });
    });
    posted_.reserve(count_);
    poster_ = std::thread([this] { post(); });
  }

 private:
  void post() {
    for (int i = 0; i < count_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        posted_.push_back(Clock::now());
      }
      QCoreApplication::postEvent(view_, new QKeyEvent(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x")));
    }
  }

  void finish() {
    poster_.join();
    auto done = std::move(done_);
    std::vector<double> delays = std::move(delays_);
    deleteLater();
    done(std::move(delays));
  }

  ConsoleTextView* view_;
  int count_;
  std::function<void(std::vector<double>)> done_;
  std::mutex mutex_;
  std::vector<Clock::time_point> posted_;
  size_t handled_ = 0;
  std::vector<double> delays_;
  std::thread poster_;
};

void BenchDelay(AppDelegate* delegate, std::function<void()> then) {
  const int count = std::max(50, gRounds / 4);
  ClearConsole(delegate);
  new KeyDelayProbe(delegate->textView(), count, [delegate, count, then](std::vector<double> idle) {
    ClearConsole(delegate);
    // Each callback works for about 1 ms and schedules the next.
    v8::HandleScope scope(v8::Isolate::GetCurrent());
    NodeJS::eval(QStringLiteral("globalThis.benchBusy = true;"
                                "(function spin() { const end = process.hrtime.bigint() + 1000000n;"
                                "  while (process.hrtime.bigint() < end); if (globalThis.benchBusy) setImmediate(spin) })()"));
    new KeyDelayProbe(delegate->textView(), count, [delegate, idle, then](std::vector<double> busy) {
      v8::HandleScope scope(v8::Isolate::GetCurrent());
      NodeJS::eval(QStringLiteral("globalThis.benchBusy = false"));
      Report("delay", Summarise(busy), "runtime idle", Summarise(idle), "busy p99 <= 20 ms");
      ClearConsole(delegate);
      then();
    });
  });
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc > 1) gRounds = std::max(10, std::atoi(argv[1]));
  return RunInOstrelle(argc, argv, [](AppDelegate* delegate) {
    std::fprintf(gReport, "input-bench: %d rounds\n", gRounds);
    BenchReturn(delegate, false);
    BenchReturn(delegate, true);
    BenchUp(delegate);
    BenchRecord(delegate);
    // The key-delay bench runs in the combined loop itself.
    QTimer::singleShot(0, [delegate] { BenchDelay(delegate, [] { halvorn::exitProcess(0); }); });
  });
}
