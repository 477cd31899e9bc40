// halvorn-testhost: a Halvorn application for the runtime tests. Its
// controller reports the launch on standard output and gives scripts a
// global `halvornTest` with native entry points into the host.
#include <v8.h>

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QStyle>
#include <QEventLoop>
#include <QWidget>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "halvorn/Conversion.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSFunction.h"
#include "halvorn/NodeJSScript.h"
#include "halvorn/NodeJSWatchdog.h"
#include "halvorn/platform/Application.h"
#include "halvorn/platform/Nib.h"
#include "TestHostWindows.h"

using namespace halvorn;

namespace {

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

v8::Local<v8::String> Text(v8::Isolate* isolate, const char* text) {
  return v8::String::NewFromUtf8(isolate, text).ToLocalChecked();
}

// What `source` evaluates to in the current context, as text.
std::string Evaluate(const char* source) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> result;
  if (!v8::Script::Compile(context, Text(isolate, source)).ToLocal(&script) || !script->Run(context).ToLocal(&result)) {
    return "<threw>";
  }
  return *v8::String::Utf8Value(isolate, result);
}

void RegisteredEvents(const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(NodeJS::registeredEvents());
}

void GracefulShutdown(const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(static_cast<int>(NodeJS::gracefulShutdown()));
}

void IsWatching(const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(NodeJSWatchdog::isWatching());
}

void Terminate(const v8::FunctionCallbackInfo<v8::Value>&) { halvorn::Application::sharedApplication()->terminate(); }

// Turns of the main thread's event loops so far: how often its event
// dispatcher was about to wait. An idle loop turns a few times a second; one
// that spins on a descriptor nobody serves, thousands of times.
int gLoopTurns = 0;

void CountLoopTurns() {
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, [] { ++gLoopTurns; });
}

// Runs a nested Qt event loop for the given milliseconds, as a native dialog
// would. Returns the number of turns it made.
void NestedEventLoop(const v8::FunctionCallbackInfo<v8::Value>& info) {
  const int ms = info[0]->Int32Value(info.GetIsolate()->GetCurrentContext()).FromMaybe(0);
  const int turnsBefore = gLoopTurns;
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
  info.GetReturnValue().Set(gLoopTurns - turnsBefore);
}

// Work for Qt's own loop, due 30 ms after it starts: a Qt timer, an event
// posted from another thread, or a socket notifier on a pipe that another
// thread writes to. qtWork(kind[, fn]) starts it; once Qt has served it, fn
// (if given) is called from the Qt slot. For a pipe it returns the pipe's
// read descriptor, else -1. watchPipe() makes the pipe and its notifier
// without writing to it (a new pipe replaces the last one), and returns its
// read descriptor. nestedLoopUntilServed(ms) runs a nested Qt event loop until
// the work started last is served, at most ms, and tells whether it was.
constexpr auto kQtWorkDelay = std::chrono::milliseconds(30);
bool gQtWorkServed = false;
std::shared_ptr<NodeJSFunction> gQtWorkCallback;
QEventLoop* gNestedUntilServed = nullptr;

void QtWorkServed() {
  gQtWorkServed = true;
  if (gNestedUntilServed) gNestedUntilServed->quit();
  if (std::shared_ptr<NodeJSFunction> callback = std::move(gQtWorkCallback)) {
    v8::HandleScope scope(v8::Isolate::GetCurrent());
    callback->call();
  }
}

