// storm-bench: node's timers in Ostrelle under GUI storms, beside the idle
// figure of the same run. Starts its own Xvfb with a window manager, runs
// storm-probe (the real Ostrelle) on it, whose console runs a setInterval of
// 10 ms (or those of BENCH_INTERVALS) measuring its own lateness
// (interval.js), and sends the window real X events, rounds of:
//   idle    nothing for 3 s
//   resize  the window resized every 5 ms for 3 s, sweeping its size as a
//           drag of the frame's corner would (through the window manager)
//   keys    20 000 presses of the x key through XTEST, as fast as the server
//           takes them, until the console pane has handled the last one
//   flood   stormFlood(100) typed and entered: 100 MiB by console.log per
//           line in setImmediate bursts of 500 lines, until the output pane
//           has been handed all of it; then the same in bursts of 100 lines;
//           after the round, as their baselines, the same interval and
//           floods in node's own loop (halvorn-run-plain, no window,
//           plain-flood.js) writing to a pipe this driver drains, from the
//           first line to the last
// A firing belongs to a phase when it fired between the phase's start and
// 50 ms after its end (or the next phase's start, if that is sooner). Prints p50 / p99 / max lateness per phase.
//
//   storm-bench [ROUNDS]   (default 3; BENCH_ROUNDS too)
// BENCH_ONLY=resize,keys,flood runs only those storms (idle always);
// BENCH_INTERVALS=P,P,... runs an interval of each period P ms at once
// instead of the one of 10 ms (the rows pool their firings); the resize
// storm's row also says how many resize events a second reached the window;
// BENCH_SCROLLBACK=L:C,L:C,... runs each round once for each output-pane
// scrollback of L lines and C characters (C 0: the default for L), the pane
// filled before each, and gives each its own rows: before/after figures of
// scrollback limits in one run;
// BENCH_CPUS=PROBE/X (CPU lists, as "10-11/12,13") keeps the probe (and the
// flood's node-loop baseline) on the CPUs PROBE, and the X server, the window
// manager and this driver on X: without it the scheduler may wake the probe's
// main thread on a CPU the busy server holds, and the wake-up then waits;
// BENCH_VERBOSE=1 adds each phase of each round; BENCH_SAMPLES=FILE keeps
// the firings; BENCH_ATTACH_MS=N prints the probe's pid and waits N ms
// before the storms, for a profiler to attach.
#include <cxxabi.h>
#include <dlfcn.h>
#include <sched.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/XServer.h"

// Last: Xlib's macros (Bool, Status, None) clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

constexpr int kIdleMs = 3000;
constexpr int kStormMs = 3000;
constexpr int kResizePeriodMs = 5;
constexpr long long kKeys = 20000;
constexpr long long kFloodMiB = 100;
// Lines per setImmediate burst of the floods: the first is the flood's own
// row; the shorter bursts' row takes most of the script's own burst out of
// the lateness (node cannot serve a timer inside one), here and in node's
// own loop alike.
constexpr int kFloodBursts[] = {500, 100};

std::string FloodName(int burst) {
  return burst == kFloodBursts[0] ? "flood 100 MiB" : "flood 100 MiB, " + std::to_string(burst) + "-line bursts";
}
std::string PlainFloodName(int burst) { return FloodName(burst) + ", node's own loop"; }
constexpr long long kTailNs = 50'000'000;

long long NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void SleepUntil(long long ns) {
  const timespec at{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
  }
}

[[noreturn]] void Fail(const QString& why) {
  std::fprintf(stderr, "storm-bench: %s\n", qPrintable(why));
  std::exit(1);
}

// XTEST's fake key event, from the run-time library (no development files
// are needed for one function).
using FakeKeyEvent = int (*)(Display*, unsigned int, int, unsigned long);

