// Evaluation after which the engine cannot continue ends the process with
// status 3 and a "fatal: " line; these run the host application for real.
#include <gtest/gtest.h>

#include "support/Process.h"

namespace {

using halvorn::test::ProcessOptions;
using halvorn::test::RunProcess;

TEST(FatalPath, TerminatedEvaluationWithAnErrorParameterEndsTheProcess) {
  const char* modes[] = {"outermost", "nested", "nested-quiet"};
  for (const char* mode : modes) {
    ProcessOptions options;
    options.arguments = {QString::fromUtf8(mode)};
    const halvorn::test::ProcessResult result = RunProcess(QStringLiteral(EVAL_FATAL_APP_PATH), options);
    SCOPED_TRACE(testing::Message() << "mode " << mode << "\n" << result.describe().toStdString());
    EXPECT_FALSE(result.crashed);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_TRUE(result.err.contains("fatal: Error Domain=node.js Code=0 \"execution terminated\""));
    EXPECT_FALSE(result.out.contains("not ended"));
  }
}

// Before the runtime there is nothing to watch and no facade: queries answer
// no, settings are logged as not kept, and nothing crashes.
TEST(FatalPath, BeforeTheRuntimeStartedProcessIsEmptyAndEvaluationAsserts) {
  ProcessOptions options;
  options.arguments = {QStringLiteral("early")};
  halvorn::test::ProcessResult result = RunProcess(QStringLiteral(EVAL_FATAL_APP_PATH), options);
  EXPECT_EQ(result.exitCode, 0) << result.describe().toStdString();
  for (const char* line : {"process before the runtime: empty", "facade before the runtime: none",
                           "watchdog before the runtime: watching=0 busy=0 interrupted=0 interruptions=0"}) {
    EXPECT_TRUE(result.out.contains(line)) << line << "\n" << result.describe().toStdString();
  }
  for (const char* line : {"NodeJS::sharedInstance: the runtime is not running; there is no facade",
                           "NodeJSWatchdog::addObserver: the runtime is not running; nothing is kept",
                           "NodeJSWatchdog::setWatching: the runtime is not running; nothing is kept",
                           "NodeJSWatchdog::setInterruptOnly: the runtime is not running; nothing is kept"}) {
    EXPECT_TRUE(result.err.contains(line)) << line << "\n" << result.describe().toStdString();
  }

  // The process ends with the status, without a runtime to stop.
  options.arguments = {QStringLiteral("early-exit")};
  result = RunProcess(QStringLiteral(EVAL_FATAL_APP_PATH), options);
  EXPECT_FALSE(result.crashed) << result.describe().toStdString();
  EXPECT_EQ(result.exitCode, 4) << result.describe().toStdString();
  EXPECT_TRUE(result.out.contains("exit before the runtime")) << result.describe().toStdString();

  options.arguments = {QStringLiteral("early-eval")};
  result = RunProcess(QStringLiteral(EVAL_FATAL_APP_PATH), options);
  EXPECT_TRUE(result.crashed) << result.describe().toStdString();
  EXPECT_TRUE(result.err.contains(
      "Assertion failed: (!mainContext().IsEmpty()), function eval, file src/host/NodeJSEval.cpp, line "))
      << result.describe().toStdString();
  EXPECT_FALSE(result.out.contains("not ended"));
}

}  // namespace
