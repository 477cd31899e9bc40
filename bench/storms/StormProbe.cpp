// storm-probe: the real Ostrelle application (AppDelegate, .ui file, main.js)
// for the storm benchmark (StormBench.cpp), which runs it under its own X
// server and sends it real X events. Once the window is up it starts the
// intervals of interval.js in the console (OSTRELLE_STORM_SCRIPT, samples to
// OSTRELLE_STORM_OUT, periods in OSTRELLE_STORM_PERIODS, default 10 ms) and answers the driver's commands, one a line on
// standard input, on the standard output it started with:
//   keys N      "armed"; then "keys-done <ns>" once the console pane has
//               handled N presses of the x key
//   given       "given <bytes>": captured output handed to the pane so far
//   wait-given B   "given-done <ns>" once that has reached B bytes
//   resizes     "resizes <n>": resize events the main window has had
//   scrollback L C   the pane's limits set to L lines and C characters (the
//               default character limit for L when C is 0), the pane
//               cleared and filled with 100-byte lines until its oldest
//               left, as a flood leaves it; then "scrollback-done <lines>"
//   quit        ends the process
// Times are CLOCK_MONOTONIC nanoseconds, the clock of the driver and of
// process.hrtime in the script.
#include <unistd.h>

#include <QKeyEvent>
#include <QMainWindow>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <ctime>

#include "AppDelegate.h"
#include "OutputPane.h"
#include "halvorn/NodeJS.h"
#include "support/ConsoleBench.h"

using console_bench::gReport;

namespace {

long long NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void Reply(const char* format, long long value) {
  std::fprintf(gReport, format, value);
  std::fputc('\n', gReport);
  std::fflush(gReport);
}

// Counts what the storms deliver: x key presses handled by the console pane
// and resize events of the main window. An event filter sees each event
// before its receiver, so a press is counted as the pane takes it.
class Counter : public QObject {
 public:
  Counter(QObject* pane, QObject* window) : pane_(pane), window_(window) {
    pane->installEventFilter(this);
    window->installEventFilter(this);
  }
  void armKeys(long long count) {
    keysWanted_ = count;
    keys_ = 0;
  }
  long long resizes() const { return resizes_; }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Resize) {
      ++resizes_;
    } else if (watched == pane_ && event->type() == QEvent::KeyPress && keysWanted_ > 0 &&
               static_cast<QKeyEvent*>(event)->text() == QLatin1String("x")) {
      // Reported once the pane is done with it: the next turn of the loop.
      if (++keys_ == keysWanted_) {
        keysWanted_ = 0;
        QTimer::singleShot(0, [] { Reply("keys-done %lld", NowNs()); });
      }
    }
    return false;
  }

 private:
  QObject* pane_;
  QObject* window_;
  long long keysWanted_ = 0;
  long long keys_ = 0;
  long long resizes_ = 0;
};

void WaitForGiven(AppDelegate* delegate, qint64 bytes) {
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [=] {
    if (delegate->outputPane()->savedSize() < bytes) return;
    Reply("given-done %lld", NowNs());
    poll->deleteLater();
  });
  poll->start(5);
}

void Serve(AppDelegate* delegate, Counter* counter, const QByteArray& line) {
  const QList<QByteArray> words = line.trimmed().split(' ');
  const QByteArray& command = words.value(0);
  const long long argument = words.value(1).toLongLong();
  if (command == "keys") {
    counter->armKeys(argument);
    Reply("armed %lld", argument);
  } else if (command == "given") {
    Reply("given %lld", delegate->outputPane()->savedSize());
  } else if (command == "wait-given") {
    WaitForGiven(delegate, argument);
  } else if (command == "resizes") {
    Reply("resizes %lld", counter->resizes());
  } else if (command == "scrollback") {
    OutputPane* pane = delegate->outputPane();
    const qint64 characters = words.value(2).toLongLong();
    if (characters > 0) {
      pane->setScrollbackLines(argument, characters);
    } else {
      pane->setScrollbackLines(argument);
    }
    pane->clear();
    const QByteArray chunk = QByteArray(99, 'x').append('\n').repeated(640);
    while (pane->linesLeft() == 0) pane->appendCaptured(OutputPane::Stdout, chunk);
    Reply("scrollback-done %lld", pane->lines());
  } else if (command == "quit") {
    halvorn::exitProcess(0);
  }
}

void Start(AppDelegate* delegate) {
  {
    v8::HandleScope scope(v8::Isolate::GetCurrent());
    halvorn::NodeJSError error;
    halvorn::NodeJS::eval(QStringLiteral("require(process.env.OSTRELLE_STORM_SCRIPT)(process.env.OSTRELLE_STORM_OUT, "
                                         "(process.env.OSTRELLE_STORM_PERIODS || '10').split(',').map(Number))"),
                          QStringLiteral("<storm>"), {}, &error);
    if (error) {
      std::fprintf(gReport, "failed %s\n", qPrintable(error.userInfo().value(halvorn::NodeJSLocalizedDescriptionKey).toString()));
      halvorn::exitProcess(1);
    }
  }
  auto* counter = new Counter(delegate->textView(), delegate->window());
  auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read);
  auto* pending = new QByteArray;
  QObject::connect(input, &QSocketNotifier::activated, [=] {
    char buffer[256];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) halvorn::exitProcess(0);  // the driver is gone
    pending->append(buffer, static_cast<int>(n));
    for (qsizetype end; (end = pending->indexOf('\n')) >= 0; pending->remove(0, end + 1)) {
      Serve(delegate, counter, pending->left(end));
    }
  });
  Reply("ready %lld", NowNs());
}

}  // namespace

int main(int argc, char* argv[]) { return console_bench::RunInOstrelle(argc, argv, Start, 200); }
