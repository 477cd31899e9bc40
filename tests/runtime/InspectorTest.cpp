// Debugging a Halvorn application: the inspector only on HALVORN_INSPECT,
// driven by a real DevTools-protocol client (cdp.js, run by halvorn-run-plain)
// over a WebSocket on 127.0.0.1, while the host waits in Qt, pauses, resumes
// and profiles.
#include <gtest/gtest.h>
#include <signal.h>

#include <QRegularExpression>
#include <QTemporaryDir>

#include "TestHostBundle.h"
#include "support/Listening.h"
#include "support/Process.h"

using namespace halvorn::test;

namespace {

// A host with the inspector asked for, and the URLs its one log line gives.
class DebuggedHost {
 public:
  DebuggedHost(const QByteArray& mainJs, QMap<QString, QString> environment)
      : bundle_(TestHostBundle(mainJs)),
        host_(std::make_unique<RunningProcess>(bundle_->program(), ProcessOptions{.environment = environment})) {
    if (!host_->waitForOutput("Debugger listening on ")) return;
    static const QRegularExpression line(QStringLiteral("Debugger listening on (ws://\\S+) \\(DevTools: (\\S+)\\)\\n"));
    const QRegularExpressionMatch match = line.match(QString::fromUtf8(host_->err()));
    webSocketUrl_ = match.captured(1);
    devToolsUrl_ = match.captured(2);
  }

  RunningProcess& process() { return *host_; }
  // main.js as the debugger names it.
  QString mainJs() const { return QStringLiteral("file://") + bundle_->resourcePath() + QStringLiteral("/main.js"); }
  const QString& webSocketUrl() const { return webSocketUrl_; }
  const QString& devToolsUrl() const { return devToolsUrl_; }
  int port() const { return webSocketUrl_.section(QLatin1Char(':'), 2).section(QLatin1Char('/'), 0, 0).toInt(); }

