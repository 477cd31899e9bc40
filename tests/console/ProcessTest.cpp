// Ostrelle as real processes: the application itself, and the input history
// across the end of one process and the launch of the next.
#include <gtest/gtest.h>
#include <signal.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "support/Process.h"

using halvorn::test::ProcessOptions;
using halvorn::test::ProcessResult;
using halvorn::test::RunProcess;

namespace {

ProcessOptions InHome(const QTemporaryDir& home) {
  ProcessOptions options;
  options.environment.insert(QStringLiteral("HOME"), home.path());
  options.environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
  return options;
}

ProcessResult Step(const QTemporaryDir& home, const QStringList& record, const QString& end) {
  ProcessOptions options = InHome(home);
  if (!record.isEmpty()) {
    options.environment.insert(QStringLiteral("OSTRELLE_STEP_RECORD"),
                               QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(record)).toJson()));
    options.environment.insert(QStringLiteral("OSTRELLE_STEP_END"), end);
  }
  return RunProcess(QStringLiteral(OSTRELLE_HISTORY_STEP_PATH), options);
}

}  // namespace

TEST(OstrelleProcess, HistorySurvivesTheEndOfTheApplicationAndItsRelaunch) {
  const QStringList tricky = {
      QStringLiteral("1 + 1"),
      QStringLiteral("[1, 2, 3].map(x => x * 2)"),
      QStringLiteral("'a, b', \"quoted\""),
      QStringLiteral("\\back\\slash"),
      QStringLiteral("@Variant(not a variant)"),
      QStringLiteral("line one\nline two"),
      QStringLiteral("été ☃ \U0001F600"),
      QStringLiteral("x = 1; // ; # = [section]"),
      QStringLiteral(" leading blank"),
  };
  const struct {
    const char* end;
    QStringList entries;
  } rows[] = {
      {"quit", {QStringLiteral("only one")}}, {"quit", tricky},   {"exit", {QStringLiteral("only one")}},
      {"exit", tricky},                       {"abort", tricky}, {"abort", {QStringLiteral("x")}},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    QTemporaryDir home;
    const ProcessResult recorded = Step(home, rows[i].entries, QString::fromLatin1(rows[i].end));
    EXPECT_FALSE(recorded.timedOut) << "row " << i << "\n" << qPrintable(recorded.describe());
    if (QByteArray(rows[i].end) == "abort") {
      EXPECT_TRUE(recorded.crashed) << "row " << i << "\n" << qPrintable(recorded.describe());
    } else {
      EXPECT_EQ(recorded.exitCode, 0) << "row " << i << "\n" << qPrintable(recorded.describe());
    }
    const ProcessResult relaunched = Step(home, {}, QString());
    ASSERT_EQ(relaunched.exitCode, 0) << "row " << i << "\n" << qPrintable(relaunched.describe());
    EXPECT_EQ(QJsonDocument::fromJson(relaunched.out).array().toVariantList(),
              QJsonArray::fromStringList(rows[i].entries).toVariantList())
        << "row " << i << " (" << rows[i].end << ")\n" << qPrintable(relaunched.describe());
  }
}

// What was written just before process.exit() never reached the pane; it
// goes to the standard output and error Ostrelle was started with, once.
TEST(OstrelleProcess, OutputNotYetShownAtExitGoesToTheOriginalDescriptors) {
  QTemporaryDir home;
  ProcessOptions options = InHome(home);
  // console.log goes through node's stream, _rawDebug through a native
  // fprintf to stderr; the markers are computed so the script is not them.
  options.environment.insert(QStringLiteral("OSTRELLE_STEP_SCRIPT"),
                             QStringLiteral("console.log('marker-out-' + 6 * 7);"
                                            "process._rawDebug('marker-err-' + 6 * 7);"
                                            "process.exit(0)"));
  const ProcessResult result = RunProcess(QStringLiteral(OSTRELLE_HISTORY_STEP_PATH), options);
  ASSERT_FALSE(result.timedOut) << qPrintable(result.describe());
  EXPECT_EQ(result.exitCode, 0) << qPrintable(result.describe());
  EXPECT_EQ(result.out.count("marker-out-42\n"), 1) << qPrintable(result.describe());
  EXPECT_EQ(result.err.count("marker-err-42\n"), 1) << qPrintable(result.describe());
}

// The application as a user starts it: the window comes up, the launch is
// logged before the capture, and a quit request by signal ends it cleanly.
TEST(OstrelleProcess, LaunchesAndQuitsOnRequest) {
  QTemporaryDir home;
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  environment.insert(QStringLiteral("HOME"), home.path());
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
  process.setProcessEnvironment(environment);
  process.start(QStringLiteral(OSTRELLE_PATH), {});
  ASSERT_TRUE(process.waitForStarted(5000));
  QByteArray err;
  for (int i = 0; i < 100 && !err.contains("applicationWillFinishLaunching"); ++i) {
    process.waitForReadyRead(100);
    err += process.readAllStandardError();
  }
  EXPECT_TRUE(err.contains("applicationWillFinishLaunching")) << err.constData();
  process.waitForFinished(500);  // still running: it waits for the user
  ASSERT_EQ(process.state(), QProcess::Running) << err.constData();
  kill(static_cast<pid_t>(process.processId()), SIGTERM);
  ASSERT_TRUE(process.waitForFinished(10000));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0);
  // Everything after the launch went to the output pane.
  err += process.readAllStandardError();
  EXPECT_FALSE(err.contains("applicationDidFinishLaunching")) << err.constData();
  EXPECT_EQ(process.readAllStandardOutput(), QByteArray());
}
