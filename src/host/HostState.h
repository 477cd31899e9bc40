// State of the runtime host shared by the combined loop and the facade.
// Main thread only.
#pragma once

#include <uv.h>
#include <v8.h>

#include <functional>

namespace halvorn::host {

// The main context: empty until the combined loop captures it, then kept for
// the rest of the process. A default-traits Persistent does not reset in its
// destructor, so nothing touches the engine after it is gone at exit.
v8::Persistent<v8::Context>& MainContext();

// Only NodeJS::gracefulShutdown changes it, and only forward (in this order).
enum class TerminationState {
  Running,
  // Shutdown was requested while the runtime still held event sources.
  ShutdownRequested,
  Terminate,
};
TerminationState CurrentTerminationState();

// The combined loop's own reference on the event loop: a referenced async
// handle that is never sent. Taken once, before the first pump, unless
// shutdown was already requested; NodeJS::gracefulShutdown drops it.
void TakeLoopReference(uv_loop_t* loop);

// The event loop of the running runtime.
uv_loop_t* EventLoop();

// Turns of the combined loop, nested in the one NodeMain runs, until `done`
// answers true or `timeoutMs` passed. See NodeJS::runLoopUntil.
bool ServeUntil(const std::function<bool()>& done, int timeoutMs);

}  // namespace halvorn::host
