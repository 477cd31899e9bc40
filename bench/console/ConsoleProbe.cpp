// ostrelle-probe: the real Ostrelle application (AppDelegate, .ui file,
// main.js) that reports on the standard output it started with, for the
// console benchmarks (console.js). OSTRELLE_PROBE selects what it measures:
//   launch  prints "ready" once the console pane has painted its first prompt,
//           then ends at once
//   flood   after the launch, runs a script that writes OSTRELLE_PROBE_MIB MiB
//           to standard output in lines of 100 bytes, by console.log per line
//           or (OSTRELLE_PROBE_WRITE=once) in one process.stdout.write, and
//           prints "flood <bytes> <ms until all of it is in the output pane>
//           <ms the script ran> <peak KiB before> <peak KiB after>"
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "AppDelegate.h"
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
class FirstPaint : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint || done_) return false;
    auto* pane = qobject_cast<ConsoleTextView*>(watched->parent());
    if (!pane || watched != pane->viewport() || pane->document()->isEmpty()) return false;
    done_ = true;
    QTimer::singleShot(0, [] {
      std::fprintf(gReport, "ready\n");
      std::fflush(gReport);
      _exit(0);
    });
    return false;
  }

 private:
  bool done_ = false;
};

void Flood(AppDelegate* delegate) {
  const long mib = std::max(1L, std::strtol(qgetenv("OSTRELLE_PROBE_MIB").constData(), nullptr, 10));
  const qsizetype bytes = mib * 1024 * 1024;
  QTextDocument* pane = delegate->outputTextView()->document();
  const int start = pane->characterCount();
  const long peakBefore = PeakKiB();
  QElapsedTimer timer;
  timer.start();
  {
    v8::HandleScope scope(v8::Isolate::GetCurrent());
    const QString lines = QStringLiteral("{ const line = 'x'.repeat(99); for (let n = 0; n < %1; n += 100) console.log(line); }");
    const QString once = QStringLiteral("process.stdout.write(('x'.repeat(99) + '\\n').repeat(Math.ceil(%1 / 100)))");
    NodeJS::eval((qgetenv("OSTRELLE_PROBE_WRITE") == "once" ? once : lines).arg(bytes));
  }
  const qint64 scriptMs = timer.elapsed();
  QTimer* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [=] {
    if (pane->characterCount() - start < bytes) return;
    std::fprintf(gReport, "flood %lld %lld %lld %ld %ld\n", static_cast<long long>(bytes),
                 static_cast<long long>(timer.elapsed()), static_cast<long long>(scriptMs), peakBefore, PeakKiB());
    std::fflush(gReport);
    _exit(0);
  });
  poll->start(1);
}

}  // namespace

int main(int argc, char* argv[]) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  gReport = fdopen(dup(fileno(stdout)), "w");
  halvorn::Application::sharedApplication(argc, argv);
  static FirstPaint firstPaint;
  if (qgetenv("OSTRELLE_PROBE") == "flood") {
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
