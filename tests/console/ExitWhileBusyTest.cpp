// Ostrelle ending while libuv's thread pool is blocked (a FIFO nobody
// writes): the end is prompt, with its status, and what the output pane was
// never handed still reaches the descriptors Ostrelle was started with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "support/Process.h"

using halvorn::test::ProcessOptions;
using halvorn::test::ProcessResult;
using halvorn::test::RunProcess;

TEST(OstrelleExit, CapturedOutputIsForwardedWhileThePoolIsBlocked) {
  const struct {
    const char* name;
    const char* end;  // JavaScript, after the output was written
    int status;
  } rows[] = {
      // Written and ended in one go, so that the pane cannot have been handed
      // the output yet: all of it goes through the forwarding at exit.
      {"process.exit(4)", "process.exit(4)", 4},
  };
  for (const auto& row : rows) {
    QTemporaryDir home;
    const QString fifo = home.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ProcessOptions options;
    options.environment.insert(QStringLiteral("HOME"), home.path());
    options.environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    options.environment.insert(QStringLiteral("WORK_FIFO"), fifo);
    options.environment.insert(
        QStringLiteral("OSTRELLE_STEP_SCRIPT"),
        QStringLiteral("require('fs').readFile(process.env.WORK_FIFO, () => {});"
                       "setTimeout(() => { console.log('marker-out-' + 6 * 7); process._rawDebug('marker-err-' + 6 * 7);"
                       "%1 }, 300);")
            .arg(QString::fromLatin1(row.end)));
    options.timeoutMs = 20000;
    QElapsedTimer timer;
    timer.start();
    const ProcessResult result = RunProcess(QStringLiteral(OSTRELLE_HISTORY_STEP_PATH), options);
    const std::string where = std::string(row.name) + "\n" + qPrintable(result.describe()) + "\nended after " +
                              std::to_string(timer.elapsed()) + " ms";
    // A hang check, not a speed target.
    ASSERT_FALSE(result.timedOut) << where;
    EXPECT_EQ(result.exitCode, row.status) << where;
    EXPECT_EQ(result.out.count("marker-out-42\n"), 1) << where;
    EXPECT_EQ(result.err.count("marker-err-42\n"), 1) << where;
    for (const char* text : {"Assertion", "CHECK", "Aborted"}) EXPECT_FALSE(result.err.contains(text)) << where;
  }
}