struct WatchedPipe {
  int fds[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier;
  ~WatchedPipe() {
    notifier.reset();
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};
std::unique_ptr<WatchedPipe> gPipe;

int OpenWatchedPipe() {
  gPipe.reset();
  auto pipe = std::make_unique<WatchedPipe>();
  if (::pipe2(pipe->fds, O_CLOEXEC) != 0) return -1;
  pipe->notifier = std::make_unique<QSocketNotifier>(pipe->fds[0], QSocketNotifier::Read);
  const int fd = pipe->fds[0];
  QObject::connect(pipe->notifier.get(), &QSocketNotifier::activated, [fd] {
    char byte;
    if (read(fd, &byte, 1) == 1) QtWorkServed();
  });
  gPipe = std::move(pipe);
  return fd;
}

void WatchPipe(const v8::FunctionCallbackInfo<v8::Value>& info) { info.GetReturnValue().Set(OpenWatchedPipe()); }

void QtWork(const v8::FunctionCallbackInfo<v8::Value>& info) {
  const std::string kind = *v8::String::Utf8Value(info.GetIsolate(), info[0]);
  gQtWorkServed = false;
  gQtWorkCallback = info[1]->IsFunction() ? NodeJSFunction::functionWithFunction(info[1].As<v8::Function>()) : nullptr;
  int fd = -1;
  if (kind == "timer") {
    QTimer::singleShot(kQtWorkDelay, Qt::PreciseTimer, qApp, [] { QtWorkServed(); });
  } else if (kind == "posted from a thread") {
    std::thread([] {
      std::this_thread::sleep_for(kQtWorkDelay);
      QMetaObject::invokeMethod(qApp, [] { QtWorkServed(); }, Qt::QueuedConnection);
    }).detach();
  } else if (kind == "socket notifier") {
    fd = OpenWatchedPipe();
    const int writeEnd = gPipe ? gPipe->fds[1] : -1;
    std::thread([writeEnd] {
      std::this_thread::sleep_for(kQtWorkDelay);
      if (write(writeEnd, "x", 1) != 1) std::perror("qtWork: write");
    }).detach();
  } else {
    info.GetIsolate()->ThrowException(Text(info.GetIsolate(), "qtWork: unknown kind"));
    return;
  }
  info.GetReturnValue().Set(fd);
}

void NestedLoopUntilServed(const v8::FunctionCallbackInfo<v8::Value>& info) {
  const int ms = info[0]->Int32Value(info.GetIsolate()->GetCurrentContext()).FromMaybe(0);
  if (!gQtWorkServed) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    gNestedUntilServed = &loop;
    loop.exec();
    gNestedUntilServed = nullptr;
  }
  info.GetReturnValue().Set(gQtWorkServed);
}

// A delegate that cancels the first termination it is asked about, as an
// application's own delegate might, and allows every later one.
class CancelOnceDelegate : public halvorn::ApplicationDelegate {
 public:
  halvorn::TerminateReply applicationShouldTerminate() override {
    if (cancelled_) return halvorn::TerminateReply::TerminateNow;
    cancelled_ = true;
    Say("termination cancelled by the delegate");
    // How the host serves events from now on, idle: its turns in one second.
    const int turnsBefore = gLoopTurns;
    QTimer::singleShot(1000, [turnsBefore] {
      std::printf("turns in the next second: %d\n", gLoopTurns - turnsBefore);
      std::fflush(stdout);
    });
    return halvorn::TerminateReply::TerminateCancel;
  }

 private:
  bool cancelled_ = false;
};

void CancelNextTermination(const v8::FunctionCallbackInfo<v8::Value>&) {
  static CancelOnceDelegate delegate;
  halvorn::Application::sharedApplication()->setDelegate(&delegate);
}

// Quit requests the way a user makes them.
void CloseMainWindow(const v8::FunctionCallbackInfo<v8::Value>&) {
  for (QWidget* window : QApplication::topLevelWidgets()) window->close();
}

void TriggerQuitAction(const v8::FunctionCallbackInfo<v8::Value>&) {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (auto* action = window->findChild<QAction*>(QStringLiteral("terminate"))) action->trigger();
  }
}

// What Qt made of its configuration: no application argument may change it.
void QtState(const v8::FunctionCallbackInfo<v8::Value>& info) {
  const QString state = QStringLiteral("platform=%1 style=%2 rightToLeft=%3 styleSheet=%4")
                            .arg(QGuiApplication::platformName(), QApplication::style()->name(),
                                 QApplication::isRightToLeft() ? QStringLiteral("yes") : QStringLiteral("no"),
                                 qApp->styleSheet().isEmpty() ? QStringLiteral("none") : qApp->styleSheet());
  info.GetReturnValue().Set(Text(info.GetIsolate(), state.toUtf8().constData()));
}