FakeKeyEvent LoadXTest() {
  void* library = dlopen("libXtst.so.6", RTLD_NOW);
  auto* fake = library ? reinterpret_cast<FakeKeyEvent>(dlsym(library, "XTestFakeKeyEvent")) : nullptr;
  if (!fake) Fail(QStringLiteral("libXtst.so.6 (XTEST) not found"));
  return fake;
}

// BENCH_INTERVALS, checked: the periods of the intervals in ms, "10" unless set.
QString Periods() {
  const QString periods = qEnvironmentVariable("BENCH_INTERVALS", QStringLiteral("10"));
  for (const QString& period : periods.split(QLatin1Char(','))) {
    if (period.toInt() <= 0) Fail(QStringLiteral("BENCH_INTERVALS: not a list of periods in ms: ") + periods);
  }
  return periods;
}

// A CPU list ("0-3,8"): the set it names, empty when it is not one.
cpu_set_t CpuList(const QString& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const QString& range : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    const QStringList ends = range.split(QLatin1Char('-'));
    bool ok1 = false, ok2 = false;
    const int first = ends.value(0).toInt(&ok1);
    const int last = ends.size() == 2 ? ends[1].toInt(&ok2) : first;
    if (!ok1 || (ends.size() == 2 && !ok2) || ends.size() > 2 || first < 0 || last < first || last >= CPU_SETSIZE) {
      CPU_ZERO(&set);
      return set;
    }
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  return set;
}

// BENCH_CPUS=PROBE/X: the two sets, or none when it is not set.
struct Cpus {
  bool set = false;
  cpu_set_t probe, x;
};

const Cpus& BenchCpus() {
  static const Cpus cpus = [] {
    Cpus c;
    if (!qEnvironmentVariableIsSet("BENCH_CPUS")) return c;
    const QStringList parts = qEnvironmentVariable("BENCH_CPUS").split(QLatin1Char('/'));
    if (parts.size() == 2) {
      c.probe = CpuList(parts[0]);
      c.x = CpuList(parts[1]);
    }
    if (parts.size() != 2 || CPU_COUNT(&c.probe) == 0 || CPU_COUNT(&c.x) == 0) {
      Fail(QStringLiteral("BENCH_CPUS: not PROBE_CPUS/X_CPUS: ") + qEnvironmentVariable("BENCH_CPUS"));
    }
    c.set = true;
    return c;
  }();
  return cpus;
}

// A process started from here runs on the probe's CPUs (BENCH_CPUS).
void OnProbeCpus(QProcess& process) {
  if (!BenchCpus().set) return;
  process.setChildProcessModifier([] { sched_setaffinity(0, sizeof(cpu_set_t), &BenchCpus().probe); });
}

// A firing of one of the intervals: when (monotonic ns), how late (ms), and
// its interval's period (ms).
struct Firing {
  long long at = 0;
  double lateness = 0;
  double period = 10;
};

