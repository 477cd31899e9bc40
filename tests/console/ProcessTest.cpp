// Ostrelle as real processes: the application itself, and the input history
// across the end of one process and the launch of the next.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QFile>

#include <QElapsedTimer>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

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

// The step's report comes first; when the step quits before the pane took
// main.js's greeting, the greeting follows it on the same standard output.
QJsonArray ReportedHistory(const QByteArray& out) {
  QJsonParseError error;
  QJsonDocument document = QJsonDocument::fromJson(out, &error);
  if (error.error == QJsonParseError::GarbageAtEnd) document = QJsonDocument::fromJson(out.left(error.offset));
  return document.array();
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
    EXPECT_EQ(ReportedHistory(relaunched.out).toVariantList(),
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

// At exit, 4 MiB that the pane was never handed meet a standard output that
// takes nothing (or is gone): the process still ends, at once, with its own
// status, and the other stream still gets its share.
TEST(OstrelleProcess, ExitIsNotHeldUpByAStandardOutputNobodyReads) {
  const struct {
    const char* name;
    // Prepares the test's side; returns what the child does to descriptor 1.
    std::function<std::function<void()>(const QString& folder, std::vector<int>& keep)> prepare;
  } rows[] = {
      {"a FIFO whose reader never reads",
       [](const QString& folder, std::vector<int>& keep) -> std::function<void()> {
         static QByteArray fifo;
         fifo = QFile::encodeName(folder + QStringLiteral("/fifo"));
         if (mkfifo(fifo.constData(), 0600) != 0) return {};
         keep.push_back(open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         return [] {
           const int fd = open(fifo.constData(), O_WRONLY);
           dup2(fd, 1);
         };
       }},
      {"a pipe that is already full",
       [](const QString&, std::vector<int>& keep) -> std::function<void()> {
         int ends[2];
         if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return {};
         const QByteArray fill(4096, 'f');
         while (write(ends[1], fill.constData(), fill.size()) > 0) {
         }
         fcntl(ends[1], F_SETFL, 0);  // the child's standard output blocks
         keep.push_back(ends[0]);
         keep.push_back(ends[1]);
         const int writeEnd = ends[1];
         return [writeEnd] { dup2(writeEnd, 1); };
       }},
      {"a pipe whose reader went away",
       [](const QString&, std::vector<int>& keep) -> std::function<void()> {
         int ends[2];
         if (pipe2(ends, O_CLOEXEC) != 0) return {};
         close(ends[0]);
         keep.push_back(ends[1]);
         const int writeEnd = ends[1];
         return [writeEnd] { dup2(writeEnd, 1); };
       }},
      {"a closed descriptor", [](const QString&, std::vector<int>&) -> std::function<void()> {
         return [] { close(1); };
       }},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    QTemporaryDir home;
    std::vector<int> keep;
    const std::function<void()> redirect = rows[i].prepare(home.path(), keep);
    ASSERT_TRUE(redirect) << "row " << i << " " << rows[i].name << ": cannot prepare: " << std::strerror(errno);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    // Written in one evaluation that then ends the process: the pane never
    // sees any of it.
    environment.insert(QStringLiteral("OSTRELLE_STEP_SCRIPT"),
                       QStringLiteral("process.stdout.write('o'.repeat(4 << 20));"
                                      "process._rawDebug('marker-err-' + 6 * 7);"
                                      "process.exit(0)"));
    process.setProcessEnvironment(environment);
    process.setChildProcessModifier(redirect);
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral(OSTRELLE_HISTORY_STEP_PATH), {});
    ASSERT_TRUE(process.waitForStarted(5000)) << "row " << i;
    // Generous: before the forwarding was bounded, these never ended.
    const bool ended = process.waitForFinished(30000);
    const QByteArray err = process.readAllStandardError();
    EXPECT_TRUE(ended) << "row " << i << " " << rows[i].name << ": hangs at exit\n" << err.constData();
    if (!ended) {
      process.kill();
      process.waitForFinished(5000);
    }
    std::printf("row %zu (%s): ended %lld ms after its start\n", i, rows[i].name,
                static_cast<long long>(timer.elapsed()));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "row " << i << " " << rows[i].name << "\n" << err.constData();
    EXPECT_EQ(process.exitCode(), 0) << "row " << i << " " << rows[i].name << "\n" << err.constData();
    EXPECT_EQ(err.count("marker-err-42\n"), 1) << "row " << i << " " << rows[i].name << "\n" << err.constData();
    if (i == 0) {
      // What the FIFO took is the start of what was written, nothing else
      // (after main.js's line, when the pane had not been handed it either).
      QByteArray got(1 << 20, 0);
      const ssize_t n = read(keep[0], got.data(), got.size());
      got.truncate(std::max<ssize_t>(n, 0));
      if (got.startsWith("Ostrelle on node ")) got.remove(0, got.indexOf('\n') + 1);
      EXPECT_GT(got.size(), 0) << "row " << i;
      EXPECT_EQ(got, QByteArray(got.size(), 'o')) << "row " << i;
    }
    for (int fd : keep) close(fd);
  }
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
