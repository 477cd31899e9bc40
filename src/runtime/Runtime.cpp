#include "Runtime.h"

#include <node.h>
#include <v8.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BootstrapSource.h"
#include "EventLoop.h"
#include "halvorn/Log.h"

namespace halvorn::runtime {

MainFunction Main = DefaultMain;

namespace {

// The loop function's state: whether a loop run by it is on the stack, and what
// it hands to the hook. Both belong to the main thread.
bool gLoopRunning = false;
LoopArguments* gLoopArguments = nullptr;
node::Environment* gEnvironment = nullptr;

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
  v8::Local<v8::String> params[] = {name("process"), name("require")};
  v8::Local<v8::Function> bootstrap;
  if (!v8::ScriptCompiler::CompileFunction(context, &source, 2, params).ToLocal(&bootstrap)) {
    return {};
  }
  v8::Local<v8::Value> args[] = {info.process_object, info.native_require};
  v8::Local<v8::Value> result;
  if (!bootstrap->Call(context, v8::Undefined(isolate), 2, args).ToLocal(&result)) return {};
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
    uv_timer_init(loop, timer_.get());
    timer_.markInitialised();
    timer_.get()->data = this;
    uv_timer_start(timer_.get(), [](uv_timer_t* timer) { static_cast<MainModuleStarter*>(timer->data)->Run(); }, 0, 0);
  }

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
};

void PrintErrors(const char* program, const std::vector<std::string>& errors) {
  for (const std::string& error : errors) std::fprintf(stderr, "%s: %s\n", program, error.c_str());
}

}  // namespace

void DefaultMain(LoopArguments& arguments) {
  arguments.exitCode = node::SpinEventLoop(arguments.environment).FromMaybe(1);
}

void Loop(LoopArguments& arguments) {
  if (gLoopRunning) {
    Log("process.loop: the event loop is already running; nested call ignored");
    return;
  }
  gLoopRunning = true;
  Main(arguments);
  gLoopRunning = false;
}

void ExitProcess(int status) {
  std::fflush(nullptr);
  node::DefaultProcessExitHandler(gEnvironment, status);
  std::_Exit(status);  // not reached
}

int Start(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::unique_ptr<node::InitializationResult> init = node::InitializeOncePerProcess(args);
  PrintErrors(argv[0], init->errors());
  if (init->early_return()) return init->exit_code();

  std::vector<std::string> errors;
  std::unique_ptr<node::CommonEnvironmentSetup> setup =
      node::CommonEnvironmentSetup::Create(init->platform(), &errors, init->args(), init->exec_args());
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
    v8::Local<v8::Value> runMain;
    if (node::LoadEnvironment(gEnvironment, RunBootstrap).ToLocal(&runMain) && runMain->IsFunction()) {
      MainModuleStarter starter(isolate, setup->event_loop(), runMain.As<v8::Function>());
      LoopArguments arguments{gEnvironment, setup->event_loop(), isolate};
      gLoopArguments = &arguments;
      Loop(arguments);
      gLoopArguments = nullptr;
      exitCode = arguments.exitCode;
    }
    node::Stop(gEnvironment);
    gEnvironment = nullptr;
  }
  setup.reset();
  node::TearDownOncePerProcess();
  return exitCode;
}

}  // namespace halvorn::runtime
