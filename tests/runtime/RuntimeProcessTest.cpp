// Start-up, the combined loop and graceful shutdown, each case a real host
// process with a small main.js.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include "TestHostBundle.h"
#include "support/Process.h"

using namespace halvorn::test;

namespace {

// A host process the test talks to while it runs.
class RunningHost {
 public:
  RunningHost(const QString& program, const QStringList& arguments = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process_.setProcessEnvironment(environment);
    process_.start(program, arguments);
    process_.waitForStarted(5000);
  }
  ~RunningHost() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  // Waits until standard output holds `text`.
  bool waitForOutput(const QByteArray& text, int ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!out_.contains(text)) {
      if (timer.elapsed() > ms || process_.state() == QProcess::NotRunning) return false;
      process_.waitForReadyRead(50);
      out_ += process_.readAllStandardOutput();
    }
    return true;
  }
  void signal(int number) {
    const auto pid = static_cast<pid_t>(process_.processId());
    if (pid > 0) ::kill(pid, number);  // 0 would signal the test's own process group
  }
  bool running(int forMs) { return !process_.waitForFinished(forMs); }
  qint64 pid() const { return process_.processId(); }
  // Waits for the end; the status, or -1 if it did not end or crashed.
  int waitForExit(int ms = 10000) {
    if (!process_.waitForFinished(ms) || process_.exitStatus() != QProcess::NormalExit) return -1;
    return process_.exitCode();
  }
  QString output() {
    out_ += process_.readAllStandardOutput();
    return QString::fromUtf8(out_) + QStringLiteral("\n--- stderr\n") + QString::fromUtf8(err());
  }
  QByteArray err() {
    err_ += process_.readAllStandardError();
    return err_;
  }

 private:
  QProcess process_;
  QByteArray out_;
  QByteArray err_;
};

// Nothing of node's teardown may show when a host ends.
void ExpectCleanEnd(const QByteArray& err) {
  for (const char* text : {"Assertion", "CHECK", "Aborted", "FATAL"}) {
    EXPECT_FALSE(err.contains(text)) << text << " in\n" << err.toStdString();
  }
}

TEST(StartUp, RunsMainAfterTheWindowLoadedAndTheLaunchFinished) {
  auto bundle = TestHostBundle(R"(
    const definedByMain = 1;
    console.log('main.js registeredEvents=' + halvornTest.registeredEvents());
    halvornTest.terminate();
  )");
  const ProcessResult result = RunProcess(bundle->program());
  ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
  EXPECT_EQ(result.out.toStdString(),
            // The main module, not yet run, is the one source then.
            "awakeFromNib registeredEvents=0\n"
            "applicationWillFinishLaunching eval=2 main=undefined\n"
            "applicationDidFinishLaunching\n"
            "main.js registeredEvents=0\n");
  ExpectCleanEnd(result.err);
}

TEST(StartUp, ApplicationArgumentsReachTheScriptUnchanged) {
  auto bundle = TestHostBundle("console.log(JSON.stringify(process.argv.slice(1))); halvornTest.terminate();");
  const ProcessResult result = RunProcess(bundle->program(), {{"-v", "--debug", "--", "x y"}});
  ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
  const QString mainJs = QDir(bundle->resourcePath()).filePath(QStringLiteral("main.js"));
  EXPECT_TRUE(result.out.contains(
      QStringLiteral("[\"%1\",\"-v\",\"--debug\",\"--\",\"x y\"]").arg(mainJs).toUtf8()))
      << result.describe().toStdString();
}

TEST(StartUp, ModuleEnvironment) {
  struct Row {
    const char* nodePath;  // nullptr: unset
    const char* expectedAfterLib;
  };
  const Row rows[] = {{nullptr, ""}, {"/a:/b", ":/a:/b"}, {"", ":"}};
  auto bundle = TestHostBundle(
      "console.log(JSON.stringify([process.env.NODE_PATH, process.env.NODE_MODULE_CONTEXTS]));"
      "halvornTest.terminate();");
  const QString lib = QDir(bundle->resourcePath()).filePath(QStringLiteral("lib"));
  for (size_t i = 0; i < std::size(rows); ++i) {
    ProcessOptions options;
    options.environment[QStringLiteral("NODE_PATH")] = rows[i].nodePath ? QString::fromUtf8(rows[i].nodePath) : QString();
    options.environment[QStringLiteral("NODE_MODULE_CONTEXTS")] = QStringLiteral("0");
    const ProcessResult result = RunProcess(bundle->program(), options);
    const QString expected = QStringLiteral("[\"%1%2\",\"1\"]").arg(lib, QString::fromUtf8(rows[i].expectedAfterLib));
    EXPECT_TRUE(result.out.contains(expected.toUtf8())) << "row " << i << ": " << result.describe().toStdString();
  }
}

