// What the host makes once the launch has finished, when the system has no
// descriptor left for it: each case a real host process that, at the end of
// its launch, leaves itself only a few descriptors (HALVORN_TEST_SPARE_DESCRIPTORS).
//
// The watchdog's own loop needs four (epoll, a signal pipe, an eventfd); with
// fewer the loop cannot be made, the host says so in one line and goes on
// without the watch. The other libuv calls the host checks allocate nothing
// at that point and cannot be made to fail from outside: its handles on node's
// loop and the watchdog's wake handle reuse their loop's eventfd, timers and
// signal watchers take no descriptor, and the allocator is refused only for a
// missing function.
#include <gtest/gtest.h>

#include "TestHostBundle.h"
#include "support/Process.h"

using namespace halvorn::test;

namespace {

constexpr char kWatchdogRefused[] =
    "Watchdog: cannot make the watcher's loop (too many open files); the host serves no quit signal and watches "
    "no busy script";

TEST(DescriptorExhaustion, WatchdogThatCannotStartIsReportedAndTheApplicationGoesOn) {
  struct Row {
    const char* spare;
    bool watchdogRefused;
    // main.js itself needs a descriptor to be read.
    bool mainRuns;
    int exitCode;
  };
  const Row rows[] = {
      // Nothing left: epoll is refused, and then main.js cannot be read (node
      // reports it and the start ends with status 1).
      {"0", true, false, 1},
      {"2", true, true, 0},   // the signal pipe is refused
      {"3", true, true, 0},   // the eventfd is refused
      {"16", false, true, 0},  // enough: the watch runs
  };
  auto bundle = TestHostBundle(R"(
    console.log('main.js ran, watching=' + halvornTest.isWatching());
    setTimeout(() => { console.log('timer ran'); halvornTest.terminate(); }, 20);
  )");
  for (const Row& row : rows) {
    ProcessOptions options;
    options.environment[QStringLiteral("HALVORN_TEST_SPARE_DESCRIPTORS")] = QString::fromLatin1(row.spare);
    const ProcessResult result = RunProcess(bundle->program(), options);
    SCOPED_TRACE(testing::Message() << "spare " << row.spare << "\n" << result.describe().toStdString());
    EXPECT_FALSE(result.crashed);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_TRUE(result.out.contains(QByteArray("spare descriptors: ") + row.spare));
    EXPECT_EQ(result.err.contains(kWatchdogRefused), row.watchdogRefused);
    if (row.mainRuns) {
      EXPECT_TRUE(result.out.contains(row.watchdogRefused ? "main.js ran, watching=false\ntimer ran\n"
                                                          : "main.js ran, watching=true\ntimer ran\n"));
    } else {
      EXPECT_FALSE(result.out.contains("main.js ran"));
      EXPECT_TRUE(result.err.contains("EMFILE"));
    }
    for (const char* text : {"Assertion", "CHECK", "Aborted", "FATAL"}) EXPECT_FALSE(result.err.contains(text)) << text;
  }
}

}  // namespace