// Native evaluation the way an application does it from a Qt event, with no
// script on the stack: through the facade, or a compiled script run twice.
void Later(const v8::FunctionCallbackInfo<v8::Value>& info, bool compiled) {
  const QString source = QString::fromUtf8(*v8::String::Utf8Value(info.GetIsolate(), info[0]));
  QTimer::singleShot(0, [source, compiled] {
    v8::HandleScope scope(v8::Isolate::GetCurrent());
    NodeJSError error;
    if (compiled) {
      const std::shared_ptr<NodeJSScript> script = NodeJSScript::compiledScriptFromSource(source, &error);
      if (script) script->run(&error);
    } else {
      NodeJS::eval(source, QStringLiteral("<input>"), {}, &error);
    }
    if (error) std::printf("later failed: %s\n", qPrintable(error.localizedDescription()));
    std::fflush(stdout);
  });
}
void EvalLater(const v8::FunctionCallbackInfo<v8::Value>& info) { Later(info, false); }
void ScriptLater(const v8::FunctionCallbackInfo<v8::Value>& info) { Later(info, true); }

// callLater(fn): a function object made from fn, called from a Qt slot.
void CallLater(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (!info[0]->IsFunction()) return;
  std::shared_ptr<NodeJSFunction> function = NodeJSFunction::functionWithFunction(info[0].As<v8::Function>());
  QTimer::singleShot(0, [function] {
    v8::HandleScope scope(v8::Isolate::GetCurrent());
    function->call();
  });
}

// fromAThread(kind): what an embedder's worker thread might do with the
// interface that is for the main thread only, done on a thread of its own.
void FromAThread(const v8::FunctionCallbackInfo<v8::Value>& info) {
  const std::string kind = *v8::String::Utf8Value(info.GetIsolate(), info[0]);
  std::shared_ptr<NodeJSFunction> function =
      NodeJSFunction::functionWithFunction(info[1]->IsFunction() ? info[1].As<v8::Function>() : v8::Local<v8::Function>());
  std::shared_ptr<NodeJSScript> script = NodeJSScript::compiledScriptFromSource(QStringLiteral("1"));
  std::thread([kind, &function, &script] {
    NodeJSError error;
    if (kind == "eval") {
      NodeJS::eval(QStringLiteral("1"), QString(), {}, &error);
    } else if (kind == "call") {
      function->callWithV8Arguments(nullptr, 0, &error);
    } else if (kind == "run") {
      script->run(&error);
    } else if (kind == "make a function") {
      NodeJSFunction::functionFromString(QStringLiteral("() => 1"), &error);
    } else if (kind == "let a function go") {
      function.reset();
    } else if (kind == "ask whether the runtime is due") {
      NodeJS::runtimeDue();
    } else if (kind == "exit") {
      halvorn::exitProcess(4);
    } else if (kind == "convert to script") {
      halvorn::v8Value(QVariant(1));
    } else if (kind == "convert from script") {
      halvorn::fromV8Value(v8::Local<v8::Value>());
    }
    Say("the thread came back");
  }).join();
}

// atExit(): an at-exit handler of the application's that evaluates, runs a
// compiled script and calls a function object once the runtime has ended.
void AtExit(const v8::FunctionCallbackInfo<v8::Value>& info) {
  static std::shared_ptr<NodeJSFunction> function =
      NodeJSFunction::functionWithFunction(info[0]->IsFunction() ? info[0].As<v8::Function>() : v8::Local<v8::Function>());
  static std::shared_ptr<NodeJSScript> script = NodeJSScript::compiledScriptFromSource(QStringLiteral("1"));
  std::atexit([] {
    NodeJSError evaluated, ran, called;
    v8::HandleScope scope(v8::Isolate::GetCurrent());
    const bool failed = NodeJS::eval(QStringLiteral("1"), QString(), {}, &evaluated).IsEmpty() &
                        script->run(&ran).IsEmpty() & function->callWithV8Arguments(nullptr, 0, &called).IsEmpty();
    std::printf("at exit: %s / %s / %s / %s\n", failed ? "all failed" : "not all failed",
                qPrintable(evaluated.localizedDescription()), qPrintable(ran.localizedDescription()),
                qPrintable(called.localizedDescription()));
    std::fflush(stdout);
  });
}

