// The runtime layer: node 18 started through its embedder API, with the
// replaceable loop hook and the event-loop queries the combined loop needs.
// Private to Halvorn and its tools.
#pragma once

#include <uv.h>

#include <functional>
#include <string>

#include <v8.h>

namespace node {
class Environment;
struct StartExecutionCallbackInfo;
}

namespace halvorn::runtime {

class Session;

// What the loop function hands to the hook. The runtime's main context is
// entered and a handle scope is open while the hook runs.
struct LoopArguments {
  node::Environment* environment;
  uv_loop_t* loop;
  v8::Isolate* isolate;
  // The running start's state; lives until the start returns.
  Session* session;
  // The process status the start function returns when the hook returns.
  int exitCode = 0;
};

// The default hook: runs the event loop to completion the way node does
// (beforeExit and exit events included) and records the exit code.
void DefaultMain(LoopArguments& arguments);

// The loop function, reachable from script as process.loop(). Calls the hook
// of the running start's options.
// A call made while a loop run by it is still on the stack logs and returns:
// libuv's uv_run is not reentrant.
void Loop(LoopArguments& arguments);

// What the start function needs beyond the argument vector.
struct StartOptions {
  // The bundle's module folder: a bare name is looked up there before any
  // node_modules folder outside the requiring module's own package, and before
  // the rest of NODE_PATH. Empty: node's rules unchanged.
  std::string libraryPath;
  // The loop hook, called by the loop function to run the event loop; empty:
  // DefaultMain. Called on the main thread while Start runs.
  std::function<void(LoopArguments&)> loop;
  // Told when a debugger pauses the main thread (true) and lets it run again
  // (false); may stay empty.
  std::function<void(bool paused)> debuggerPaused;
};

// Starts node with the given arguments (entry 1 is the main script path; node's
// own options can only stand before it), runs the bootstrap, which schedules
// the main module for the first loop iteration, then calls the loop function.
// Returns the process status when the loop function returns.
//
// The application is not the user's node: the environment's NODE_OPTIONS is
// not applied (it stays in the environment, for child processes); the options
// in HALVORN_NODE_OPTIONS, same syntax, are, and one node refuses ends the
// start with node's own message and status. No signal starts the inspector.
int Start(int argc, char** argv, const StartOptions& options = {});

// Whether V8 is set up in this process. Before, v8::Isolate::GetCurrent()
// must not be called: it reads a thread-local key that does not exist yet.
bool V8Initialized();

// The state of one start: node's environment and what the bootstrap handed
// back. Start makes it once the environment exists and it goes when the
// environment is stopped, so none of its handles outlives the engine. The loop
// hook gets it in LoopArguments; the host keeps it in its per-isolate state.
// Main thread only.
class Session {
 public:
  Session(node::Environment* environment, uv_loop_t* loop, v8::Isolate* isolate, const StartOptions& options);
  // Lets go of what must not outlive the runtime (the bootstrap's in-process
  // inspector session), then stops the environment.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  node::Environment* environment() const { return environment_; }
  uv_loop_t* loop() const { return loop_; }
  v8::Isolate* isolate() const { return isolate_; }
  const StartOptions& options() const { return options_; }

  // Loads the environment with the bootstrap, schedules the main module and
  // calls the loop function. Returns the process status.
  int run();

  // Host-defined options for code that native callers compile: import() in it
  // resolves specifiers against the working directory of the moment (a file
  // "[eval]" there), as node's REPL does; calls into script only when the
  // working directory changed since the last call. Without a working directory
  // (it was removed) the last one serves. Empty before the bootstrap ran.
  v8::Local<v8::Data> importOptionsForEval();

  // Repairs node's bookkeeping after a script that the host interrupted with
  // TerminateExecution has unwound and the termination was cancelled: the
  // interrupted timer is cleared, an interrupted batch of immediates goes on,
  // the async context stack is emptied. No script on the stack.
  void repairAfterInterrupt();

  // Ends the process the way node's process.exit() does, from any depth of the
  // runtime's stack, within a second whatever libuv's thread pool is doing
  // (see Exit.h).
  [[noreturn]] void exitProcess(int status);
  // process.exit(status) of node's own, as script calls it: the exit code is
  // set, "exit" listeners run (once), then exitProcess(). Returns only when
  // script cannot run (a termination under way, no such function); the
  // caller then ends the process with exitProcess().
  void exitAsScriptDoes(int status);

 private:
  friend void Loop(LoopArguments& arguments);

  // Script's ways back into the session: process.loop() and the bootstrap's
  // debuggerPaused(paused); the session is the functions' data.
  static void processLoop(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void debuggerPaused(const v8::FunctionCallbackInfo<v8::Value>& info);

  v8::MaybeLocal<v8::Value> runBootstrap(const node::StartExecutionCallbackInfo& info);
  bool takeBootstrapFunctions(v8::Local<v8::Value> bootstrap, v8::Local<v8::Function>* runMain);
  void refreshEvalImport(const char* directory);
  void beforeExit();

  node::Environment* environment_;
  uv_loop_t* loop_;
  v8::Isolate* isolate_;
  const StartOptions& options_;
  // Whether a loop run by the loop function is on the stack, and what it
  // hands to the hook (process.loop() calls it with the same arguments).
  bool loopRunning_ = false;
  LoopArguments* loopArguments_ = nullptr;
  // The bootstrap's function that gives the import anchor of a directory, and
  // the host-defined options for the last working directory it was asked
  // about: compiling calls into script only when that directory changed.
  v8::Global<v8::Function> evalAnchor_;
  std::string evalImportDirectory_;
  v8::Global<v8::Data> evalImportOptions_;
  // The bootstrap's function that lets go of what must not outlive the runtime.
  v8::Global<v8::Function> beforeExit_;
  // The bootstrap's repair after an interrupt, and the context it runs in.
  v8::Global<v8::Function> afterInterrupt_;
  v8::Global<v8::Function> exit_;
  v8::Global<v8::Context> context_;
};

}  // namespace halvorn::runtime
