// A Halvorn application that drives the facade into the cases that end the
// process. The mode is its first argument:
//   early         NodeJS::process(), the facade and the watchdog before the
//                 runtime started, then exit 0
//   early-eval    NodeJS::eval() before the runtime started: an assertion
//   early-exit    halvorn::exitProcess(4) before the runtime started
//   outermost     terminate, then evaluate with an error parameter from native code
//   nested        a script calls native code that terminates and evaluates so
//   nested-quiet  the same, the inner evaluation without an error parameter, so
//                 the outer one (with one) is where the engine gives up
// Output reached after a fatal evaluation says "not ended".
#include <v8.h>

#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSWatchdog.h"

using namespace halvorn;

namespace {

const char* gMode = "";

void Report(const char* what, const NodeJSError& error) {
  std::printf("%s: not ended (%s)\n", what, qPrintable(error.localizedDescription()));
  std::fflush(stdout);
}

void TerminateAndEvaluate(const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetIsolate()->TerminateExecution();
  NodeJSError error;
  const bool quiet = std::strcmp(gMode, "nested-quiet") == 0;
  NodeJS::eval(QStringLiteral("1+1"), QStringLiteral("<inner>"), {}, quiet ? nullptr : &error);
  if (!quiet) Report("inner", error);
}

void Run() {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  NodeJSError error;
  if (std::strcmp(gMode, "outermost") == 0) {
    isolate->TerminateExecution();
    NodeJS::eval(QStringLiteral("1+1"), QStringLiteral("<input>"), {}, &error);
    Report("outermost", error);
  } else {
    v8::Local<v8::Context> context = NodeJS::mainContext();
    context->Global()
        ->Set(context, v8::String::NewFromUtf8Literal(isolate, "terminateAndEvaluate"),
              v8::Function::New(context, TerminateAndEvaluate).ToLocalChecked())
        .Check();
    NodeJS::eval(QStringLiteral("terminateAndEvaluate(); 'still running'"), QStringLiteral("<outer>"), {}, &error);
    Report("outer", error);
  }
  halvorn::exitProcess(0);
}

class Runner : public halvorn::ApplicationDelegate {
 public:
  void applicationDidFinishLaunching() override { QTimer::singleShot(0, Run); }
};

}  // namespace

int main(int argc, char* argv[]) {
  gMode = argc > 1 ? argv[1] : "";
  if (std::strcmp(gMode, "early") == 0) {
    std::printf("process before the runtime: %s\n", NodeJS::process().IsEmpty() ? "empty" : "present");
    std::printf("facade before the runtime: %s\n", NodeJS::sharedInstance() ? "present" : "none");
    NodeJSWatchdog::Observer observer;
    NodeJSWatchdog::addObserver(&observer);
    NodeJSWatchdog::setWatching(false);
    NodeJSWatchdog::setInterruptOnly(SIGINT, true);
    std::printf("watchdog before the runtime: watching=%d busy=%d interrupted=%d interruptions=%llu\n",
                NodeJSWatchdog::isWatching(), NodeJSWatchdog::isScriptBusy(), NodeJSWatchdog::interruptScript(),
                NodeJSWatchdog::interruptionCount());
    NodeJSWatchdog::removeObserver(&observer);
    return 0;
  }
  if (std::strcmp(gMode, "early-exit") == 0) {
    std::printf("exit before the runtime\n");
    halvorn::exitProcess(4);
  }
  if (std::strcmp(gMode, "early-eval") == 0) {
    NodeJS::eval(QStringLiteral("1"));
    std::printf("eval before the runtime: not ended\n");
    return 0;
  }
  static Runner runner;
  halvorn::Application::sharedApplication(argc, argv)->setDelegate(&runner);
  return NodeJSApplicationMain(argc, argv);
}