// exitProcess(status, fromQt): halvorn::exitProcess(status), at once from the
// script's call, or from a Qt timer with no script on the stack.
void ExitProcessNatively(const v8::FunctionCallbackInfo<v8::Value>& info) {
  const int status = info[0]->Int32Value(info.GetIsolate()->GetCurrentContext()).FromMaybe(0);
  if (info[1]->BooleanValue(info.GetIsolate())) {
    QTimer::singleShot(0, [status] { halvorn::exitProcess(status); });
  } else {
    halvorn::exitProcess(status);
  }
}

void InstallTestFunctions() {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> object = v8::Object::New(isolate);
  const std::pair<const char*, v8::FunctionCallback> functions[] = {
      {"registeredEvents", RegisteredEvents},
      {"gracefulShutdown", GracefulShutdown},
      {"terminate", Terminate},
      {"isWatching", IsWatching},
      {"nestedEventLoop", NestedEventLoop},
      {"closeMainWindow", CloseMainWindow},
      {"cancelNextTermination", CancelNextTermination},
      {"triggerQuitAction", TriggerQuitAction},
      {"qtState", QtState},
      {"evalLater", EvalLater},
      {"scriptLater", ScriptLater},
      {"callLater", CallLater},
      {"qtWork", QtWork},
      {"watchPipe", WatchPipe},
      {"nestedLoopUntilServed", NestedLoopUntilServed},
      {"fromAThread", FromAThread},
      {"atExit", AtExit},
      {"exitProcess", ExitProcessNatively},
  };
  for (const auto& [name, callback] : functions) {
    object->Set(context, Text(isolate, name), v8::Function::New(context, callback).ToLocalChecked()).Check();
  }
  InstallWindowTestFunctions(context, object);
  context->Global()->Set(context, Text(isolate, "halvornTest"), object).Check();
}

// HALVORN_TEST_SPARE_DESCRIPTORS=N: from the end of the launch on, the process
// can open only N more descriptors, so that what the host makes next (the
// watchdog's loop and handles) fails for real. The soft limit is lowered so
// that filling the table is quick; the fillers stay open for good.
void LeaveSpareDescriptors() {
  const char* spare = std::getenv("HALVORN_TEST_SPARE_DESCRIPTORS");
  if (!spare) return;
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(highest) + 64;
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;) fillers.push_back(fd);
  for (int i = 0; i < std::atoi(spare) && !fillers.empty(); ++i) {
    close(fillers.back());
    fillers.pop_back();
  }
  std::printf("spare descriptors: %s of %zu\n", spare, fillers.size() + std::atoi(spare));
  std::fflush(stdout);
}

class TestController : public QObject, public halvorn::ApplicationDelegate {
  Q_OBJECT
 public:
  Q_INVOKABLE void awakeFromNib() {
    CountLoopTurns();
    InstallTestFunctions();
    std::printf("awakeFromNib registeredEvents=%d\n", NodeJS::registeredEvents());
    std::fflush(stdout);
  }
  void applicationWillFinishLaunching() override {
    std::printf("applicationWillFinishLaunching eval=%s main=%s\n", Evaluate("1+1").c_str(),
                Evaluate("typeof definedByMain").c_str());
    std::fflush(stdout);
  }
  void applicationDidFinishLaunching() override {
    Say("applicationDidFinishLaunching");
    LeaveSpareDescriptors();
  }
};

const halvorn::NibClassRegistration<TestController> registration("TestController");

}  // namespace

int main(int argc, char* argv[]) { return NodeJSApplicationMain(argc, argv); }

#include "TestHost.moc"
