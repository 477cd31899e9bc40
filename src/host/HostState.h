// The host's state of one isolate, shared by the combined loop and the facade.
// Main thread only.
#pragma once

#include <uv.h>
#include <v8.h>

#include <functional>
#include <memory>

#include "../runtime/EventLoop.h"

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
// per-isolate data. Made on first use and kept to the end of the process: the
// process ends inside the combined loop, which never returns, so nothing of it
// is ever destroyed while the engine could still be touched.
class HostState {
 public:
  // The isolate's data slot this state takes. node 18 uses none of them; an
  // embedder's own code must leave this one alone.
  static constexpr uint32_t kSlot = 0;

  // The current isolate's state, made on first use. Main thread, while the
  // runtime runs.
  static HostState& Current();
  // The isolate's state, or null before anything made it.
  static HostState* Find(v8::Isolate* isolate);
  // The current isolate's, or null (before the runtime started as well).
  static HostState* FindCurrent();

  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  // The main context: empty until the combined loop captures it, then kept
  // for the rest of the process.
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

 private:
  explicit HostState(v8::Isolate* isolate);
  // Never called (see the class); defined where CombinedLoop is complete.
  ~HostState();

  v8::Isolate* isolate_;
  v8::Global<v8::Context> mainContext_;
  v8::Global<v8::String> processName_;
  TerminationState termination_ = TerminationState::Running;
  // Never closed, as the state is never destroyed: the reference lives as
  // long as the loop does.
  std::unique_ptr<runtime::UvHandle<uv_async_t>> loopReference_;
  std::function<void(int)> quitPostponed_;
  std::unique_ptr<CombinedLoop> combinedLoop_;
};

// The event loop of the running runtime.
uv_loop_t* EventLoop();

}  // namespace halvorn::host
