// main() of the console's window tests: the real Ostrelle application, its
// AppDelegate, .ui file and main.js, launched the way the application is. The
// tests run from the first Qt event after the launch, when main.js has run,
// and the process ends with their status.
//
// The application captures descriptors 1 and 2 into its output pane, so the
// results are reported on a copy of standard output taken before the launch.
// Each run has a settings folder of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "ConsoleSettings.h"
#include "ConsoleTestSupport.h"
#include "halvorn/NodeJS.h"

namespace {

class ReportPrinter : public testing::EmptyTestEventListener {
 public:
  explicit ReportPrinter(FILE* out) : out_(out) {}

  void OnTestStart(const testing::TestInfo& test) override {
    std::fprintf(out_, "[ RUN      ] %s.%s\n", test.test_suite_name(), test.name());
    std::fflush(out_);
  }
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (result.passed()) return;
    std::fprintf(out_, "%s:%d: Failure\n%s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                 result.message());
    std::fflush(out_);
  }
  void OnTestEnd(const testing::TestInfo& test) override {
    const testing::TestResult* result = test.result();
    std::fprintf(out_, "[ %8s ] %s.%s (%lld ms)\n", result->Skipped() ? "SKIPPED" : result->Passed() ? "OK" : "FAILED",
                 test.test_suite_name(), test.name(), static_cast<long long>(result->elapsed_time()));
    std::fflush(out_);
  }
  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    std::fprintf(out_, "[==========] %d tests ran.\n[  PASSED  ] %d tests.\n", unit.test_to_run_count(),
                 unit.successful_test_count());
    if (unit.failed_test_count() > 0) std::fprintf(out_, "[  FAILED  ] %d tests.\n", unit.failed_test_count());
    std::fflush(out_);
  }

 private:
  FILE* out_;
};

}  // namespace

int main(int argc, char* argv[]) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  static QTemporaryDir home;
  setenv("HOME", qPrintable(home.path()), 1);
  setenv("XDG_CONFIG_HOME", qPrintable(home.path() + QStringLiteral("/.config")), 1);
  // Results in one colour, so that tests find them by the result style; the
  // tests of the colours turn them on.
  WriteConsoleSetting(QStringLiteral("colouredResults"), false);

  static FILE* report = fdopen(dup(fileno(stdout)), "w");
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  delete listeners.Release(listeners.default_result_printer());
  listeners.Append(new ReportPrinter(report));

  halvorn::Application::sharedApplication(argc, argv);
  // A timer event, not a posted one: code that waits inside it must see the
  // events posted meanwhile, which Qt holds back from a nested run of the
  // posted events.
  QTimer::singleShot(1, [] {
    v8::HandleScope scope(v8::Isolate::GetCurrent());
    int status = 1;
    if (!ostrelle::test::Delegate()) {
      std::fprintf(report, "the main window's .ui file made no AppDelegate\n");
    } else if (!ostrelle::test::WaitForTheLaunchOutput()) {
      std::fprintf(report, "the launch's output never reached the output pane\n");
    } else {
      status = RUN_ALL_TESTS();
    }
    std::fflush(report);
    halvorn::exitProcess(status);
  });
  return NodeJSApplicationMain(argc, argv);
}