TEST(StartUp, BundleLibraryIsSearchedFirst) {
  auto bundle = TestHostBundle("console.log('which=' + require('which')); halvornTest.terminate();");
  bundle->write(QStringLiteral("lib/which.js"), "module.exports = 'bundle';");
  QTemporaryDir user;
  QFile file(user.filePath(QStringLiteral("which.js")));
  file.open(QIODevice::WriteOnly);
  file.write("module.exports = 'user';");
  file.close();
  ProcessOptions options;
  options.environment[QStringLiteral("NODE_PATH")] = user.path();
  const ProcessResult result = RunProcess(bundle->program(), options);
  EXPECT_TRUE(result.out.contains("which=bundle")) << result.describe().toStdString();
}

TEST(StartUp, WithoutBundleRunsMainJsOfTheWorkingDirectory) {
  QTemporaryDir dir;
  const QString program = dir.filePath(QStringLiteral("bare-host"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(HALVORN_TESTHOST_PATH), program));
  QFile main(dir.filePath(QStringLiteral("main.js")));
  main.open(QIODevice::WriteOnly);
  main.write(
      "console.log(JSON.stringify([process.argv[1], process.env.NODE_PATH, process.env.NODE_MODULE_CONTEXTS]));"
      "process.exit(0);");
  main.close();
  ProcessOptions options;
  options.workingDirectory = dir.path();
  options.environment[QStringLiteral("NODE_PATH")] = QStringLiteral("/kept");
  const ProcessResult result = RunProcess(program, options);
  ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
  const QString expected = QStringLiteral("[\"%1\",\"/kept\",\"1\"]").arg(dir.filePath(QStringLiteral("main.js")));
  EXPECT_TRUE(result.out.contains(expected.toUtf8())) << result.describe().toStdString();
}

TEST(StartUp, TopLevelThrowEndsWithStatusOneAfterTheLaunch) {
  auto bundle = TestHostBundle("throw new Error('boom at the top');");
  const ProcessResult result = RunProcess(bundle->program());
  EXPECT_EQ(result.exitCode, 1) << result.describe().toStdString();
  EXPECT_TRUE(result.out.contains("applicationDidFinishLaunching")) << result.describe().toStdString();
  EXPECT_TRUE(result.err.contains("boom at the top")) << result.describe().toStdString();
}

// The interface is for the main thread; an embedder's worker thread that
// calls it ends the process with a message naming what it called, instead of
// a crash somewhere inside the engine (a call of a function object or a
// conversion off the main thread crashed with SIGSEGV).
TEST(StartUp, TheInterfaceUsedFromAnotherThreadEndsTheProcessWithAMessage) {
  const char* const offThread = "called from a thread other than the main thread";
  // A worker thread has no current isolate: what a conversion needs first.
  const char* const noRuntime = "no runtime on this thread";
  const struct {
    const char* kind;
    const char* named;
    const char* says;
  } rows[] = {
      {"eval", "NodeJS::eval", offThread},
      {"call", "NodeJSFunction::callWithV8Arguments", offThread},
      {"run", "NodeJSScript::run", offThread},
      {"make a function", "NodeJSFunction::functionFromString", offThread},
      {"let a function go", "NodeJSFunction::~NodeJSFunction", offThread},
      {"ask whether the runtime is due", "NodeJS::runtimeDue", offThread},
      {"exit", "halvorn::exitProcess", offThread},
      {"convert to script", "v8Value", noRuntime},
      {"convert from script", "fromV8Value", noRuntime},
  };
  for (const auto& row : rows) {
    auto bundle = TestHostBundle(QByteArray("halvornTest.fromAThread('") + row.kind + "', () => 1);");
    const ProcessResult result = RunProcess(bundle->program());
    const std::string why = std::string(row.kind) + ": " + result.describe().toStdString();
    EXPECT_TRUE(result.crashed) << why;
    EXPECT_TRUE(result.err.contains(QByteArray(row.named) + ": " + row.says)) << why;
    EXPECT_FALSE(result.out.contains("the thread came back")) << why;
  }
}

