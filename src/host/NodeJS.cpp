/*
 * Main-thread entry points through which native code reaches the running runtime. Calls find the
 * current HostState and pass the work to it or to its combined loop; waiting goes through
 * ServeUntil. Several also accept a call made while no runtime runs, and then answer null or false
 * or do nothing.
 */
#include "halvorn/NodeJS.h"

#include <node.h>

#include <functional>

#include "CombinedLoop.h"
#include "HostState.h"
#include "halvorn/Log.h"
#include "platform/MainThread.h"
#include "NodeMain.h"
#include "Watchdog.h"

namespace halvorn {

using namespace host;

NodeJS* NodeJS::sharedInstance() {
  platform::RequireMainThread("NodeJS::sharedInstance");
  HostState* state = HostState::FindCurrent();
  if (!state) {
    halvorn::Log("NodeJS::sharedInstance: the runtime is not running; there is no facade");
    return nullptr;
  }
  return &state->facade();
}

// A false answer from requestShutdown becomes TerminateCancel, so the process lives on and the
// loop keeps being served.
TerminateReply NodeJS::gracefulShutdown() {
  platform::RequireMainThread("NodeJS::gracefulShutdown");
  return HostState::Current().requestShutdown(EventLoop()) ? TerminateReply::TerminateNow
                                                            : TerminateReply::TerminateCancel;
}

int NodeJS::registeredEvents() {
  platform::RequireMainThread("NodeJS::registeredEvents");
  return HostState::Current().registeredEvents(EventLoop());
}

void NodeJS::setQuitPostponedHandler(std::function<void(int sources)> handler) {
  platform::RequireMainThread("NodeJS::setQuitPostponedHandler");
  // Also called from destructors that may run once the runtime is gone.
  if (HostState* state = HostState::FindCurrent()) {
    state->setQuitPostponedHandler(std::move(handler));
  } else if (handler) {
    // An empty handler is dropped silently, as nothing is lost with it.
    halvorn::Log("NodeJS::setQuitPostponedHandler: the runtime is not running; the handler is not kept");
  }
}

// The condition is tested before the deadline, so one that already holds gives true even with a
// timeout of 0. Without a combined loop, or inside a pump, done() is asked once and nothing is
// waited for.
bool NodeJS::runLoopUntil(const std::function<bool()>& done, int timeoutMs) {
  platform::RequireMainThread("NodeJS::runLoopUntil");
  return ServeUntil(done, timeoutMs);
}

bool NodeJS::runtimeDue() {
  platform::RequireMainThread("NodeJS::runtimeDue");
  HostState* state = HostState::FindCurrent();
  CombinedLoop* combined = state ? state->combinedLoop() : nullptr;
  return combined && combined->RuntimeDue();
}

void NodeJS::takeTurnIfDue() {
  platform::RequireMainThread("NodeJS::takeTurnIfDue");
  HostState* state = HostState::FindCurrent();
  if (CombinedLoop* combined = state ? state->combinedLoop() : nullptr) combined->TakeTurnIfDue();
}

TerminateReply NodeJS::applicationShouldTerminate() {
  // Asked from an event handler inside a busy script: the script ends first,
  // and the request comes back once it has unwound.
  if (DeferQuitUntilScriptEnds()) return TerminateReply::TerminateCancel;
  // Reached only when the watchdog is not serving Qt's events inside a script.
  return gracefulShutdown();
}

}  // namespace halvorn
