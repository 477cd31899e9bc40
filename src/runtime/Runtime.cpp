#include "Runtime.h"

#include <node.h>
#include <v8.h>

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "BootstrapSource.h"
#include "EventLoop.h"
#include "ExtraCaCertificates.h"
#include "Exit.h"
#include "halvorn/Log.h"

namespace halvorn::runtime {

namespace {

// Set once, by the first start, and never cleared: node sets V8 up once per
// process (InitializeOncePerProcess) and V8's thread-local keys stay for the
// rest of the process, whichever start made them.
std::atomic<bool> gV8Initialized{false};

// import() works in code whose script carries host-defined options that node's
// module loader registered; a bare v8::Script::Compile has none. Each anchor is
// a function node's CommonJS loader compiled as a module at some file, so
// code compiled with the anchor's options imports as that module would.
v8::Local<v8::Data> HostOptionsOf(v8::Local<v8::Value> anchor) {
  if (!anchor->IsFunction()) return {};
  return anchor.As<v8::Function>()->GetScriptOrigin().GetHostDefinedOptions();
}

Session& SessionOf(const v8::FunctionCallbackInfo<v8::Value>& info) {
  return *static_cast<Session*>(info.Data().As<v8::External>()->Value());
}

// log(text): one line of the application's log.
void LogText(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Log("%s", *v8::String::Utf8Value(info.GetIsolate(), info[0]));
}

// runScript(source, filename, anchor): compiles the source as a script of the
// current context named `filename`, with the anchor's import, and runs it.
void RunScript(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  if (!info[0]->IsString() || !info[1]->IsString()) return;
  v8::ScriptOrigin origin(isolate, info[1], 0, 0, false, -1, {}, false, false, false, HostOptionsOf(info[2]));
  v8::ScriptCompiler::Source source(info[0].As<v8::String>(), origin);
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> result;
  if (!v8::ScriptCompiler::Compile(context, &source).ToLocal(&script) || !script->Run(context).ToLocal(&result)) return;
  info.GetReturnValue().Set(result);
}

// Node reads its options from NODE_OPTIONS while it initialises. For that
// moment the variable holds HALVORN_NODE_OPTIONS; the user's own value comes
// back afterwards, so that a node started as a child process still gets it.
// First among them: the inspector, when it starts, says where it listens in
// the application's log line, not in node's two lines on standard error.
class HostedNodeOptions {
 public:
  HostedNodeOptions() {
    if (const char* user = std::getenv("NODE_OPTIONS")) user_ = user;
    std::string hosted = "--inspect-publish-uid=http";
    if (const char* extra = std::getenv("HALVORN_NODE_OPTIONS")) hosted += std::string(" ") + extra;
    setenv("NODE_OPTIONS", hosted.c_str(), 1);
  }
  ~HostedNodeOptions() {
    if (user_) {
      setenv("NODE_OPTIONS", user_->c_str(), 1);
    } else {
      unsetenv("NODE_OPTIONS");
    }
  }
  HostedNodeOptions(const HostedNodeOptions&) = delete;
  HostedNodeOptions& operator=(const HostedNodeOptions&) = delete;

 private:
  std::optional<std::string> user_;
};

// SIGUSR1 would end the process by default, now that node does not claim it
// for its inspector. A handler that does nothing keeps it harmless and, unlike
// ignoring it, is not inherited by programs the application starts.
void IgnoreDebugSignal() {
  struct sigaction action = {};
  action.sa_handler = [](int) {};
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
}

// Calls the bootstrap's main-module loader from a zero-delay timer, so that
// main.js runs in the first iteration of the loop, after whatever the loop
// hook does before it pumps. A timer is inactive while its callback runs, so
// main.js sees only its own event sources. Exceptions take node's
// uncaught-exception path, as they would in any callback.
class MainModuleStarter {
 public:
  MainModuleStarter(v8::Isolate* isolate, uv_loop_t* loop, v8::Local<v8::Function> runMain)
      : isolate_(isolate), runMain_(isolate, runMain), context_(isolate, isolate->GetCurrentContext()) {
    int status = uv_timer_init(loop, timer_.get());
    if (status == 0) {
      timer_.markInitialised();
      timer_.get()->data = this;
      status = uv_timer_start(timer_.get(), [](uv_timer_t* t) { static_cast<MainModuleStarter*>(t->data)->Run(); }, 0, 0);
    }
    if (status != 0) Log("start-up: cannot schedule the main script (%s)", uv_strerror(status));
    scheduled_ = status == 0;
  }