// Once the runtime has ended, an application's at-exit handler that
// evaluates, runs a script or calls a function gets an error record (it
// crashed inside the engine, whose platform is gone); the process ends with
// its status, whichever way it ended.
TEST(StartUp, TheInterfaceUsedAfterTheRuntimeEndedFailsWithAnError) {
  const char* ends[] = {"process.exit(6)", "halvornTest.terminate()"};
  for (const char* end : ends) {
    auto bundle = TestHostBundle(QByteArray("halvornTest.atExit(() => 1); setTimeout(() => ") + end + ", 10);");
    const ProcessResult result = RunProcess(bundle->program());
    const std::string why = std::string(end) + ": " + result.describe().toStdString();
    EXPECT_FALSE(result.crashed) << why;
    EXPECT_EQ(result.exitCode, end[0] == 'p' ? 6 : 0) << why;
    EXPECT_TRUE(result.out.contains("at exit: all failed / the runtime has ended / the runtime has ended / the "
                                    "runtime has ended\n"))
        << why;
  }
}

// halvorn::exitProcess ends the process as process.exit() does: "exit"
// listeners run once, with the status, which a listener may change (they
// did not run at all).
TEST(StartUp, NativeExitRunsTheExitListenersAsProcessExitDoes) {
  for (const char* fromQt : {"false", "true"}) {
    auto bundle = TestHostBundle(QByteArray("process.on('exit', (code) => { console.log('exit event ' + code); "
                                            "if (code === 5) process.exitCode = 6; });"
                                            "setTimeout(() => halvornTest.exitProcess(5, ") +
                                 fromQt + "), 10);");
    const ProcessResult result = RunProcess(bundle->program());
    const std::string why = std::string("from Qt ") + fromQt + ": " + result.describe().toStdString();
    EXPECT_EQ(result.exitCode, 6) << why;
    EXPECT_EQ(result.out.count("exit event"), 1) << why;
    EXPECT_TRUE(result.out.contains("exit event 5\n")) << why;
  }
}

TEST(StartUp, NestedLoopCallIsRefused) {
  auto bundle = TestHostBundle("process.loop(); console.log('after the nested call'); halvornTest.terminate();");
  const ProcessResult result = RunProcess(bundle->program());
  EXPECT_EQ(result.exitCode, 0) << result.describe().toStdString();
  EXPECT_TRUE(result.out.contains("after the nested call")) << result.describe().toStdString();
  EXPECT_TRUE(result.err.contains("nested call ignored")) << result.describe().toStdString();
}

// Scripts run under halvorn-run, whose last output line must be "ok".
class LoopScript : public ::testing::Test {
 protected:
  ProcessResult Run(const QByteArray& script) {
    QFile file(dir_.filePath(QStringLiteral("script.js")));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(script);
    file.close();
    return RunProcess(HalvornRunPath(), {{file.fileName(), HalvornRunPlainPath()}});
  }
  QTemporaryDir dir_;
};

TEST_F(LoopScript, TicksPromisesAndTimersRun) {
  const ProcessResult result = Run(R"(
    const order = [];
    setTimeout(() => { order.push('timer'); console.log(order.join(' ')); process.exit(0); }, 100);
    process.nextTick(() => order.push('tick'));
    Promise.resolve().then(() => order.push('promise'));
    setImmediate(() => order.push('immediate'));
  )");
  EXPECT_EQ(result.exitCode, 0) << result.describe().toStdString();
  EXPECT_EQ(result.out.toStdString(), "tick promise immediate timer\n");
}

