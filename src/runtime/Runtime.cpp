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
#include "Exit.h"
#include "halvorn/Log.h"

namespace halvorn::runtime {

namespace {

// The loop function's state: whether a loop run by it is on the stack, and what
// it hands to the hook. Both belong to the main thread.
bool gLoopRunning = false;
LoopArguments* gLoopArguments = nullptr;
node::Environment* gEnvironment = nullptr;
const StartOptions* gStartOptions = nullptr;
std::atomic<bool> gV8Initialized{false};
// import() works in code whose script carries host-defined options that node's
// module loader registered; a bare v8::Script::Compile has none. Each anchor is
// a function node's CommonJS loader compiled as a module at some file, so
// code compiled with the anchor's options imports as that module would.
v8::Local<v8::Data> HostOptionsOf(v8::Local<v8::Value> anchor) {
  if (!anchor->IsFunction()) return {};
  return anchor.As<v8::Function>()->GetScriptOrigin().GetHostDefinedOptions();
}

// The bootstrap's function that gives the import anchor of a directory, and
// the host-defined options for the last working directory it was asked about
// (see ImportOptionsForEval): compiling calls into script only when the working
// directory changed.
v8::Global<v8::Function> gEvalAnchor;
// The bootstrap's function that lets go of what must not outlive the runtime
// (its in-process inspector session).
v8::Global<v8::Function> gBeforeExit;

void BeforeExit() {
  if (gBeforeExit.IsEmpty()) return;
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Function> beforeExit = gBeforeExit.Get(isolate);
  gBeforeExit.Reset();
  v8::Local<v8::Context> context = beforeExit->GetCreationContextChecked();
  v8::Context::Scope contextScope(context);
  v8::TryCatch tryCatch(isolate);
  beforeExit->Call(context, v8::Undefined(isolate), 0, nullptr).IsEmpty();
}
struct {
  std::string directory;
  v8::Global<v8::Data> options;
} gEvalImport;

void RefreshEvalImport(v8::Isolate* isolate, const char* directory) {
  v8::HandleScope scope(isolate);
  v8::Local<v8::Function> evalAnchor = gEvalAnchor.Get(isolate);
  v8::Local<v8::Context> context = evalAnchor->GetCreationContextChecked();
  v8::Context::Scope contextScope(context);
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Value> argument[] = {v8::String::NewFromUtf8(isolate, directory).ToLocalChecked()};
  v8::Local<v8::Value> anchor;
  if (!evalAnchor->Call(context, v8::Undefined(isolate), 1, argument).ToLocal(&anchor)) {
    // A termination meant for the code being compiled must still reach it.
    if (tryCatch.HasTerminated()) isolate->TerminateExecution();
    return;
  }
  gEvalImport.directory = directory;
  gEvalImport.options.Reset(isolate, HostOptionsOf(anchor));
}

// log(text): one line of the application's log.
void LogText(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Log("%s", *v8::String::Utf8Value(info.GetIsolate(), info[0]));
}

// debuggerPaused(paused): a debugger paused the thread or let it go.
void DebuggerPaused(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (gStartOptions && gStartOptions->debuggerPaused) gStartOptions->debuggerPaused(info[0]->IsTrue());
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

// The bootstrap's repair after an interrupt; kept for the rest of the process.
v8::Global<v8::Function>* gAfterInterrupt = nullptr;
v8::Global<v8::Context>* gContext = nullptr;

void ProcessLoop(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (gLoopArguments) Loop(*gLoopArguments);
  info.GetReturnValue().SetUndefined();
}

v8::MaybeLocal<v8::Value> RunBootstrap(const node::StartExecutionCallbackInfo& info) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::EscapableHandleScope scope(isolate);

  auto name = [isolate](const char* text) {
    return v8::String::NewFromUtf8(isolate, text, v8::NewStringType::kInternalized).ToLocalChecked();
  };
  v8::Local<v8::Function> loop;
  if (!v8::Function::New(context, ProcessLoop).ToLocal(&loop) ||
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
                                      std::pair<const char*, v8::FunctionCallback>{"debuggerPaused", DebuggerPaused}}) {
    v8::Local<v8::Function> function;
    if (!v8::Function::New(context, callback).ToLocal(&function) ||
        options->Set(context, name(key), function).IsNothing()) {
      return {};
    }
  }
  if (!gStartOptions->libraryPath.empty() &&
      options
          ->Set(context, name("libraryPath"),
                v8::String::NewFromUtf8(isolate, gStartOptions->libraryPath.c_str()).ToLocalChecked())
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

// The bootstrap's result: { runMain, evalAnchor }.
bool BootstrapFunctions(v8::Isolate* isolate, v8::Local<v8::Value> bootstrap, v8::Local<v8::Function>* runMain) {
  if (!bootstrap->IsObject()) return false;
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  auto function = [&](const char* key) -> v8::Local<v8::Function> {
    v8::Local<v8::Value> value;
    if (!bootstrap.As<v8::Object>()->Get(context, v8::String::NewFromUtf8(isolate, key).ToLocalChecked()).ToLocal(&value) ||
        !value->IsFunction()) {
      return {};
    }
    return value.As<v8::Function>();
  };
  *runMain = function("runMain");
  const v8::Local<v8::Function> evalAnchor = function("evalAnchor");
  const v8::Local<v8::Function> beforeExit = function("beforeExit");
  if (runMain->IsEmpty() || evalAnchor.IsEmpty() || beforeExit.IsEmpty()) return false;
  gEvalAnchor.Reset(isolate, evalAnchor);
  gBeforeExit.Reset(isolate, beforeExit);
  if (const v8::Local<v8::Function> afterInterrupt = function("afterInterrupt"); !afterInterrupt.IsEmpty()) {
    gAfterInterrupt = new v8::Global<v8::Function>(isolate, afterInterrupt);
    gContext = new v8::Global<v8::Context>(isolate, context);
  }
  ImportOptionsForEval(isolate);  // the start's working directory, before any script can terminate
  return true;
}

void PrintErrors(const char* program, const std::vector<std::string>& errors) {
  for (const std::string& error : errors) std::fprintf(stderr, "%s: %s\n", program, error.c_str());
}

}  // namespace

void RepairAfterInterrupt(v8::Isolate* isolate) {
  if (!gAfterInterrupt) return;
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = gContext->Get(isolate);
  v8::Context::Scope enter(context);
  v8::TryCatch tryCatch(isolate);
  if (gAfterInterrupt->Get(isolate)->Call(context, v8::Undefined(isolate), 0, nullptr).IsEmpty()) {
    Log("RepairAfterInterrupt: node's state could not be repaired");
  }
}

void DefaultMain(LoopArguments& arguments) {
  arguments.exitCode = node::SpinEventLoop(arguments.environment).FromMaybe(1);
}

void Loop(LoopArguments& arguments) {
  if (gLoopRunning) {
    Log("process.loop: the event loop is already running; nested call ignored");
    return;
  }
  gLoopRunning = true;
  if (gStartOptions && gStartOptions->loop) {
    gStartOptions->loop(arguments);
  } else {
    DefaultMain(arguments);
  }
  gLoopRunning = false;
}

v8::Local<v8::Data> ImportOptionsForEval(v8::Isolate* isolate) {
  if (gEvalAnchor.IsEmpty()) return {};
  char buffer[PATH_MAX];
  // Without a working directory (it was removed), the last one serves.
  if (const char* directory = getcwd(buffer, sizeof buffer); directory && gEvalImport.directory != directory) {
    RefreshEvalImport(isolate, directory);
  }
  if (gEvalImport.options.IsEmpty()) return {};
  return gEvalImport.options.Get(isolate);
}

bool V8Initialized() { return gV8Initialized; }

void ExitProcess(int status) { EndProcess(gEnvironment, status, BeforeExit); }

int Start(int argc, char** argv, const StartOptions& options) {
  gStartOptions = &options;
  std::vector<std::string> args(argv, argv + argc);
  std::unique_ptr<node::InitializationResult> init;
  {
    HostedNodeOptions nodeOptions;
    init = node::InitializeOncePerProcess(args);
  }
  gV8Initialized = true;
  PrintErrors(argv[0], init->errors());
  if (init->early_return()) {
    if (std::getenv("HALVORN_NODE_OPTIONS")) Log("start-up ended: see the options in HALVORN_NODE_OPTIONS");
    return init->exit_code();
  }
  IgnoreDebugSignal();

  // Not kDefaultFlags, which includes kOwnsInspector: that one makes node
  // start its inspector on SIGUSR1, an unauthenticated way into the process
  // for any local user.
  const auto flags = static_cast<node::EnvironmentFlags::Flags>(node::EnvironmentFlags::kOwnsProcessState);
  std::vector<std::string> errors;
  std::unique_ptr<node::CommonEnvironmentSetup> setup =
      node::CommonEnvironmentSetup::Create(init->platform(), &errors, init->args(), init->exec_args(), flags);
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

    gEnvironment = setup->env();
    node::SetProcessExitHandler(gEnvironment, [](node::Environment*, int status) { ExitProcess(status); });

    // The bootstrap returns before the loop starts: node drains ticks and
    // promise jobs only when its outermost callback scope closes, and the
    // loading of the environment is such a scope.
    v8::Local<v8::Value> bootstrap;
    v8::Local<v8::Function> runMain;
    if (node::LoadEnvironment(gEnvironment, RunBootstrap).ToLocal(&bootstrap) &&
        BootstrapFunctions(isolate, bootstrap, &runMain)) {
      MainModuleStarter starter(isolate, setup->event_loop(), runMain);
      if (starter.scheduled()) {
        LoopArguments arguments{gEnvironment, setup->event_loop(), isolate};
        gLoopArguments = &arguments;
        Loop(arguments);
        gLoopArguments = nullptr;
        exitCode = arguments.exitCode;
      }
    }
    BeforeExit();
    gEvalAnchor.Reset();
    gEvalImport.options.Reset();
    node::Stop(gEnvironment);
    gEnvironment = nullptr;
  }
  setup.reset();
  node::TearDownOncePerProcess();
  gStartOptions = nullptr;
  return exitCode;
}

}  // namespace halvorn::runtime