  // Starts the client on `scenario`, a body of `async (url) => { ... }` with
  // `cdp`, `log` and `sleep` in scope.
  std::unique_ptr<RunningProcess> startClient(const QByteArray& scenario) {
    const QString file = scratch_.filePath(QStringLiteral("client%1.js").arg(clients_++));
    WriteFile(file, "const cdp = require(" + QByteArray(R"(")") + HALVORN_CDP_JS + R"(");)" + R"(
      const log = (text) => console.log(text);
      const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
      cdp.run(async (url) => {)" + scenario + "});\n");
    return std::make_unique<RunningProcess>(HalvornRunPlainPath(),
                                            ProcessOptions{.arguments = {file, webSocketUrl_}});
  }

 private:
  std::unique_ptr<TestBundle> bundle_;
  std::unique_ptr<RunningProcess> host_;
  QTemporaryDir scratch_;
  int clients_ = 0;
  QString webSocketUrl_;
  QString devToolsUrl_;
};

const QMap<QString, QString> kFreePort = {{QStringLiteral("HALVORN_INSPECT"), QStringLiteral("0")}};

// Everything DevTools does with a host that idles in the Qt wait between
// timer callbacks: evaluate, pause, evaluate while paused, resume with a
// timer that fell due during the pause, and a CPU profile.
TEST(Inspector, AttachEvaluatePauseWhileIdleResumeAndProfile) {
  DebuggedHost host(R"(
    globalThis.answer = 42;
    let ticks = 0;
    const timer = setInterval(function tick() { ticks++; }, 300);
    globalThis.stop = () => clearInterval(timer);
  )", kFreePort);
  ASSERT_FALSE(host.webSocketUrl().isEmpty()) << host.process().describe().toStdString();
  EXPECT_TRUE(host.webSocketUrl().startsWith(QStringLiteral("ws://127.0.0.1:")));
  EXPECT_EQ(ListeningPorts(host.process().pid()), QList<int>{host.port()});

  auto client = host.startClient(R"(
    // node's own description of the target: the same URLs as the log line.
    const { hostname, port } = new URL(url);
    const [target] = await cdp.getJson(hostname, port, '/json/list');
    log('list ' + target.webSocketDebuggerUrl + ' ' + target.devtoolsFrontendUrl);

    const session = await cdp.connect(url);
    const evaluated = await session.send('Runtime.evaluate', { expression: 'answer * 2' });
    log('evaluate ' + evaluated.result.value);

    await session.send('Debugger.enable');
    // The host waits in Qt: the pause lands in the next script to run, node's
    // timer code that calls tick.
    await session.send('Debugger.pause');
    const paused = await session.event('Debugger.paused');
    const frame = paused.callFrames[0];
    log('paused in ' + frame.functionName);
    const inFrame = await session.send('Debugger.evaluateOnCallFrame', {
      callFrameId: frame.callFrameId,
      expression: `globalThis.dueAt = Date.now() + 100;
                   setTimeout(() => console.log('timer due during the pause fired ' + (Date.now() >= dueAt)), 100);
                   typeof ticks`,
    });
    log('while paused ' + inFrame.result.value);
    await sleep(600);  // the new timer falls due while paused
    await session.send('Debugger.resume');
    await session.event('Debugger.resumed');
    log('resumed');
    await session.send('Debugger.disable');

    await session.send('Profiler.enable');
    await session.send('Profiler.start');
    await sleep(1500);
    const { profile } = await session.send('Profiler.stop');
    const hits = {};
    for (const node of profile.nodes) hits[node.callFrame.functionName] = (hits[node.callFrame.functionName] || 0) + (node.hitCount || 0);
    const samples = profile.samples.length;
    log('profile complete ' + (samples > 100 && profile.timeDeltas.length === samples && profile.endTime > profile.startTime));
    log('profile mostly idle ' + (hits['(idle)'] > samples / 2) + ' (' + JSON.stringify(hits) + ')');
    await session.send('Runtime.evaluate', { expression: 'stop()' });
    await session.close();
  )");
  EXPECT_EQ(client->waitForExit(40000), 0) << client->describe().toStdString();
  const QByteArray out = client->out();
  EXPECT_TRUE(out.contains("list " + host.webSocketUrl().toUtf8() + " " + host.devToolsUrl().toUtf8() + "\n"))
      << out.toStdString();
  EXPECT_TRUE(out.contains("evaluate 84\n")) << out.toStdString();
  EXPECT_TRUE(out.contains("paused in processTimers\n")) << out.toStdString();
  EXPECT_TRUE(out.contains("while paused number\nresumed\n")) << out.toStdString();
  EXPECT_TRUE(out.contains("profile complete true\n")) << out.toStdString();
  EXPECT_TRUE(out.contains("profile mostly idle true")) << out.toStdString();
  EXPECT_TRUE(host.process().waitForOutput("timer due during the pause fired true"))
      << host.process().describe().toStdString();

  // With no source left and the debugger gone, a quit ends the host.
  host.process().signal(SIGTERM);
  EXPECT_EQ(host.process().waitForExit(), 0) << host.process().describe().toStdString();
}

TEST(Inspector, BreakBeforeMainHoldsItsFirstLineThenABreakpointInItIsHit) {
  DebuggedHost host(R"(globalThis.firstLineRan = true;
    function greet(name) {
      return 'hello ' + name;
    }
    console.log('main.js ran: ' + greet('debugger'));
  )", {{QStringLiteral("HALVORN_INSPECT"), QStringLiteral("0")}, {QStringLiteral("HALVORN_INSPECT_BRK"), QStringLiteral("1")}});
  ASSERT_FALSE(host.webSocketUrl().isEmpty()) << host.process().describe().toStdString();
  // Held until a debugger attaches and resumes.
  EXPECT_FALSE(host.process().waitForOutput("main.js ran", 700)) << host.process().describe().toStdString();

  auto client = host.startClient(R"(
    const session = await cdp.connect(url);
    await session.send('Debugger.enable');
    await session.send('Runtime.runIfWaitingForDebugger');
    const atStart = await session.event('Debugger.paused');
    const first = atStart.callFrames[0];
    const ran = await session.send('Debugger.evaluateOnCallFrame', { callFrameId: first.callFrameId, expression: 'typeof firstLineRan' });
    const mainUrl = session.scriptUrl(first.location);
    log('paused at ' + mainUrl + ':' + first.location.lineNumber + ' firstLineRan ' + ran.result.value);
    await session.send('Debugger.setBreakpointByUrl', { url: mainUrl, lineNumber: 2 });
    await session.send('Debugger.resume');
    const atBreakpoint = await session.event('Debugger.paused');
    const frame = atBreakpoint.callFrames[0];
    const name = await session.send('Debugger.evaluateOnCallFrame', { callFrameId: frame.callFrameId, expression: 'name' });
    log('breakpoint in ' + frame.functionName + ':' + frame.location.lineNumber + ' name ' + name.result.value);
    await session.send('Debugger.resume');
    await session.close();
  )");
  EXPECT_EQ(client->waitForExit(30000), 0) << client->describe().toStdString();
  const QByteArray out = client->out();
  EXPECT_TRUE(out.contains("paused at " + host.mainJs().toUtf8() + ":0 firstLineRan undefined\n")) << out.toStdString();
  EXPECT_TRUE(out.contains("breakpoint in greet:2 name debugger\n")) << out.toStdString();
  EXPECT_TRUE(host.process().waitForOutput("main.js ran: hello debugger")) << host.process().describe().toStdString();
  host.process().signal(SIGTERM);
  EXPECT_EQ(host.process().waitForExit(), 0) << host.process().describe().toStdString();
}

// A quit asked for while the debugger holds the thread is served on resuming:
// cancelled while the interval runs (the paused tick goes on to its end), the
// host ends by itself once the interval stops. Of its two debuggers, the one
// that ended the interval closes its connection at once, as a script driving
// the host does; the other stays attached, as DevTools does, and is told the
// host went (a WebSocket close) before the process ends. Both used to race
// the inspector's thread against exit() ("pure virtual method called").
TEST(Inspector, AQuitRequestWhilePausedIsServedAfterResuming) {
  DebuggedHost host(R"(
    let ticks = 0;
    const timer = setInterval(function tick() {
      const tick = ++ticks;
      console.log('tick ' + tick + ' ended');
    }, 100);
    globalThis.finish = () => clearInterval(timer);
  )", kFreePort);
  ASSERT_FALSE(host.webSocketUrl().isEmpty()) << host.process().describe().toStdString();
  auto staying = host.startClient(R"(
    const session = await cdp.connect(url);
    await session.send('Runtime.enable');
    log('attached');
    await session.closed;
    log('closed by the host ' + session.closeFrameReceived);
  )");
  ASSERT_TRUE(staying->waitForOutput("attached\n")) << staying->describe().toStdString();
  auto client = host.startClient(R"(
    const session = await cdp.connect(url);
    await session.send('Debugger.enable');
    await session.send('Debugger.pause');
    const paused = await session.event('Debugger.paused');
    log('paused');
    await sleep(1500);
    await session.send('Debugger.resume');
    log('resumed');
    await sleep(300);
    await session.send('Runtime.evaluate', { expression: 'finish()' });
    await session.close();
  )");
  ASSERT_TRUE(client->waitForOutput("paused\n")) << client->describe().toStdString();
  host.process().signal(SIGTERM);
  ASSERT_TRUE(client->waitForOutput("resumed\n")) << client->describe().toStdString();
  EXPECT_EQ(host.process().waitForExit(), 0) << host.process().describe().toStdString();
  EXPECT_EQ(client->waitForExit(), 0) << client->describe().toStdString();
  EXPECT_EQ(staying->waitForExit(), 0) << staying->describe().toStdString();
  EXPECT_TRUE(staying->out().contains("closed by the host true\n")) << staying->describe().toStdString();
}

// Native code calling script from a Qt slot (a function object's call): a
// breakpoint there pauses, stepping works; a debugger that goes away while the
// host is paused lets it run on.
TEST(Inspector, StepsThroughScriptCalledFromAQtSlotAndClosingTheDebuggerResumes) {
  DebuggedHost host(R"(
    function work() {
      const a = 1;
      const b = a + 1;
      console.log('work done ' + b);
    }
    globalThis.later = () => halvornTest.callLater(work);
  )", kFreePort);
  ASSERT_FALSE(host.webSocketUrl().isEmpty()) << host.process().describe().toStdString();
  auto client = host.startClient(R"(
    const session = await cdp.connect(url);
    await session.send('Debugger.enable');
    const mainUrl = [...session.scripts.values()].find((u) => u.endsWith('/main.js'));
    await session.send('Debugger.setBreakpointByUrl', { url: mainUrl, lineNumber: 2 });
    await session.send('Runtime.evaluate', { expression: 'later()' });
    const atBreakpoint = await session.event('Debugger.paused');
    log('paused in ' + atBreakpoint.callFrames[0].functionName + ':' + atBreakpoint.callFrames[0].location.lineNumber);
    await session.send('Debugger.stepOver');
    const stepped = await session.event('Debugger.paused');
    const a = await session.send('Debugger.evaluateOnCallFrame', { callFrameId: stepped.callFrames[0].callFrameId, expression: 'a' });
    log('stepped to ' + stepped.callFrames[0].location.lineNumber + ' a=' + a.result.value);
    await session.send('Debugger.resume');
    await session.send('Runtime.evaluate', { expression: 'later()' });
    await session.event('Debugger.paused');
    log('paused again; closing');
    await session.close();
  )");
  EXPECT_EQ(client->waitForExit(30000), 0) << client->describe().toStdString();
  const QByteArray out = client->out();
  EXPECT_TRUE(out.contains("paused in work:2\nstepped to 3 a=1\npaused again; closing\n")) << out.toStdString();
  EXPECT_TRUE(host.process().waitForOutput("work done 2\nwork done 2\n")) << host.process().describe().toStdString();
  host.process().signal(SIGTERM);
  EXPECT_EQ(host.process().waitForExit(), 0) << host.process().describe().toStdString();
}

TEST(Inspector, AddressRules) {
  struct Row {
    QString setting;
    QString logged;  // the start of what the log line says
  };
  const Row rows[] = {
      {QStringLiteral("127.0.0.1:0"), QStringLiteral("Debugger listening on ws://127.0.0.1:")},
      {QStringLiteral("9229x"), QStringLiteral("HALVORN_INSPECT: \"9229x\" is not PORT or HOST:PORT; no debugger")},
      {QStringLiteral("70000"), QStringLiteral("HALVORN_INSPECT: \"70000\" is not PORT or HOST:PORT; no debugger")},
  };
  for (const Row& row : rows) {
    auto bundle = TestHostBundle(
        "console.log('inherited=' + process.env.HALVORN_INSPECT); halvornTest.terminate();");
    const ProcessResult result = RunProcess(bundle->program(), {.environment = {{QStringLiteral("HALVORN_INSPECT"), row.setting}}});
    EXPECT_EQ(result.exitCode, 0) << result.describe().toStdString();
    EXPECT_TRUE(result.err.contains(row.logged.toUtf8())) << row.setting.toStdString() << "\n" << result.describe().toStdString();
    EXPECT_TRUE(result.out.contains("inherited=undefined")) << result.describe().toStdString();
  }
}

}  // namespace