// A long timer keeps the loop's waits long: I/O must be served when it
// arrives, before the wait ends. (How soon is the echo benchmark's question.)
TEST_F(LoopScript, DataArrivingDuringTheWaitIsServedAtOnce) {
  const ProcessResult result = Run(R"(
    const net = require('net');
    const { spawn } = require('child_process');
    const fs = require('fs');
    setTimeout(() => { console.log('served only at the deadline'); process.exit(1); }, 15000);
    const server = net.createServer((socket) => socket.on('data', () => {
      console.log('ok');
      process.exit(0);
    })).listen(0, '127.0.0.1', () => {
      const client = __dirname + '/client.js';
      fs.writeFileSync(client, `
        setTimeout(() => {
          const c = require('net').connect(${server.address().port}, '127.0.0.1', () => c.end(String(Date.now())));
        }, 500);`);
      spawn(process.argv[2], [client], { stdio: 'inherit' });
    });
  )");
  EXPECT_EQ(result.exitCode, 0) << result.describe().toStdString();
  EXPECT_EQ(result.out.toStdString(), "ok\n") << result.describe().toStdString();
}

TEST_F(LoopScript, WatcherStartedInsideACallbackIsServed) {
  const ProcessResult result = Run(R"(
    const net = require('net');
    setTimeout(() => { console.log('served only at the deadline'); process.exit(1); }, 15000);
    const server = net.createServer((socket) => socket.end('hello')).listen(0, '127.0.0.1');
    setTimeout(() => {
      net.connect(server.address().port, '127.0.0.1').on('data', () => {
        console.log('ok');
        process.exit(0);
      });
    }, 50);
  )");
  EXPECT_EQ(result.out.toStdString(), "ok\n") << result.describe().toStdString();
}

// Work that script starts from a Qt event (no pump of the runtime's loop runs
// around it) must be served at once, not when the wait for the long sentinel
// timer ends: each kind of work the runtime's loop must run before it may
// block. The cases run one after the other, each started from a Qt slot. The
// peer is a server in another process, so that nothing in this one wakes the
// wait but the work itself.
// The combined loop's tests run under both of Qt's event dispatchers: glib's
// (the default here, where the descriptor source is a GSource) and Qt's own
// (QT_NO_GLIB, where it is a QSocketNotifier and a Qt timer bounds the wait).
class CombinedLoop : public ::testing::TestWithParam<bool> {
 protected:
  ProcessResult Run(const TestBundle& bundle, QStringList arguments = {}) {
    ProcessOptions options;
    options.arguments = std::move(arguments);
    if (!GetParam()) options.environment.insert(QStringLiteral("QT_NO_GLIB"), QStringLiteral("1"));
    return RunProcess(bundle.program(), options);
  }
};

