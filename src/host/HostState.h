// The host's state of one isolate, shared by the combined loop and the facade.
// Main thread only.
#pragma once

#include <uv.h>
#include <v8.h>

#include <functional>
#include <memory>

#include "../runtime/EventLoop.h"
#include "../runtime/Runtime.h"
#include "Watchdog.h"

namespace halvorn {
class NodeJS;
}

namespace halvorn::host {

class CombinedLoop;

// Only NodeJS::gracefulShutdown changes it, and only forward (in this order).
enum class TerminationState {
  Running,
  // Shutdown was requested while the runtime still held event sources.
  ShutdownRequested,
  Terminate,
};

// Found through the isolate's data slot (kSlot), the way gin finds its
// per-isolate data. Made by the combined loop's entry (NodeMain) when the loop
// hook starts, on its stack, so it lives inside the runtime's session and goes
// before it; the slot is cleared when it goes. The process ends inside the
// combined loop, so in an application it lasts until the process ends.
class HostState {
 public:
  // The isolate's data slot this state takes. node 18 uses none of them; an
  // embedder's own code must leave this one alone.
  static constexpr uint32_t kSlot = 0;

  // Takes the session's isolate's slot; there is one state per isolate.
  explicit HostState(runtime::Session& session);
  ~HostState();

  // The current isolate's state. Main thread, while the combined loop runs.
  static HostState& Current();
  // The isolate's state, or null when there is none.
  static HostState* Find(v8::Isolate* isolate);
  // The current isolate's, or null (before the runtime started as well).
  static HostState* FindCurrent();

  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  // The main context: empty until the combined loop captures it, then kept
  // as long as the state.
  v8::Local<v8::Context> mainContext() const;
  bool hasMainContext() const { return !mainContext_.IsEmpty(); }
  void setMainContext(v8::Local<v8::Context> context);

  // The name "process", interned on first use.
  v8::Local<v8::String> processName();

  TerminationState terminationState() const { return termination_; }

  // The combined loop's own reference on the event loop: a referenced async
  // handle that is never sent. Taken once, before the first pump, unless
  // shutdown was already requested; gracefulShutdown drops it.
  void takeLoopReference(uv_loop_t* loop);

  // NodeJS::gracefulShutdown's step: moves the termination state forward and
  // says whether the application may end now.
  bool requestShutdown(uv_loop_t* loop);

  // Event sources the runtime holds, not counting the loop's own reference.
  int registeredEvents(uv_loop_t* loop) const;

  // The combined loop, made once by NodeMain; null before.
  CombinedLoop& startCombinedLoop(uv_loop_t* loop);
  CombinedLoop* combinedLoop() const { return combinedLoop_.get(); }

  void setQuitPostponedHandler(std::function<void(int sources)> handler) { quitPostponed_ = std::move(handler); }

  // The runtime's session this state belongs to.
  runtime::Session& session() const { return session_; }

  // The facade's one instance, made on first use, when it also becomes the
  // application's delegate (see NodeJS::sharedInstance).
  NodeJS& facade();

  // The watchdog: made with the state, so that settings made before the loop
  // starts it are kept; started by the combined loop (StartWatchdog).
  Watchdog& watchdog() const { return *watchdog_; }

 private:
  runtime::Session& session_;
  v8::Isolate* isolate_;
  v8::Global<v8::Context> mainContext_;
  v8::Global<v8::String> processName_;
  TerminationState termination_ = TerminationState::Running;
  std::unique_ptr<runtime::UvHandle<uv_async_t>> loopReference_;
  std::function<void(int)> quitPostponed_;
  // Last made, first gone: the loop and the facade use the watchdog.
  WatchdogOwner watchdog_;
  std::unique_ptr<CombinedLoop> combinedLoop_;
  std::unique_ptr<NodeJS> facade_;
};

// Ends the process the way node's process.exit(status) does, through the
// running session; before the runtime runs (or once it is gone), without it.
[[noreturn]] void ExitProcess(int status);
// The same as script's process.exit(status): "exit" listeners run first
// (ExitProcess() is a quit's end, which emits nothing).
[[noreturn]] void ExitProcessAsScriptDoes(int status);

// The event loop of the running runtime.
uv_loop_t* EventLoop();

}  // namespace halvorn::host