// The probe: its commands and replies (see StormProbe.cpp).
class Probe {
 public:
  // `xwaits`, when not empty: storm-xwaits is preloaded and writes there.
  Probe(const halvorn::test::XServer& x, const QString& home, const QString& samples, const QString& xwaits) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!xwaits.isEmpty()) {
      const QString preload = environment.value(QStringLiteral("LD_PRELOAD"));
      environment.insert(QStringLiteral("LD_PRELOAD"),
                         QStringLiteral(STORM_XWAITS_PATH) + (preload.isEmpty() ? QString() : QLatin1Char(':') + preload));
      environment.insert(QStringLiteral("STORM_XWAITS_OUT"), xwaits);
    }
    environment.insert(QStringLiteral("DISPLAY"), x.display());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home);
    environment.insert(QStringLiteral("OSTRELLE_STORM_SCRIPT"), QStringLiteral(STORM_SCRIPT_PATH));
    environment.insert(QStringLiteral("OSTRELLE_STORM_OUT"), samples);
    environment.insert(QStringLiteral("OSTRELLE_STORM_PERIODS"), Periods());
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    OnProbeCpus(process_);
    process_.start(QStringLiteral(STORM_PROBE_PATH), {});
    if (!process_.waitForStarted(10000)) Fail(QStringLiteral("storm-probe did not start"));
  }
  ~Probe() {
    send("quit");
    if (!process_.waitForFinished(5000)) process_.kill();
  }

  qint64 pid() const { return process_.processId(); }
  void send(const QByteArray& command) {
    process_.write(command + '\n');
    process_.waitForBytesWritten(1000);
  }
  // The number after `word` in the next reply that starts with it.
  long long await(const QByteArray& word, int timeoutMs = 300000) {
    const long long end = NowNs() + timeoutMs * 1000000LL;
    for (;;) {
      while (process_.canReadLine()) {
        const QByteArray line = process_.readLine().trimmed();
        if (line.startsWith("failed")) Fail(QString::fromUtf8(line));
        if (line.startsWith(word + ' ')) return line.mid(word.size() + 1).toLongLong();
      }
      if (process_.state() != QProcess::Running) Fail(QStringLiteral("storm-probe ended while waiting for ") + word);
      if (NowNs() > end) Fail(QStringLiteral("storm-probe did not answer ") + word);
      process_.waitForReadyRead(100);
    }
  }
  long long ask(const QByteArray& command, const QByteArray& reply) {
    send(command);
    return await(reply);
  }

 private:
  QProcess process_;
};

struct Phase {
  std::string name;
  long long start;
  long long end;
};

struct Figures {
  size_t firings = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Figures Summarise(std::vector<double> samples) {
  Figures f;
  f.firings = samples.size();
  if (samples.empty()) return f;
  std::sort(samples.begin(), samples.end());
  const auto at = [&samples](double q) { return samples[std::min(samples.size() - 1, size_t(q * samples.size()))]; };
  f.p50 = at(0.5);
  f.p99 = at(0.99);
  f.max = samples.back();
  return f;
}

// BENCH_XWAITS: where the probe's main thread waited for the X server, as
// storm-xwaits (XWaits.cpp) recorded it.
struct XWait {
  long long start = 0, duration = 0;
  int stack = -1;
  bool roundTrip = false;  // a reply or a request check; else a blocked write
};

struct XWaits {
  std::vector<XWait> waits;
  std::map<int, std::string> callers;  // stack id -> its first callers
};

std::string Demangled(const std::string& symbol) {
  int status = 0;
  char* name = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  std::string result = status == 0 && name ? name : symbol;
  std::free(name);
  // The arguments make the lines long and tell little here.
  const size_t open = result.find('(');
  if (open != std::string::npos && result.compare(open, 2, "()") != 0) result.erase(open);
  return result;
}

// The first two named frames outside libxcb and Xlib, with an unnamed frame
// of ours before them shown as object+offset (our libraries hide their
// symbols; addr2line finds them).
std::string CallerOf(const std::vector<std::string>& frames) {
  std::string caller;
  int named = 0;
  for (const std::string& frame : frames) {
    std::istringstream fields(frame);
    std::string object, symbol, offset;
    fields >> object >> symbol >> offset;
    if (object.rfind("libxcb", 0) == 0 || object.rfind("libX11", 0) == 0 || object.find("xwaits") != std::string::npos) {
      continue;
    }
    const bool ours = object.rfind("libhalvorn", 0) == 0 || object.rfind("storm-probe", 0) == 0;
    if (symbol == "?" && !ours) continue;
    if (!caller.empty()) caller += " < ";
    caller += symbol == "?" ? object + "+0x" + offset : Demangled(symbol);
    if (symbol != "?" && ++named == 2) break;
    if (symbol == "?" && caller.size() > 200) break;
  }
  return caller.empty() ? std::string("?") : caller;
}

XWaits ReadXWaits(const QString& path) {
  XWaits result;
  std::ifstream in(path.toStdString());
  std::string line;
  int stack = -1;
  std::map<int, std::vector<std::string>> frames;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag == "S") {
      fields >> stack;
    } else if (tag == "W") {
      std::string kind;
      XWait wait;
      fields >> kind >> wait.start >> wait.duration >> wait.stack;
      wait.roundTrip = kind != "write";
      result.waits.push_back(wait);
    } else if (line.rfind("  ", 0) == 0 && stack >= 0) {
      frames[stack].push_back(line.substr(2));
    }
  }
  for (const auto& [id, stackFrames] : frames) result.callers[id] = CallerOf(stackFrames);
  return result;
}