INSTANTIATE_TEST_SUITE_P(Dispatchers, CombinedLoop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Glib" : "QtOwn"; });

TEST_P(CombinedLoop, WorkStartedFromAQtEventIsServedWithoutWaitingForTheNextTimer) {
  auto bundle = TestHostBundle(R"(
    const net = require('net');
    const fs = require('fs');
    const { spawn } = require('child_process');
    // SIGKILL: a host with a listening server takes SIGTERM as a quit request
    // and postpones it.
    const end = (status) => { peer.kill('SIGKILL'); process.exit(status); };
    setTimeout(() => { console.log('served only at the deadline'); end(1); }, 15000);
    const peerScript = __dirname + '/peer.js';
    // The peer also ends when this host is gone, however it ended.
    fs.writeFileSync(peerScript, `
      const s = require('net').createServer((c) => c.end('hello')).listen(0, '127.0.0.1',
        () => console.log(s.address().port));
      const parent = process.ppid;
      setInterval(() => { try { process.kill(parent, 0); } catch (e) { process.exit(0); } }, 200);`);
    const peer = spawn(process.argv[2], [peerScript], { stdio: ['ignore', 'pipe', 'inherit'] });
    let paused;
    const cases = (port) => [
      // Connected and paused before the cases; the peer's reply waits unread.
      ['read resumed', (done) => paused.on('data', () => done()).resume()],
      ['immediate', (done) => setImmediate(done)],
      ['timer', (done) => setTimeout(done, 1)],
      ['watcher', (done) => net.connect(port, '127.0.0.1').on('data', () => done())],
      ['thread pool', (done) => fs.readFile(__filename, () => done())],
      ['closing handle', (done) => net.createServer().listen(0, '127.0.0.1').close(done)],
    ];
    peer.stdout.once('data', (port) => {
      paused = net.connect(Number(port), '127.0.0.1').pause();
      const left = cases(Number(port));
      const next = () => {
        const c = left.shift();
        if (!c) { console.log('all served'); end(0); }
        halvornTest.callLater(() => c[1](() => { console.log(c[0]); next(); }));
      };
      paused.once('connect', () => setTimeout(next, 100));
    });
  )");
  const ProcessResult result = Run(*bundle, {HalvornRunPlainPath()});
  EXPECT_EQ(result.exitCode, 0) << result.describe().toStdString();
  EXPECT_TRUE(result.out.contains("all served")) << result.describe().toStdString();
  ExpectCleanEnd(result.err);
}

// While the runtime waits (under glib: in its own epoll_wait) with nothing of
// its own due for long, Qt's work must be served when it comes: a Qt timer, an
// event posted from another thread, a socket notifier's descriptor, each
// started from a runtime callback; and inside a nested Qt loop that a runtime
// callback opens. Then the same pipe numbers again, closed and reopened with a
// new notifier from a runtime callback: the wait must watch the new pipe, not
// go on believing it watches the old one. The wait, which under glib goes on
// after runtime callbacks, must see the Qt timer a callback started. (Under
// Qt's own dispatcher an event
// posted from another thread is delivered at the top of the next wait, after
// the turn computed how long it may be: the timer its slot starts must
// shorten that wait.)
TEST_P(CombinedLoop, QtWorkIsServedWhileTheRuntimeWaits) {
  auto bundle = TestHostBundle(R"(
    setTimeout(() => { console.log('served only at the deadline'); process.exit(1); }, 15000);
    const steps = [];
    for (const kind of ['timer', 'posted from a thread', 'socket notifier']) {
      steps.push((next) => halvornTest.qtWork(kind, () => { console.log(kind + ' served'); next(); }));
      steps.push((next) => {
        halvornTest.qtWork(kind);
        console.log(kind + ' served in a nested loop: ' + halvornTest.nestedLoopUntilServed(10000));
        next();
      });
    }
    let first;
    steps.push((next) => { first = halvornTest.watchPipe(); setTimeout(next, 100); });
    steps.push((next) => {
      const again = halvornTest.qtWork('socket notifier', () => {
        console.log('reopened pipe served, same descriptor: ' + (again === first));
        next();
      });
    });
    // Each step runs inside the runtime's wait, from the reply of a peer
    // process (an I/O callback, while the runtime's only timer is the distant
    // deadline), asked for from a runtime timer. That timer is started from
    // the Qt slot that served the step before: the wait must not go on to the
    // deadline it had before that slot ran. Work due in 30 ms that takes
    // seconds was left to some other wake-up (the wait's deadline, a Qt timer
    // of an earlier step).
    const peerScript = __dirname + '/echo-peer.js';
    require('fs').writeFileSync(peerScript,
      'process.stdin.on("data", (d) => process.stdout.write(d)).on("end", () => process.exit(0));');
    const peer = require('child_process').spawn(process.argv[2], [peerScript], { stdio: ['pipe', 'pipe', 'inherit'] });
    let started;
    const late = (what, since) => {
      if (Date.now() - since < 3000) return;
      console.log(what + ' late');
      process.exit(1);
    };
    let step;
    peer.stdout.on('data', () => {
      started = Date.now();
      step(next);
    });
    const next = () => {
      if (started !== undefined) late('served', started);
      step = steps.shift();
      if (!step) { console.log('all served'); process.exit(0); }
      const due = Date.now() + 20;
      setTimeout(() => {
        late('a timer started from a Qt slot ran', due);
        peer.stdin.write('x');
      }, 20);
    };
    next();
  )");
  const ProcessResult result = Run(*bundle, {HalvornRunPlainPath()});
  EXPECT_EQ(result.exitCode, 0) << result.describe().toStdString();
  EXPECT_TRUE(result.out.endsWith(
            "timer served\n"
            "timer served in a nested loop: true\n"
            "posted from a thread served\n"
            "posted from a thread served in a nested loop: true\n"
            "socket notifier served\n"
            "socket notifier served in a nested loop: true\n"
            "reopened pipe served, same descriptor: true\n"
            "all served\n"))
      << result.describe().toStdString();
  ExpectCleanEnd(result.err);
}

// A native function that opens a nested Qt event loop while I/O arrives: the
// nested loop must not run the runtime's loop again, nor spin on its
// descriptor (a spinning loop turns thousands of times in 600 ms, an idle one a
// few times).
TEST_P(CombinedLoop, NestedQtLoopNeitherReentersNorSpins) {
  auto bundle = TestHostBundle(R"(
    const net = require('net');
    let client;
    let received = false;
    const server = net.createServer((socket) => {
      socket.on('data', () => { received = true; });
      setTimeout(() => {
        // Written at once: the server's end, which epoll watches, is readable
        // for the whole nested loop.
        client.write('x');
        const turns = halvornTest.nestedEventLoop(600);
        console.log('nested received=' + received + ' spins=' + (turns > 100));
        setTimeout(() => { console.log('after received=' + received); process.exit(0); }, 100);
      }, 50);
    }).listen(0, '127.0.0.1', () => { client = net.connect(server.address().port, '127.0.0.1'); });
  )");
  const ProcessResult result = Run(*bundle);
  EXPECT_EQ(result.exitCode, 0) << result.describe().toStdString();
  EXPECT_TRUE(result.out.contains("nested received=false spins=false")) << result.describe().toStdString();
  EXPECT_TRUE(result.out.contains("after received=true")) << result.describe().toStdString();
  ExpectCleanEnd(result.err);
}

// The wait serves what arrives during the runtime's callbacks before it asks
// glib again; with the runtime's sockets never idle (messages going back and
// forth on connections inside this process), Qt's work must still be served:
// a Qt timer started from a callback (which does not wake glib, so only
// asking glib finds it), an event posted from a thread and a socket notifier.
TEST_P(CombinedLoop, QtWorkIsServedWhileTheRuntimesSocketsAreNeverIdle) {
  auto bundle = TestHostBundle(R"(
    const net = require('net');
    setTimeout(() => { console.log('served only at the deadline'); process.exit(1); }, 15000);
    let messages = 0;
    const kinds = ['timer', 'posted from a thread', 'socket notifier'];
    // Each kind is started from a socket's callback well into the flood, not
    // from a timer or the batch after one (whose wake-up ends the wait).
    let startAt = Infinity;
    const start = () => {
      startAt = Infinity;
      const kind = kinds.shift();
      if (!kind) { console.log('all served'); process.exit(0); }
      const since = messages;
      const started = Date.now();
      halvornTest.qtWork(kind, () => {
        const late = Date.now() - started > 3000 ? ' late' : '';
        console.log(kind + ' served' + late + (messages - since > 10 ? '' : ' without the flood'));
        startAt = messages + 200;
      });
    };
    // Without Nagle's delay, which would leave the sockets idle between
    // messages.
    const server = net.createServer((socket) => socket.setNoDelay(true).on('data', (d) => socket.write(d)))
      .listen(0, '127.0.0.1', () => {
        for (let i = 0; i < 8; i++) {
          const c = net.connect(server.address().port, '127.0.0.1', () => c.setNoDelay(true).write('x'));
          c.on('data', (d) => {
            ++messages;
            c.write(d);
            if (messages >= startAt) start();
          });
        }
        setTimeout(() => { startAt = messages + 200; }, 100);
      });
  )");
  const ProcessResult result = Run(*bundle);
  EXPECT_EQ(result.exitCode, 0) << result.describe().toStdString();
  EXPECT_TRUE(result.out.endsWith(
            "timer served\n"
            "posted from a thread served\n"
            "socket notifier served\n"
            "all served\n"))
      << result.describe().toStdString();
  ExpectCleanEnd(result.err);
}

TEST(Shutdown, MainWithoutAsyncWorkKeepsRunningUntilAskedToQuit) {
  auto bundle = TestHostBundle("console.log('ready');");
  RunningHost host(bundle->program());
  ASSERT_TRUE(host.waitForOutput("ready")) << host.output().toStdString();
  EXPECT_TRUE(host.running(800));
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit(5000), 0) << host.output().toStdString();
  ExpectCleanEnd(host.err());
}

