// main() of host test executables: a Halvorn application whose launch runs
// the tests, then ends the process with their status.
#include <gtest/gtest.h>
#include <node.h>
#include <uv.h>

#include <QTimer>

#include <cstdlib>

#include "HostTest.h"
#include "halvorn/NodeJS.h"

namespace halvorn::test {

namespace {

class TestRunner : public ApplicationDelegate {
 public:
  void applicationDidFinishLaunching() override {
    // The first Qt wait comes after the first pump, so main.js has run. A
    // real timer, not a zero one: a zero timer is a posted event, and while
    // posted events are being delivered Qt holds back those posted meanwhile,
    // so queued signals the tests wait for would never arrive.
    QTimer::singleShot(1, [] {
      v8::HandleScope scope(Isolate());
      const int status = RUN_ALL_TESTS();
      exitProcess(status);
    });
  }
};

}  // namespace
}  // namespace halvorn::test

int main(int argc, char* argv[]) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  testing::InitGoogleTest(&argc, argv);
  static halvorn::test::TestRunner runner;
  halvorn::Application::sharedApplication(argc, argv)->setDelegate(&runner);
  return NodeJSApplicationMain(argc, argv);
}