  // False when libuv refused the timer: the main script would never run.
  bool scheduled() const { return scheduled_; }

 private:
  void Run() {
    v8::HandleScope handleScope(isolate_);
    v8::Local<v8::Context> context = context_.Get(isolate_);
    v8::Context::Scope contextScope(context);
    node::CallbackScope callbackScope(isolate_, v8::Object::New(isolate_), {0, 0});
    v8::Local<v8::Function> runMain = runMain_.Get(isolate_);
    runMain_.Reset();
    // An exception reached node through the callback scope, which reports it.
    if (runMain->Call(context, v8::Undefined(isolate_), 0, nullptr).IsEmpty()) return;
  }

  v8::Isolate* isolate_;
  v8::Global<v8::Function> runMain_;
  v8::Global<v8::Context> context_;
  UvHandle<uv_timer_t> timer_;
  bool scheduled_ = false;
};

void PrintErrors(const char* program, const std::vector<std::string>& errors) {
  for (const std::string& error : errors) std::fprintf(stderr, "%s: %s\n", program, error.c_str());
}

}  // namespace

// --- The session.

Session::Session(node::Environment* environment, uv_loop_t* loop, v8::Isolate* isolate, const StartOptions& options)
    : environment_(environment), loop_(loop), isolate_(isolate), options_(options) {
  node::SetProcessExitHandler(environment_, [this](node::Environment*, int status) { exitProcess(status); });
}

Session::~Session() {
  beforeExit();
  evalAnchor_.Reset();
  evalImportOptions_.Reset();
  afterInterrupt_.Reset();
  context_.Reset();
  // From here on nothing may reach the session: an exit ends the process
  // without the environment, as one before it existed does.
  node::SetProcessExitHandler(environment_, [](node::Environment*, int status) { EndProcess(nullptr, status); });
  node::Stop(environment_);
}

int Session::run() {
  // The bootstrap returns before the loop starts: node drains ticks and
  // promise jobs only when its outermost callback scope closes, and the
  // loading of the environment is such a scope.
  v8::Local<v8::Value> bootstrap;
  v8::Local<v8::Function> runMain;
  if (!node::LoadEnvironment(environment_, [this](const node::StartExecutionCallbackInfo& info) {
         return runBootstrap(info);
       }).ToLocal(&bootstrap) ||
      !takeBootstrapFunctions(bootstrap, &runMain)) {
    return 1;
  }
  MainModuleStarter starter(isolate_, loop_, runMain);
  if (!starter.scheduled()) return 1;
  LoopArguments arguments{environment_, loop_, isolate_, this};
  loopArguments_ = &arguments;
  Loop(arguments);
  loopArguments_ = nullptr;
  return arguments.exitCode;
}

void Session::processLoop(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (LoopArguments* arguments = SessionOf(info).loopArguments_) Loop(*arguments);
  info.GetReturnValue().SetUndefined();
}

void Session::debuggerPaused(const v8::FunctionCallbackInfo<v8::Value>& info) {
  const StartOptions& options = SessionOf(info).options_;
  if (options.debuggerPaused) options.debuggerPaused(info[0]->IsTrue());
}

v8::MaybeLocal<v8::Value> Session::runBootstrap(const node::StartExecutionCallbackInfo& info) {
  v8::Isolate* isolate = isolate_;
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::EscapableHandleScope scope(isolate);

  auto name = [isolate](const char* text) {
    return v8::String::NewFromUtf8(isolate, text, v8::NewStringType::kInternalized).ToLocalChecked();
  };
  const v8::Local<v8::External> self = v8::External::New(isolate, this);
  v8::Local<v8::Function> loop;
  if (!v8::Function::New(context, processLoop, self).ToLocal(&loop) ||
      info.process_object->Set(context, name("loop"), loop).IsNothing()) {
    return {};
  }

  v8::Local<v8::String> text =
      v8::String::NewFromUtf8(isolate, kBootstrapSource, v8::NewStringType::kNormal).ToLocalChecked();
  v8::ScriptOrigin origin(isolate, name("halvorn:bootstrap"));
  v8::ScriptCompiler::Source source(text, origin);
  v8::Local<v8::Object> options = v8::Object::New(isolate);
  for (const auto& [key, callback] : {std::pair<const char*, v8::FunctionCallback>{"runScript", RunScript},
                                      std::pair<const char*, v8::FunctionCallback>{"log", LogText},
                                      std::pair<const char*, v8::FunctionCallback>{"debuggerPaused", debuggerPaused}}) {
    v8::Local<v8::Function> function;
    if (!v8::Function::New(context, callback, self).ToLocal(&function) ||
        options->Set(context, name(key), function).IsNothing()) {
      return {};
    }
  }
  if (!options_.libraryPath.empty() &&
      options
          ->Set(context, name("libraryPath"),
                v8::String::NewFromUtf8(isolate, options_.libraryPath.c_str()).ToLocalChecked())
          .IsNothing()) {
    return {};
  }

  v8::Local<v8::String> params[] = {name("process"), name("require"), name("options")};
  v8::Local<v8::Function> bootstrap;
  if (!v8::ScriptCompiler::CompileFunction(context, &source, 3, params).ToLocal(&bootstrap)) {
    return {};
  }
  v8::Local<v8::Value> args[] = {info.process_object, info.native_require, options};
  v8::Local<v8::Value> result;
  if (!bootstrap->Call(context, v8::Undefined(isolate), 3, args).ToLocal(&result)) return {};
  return scope.Escape(result);
}

// The bootstrap's result: { runMain, evalAnchor, beforeExit, afterInterrupt }.
bool Session::takeBootstrapFunctions(v8::Local<v8::Value> bootstrap, v8::Local<v8::Function>* runMain) {
  if (!bootstrap->IsObject()) return false;
  v8::Local<v8::Context> context = isolate_->GetCurrentContext();
  auto function = [&](const char* key) -> v8::Local<v8::Function> {
    v8::Local<v8::Value> value;
    if (!bootstrap.As<v8::Object>()
             ->Get(context, v8::String::NewFromUtf8(isolate_, key).ToLocalChecked())
             .ToLocal(&value) ||
        !value->IsFunction()) {
      return {};
    }
    return value.As<v8::Function>();
  };
  *runMain = function("runMain");
  const v8::Local<v8::Function> evalAnchor = function("evalAnchor");
  const v8::Local<v8::Function> beforeExit = function("beforeExit");
  if (runMain->IsEmpty() || evalAnchor.IsEmpty() || beforeExit.IsEmpty()) return false;
  evalAnchor_.Reset(isolate_, evalAnchor);
  beforeExit_.Reset(isolate_, beforeExit);
  if (const v8::Local<v8::Function> exit = function("exit"); !exit.IsEmpty()) exit_.Reset(isolate_, exit);
  if (const v8::Local<v8::Function> afterInterrupt = function("afterInterrupt"); !afterInterrupt.IsEmpty()) {
    afterInterrupt_.Reset(isolate_, afterInterrupt);
    context_.Reset(isolate_, context);
  }
  importOptionsForEval();  // the start's working directory, before any script can terminate
  return true;
}

void Session::beforeExit() {
  if (beforeExit_.IsEmpty()) return;
  v8::HandleScope scope(isolate_);
  v8::Local<v8::Function> beforeExit = beforeExit_.Get(isolate_);
  beforeExit_.Reset();
  v8::Local<v8::Context> context = beforeExit->GetCreationContextChecked();
  v8::Context::Scope contextScope(context);
  v8::TryCatch tryCatch(isolate_);
  beforeExit->Call(context, v8::Undefined(isolate_), 0, nullptr).IsEmpty();
}

void Session::refreshEvalImport(const char* directory) {
  v8::HandleScope scope(isolate_);
  v8::Local<v8::Function> evalAnchor = evalAnchor_.Get(isolate_);
  v8::Local<v8::Context> context = evalAnchor->GetCreationContextChecked();
  v8::Context::Scope contextScope(context);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Value> argument[] = {v8::String::NewFromUtf8(isolate_, directory).ToLocalChecked()};
  v8::Local<v8::Value> anchor;
  if (!evalAnchor->Call(context, v8::Undefined(isolate_), 1, argument).ToLocal(&anchor)) {
    // A termination meant for the code being compiled must still reach it.
    if (tryCatch.HasTerminated()) isolate_->TerminateExecution();
    return;
  }
  evalImportDirectory_ = directory;
  evalImportOptions_.Reset(isolate_, HostOptionsOf(anchor));
}

v8::Local<v8::Data> Session::importOptionsForEval() {
  if (evalAnchor_.IsEmpty()) return {};
  char buffer[PATH_MAX];
  // Without a working directory (it was removed), the last one serves.
  if (const char* directory = getcwd(buffer, sizeof buffer); directory && evalImportDirectory_ != directory) {
    refreshEvalImport(directory);
  }
  if (evalImportOptions_.IsEmpty()) return {};
  return evalImportOptions_.Get(isolate_);
}

void Session::repairAfterInterrupt() {
  if (afterInterrupt_.IsEmpty()) return;
  v8::HandleScope scope(isolate_);
  v8::Local<v8::Context> context = context_.Get(isolate_);
  v8::Context::Scope enter(context);
  v8::TryCatch tryCatch(isolate_);
  if (afterInterrupt_.Get(isolate_)->Call(context, v8::Undefined(isolate_), 0, nullptr).IsEmpty()) {
    Log("RepairAfterInterrupt: node's state could not be repaired");
  }
}

void Session::exitAsScriptDoes(int status) {
  if (exit_.IsEmpty() || isolate_->IsExecutionTerminating()) return;
  v8::HandleScope scope(isolate_);
  v8::Local<v8::Function> exit = exit_.Get(isolate_);
  v8::Local<v8::Context> context = exit->GetCreationContextChecked();
  v8::Context::Scope contextScope(context);
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Value> argument[] = {v8::Integer::New(isolate_, status)};
  exit->Call(context, v8::Undefined(isolate_), 1, argument).IsEmpty();
}

void Session::exitProcess(int status) {
  EndProcess(environment_, status, [this] { beforeExit(); });
}

// --- The loop function and the start.

void DefaultMain(LoopArguments& arguments) {
  arguments.exitCode = node::SpinEventLoop(arguments.environment).FromMaybe(1);
}

void Loop(LoopArguments& arguments) {
  Session& session = *arguments.session;
  if (session.loopRunning_) {
    Log("process.loop: the event loop is already running; nested call ignored");
    return;
  }
  session.loopRunning_ = true;
  if (session.options_.loop) {
    session.options_.loop(arguments);
  } else {
    DefaultMain(arguments);
  }
  session.loopRunning_ = false;
}

bool V8Initialized() { return gV8Initialized; }

int Start(int argc, char** argv, const StartOptions& options) {
  std::vector<std::string> args(argv, argv + argc);
  std::unique_ptr<node::InitializationResult> init;
  ExtraCaCertificates extraCaCertificates;
  {
    HostedNodeOptions nodeOptions;
    init = node::InitializeOncePerProcess(args);
  }
  extraCaCertificates.restore();
  gV8Initialized = true;
  PrintErrors(argv[0], init->errors());
  if (init->early_return()) {
    if (std::getenv("HALVORN_NODE_OPTIONS")) Log("start-up ended: see the options in HALVORN_NODE_OPTIONS");
    return init->exit_code();
  }
  extraCaCertificates.startReading();
  IgnoreDebugSignal();

  // Not kDefaultFlags, which includes kOwnsInspector: that one makes node
  // start its inspector on SIGUSR1, an unauthenticated way into the process
  // for any local user.
  const auto flags = static_cast<node::EnvironmentFlags::Flags>(node::EnvironmentFlags::kOwnsProcessState);
  std::vector<std::string> errors;
  std::unique_ptr<node::CommonEnvironmentSetup> setup =
      node::CommonEnvironmentSetup::Create(init->platform(), &errors, init->args(), init->exec_args(), flags);
  extraCaCertificates.wait();
  if (!setup) {
    PrintErrors(argv[0], errors);
    return 1;
  }

  int exitCode = 1;
  {
    v8::Isolate* isolate = setup->isolate();
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolateScope(isolate);
    v8::HandleScope handleScope(isolate);
    v8::Context::Scope contextScope(setup->context());
    Session session(setup->env(), setup->event_loop(), isolate, options);
    exitCode = session.run();
  }
  setup.reset();
  node::TearDownOncePerProcess();
  return exitCode;
}

}  // namespace halvorn::runtime