// Every way a user asks to quit, with no event source left: terminates at once.
TEST(Shutdown, QuitRequestsWithoutSourcesTerminate) {
  const char* requests[] = {"halvornTest.terminate()", "halvornTest.closeMainWindow()",
                            "halvornTest.triggerQuitAction()", "process.kill(process.pid, 'SIGTERM')",
                            "process.kill(process.pid, 'SIGINT')"};
  for (const char* request : requests) {
    auto bundle = TestHostBundle(QByteArray("setTimeout(() => { ") + request +
                                 "; }, 10); process.on('exit', () => console.log('exit event'));");
    const ProcessResult result = RunProcess(bundle->program(), {.timeoutMs = 10000});
    EXPECT_EQ(result.exitCode, 0) << request << "\n" << result.describe().toStdString();
    EXPECT_FALSE(result.out.contains("exit event")) << request;
    ExpectCleanEnd(result.err);
  }
}

// With a server listening, the first quit is cancelled; the application then
// ends by itself once the server is closed.
TEST(Shutdown, CancelledWhileSourcesRemainThenEndsWhenTheyAreGone) {
  auto bundle = TestHostBundle(R"(
    const server = require('net').createServer().listen(0, '127.0.0.1', () => {
      console.log('before=' + halvornTest.registeredEvents());
      console.log('reply=' + halvornTest.gracefulShutdown());
      console.log('after=' + halvornTest.registeredEvents());
      setTimeout(() => { console.log('closing'); server.close(); }, 200);
    });
  )");
  const ProcessResult result = RunProcess(bundle->program(), {.timeoutMs = 10000});
  EXPECT_EQ(result.exitCode, 0) << result.describe().toStdString();
  EXPECT_TRUE(result.out.contains("before=1\nreply=0\nafter=1\nclosing\n")) << result.describe().toStdString();
  ExpectCleanEnd(result.err);
}

