// conversion-bench [RECORDS] [ROUNDS] [DIRECTIONS]: converting records
// {id, name, tags} both ways with the value bridge, side by side with the JSON
// route an application would otherwise take (JSON.stringify +
// QJsonDocument::fromJson + toVariant, and QJsonDocument::fromVariant + toJson +
// JSON.parse), in the same run, rounds of the two routes alternating. Prints
// the best and the median time of each route with the spread of the rounds
// after the first, the time per record, how many times faster the bridge is
// (by best times and by medians), and the first round of each; then the
// medians and spread of the main thread's CPU time, which the load of other
// processes disturbs less. Every timed run includes
// freeing what it made. DIRECTIONS is "both" (default), "to-native" (script →
// native only, which needs half the memory) or "to-script" (native → script
// only, from records whose script original is let go first). The JSON route goes a million records at a time
// (and joins the parts, in script or in C++): one JSON text of more records
// would pass the engine's longest string. Above a million records the
// bridge's conversion is given a budget large enough for all of them; ten
// million records take a larger script heap (HALVORN_NODE_OPTIONS=
// --max-old-space-size=12000) and, both ways, about 20 GB.
// Script values are freed by the collector: each run starts after a full
// collection, outside the timed region, for both routes alike. The last line
// gives the process's peak resident size.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <functional>
#include <vector>

#include "halvorn/Conversion.h"
#include "halvorn/NodeJS.h"

using namespace halvorn;

namespace {

int gRecords = 100000;
int gRounds = 7;
enum class Directions { kBoth, kToNative, kToScript };
Directions gDirections = Directions::kBoth;
constexpr int kJsonSlice = 1000000;

v8::Isolate* Isolate() { return v8::Isolate::GetCurrent(); }

v8::Local<v8::Value> Eval(const char* source) {
  NodeJSError error;
  v8::Local<v8::Value> value = NodeJS::eval(QString::fromUtf8(source), QStringLiteral("<bench>"), {}, &error);
  if (value.IsEmpty()) {
    std::fprintf(stderr, "%s: %s\n", source, qPrintable(error.description()));
    std::exit(1);
  }
  return value;
}

v8::Local<v8::Value> Call(v8::Local<v8::Value> function, v8::Local<v8::Value> argument) {
  v8::Local<v8::Context> context = Isolate()->GetCurrentContext();
  return function.As<v8::Function>()->Call(context, v8::Undefined(Isolate()), 1, &argument).ToLocalChecked();
}

double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// One run's wall-clock time and the main thread's CPU time, in milliseconds.
// On a loaded machine the wall clock also counts the time the thread waited
// for a CPU; its CPU time does not (nor the collector's helper threads).
struct Run {
  double wall, cpu;
  // Page faults the main thread took: fresh memory first touched.
  double faults;
};

double ThreadFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

Run Time(const std::function<void()>& body) {
  // Each run starts after a full garbage collection so that runs do not pay
  // for each other.
  Isolate()->LowMemoryNotification();
  v8::HandleScope scope(Isolate());
  QElapsedTimer timer;
  const double cpu = ThreadCpuMs();
  const double faults = ThreadFaults();
  timer.start();
  body();
  return {timer.nsecsElapsed() / 1e6, ThreadCpuMs() - cpu, ThreadFaults() - faults};
}

// The rounds of one route, in milliseconds.
struct Rounds {
  std::vector<double> all;