// One phase's waits, summed over its rounds (`windows`, from and until), and
// how much of the late firings' gaps they fill: a firing late by L ms waited
// its period + L ms since the previous one.
void ReportXWaits(const XWaits& x, const std::string& phase, const std::vector<std::pair<long long, long long>>& windows,
                  const std::vector<Firing>& firings) {
  constexpr double kLateMs = 5;
  struct Sum {
    long long count = 0, total = 0, max = 0;
    void add(long long duration) {
      ++count;
      total += duration;
      max = std::max(max, duration);
    }
  };
  Sum trips, writes;
  std::map<std::string, Sum> byCaller;
  std::vector<const XWait*> inPhase;
  const auto inside = [&windows](long long at) {
    return std::any_of(windows.begin(), windows.end(), [at](const auto& w) { return at >= w.first && at <= w.second; });
  };
  for (const XWait& wait : x.waits) {
    if (!inside(wait.start)) continue;
    inPhase.push_back(&wait);
    (wait.roundTrip ? trips : writes).add(wait.duration);
    const auto caller = x.callers.find(wait.stack);
    byCaller[(wait.roundTrip ? "" : "write: ") + (caller == x.callers.end() ? std::string("?") : caller->second)].add(
        wait.duration);
  }
  long long late = 0, gapNs = 0, waitedNs = 0;
  for (const auto& [at, lateness, period] : firings) {
    if (lateness <= kLateMs || !inside(at)) continue;
    ++late;
    const long long from = at - static_cast<long long>((period + lateness) * 1e6);
    gapNs += at - from;
    for (const XWait* wait : inPhase) {
      waitedNs += std::max(0LL, std::min(at, wait->start + wait->duration) - std::max(from, wait->start));
    }
  }
  std::printf("  %s: %lld round trips, %.1f ms (max %.2f); %lld blocked writes, %.1f ms (max %.2f); %lld firings late "
              "by > %.0f ms, X waits fill %.0f%% of their gaps\n",
              phase.c_str(), trips.count, trips.total / 1e6, trips.max / 1e6, writes.count, writes.total / 1e6,
              writes.max / 1e6, late, kLateMs, gapNs > 0 ? 100.0 * waitedNs / gapNs : 0.0);
  std::vector<std::pair<std::string, Sum>> callers(byCaller.begin(), byCaller.end());
  std::sort(callers.begin(), callers.end(), [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
  for (size_t i = 0; i < callers.size() && i < 6; ++i) {
    const Sum& sum = callers[i].second;
    std::printf("    %6lld x %8.1f ms (max %6.2f)  %s\n", sum.count, sum.total / 1e6, sum.max / 1e6,
                callers[i].first.c_str());
  }
}

class Storms {
 public:
  Storms(Display* display, Window window, FakeKeyEvent fake) : display_(display), window_(window), fake_(fake) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window_, &attributes);
    width_ = attributes.width;
    height_ = attributes.height;
  }

  // One resize every period, the size swept back and forth by 4 pixels a
  // step, as a drag of the corner gives.
  void resize(int ms) {
    const long long start = NowNs();
    for (int i = 0; NowNs() - start < ms * 1000000LL; ++i) {
      const int step = i % 100 < 50 ? i % 50 : 50 - i % 50;
      XResizeWindow(display_, window_, width_ - 200 + 4 * step, height_ - 150 + 3 * step);
      XFlush(display_);
      SleepUntil(start + (i + 1) * kResizePeriodMs * 1000000LL);
    }
    XResizeWindow(display_, window_, width_, height_);
    XSync(display_, False);
  }

  void keys(KeySym symbol, long long count) {
    const KeyCode code = XKeysymToKeycode(display_, symbol);
    for (long long i = 0; i < count; ++i) {
      fake_(display_, code, True, 0);
      fake_(display_, code, False, 0);
      if (i % 100 == 99) XFlush(display_);
    }
    XSync(display_, False);
  }

 private:
  Display* display_;
  Window window_;
  FakeKeyEvent fake_;
  int width_ = 0;
  int height_ = 0;
};