TEST(Shutdown, SecondQuitRequestTerminatesAtOnce) {
  auto bundle = TestHostBundle(R"(
    require('net').createServer().listen(0, '127.0.0.1', () => console.log('listening'));
  )");
  RunningHost host(bundle->program());
  ASSERT_TRUE(host.waitForOutput("listening")) << host.output().toStdString();
  host.signal(SIGTERM);
  EXPECT_TRUE(host.running(700)) << "the first quit request must be cancelled";
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit(5000), 0) << host.output().toStdString();
  ExpectCleanEnd(host.err());
}

// When the application's own delegate cancels the termination at the end of
// the loop, the host goes on serving events, idle (a few turns a second, not
// thousands), until a later quit.
TEST(Shutdown, CancelledTerminationKeepsServingWithoutSpinning) {
  auto bundle = TestHostBundle(
      "setTimeout(() => {}, 50); halvornTest.cancelNextTermination(); halvornTest.gracefulShutdown();");
  RunningHost host(bundle->program());
  ASSERT_TRUE(host.waitForOutput("termination cancelled by the delegate")) << host.output().toStdString();
  ASSERT_TRUE(host.waitForOutput("turns in the next second: ")) << host.output().toStdString();
  const QString out = host.output();
  const QString turns = out.section(QStringLiteral("turns in the next second: "), 1).section(QLatin1Char('\n'), 0, 0);
  EXPECT_LT(turns.toInt(), 100) << "the idle host spins\n" << out.toStdString();
  EXPECT_TRUE(host.running(0));
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit(5000), 0) << host.output().toStdString();
  EXPECT_TRUE(host.err().contains("termination was cancelled")) << host.output().toStdString();
}

// --- Script that never returns: quit signals still reach the host.

// What a TCP server on 127.0.0.1:`port` sends before it closes; empty when
// nothing answers.
QByteArray ReadFromServer(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  QByteArray reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<int>(n));
  }
  ::close(fd);
  return reply;
}