  // The first round pays what is done once (compiling, the engine flattening
  // strings, the process's heap growing); with more than one round the
  // median and the spread leave it out.
  std::vector<double> Steady() const {
    std::vector<double> steady(all.size() > 1 ? all.begin() + 1 : all.begin(), all.end());
    std::sort(steady.begin(), steady.end());
    return steady;
  }
  double Best() const { return *std::min_element(all.begin(), all.end()); }
  double Median() const {
    const std::vector<double> steady = Steady();
    const size_t n = steady.size();
    return n % 2 ? steady[n / 2] : (steady[n / 2 - 1] + steady[n / 2]) / 2;
  }
  double Lowest() const { return Steady().front(); }
  double Highest() const { return Steady().back(); }
};

struct Times {
  Rounds bridge, json;
  // The main thread's CPU time and page faults of the same rounds.
  Rounds bridgeCpu, jsonCpu, bridgeFaults, jsonFaults;
};

// `gRounds` runs of each, alternating.
Times Measure(const std::function<void()>& bridge, const std::function<void()>& json) {
  Times times;
  for (int round = 0; round < gRounds; ++round) {
    const Run b = Time(bridge);
    const Run j = Time(json);
    times.bridge.all.push_back(b.wall);
    times.json.all.push_back(j.wall);
    times.bridgeCpu.all.push_back(b.cpu);
    times.jsonCpu.all.push_back(j.cpu);
    times.bridgeFaults.all.push_back(b.faults);
    times.jsonFaults.all.push_back(j.faults);
  }
  return times;
}

constexpr double kTarget = 2.0;

void Report(const char* direction, const Times& times, double target) {
  const double bridge = times.bridge.Best(), json = times.json.Best();
  const double ratio = json / bridge;
  std::printf("%-18s bridge %9.1f ms (%5.2f us/record)   JSON route %9.1f ms (%5.2f us/record)   "
              "bridge is %.2fx faster (target %.0fx: %s); first rounds %.1f / %.1f ms\n",
              direction, bridge, bridge * 1000 / gRecords, json, json * 1000 / gRecords, ratio, target,
              ratio >= target ? "met" : "not met", times.bridge.all.front(), times.json.all.front());
  auto perRecord = [](double ms) { return ms * 1000 / gRecords; };
  std::printf("%-18s medians: bridge %5.2f us/record (%5.2f-%5.2f)   JSON route %5.2f us/record (%5.2f-%5.2f)   "
              "bridge is %.2fx faster by medians\n",
              direction, perRecord(times.bridge.Median()), perRecord(times.bridge.Lowest()),
              perRecord(times.bridge.Highest()), perRecord(times.json.Median()), perRecord(times.json.Lowest()),
              perRecord(times.json.Highest()), times.json.Median() / times.bridge.Median());
  std::printf("%-18s CPU medians: bridge %5.2f us/record (%5.2f-%5.2f)   JSON route %5.2f us/record (%5.2f-%5.2f)   "
              "bridge is %.2fx faster by CPU medians; page faults per record %.3f / %.3f\n",
              direction, perRecord(times.bridgeCpu.Median()), perRecord(times.bridgeCpu.Lowest()),
              perRecord(times.bridgeCpu.Highest()), perRecord(times.jsonCpu.Median()),
              perRecord(times.jsonCpu.Lowest()), perRecord(times.jsonCpu.Highest()),
              times.jsonCpu.Median() / times.bridgeCpu.Median(), times.bridgeFaults.Median() / gRecords,
              times.jsonFaults.Median() / gRecords);
  std::fflush(stdout);
}

// The records as plain C++ would make them.
QVariant BuildNatively() {
  QVariantList list;
  list.reserve(gRecords);
  for (int i = 0; i < gRecords; ++i) {
    QVariantMap record;
    record.insert(QStringLiteral("id"), i);
    record.insert(QStringLiteral("name"), QStringLiteral("record %1").arg(i));
    record.insert(QStringLiteral("tags"), QVariantList{QStringLiteral("alpha"), QStringLiteral("tag%1").arg(i % 10),
                                                      QStringLiteral("omega")});
    list.append(record);
  }
  return list;
}

// Script → native, from the records in `records` (also globalThis.records).
void ToNative(v8::Local<v8::Value> records, const halvorn::ConversionBudget& budget) {
  v8::Local<v8::Value> stringifySlice = Eval(QStringLiteral("(from) => JSON.stringify(records.length <= %1 ? records"
                                                            " : records.slice(from, from + %1))")
                                                 .arg(kJsonSlice)
                                                 .toUtf8()
                                                 .constData());
  qsizetype bridgeCount = 0, jsonCount = 0;
  halvorn::ConversionReport report;
  // How much of each timed run freeing the result takes (main thread CPU):
  // the same for both routes' results, which have the same structure.
  Rounds bridgeFree, jsonFree;
  auto freed = [](Rounds& rounds, auto& result) {
    const double cpu = ThreadCpuMs();
    result = {};
    rounds.all.push_back(ThreadCpuMs() - cpu);
  };
  const auto toNative = Measure(
      [&] {
        QVariant result = halvorn::fromV8Value(records, &report, budget);
        bridgeCount = result.toList().size();
        freed(bridgeFree, result);
      },
      [&] {
        QVariantList all;
        for (int from = 0; from < gRecords; from += kJsonSlice) {
          v8::HandleScope slice(Isolate());
          v8::Local<v8::Value> text = Call(stringifySlice, v8::Number::New(Isolate(), from));
          const v8::String::Utf8Value utf8(Isolate(), text);
          const QByteArray bytes = QByteArray::fromRawData(*utf8, utf8.length());
          QVariantList part = QJsonDocument::fromJson(bytes).toVariant().toList();
          if (all.isEmpty()) {
            all = std::move(part);
          } else {
            all.append(std::move(part));
          }
        }
        jsonCount = all.size();
        freed(jsonFree, all);
      });
  if (bridgeCount != gRecords || jsonCount != gRecords || report.partial) std::exit(1);
  Report("script -> native", toNative, kTarget);
  std::printf("%-18s of which freeing the result (CPU medians): bridge %5.2f us/record, JSON route %5.2f us/record\n",
              "script -> native", bridgeFree.Median() * 1000 / gRecords, jsonFree.Median() * 1000 / gRecords);
}

v8::Local<v8::Value> ParsedJson(const QVariant& value, v8::Local<v8::Value> parse) {
  const QByteArray bytes = QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact);
  v8::Local<v8::String> text =
      v8::String::NewFromUtf8(Isolate(), bytes.constData(), v8::NewStringType::kNormal, static_cast<int>(bytes.size()))
          .ToLocalChecked();
  return Call(parse, text);
}

