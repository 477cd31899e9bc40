// ostrelle-history-step: the real Ostrelle application (AppDelegate, .ui file,
// main.js) doing one step of a test across launches, after its launch:
//   OSTRELLE_STEP_RECORD  a JSON array of entries to record, one by one
//   OSTRELLE_STEP_END     how the process then ends: "quit" (the Quit action),
//                         "close" (the window's close button), "sigterm",
//                         "exit" (process.exit() in the script), "abort" (a crash)
//   OSTRELLE_STEP_PAUSE   a file name: once recorded, the step makes that file
//                         and waits, serving nothing, until it is gone; then ends
//   OSTRELLE_STEP_SCRIPT  JavaScript evaluated first, as if typed (it may end
//                         the process itself)
//   OSTRELLE_STEP_BURST   records in bursts of this many entries, serving the
//                         loop for 5 ms between them
//   OSTRELLE_STEP_REPORT  when set, after recording prints {"history": the
//                         history as the application sees it, "output": the
//                         output pane's text} as JSON before it ends
// With no entries to record it prints the stored history as a JSON array on
// the standard output it started with, then quits.
#include <unistd.h>

#include <QAction>
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QMainWindow>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "AppDelegate.h"
#include "HistoryStore.h"
#include "ConsoleTestSupport.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"

using namespace halvorn;

namespace {

void End(AppDelegate* delegate, const QByteArray& how) {
  if (how == "exit") NodeJS::eval(QStringLiteral("process.exit(0)"));
  if (how == "abort") std::abort();
  if (how == "close") {
    delegate->window()->close();
    return;
  }
  if (how == "sigterm") {
    // Served by the loop once this returns.
    kill(getpid(), SIGTERM);
    return;
  }
  delegate->window()->findChild<QAction*>(QStringLiteral("terminate"))->trigger();
}

// No event is served meanwhile: nothing but the end can write what waits.
void PauseUntilRemoved(const QByteArray& path) {
  if (path.isEmpty()) return;
  std::fclose(std::fopen(path.constData(), "w"));
  while (access(path.constData(), F_OK) == 0) usleep(10000);
}

}  // namespace

int main(int argc, char* argv[]) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static FILE* report = fdopen(dup(fileno(stdout)), "w");
  halvorn::Application::sharedApplication(argc, argv);
  // A timer event, not a posted one: code that waits inside it must see the
  // events posted meanwhile, which Qt holds back from a nested run of the
  // posted events.
  QTimer::singleShot(1, [] {
    v8::HandleScope scope(v8::Isolate::GetCurrent());
    AppDelegate* delegate = ostrelle::test::Delegate();
    if (!delegate) std::abort();
    const QByteArray script = qgetenv("OSTRELLE_STEP_SCRIPT");
    if (!script.isEmpty()) NodeJS::eval(QString::fromUtf8(script));
    const QByteArray record = qgetenv("OSTRELLE_STEP_RECORD");
    if (record.isEmpty()) {
      const QByteArray json = QJsonDocument(QJsonArray::fromStringList(delegate->history().entries())).toJson();
      std::fwrite(json.constData(), 1, static_cast<size_t>(json.size()), report);
      std::fflush(report);
      End(delegate, "quit");
      return;
    }
    const int burst = qEnvironmentVariableIntValue("OSTRELLE_STEP_BURST");
    int inBurst = 0;
    for (const QJsonValue& entry : QJsonDocument::fromJson(record).array()) {
      delegate->history().record(entry.toString());
      if (burst > 0 && ++inBurst == burst) {
        inBurst = 0;
        ostrelle::test::SpinFor(5);
      }
    }
    if (qEnvironmentVariableIsSet("OSTRELLE_STEP_REPORT")) {
      // What was logged reaches the pane through the capture's pipe, in
      // order: once a line logged after it is there, all of it is.
      const QString mark = QStringLiteral("history step %1 recorded").arg(getpid());
      halvorn::Log("%s", qPrintable(mark));
      if (!ostrelle::test::SpinUntil([&] { return delegate->outputTextView()->toPlainText().contains(mark); },
                                     60000)) {
        std::fprintf(stderr, "the log did not reach the output pane\n");
      }
      QJsonObject seen;
      seen.insert(QStringLiteral("history"), QJsonArray::fromStringList(delegate->history().entries()));
      seen.insert(QStringLiteral("output"),
                  delegate->outputTextView()->toPlainText().replace(QChar::LineSeparator, u'\n'));
      const QByteArray json = QJsonDocument(seen).toJson();
      std::fwrite(json.constData(), 1, static_cast<size_t>(json.size()), report);
      std::fflush(report);
    }
    PauseUntilRemoved(qgetenv("OSTRELLE_STEP_PAUSE"));
    End(delegate, qgetenv("OSTRELLE_STEP_END"));
  });
  return NodeJSApplicationMain(argc, argv);
}