// Each place script can spin in, with each quit signal: the script is
// interrupted and the quit request served (no source left: the host ends).
TEST(Runaway, QuitSignalEndsAHostWhoseScriptNeverReturns) {
  const struct {
    const char* where;
    const char* mainJs;
  } rows[] = {
      {"timer", "setTimeout(() => { console.log('spinning'); for (;;) {} }, 10);"},
      {"interval", "setInterval(() => { console.log('spinning'); for (;;) {} }, 10);"},
      {"immediate", "setImmediate(() => 1); setImmediate(() => { console.log('spinning'); while (true) {} });"
                    "setImmediate(() => 3);"},
      {"promise job", "setTimeout(() => Promise.resolve().then(() => { console.log('spinning'); for (;;) {} }), 10);"},
      {"main.js itself", "console.log('spinning'); while (true) {}"},
      {"try/finally", "setTimeout(() => { for (;;) { try { console.log('spinning'); for (;;) {} } finally {} } }, 10);"},
  };
  for (const auto& row : rows) {
    for (int signal : {SIGTERM, SIGINT}) {
      auto bundle = TestHostBundle(QByteArray(row.mainJs) + "\nprocess.on('exit', () => console.log('exit event'));");
      RunningHost host(bundle->program());
      ASSERT_TRUE(host.waitForOutput("spinning")) << row.where << "\n" << host.output().toStdString();
      host.signal(signal);
      EXPECT_EQ(host.waitForExit(10000), 0) << row.where << " signal " << signal << "\n" << host.output().toStdString();
      EXPECT_FALSE(host.output().contains(QLatin1String("exit event"))) << row.where;
      ExpectCleanEnd(host.err());
    }
  }
}

// The interrupted script's quit request is cancelled while a server listens:
// the runtime goes on, serving, and a second quit ends it. The script spins in
// a timer, and in a socket's read callback, which under glib runs straight
// out of the runtime's own wait.
TEST(Runaway, InterruptedScriptLeavesTheRuntimeServing) {
  const struct {
    const char* where;
    const char* spin;
  } rows[] = {
      {"timer", "setTimeout(spin, 10);"},
      {"socket read", "require('net').connect(server.address().port, '127.0.0.1').write('x');"},
  };
  for (const auto& row : rows) {
    auto bundle = TestHostBundle(QByteArray(R"(
      const spin = () => { console.log('spinning'); for (;;) {} };
      let spun = false;
      const server = require('net').createServer((socket) => {
        socket.end('hello');
        socket.on('data', () => { if (!spun) { spun = true; spin(); } });
      }).listen(0, '127.0.0.1', () => {
        console.log('port=' + server.address().port);
        )") + row.spin + "\n});");
    RunningHost host(bundle->program());
    ASSERT_TRUE(host.waitForOutput("spinning")) << row.where << "\n" << host.output().toStdString();
    const int port = host.output().section(QStringLiteral("port="), 1).section(QLatin1Char('\n'), 0, 0).toInt();
    host.signal(SIGTERM);
    EXPECT_TRUE(host.running(700)) << row.where << ": the quit request must be cancelled\n" << host.output().toStdString();
    EXPECT_EQ(ReadFromServer(port), QByteArray("hello")) << row.where << "\n" << host.output().toStdString();
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(5000), 0) << row.where << "\n" << host.output().toStdString();
    ExpectCleanEnd(host.err());
  }
}

// A script that listens for SIGINT owns it, as in node: the spinning script is
// interrupted so that its listener can run, and nothing quits.
TEST(Runaway, SignalTheScriptListensForReachesItsListener) {
  auto bundle = TestHostBundle(R"(
    process.on('SIGINT', () => {
      console.log('listener ran');
      setTimeout(() => console.log('timer after the interrupt'), 10);
    });
    setTimeout(() => { console.log('spinning'); for (;;) {} }, 10);
  )");
  RunningHost host(bundle->program());
  ASSERT_TRUE(host.waitForOutput("spinning")) << host.output().toStdString();
  host.signal(SIGINT);
  EXPECT_TRUE(host.waitForOutput("timer after the interrupt")) << host.output().toStdString();
  EXPECT_TRUE(host.output().contains(QLatin1String("listener ran")));
  EXPECT_TRUE(host.running(300));
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit(5000), 0) << host.output().toStdString();
  ExpectCleanEnd(host.err());
}

}  // namespace