// Native → script, from `native`.
void ToScript(const QVariant& native) {
  v8::Local<v8::Value> parse = Eval("JSON.parse");
  v8::Local<v8::Value> concat = Eval("(parts) => [].concat(...parts)");
  uint32_t bridgeLength = 0, jsonLength = 0;
  const auto toScript = Measure([&] { bridgeLength = halvorn::v8Value(native).As<v8::Array>()->Length(); },
                             [&] {
                               if (gRecords <= kJsonSlice) {
                                 jsonLength = ParsedJson(native, parse).As<v8::Array>()->Length();
                                 return;
                               }
                               const QVariantList all = native.toList();
                               v8::Local<v8::Array> parts = v8::Array::New(Isolate());
                               for (int from = 0; from < gRecords; from += kJsonSlice) {
                                 v8::Local<v8::Value> part = ParsedJson(all.mid(from, kJsonSlice), parse);
                                 if (!parts->Set(Isolate()->GetCurrentContext(), parts->Length(), part).FromMaybe(false)) {
                                   std::exit(1);
                                 }
                               }
                               jsonLength = Call(concat, parts).As<v8::Array>()->Length();
                             });
  if (bridgeLength != uint32_t(gRecords) || jsonLength != uint32_t(gRecords)) std::exit(1);
  Report("native -> script", toScript, 3.0);
}

void RunBenchmark() {
  v8::HandleScope scope(Isolate());
  // For diagnosis, V8's own flags (--trace-gc and the like), which node does
  // not take from NODE_OPTIONS.
  if (const char* flags = std::getenv("CONVERSION_BENCH_V8_FLAGS")) v8::V8::SetFlagsFromString(flags);
  std::printf("%d records {id, name, tags: [3 strings]}, %d rounds\n", gRecords, gRounds);
  halvorn::ConversionBudget budget;
  if (gRecords > 1000000) {
    budget.values = std::numeric_limits<qint64>::max();
    budget.bytes = std::numeric_limits<qint64>::max();
  }
  QVariant native;
  {
    v8::HandleScope records(Isolate());
    const QString make = QStringLiteral(
                             "globalThis.records = Array.from({length: %1}, (_, i) => ({id: i, name: 'record ' + i,"
                             " tags: ['alpha', 'tag' + (i % 10), 'omega']})); records")
                             .arg(gRecords);
    v8::Local<v8::Value> value = Eval(qPrintable(make));
    if (gDirections != Directions::kToScript) ToNative(value, budget);
    if (gDirections == Directions::kToNative) return;
    // The same records as native values.
    native = halvorn::fromV8Value(value, nullptr, budget);
    if (gDirections == Directions::kToScript) Eval("delete globalThis.records");
  }
  ToScript(native);

  QElapsedTimer timer;
  timer.start();
  BuildNatively();
  std::printf("%-18s %9.1f ms to build and free the same QVariant records in C++\n", "for scale",
              timer.nsecsElapsed() / 1e6);
}

void ReportPeak() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%-18s %9.1f MiB\n", "peak resident", usage.ru_maxrss / 1024.0);
}

class Bench : public halvorn::ApplicationDelegate {
 public:
  void applicationDidFinishLaunching() override {
    QTimer::singleShot(0, [] {
      RunBenchmark();
      ReportPeak();
      std::fflush(stdout);
      halvorn::exitProcess(0);
    });
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  if (argc > 1) gRecords = std::max(1, std::atoi(argv[1]));
  if (argc > 2) gRounds = std::max(1, std::atoi(argv[2]));
  if (argc > 3 && std::strcmp(argv[3], "to-native") == 0) gDirections = Directions::kToNative;
  if (argc > 3 && std::strcmp(argv[3], "to-script") == 0) gDirections = Directions::kToScript;
  static Bench bench;
  halvorn::Application::sharedApplication(argc, argv)->setDelegate(&bench);
  // The script sees no arguments of the benchmark's own.
  return NodeJSApplicationMain(1, argv);
}
