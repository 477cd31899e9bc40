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
}

namespace halvorn::runtime {

// What the loop function hands to the hook. The runtime's main context is
// entered and a handle scope is open while the hook runs.
struct LoopArguments {
  node::Environment* environment;
  uv_loop_t* loop;
  v8::Isolate* isolate;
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

// Host-defined options for code that native callers compile: import() in it
// resolves specifiers against the working directory of the moment (a file
// "[eval]" there), as node's REPL does; calls into script only when the working
// directory changed since the last call. Without a working directory (it was
// removed) the last one serves. Empty before the bootstrap ran.
v8::Local<v8::Data> ImportOptionsForEval(v8::Isolate* isolate);

// Repairs node's bookkeeping after a script that the host interrupted with
// TerminateExecution has unwound and the termination was cancelled: the
// interrupted timer is cleared, an interrupted batch of immediates goes on,
// the async context stack is emptied. Main thread, no script on the stack.
void RepairAfterInterrupt(v8::Isolate* isolate);

// Ends the process the way node's process.exit() does, from any depth of the
// runtime's stack, within a second whatever libuv's thread pool is doing
// (see Exit.h). Only valid while the runtime runs (between Start's bootstrap
// and its return).
[[noreturn]] void ExitProcess(int status);

}  // namespace halvorn::runtime
