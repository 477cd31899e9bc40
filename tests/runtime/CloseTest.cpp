// Which closes are quit requests: only the close of the last visible primary
// window. Every other close (menus, tooltips, dialogs, message boxes, tool
// windows, splash screens, a second window) leaves the process running and
// the termination state alone. Each row is a real host process with a real
// window (offscreen), with and without a server listening.
#include <gtest/gtest.h>

#include <QFile>

#include <cctype>
#include <tuple>

#include "TestHostBundle.h"
#include "support/Process.h"

using namespace halvorn::test;

namespace {

// Runs the steps a Qt turn apart, then reports which windows are visible and
// the count of registered events. Without a server it then ends with status
// 5; with one it asks for a graceful shutdown (the reply tells the state the
// closes left: 0 cancel from state 0, 1 terminate now from state 1) and
// closes the server, so the host ends by itself.
constexpr const char* kScript = R"(
  const steps = STEPS;
  const listen = LISTEN;
  const kinds = [...new Set(['main', ...steps.map((s) => s[1])])];
  let server;
  function report() {
    const visible = kinds.filter((k) => halvornTest.visible(k)).join(',');
    console.log(`alive visible=${visible} events=${halvornTest.registeredEvents()}`);
    if (!listen) process.exit(5);
    console.log('reply=' + halvornTest.gracefulShutdown());
    server.close();
  }
  function step(i) {
    // A tooltip goes 300 ms after it is told to.
    if (i === steps.length) return setTimeout(report, 500);
    halvornTest[steps[i][0]](steps[i][1]);
    setTimeout(() => step(i + 1), 30);
  }
  if (listen) server = require('net').createServer().listen(0, '127.0.0.1', () => step(0));
  else setTimeout(() => step(0), 10);
)";

struct Row {
  const char* name;
  const char* steps;    // a JavaScript array of [function, kind]
  bool quitRequest;     // the last close is one
  const char* visible;  // the windows visible at the end, while the process lives
};

const Row kRows[] = {
    {"menu", "[['open','menu'],['close','menu']]", false, "main"},
    {"tooltip", "[['open','tooltip'],['close','tooltip']]", false, "main"},
    {"dialog with a parent", "[['open','dialog'],['close','dialog']]", false, "main"},
    {"message box", "[['open','messageBox'],['close','messageBox']]", false, "main"},
    {"message box without parent", "[['open','parentlessMessageBox'],['close','parentlessMessageBox']]", false,
     "main"},
    {"tool window", "[['open','tool'],['close','tool']]", false, "main"},
    {"splash screen", "[['open','splash'],['close','splash']]", false, "main"},
    {"second window", "[['open','second'],['close','second']]", false, "main"},
    {"main window while a second stays", "[['open','second'],['close','main']]", false, "second"},
    {"main window, the last", "[['close','main']]", true, "main"},
    {"main window with its dialog open", "[['open','dialog'],['close','main']]", true, "main,dialog"},
    {"second window after the main one", "[['open','second'],['close','main'],['close','second']]", true,
     "second"},
};

// One row and whether a server listens; each pair is a test of its own, so
// that the processes run side by side.
class CloseRequests : public ::testing::TestWithParam<std::tuple<size_t, bool>> {};

TEST_P(CloseRequests, OnlyTheLastVisiblePrimaryWindowsCloseQuits) {
  const Row& row = kRows[std::get<0>(GetParam())];
  const bool listen = std::get<1>(GetParam());
  QByteArray script(kScript);
  script.replace("STEPS", row.steps).replace("LISTEN", listen ? "true" : "false");
  auto bundle = TestHostBundle(script);
  const ProcessResult result = RunProcess(bundle->program(), {.timeoutMs = 20000});
  const std::string where = std::string(row.name) + "\n" + result.describe().toStdString();
  for (const char* text : {"Assertion", "CHECK", "Aborted"}) EXPECT_FALSE(result.err.contains(text)) << where;
  const QByteArray alive = QByteArray("alive visible=") + row.visible + " events=" + (listen ? "1" : "0") + "\n";
  if (!listen && row.quitRequest) {
    EXPECT_EQ(result.exitCode, 0) << where;
    EXPECT_FALSE(result.out.contains("alive")) << where;
  } else if (!listen) {
    EXPECT_EQ(result.exitCode, 5) << where;
    EXPECT_TRUE(result.out.contains(alive)) << where;
  } else {
    // A quit request is cancelled while the server listens: the window stays.
    EXPECT_EQ(result.exitCode, 0) << where;
    EXPECT_TRUE(result.out.contains(alive + "reply=" + (row.quitRequest ? "1" : "0") + "\n")) << where;
  }
}

INSTANTIATE_TEST_SUITE_P(Closes, CloseRequests,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kRows)), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, bool>>& info) {
                           std::string name = kRows[std::get<0>(info.param)].name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name + (std::get<1>(info.param) ? "_ServerListening" : "_NoServer");
                         });

}  // namespace
