// Every way the host ends while libuv's thread pool is busy or blocked (a
// FIFO nobody writes, a long pbkdf2, a DNS lookup nobody answers): the second
// quit, the facade's fatal path and process.exit(4) each end the process with
// their status, promptly, and without node's teardown complaining. Each pair
// of work and end is a real host process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cctype>
#include <tuple>

#include "TestHostBundle.h"
#include "support/Process.h"

using namespace halvorn::test;

namespace {

// Work that keeps a pool thread (or, for the resolver, the loop) busy; each
// calls ready() once it is under way. WORK_FIFO is a FIFO nobody opens for
// writing.
struct Work {
  const char* name;
  const char* script;
  bool needsOwnResolver;  // dns.lookup: run with /etc/resolv.conf pointing at 127.0.0.1
};

const Work kWork[] = {
    {"FifoRead", "require('fs').readFile(process.env.WORK_FIFO, () => console.log('read ended')); ready();", false},
    {"LongPbkdf2",
     "require('crypto').pbkdf2('x', 'salt', 100000000, 64, 'sha512', () => console.log('pbkdf2 ended')); ready();",
     false},
    // getaddrinfo on a pool thread, asking a server on 127.0.0.1:53 that never
    // answers (this script's own socket).
    {"DnsLookupNeverAnswered", R"(
       const swallow = require('dgram').createSocket({ type: 'udp4', reuseAddr: true });
       swallow.on('error', (e) => { console.log('cannot listen on 127.0.0.1:53: ' + e.message); process.exit(9); });
       swallow.bind(53, '127.0.0.1', () => {
         require('dns').lookup('never-answered.example', () => console.log('lookup ended'));
         ready();
       });)",
     true},
    // c-ares on the loop, asking a server that never answers.
    {"ResolverNeverAnswered", R"(
       const swallow = require('dgram').createSocket('udp4');
       swallow.bind(0, '127.0.0.1', () => {
         const resolver = new (require('dns').Resolver)({ timeout: 60000, tries: 4 });
         resolver.setServers(['127.0.0.1:' + swallow.address().port]);
         resolver.resolve4('never-answered.example', () => console.log('resolve ended'));
         ready();
       });)",
     false},
};

// How the process is asked to end once the work is under way, and the status
// it must end with. "ending" is printed just before the request that ends it.
struct End {
  const char* name;
  const char* script;
  int status;
};

const End kEnds[] = {
    {"SecondQuit", R"(
       process.kill(process.pid, 'SIGTERM');
       setTimeout(() => { console.log('first quit cancelled'); console.log('ending');
                          process.kill(process.pid, 'SIGTERM'); }, 300);)",
     0},
    {"FatalPath", "console.log('ending'); halvornTest.fatal();", 3},
    {"ProcessExit", "console.log('ending'); process.exit(4);", 4},
};

// Whether this machine lets the test give a process a resolver configuration
// of its own (a private mount namespace); the reason when not.
QString WhyNoOwnResolver() {
  const ProcessResult probe =
      RunProcess(QStringLiteral("unshare"), {.arguments = {"-m", "--propagation", "private", "true"}, .timeoutMs = 5000});
  if (probe.exitCode == 0) return {};
  return QStringLiteral("no private mount namespace here (unshare -m: %1); the machine's own resolver must not be "
                        "touched")
      .arg(QString::fromUtf8(probe.err.trimmed()));
}

class ExitWhileThreadPoolBusy : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(ExitWhileThreadPoolBusy, EndsPromptlyWithItsStatus) {
  const Work& work = kWork[std::get<0>(GetParam())];
  const End& end = kEnds[std::get<1>(GetParam())];
  if (work.needsOwnResolver) {
    const QString why = WhyNoOwnResolver();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  }
  QTemporaryDir dir;
  const QString fifo = dir.filePath(QStringLiteral("fifo"));
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  auto bundle = TestHostBundle(QByteArray("function ready() { setTimeout(() => {") + end.script + "}, 200); }\n" +
                               work.script);

  ProcessOptions options;
  options.environment.insert(QStringLiteral("WORK_FIFO"), fifo);
  QString program = bundle->program();
  if (work.needsOwnResolver) {
    const QString resolv = dir.filePath(QStringLiteral("resolv.conf"));
    QFile file(resolv);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
    file.close();
    options.arguments = {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                         QStringLiteral("sh"), QStringLiteral("-c"),
                         QStringLiteral("mount --bind \"$0\" /etc/resolv.conf && exec \"$1\""), resolv, program};
    program = QStringLiteral("unshare");
  }
  RunningProcess host(program, options);
  ASSERT_TRUE(host.waitForOutput("ending", 20000)) << host.describe().toStdString();
  QElapsedTimer sinceRequest;
  sinceRequest.start();
  // A hang check, not a speed target: ending takes at most a second.
  const int status = host.waitForExit(5000);
  const std::string where = host.describe().toStdString() + "\nended after " +
                            std::to_string(sinceRequest.elapsed()) + " ms";
  EXPECT_EQ(status, end.status) << where;
  if (std::string(end.name) == "SecondQuit") {
    EXPECT_TRUE(host.out().contains("first quit cancelled")) << where;
  }
  // The work never finished, and nothing of node's or V8's teardown showed.
  EXPECT_FALSE(host.out().contains("ended\n")) << where;
  for (const char* text : {"Assertion", "CHECK", "Aborted", "FATAL", "Segmentation"}) {
    EXPECT_FALSE(host.err().contains(text)) << text << "\n" << where;
  }
}

INSTANTIATE_TEST_SUITE_P(Exits, ExitWhileThreadPoolBusy,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kWork)),
                                            ::testing::Range<size_t>(0, std::size(kEnds))),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
                           return std::string(kWork[std::get<0>(info.param)].name) + "_" +
                                  kEnds[std::get<1>(info.param)].name;
                         });

}  // namespace
