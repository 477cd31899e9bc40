// conversion-bench [RECORDS] [ROUNDS]: converting records {id, name, tags}
// both ways with the value bridge, side by side with the JSON route an
// application would otherwise take (JSON.stringify + QJsonDocument::fromJson +
// toVariant, and QJsonDocument::fromVariant + toJson + JSON.parse). Prints the
// best time of each route over the rounds, how many times faster the bridge
// is, and whether that meets the target of 2x. Every timed run includes
// freeing what it made. For scale it also times building and freeing the same
// QVariant records in plain C++, which no route to native values can beat.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "halvorn/Conversion.h"
#include "halvorn/NodeJS.h"

using namespace halvorn;

namespace {

int gRecords = 100000;
int gRounds = 7;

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

// The best of `gRounds` timed runs of `body`, in milliseconds; each run starts
// after a full garbage collection so that runs do not pay for each other.
double Best(const std::function<void()>& body) {
  double best = 1e300;
  for (int round = 0; round < gRounds; ++round) {
    Isolate()->LowMemoryNotification();
    v8::HandleScope scope(Isolate());
    QElapsedTimer timer;
    timer.start();
    body();
    best = std::min(best, timer.nsecsElapsed() / 1e6);
  }
  return best;
}

constexpr double kTarget = 2.0;

void Report(const char* direction, double bridge, double json) {
  const double ratio = json / bridge;
  std::printf("%-18s bridge %8.1f ms   JSON route %8.1f ms   bridge is %.2fx faster (target %.0fx: %s)\n",
              direction, bridge, json, ratio, kTarget, ratio >= kTarget ? "met" : "not met");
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

void RunBenchmark() {
  v8::HandleScope scope(Isolate());
  const QString make = QStringLiteral(
                           "Array.from({length: %1}, (_, i) => ({id: i, name: 'record ' + i,"
                           " tags: ['alpha', 'tag' + (i % 10), 'omega']}))")
                           .arg(gRecords);
  v8::Local<v8::Value> records = NodeJS::eval(make);
  v8::Local<v8::Value> stringify = Eval("JSON.stringify");
  v8::Local<v8::Value> parse = Eval("JSON.parse");
  std::printf("%d records {id, name, tags: [3 strings]}, best of %d rounds\n", gRecords, gRounds);

  // Script → native.
  qsizetype bridgeCount = 0, jsonCount = 0;
  const double toNativeBridge = Best([&] { bridgeCount = halvorn::fromV8Value(records).toList().size(); });
  const double toNativeJson = Best([&] {
    v8::Local<v8::Value> text = Call(stringify, records);
    const v8::String::Utf8Value utf8(Isolate(), text);
    const QByteArray bytes = QByteArray::fromRawData(*utf8, utf8.length());
    jsonCount = QJsonDocument::fromJson(bytes).toVariant().toList().size();
  });
  if (bridgeCount != gRecords || jsonCount != gRecords) std::exit(1);

  // Native → script, from the same native value.
  const QVariant native = halvorn::fromV8Value(records);
  uint32_t bridgeLength = 0, jsonLength = 0;
  const double toScriptBridge =
      Best([&] { bridgeLength = halvorn::v8Value(native).As<v8::Array>()->Length(); });
  const double toScriptJson = Best([&] {
    const QByteArray bytes = QJsonDocument::fromVariant(native).toJson(QJsonDocument::Compact);
    v8::Local<v8::String> text =
        v8::String::NewFromUtf8(Isolate(), bytes.constData(), v8::NewStringType::kNormal, static_cast<int>(bytes.size()))
            .ToLocalChecked();
    jsonLength = Call(parse, text).As<v8::Array>()->Length();
  });
  if (bridgeLength != uint32_t(gRecords) || jsonLength != uint32_t(gRecords)) std::exit(1);

  const double floor = Best([] { BuildNatively(); });

  Report("script -> native", toNativeBridge, toNativeJson);
  Report("native -> script", toScriptBridge, toScriptJson);
  std::printf("%-18s %8.1f ms to build and free the same QVariant records in C++\n", "for scale", floor);
}

class Bench : public halvorn::ApplicationDelegate {
 public:
  void applicationDidFinishLaunching() override {
    QTimer::singleShot(0, [] {
      RunBenchmark();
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
  static Bench bench;
  halvorn::Application::sharedApplication(argc, argv)->setDelegate(&bench);
  // The script sees no arguments of the benchmark's own.
  return NodeJSApplicationMain(1, argv);
}