double LoadAverage() {
  double load = 0;
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = 0;
    std::fclose(file);
  }
  return load;
}

std::vector<Firing> ReadSamples(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) Fail(QStringLiteral("no samples in ") + path);
  std::vector<Firing> samples;
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() == 3) samples.push_back({fields[0].toLongLong(), fields[1].toDouble(), fields[2].toDouble()});
  }
  return samples;
}

// The flood's baseline in node's own loop, in bursts of `burst` lines: the
// lateness of the firings from the flood's first line until 50 ms after its
// last; `floodNs` gets its length.
std::vector<double> PlainFlood(const QString& samplesPath, int burst, long long* floodNs) {
  QProcess plain;
  OnProbeCpus(plain);
  plain.start(QStringLiteral(PLAIN_RUNNER_PATH), {QStringLiteral(PLAIN_FLOOD_SCRIPT_PATH), samplesPath,
                                                  QString::number(kFloodMiB), QString::number(burst)});
  if (!plain.waitForStarted(10000)) Fail(QStringLiteral("halvorn-run-plain did not start"));
  const long long end = NowNs() + 300000 * 1000000LL;
  QByteArray errors;
  while (plain.state() != QProcess::NotRunning) {
    plain.waitForReadyRead(100);
    plain.readAllStandardOutput();  // drained as it comes, as a terminal would
    errors += plain.readAllStandardError();
    if (NowNs() > end) Fail(QStringLiteral("the plain flood did not end"));
  }
  errors += plain.readAllStandardError();
  const qsizetype at = errors.indexOf("flood ");
  const QList<QByteArray> times = at < 0 ? QList<QByteArray>() : errors.mid(at).split('\n').value(0).split(' ');
  if (times.size() != 3) Fail(QStringLiteral("the plain flood failed: ") + QString::fromUtf8(errors));
  const long long start = times[1].toLongLong(), last = times[2].toLongLong();
  *floodNs = last - start;
  std::vector<double> within;
  for (const auto& [firing, lateness, period] : ReadSamples(samplesPath)) {
    if (firing >= start && firing <= last + kTailNs) within.push_back(lateness);
  }
  return within;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication application(argc, argv);
  const int rounds = std::max(1, argc > 1 ? atoi(argv[1]) : qEnvironmentVariableIntValue("BENCH_ROUNDS") ?: 3);
  // The X server and window manager, started from here, inherit this.
  if (BenchCpus().set && sched_setaffinity(0, sizeof(cpu_set_t), &BenchCpus().x) != 0) {
    Fail(QStringLiteral("BENCH_CPUS: cannot run on those CPUs"));
  }
  QString why;
  std::unique_ptr<halvorn::test::XServer> x =
      halvorn::test::XServer::start(halvorn::test::XServer::WithWindowManager, &why);
  if (!x) Fail(why);
  const FakeKeyEvent fake = LoadXTest();
  QTemporaryDir home;
  qputenv("HOME", home.path().toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
  // BENCH_SAMPLES=FILE keeps the firings ("<monotonic ns> <lateness ms>").
  const QString samplesPath = qEnvironmentVariableIsSet("BENCH_SAMPLES") ? qEnvironmentVariable("BENCH_SAMPLES")
                                                                          : home.filePath(QStringLiteral("samples"));

  // BENCH_XWAITS=1 records the probe's waits for the X server (storm-xwaits).
  const QString xwaitsPath =
      qEnvironmentVariableIsSet("BENCH_XWAITS") ? home.filePath(QStringLiteral("xwaits")) : QString();
  Probe probe(*x, home.path(), samplesPath, xwaitsPath);
  probe.await("ready", 30000);
  const QString windowId = x->waitForWindow(probe.pid(), QStringLiteral("^Ostrelle$"));
  if (windowId.isEmpty()) Fail(QStringLiteral("the Ostrelle window did not show"));
  x->activate(windowId);
  Display* display = XOpenDisplay(qPrintable(x->display()));
  if (!display) Fail(QStringLiteral("cannot open ") + x->display());
  Storms storms(display, static_cast<Window>(windowId.toULong()), fake);
  QThread::msleep(500);

  // BENCH_ONLY=resize,keys,flood (any of them) runs only those storms.
  const QStringList only = qEnvironmentVariable("BENCH_ONLY").split(QLatin1Char(','), Qt::SkipEmptyParts);
  const auto runs = [&only](const char* storm) { return only.isEmpty() || only.contains(QLatin1String(storm)); };
  // BENCH_ATTACH_MS=N waits that long before the storms, for a profiler.
  if (qEnvironmentVariableIsSet("BENCH_ATTACH_MS")) {
    std::fprintf(stderr, "storm-probe pid %lld\n", static_cast<long long>(probe.pid()));
    QThread::msleep(qEnvironmentVariableIntValue("BENCH_ATTACH_MS"));
  }

  // BENCH_SCROLLBACK=L:C,... : each round once per scrollback limit.
  struct Scrollback {
    QByteArray command;  // empty: as the settings leave it
    std::string suffix;
  };
  std::vector<Scrollback> scrollbacks;
  for (const QString& limits : qEnvironmentVariable("BENCH_SCROLLBACK").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    const QStringList parts = limits.split(QLatin1Char(':'));
    const long long lines = parts.value(0).toLongLong();
    const long long characters = parts.value(1).toLongLong();
    if (lines <= 0 || characters < 0) Fail(QStringLiteral("BENCH_SCROLLBACK: not LINES:CHARACTERS: ") + limits);
    scrollbacks.push_back({"scrollback " + QByteArray::number(lines) + ' ' + QByteArray::number(characters),
                           " [" + limits.toStdString() + "]"});
  }
  if (scrollbacks.empty()) scrollbacks.push_back({});

  std::vector<Phase> phases;
  // Per burst length: the node's-own-loop firings, and both floods' times.
  std::map<int, std::vector<double>> plainFirings;
  std::map<int, long long> floodNs, plainFloodNs;
  long long resizesSent = 0, keysNs = 0;
  // Whether the server has had a key through XTEST yet. At the first one it
  // switches its core keyboard over to its XTEST device and tells every
  // client of a new keyboard; Qt then reloads its keymap with some hundred
  // synchronous requests, whose replies wait behind the burst's events
  // (15-90 ms here). That is a change of keyboards, not the burst: the first
  // burst gets a row of its own.
  bool keyboardUsed = false;
  int plainRuns = 0;
  int runsDone = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const Scrollback& scrollback : scrollbacks) {
      ++runsDone;
      if (!scrollback.command.isEmpty()) {
        probe.ask(scrollback.command, "scrollback-done");
        QThread::msleep(300);
      }
      const std::string& suffix = scrollback.suffix;
      long long start = NowNs();
      QThread::msleep(kIdleMs);
      phases.push_back({"idle", start, NowNs()});

      if (runs("resize")) {
        const long long resizesBefore = probe.ask("resizes", "resizes");
        start = NowNs();
        storms.resize(kStormMs);
        phases.push_back({"resize every 5 ms" + suffix, start, NowNs()});
        resizesSent += probe.ask("resizes", "resizes") - resizesBefore;
        QThread::msleep(300);
      }

      if (runs("keys")) {
        probe.ask("keys " + QByteArray::number(kKeys), "armed");
        start = NowNs();
        storms.keys(XK_x, kKeys);
        const long long keysDone = probe.await("keys-done");
        phases.push_back({(keyboardUsed ? "20 000 keys" : "20 000 keys, a new keyboard") + suffix, start, keysDone});
        keyboardUsed = true;
        keysNs += keysDone - start;
        // Then the line of x's is entered (a ReferenceError), outside the phase.
        QThread::msleep(300);
        storms.keys(XK_Return, 1);
        QThread::msleep(300);
      }

      for (const int burst : kFloodBursts) {
        if (!runs("flood")) break;
        const long long given = probe.ask("given", "given");
        x->type(burst == kFloodBursts[0] ? QStringLiteral("stormFlood(%1)").arg(kFloodMiB)
                                         : QStringLiteral("stormFlood(%1, null, %2)").arg(kFloodMiB).arg(burst));
        keyboardUsed = true;
        probe.send("wait-given " + QByteArray::number(given + kFloodMiB * 1024 * 1024));
        start = NowNs();
        storms.keys(XK_Return, 1);
        const long long floodDone = probe.await("given-done");
        phases.push_back({FloodName(burst) + suffix, start, floodDone});
        floodNs[burst] += floodDone - start;
        QThread::msleep(300);
      }
    }
    for (const int burst : kFloodBursts) {
      if (!runs("flood")) break;
      long long ns = 0;
      const std::vector<double> within =
          PlainFlood(home.filePath(QStringLiteral("plain-%1-%2").arg(round).arg(burst)), burst, &ns);
      plainFirings[burst].insert(plainFirings[burst].end(), within.begin(), within.end());
      plainFloodNs[burst] += ns;
      if (burst == kFloodBursts[0]) ++plainRuns;
      if (qEnvironmentVariableIsSet("BENCH_VERBOSE")) {
        const Figures f = Summarise(within);
        std::printf("  %-48s %6.0f ms %6zu firings  p50 %.2f  p99 %.2f  max %.2f\n", PlainFloodName(burst).c_str(),
                    ns / 1e6, f.firings, f.p50, f.p99, f.max);
      }
      QThread::msleep(300);
    }
  }
  QThread::msleep(1000);  // the script writes its samples every 50 firings
  XCloseDisplay(display);

  const auto samples = ReadSamples(samplesPath);
  std::map<std::string, std::vector<double>> byPhase;
  std::vector<std::string> order;
  // A phase's tail ends where the next phase starts: the key burst begins
  // a few ms after the idle phase, and its first firings are the burst's.
  const auto windowOf = [&phases](std::size_t i) {
    long long until = phases[i].end + kTailNs;
    if (i + 1 < phases.size()) until = std::min(until, phases[i + 1].start - 1);
    return std::make_pair(phases[i].start, until);
  };
  const auto within = [&windowOf, &samples](std::size_t i) {
    const auto [from, until] = windowOf(i);
    std::vector<double> found;
    for (const auto& [at, lateness, period] : samples) {
      if (at >= from && at <= until) found.push_back(lateness);
    }
    return found;
  };
  for (std::size_t i = 0; i < phases.size(); ++i) {
    if (!byPhase.count(phases[i].name)) order.push_back(phases[i].name);
    const std::vector<double> found = within(i);
    byPhase[phases[i].name].insert(byPhase[phases[i].name].end(), found.begin(), found.end());
  }
  if (qEnvironmentVariableIsSet("BENCH_VERBOSE")) {  // each phase of each round
    for (std::size_t i = 0; i < phases.size(); ++i) {
      const Phase& phase = phases[i];
      const Figures f = Summarise(within(i));
      std::printf("  %-48s %6.0f ms %6zu firings  p50 %.2f  p99 %.2f  max %.2f\n", phase.name.c_str(),
                  (phase.end - phase.start) / 1e6, f.firings, f.p50, f.p99, f.max);
    }
  }
  const Figures idle = Summarise(byPhase["idle"]);
  std::printf("storm benchmark: %d rounds, intervals of %s ms, load %.1f", rounds, qPrintable(Periods()), LoadAverage());
  if (BenchCpus().set) std::printf(", CPUs %s", qPrintable(qEnvironmentVariable("BENCH_CPUS")));
  if (resizesSent > 0) std::printf("; the window had %.0f resize events a second", resizesSent / (runsDone * kStormMs / 1e3));
  if (keysNs > 0) std::printf("; keys handled at %.0f a second", runsDone * kKeys / (keysNs / 1e9));
  for (const int burst : kFloodBursts) {
    if (floodNs[burst] <= 0) continue;
    std::printf("; %s: the pane was handed %.1f MiB/s", FloodName(burst).c_str(),
                runsDone * kFloodMiB / (floodNs[burst] / 1e9));
    if (plainFloodNs[burst] > 0) {
      std::printf(" (node's own loop wrote it at %.1f MiB/s)", plainRuns * kFloodMiB / (plainFloodNs[burst] / 1e9));
    }
  }
  std::printf("\n");
  std::printf("%-48s %8s %9s %9s %9s %13s  %s\n", "phase", "firings", "p50 ms", "p99 ms", "max ms", "p99 / idle",
              "target p99 <= 2, max <= 20");
  // Which rows are node's own loop, and each Ostrelle flood's baseline.
  std::map<std::string, std::string> baselineOf;
  std::vector<std::string> plainRows;
  for (const int burst : kFloodBursts) {
    if (plainRuns == 0) break;
    plainRows.push_back(PlainFloodName(burst));
    byPhase[PlainFloodName(burst)] = plainFirings[burst];
    for (const std::string& name : order) {
      // Its own rows: the name, or the name and a scrollback's suffix.
      const std::string& flood = FloodName(burst);
      if (name.rfind(flood, 0) == 0 && (name.size() == flood.size() || name[flood.size()] == ' ')) {
        baselineOf[name] = PlainFloodName(burst);
      }
    }
  }
  const auto isPlain = [&plainRows](const std::string& name) {
    return std::find(plainRows.begin(), plainRows.end(), name) != plainRows.end();
  };
  order.insert(order.end(), plainRows.begin(), plainRows.end());
  for (const std::string& name : order) {
    const Figures f = Summarise(byPhase[name]);
    const bool met = f.p99 <= 2.0 && f.max <= 20.0;
    const char* verdict = name == "idle" || isPlain(name) ? "" : (met ? "met" : "missed");
    std::printf("%-48s %8zu %9.2f %9.2f %9.2f %13.2f  %s\n", name.c_str(), f.firings, f.p50, f.p99, f.max,
                f.p99 / std::max(idle.p99, 0.01), verdict);
  }
  for (const auto& [name, baseline] : baselineOf) {
    const Figures plain = Summarise(byPhase[baseline]);
    const Figures f = Summarise(byPhase[name]);
    std::printf("%s / node's own loop: p50 %.2f x, p99 %.2f x, max %.2f x\n", name.c_str(),
                f.p50 / std::max(plain.p50, 0.01), f.p99 / std::max(plain.p99, 0.01), f.max / std::max(plain.max, 0.01));
  }
  if (!xwaitsPath.isEmpty()) {
    const XWaits xwaits = ReadXWaits(xwaitsPath + QLatin1Char('.') + QString::number(probe.pid()));
    std::printf("The main thread's waits for the X server (storm-xwaits), per phase, with their callers:\n");
    for (const std::string& name : order) {
      if (isPlain(name)) continue;
      std::vector<std::pair<long long, long long>> windows;
      for (std::size_t i = 0; i < phases.size(); ++i) {
        if (phases[i].name == name) windows.push_back(windowOf(i));
      }
      ReportXWaits(xwaits, name, windows, samples);
    }
  }
  return 0;
}
