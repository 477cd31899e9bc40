#include "HostState.h"

#include <node.h>

#include "../runtime/Runtime.h"
#include "CombinedLoop.h"
#include "halvorn/Assert.h"
#include "halvorn/Log.h"

namespace halvorn::host {

HostState& HostState::Current() {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  HALVORN_ASSERT(isolate != nullptr);
  if (HostState* state = Find(isolate)) return *state;
  // Kept to the end of the process (see the class).
  auto* state = new HostState(isolate);
  isolate->SetData(kSlot, state);
  return *state;
}

HostState* HostState::Find(v8::Isolate* isolate) {
  if (!isolate) return nullptr;
  return static_cast<HostState*>(isolate->GetData(kSlot));
}

HostState* HostState::FindCurrent() {
  return runtime::V8Initialized() ? Find(v8::Isolate::GetCurrent()) : nullptr;
}

HostState::HostState(v8::Isolate* isolate) : isolate_(isolate) {}

HostState::~HostState() = default;

CombinedLoop& HostState::startCombinedLoop(uv_loop_t* loop) {
  HALVORN_ASSERT(!combinedLoop_);
  combinedLoop_ = std::make_unique<CombinedLoop>(loop);
  return *combinedLoop_;
}

v8::Local<v8::Context> HostState::mainContext() const {
  if (mainContext_.IsEmpty()) return {};
  return mainContext_.Get(isolate_);
}

v8::Local<v8::String> HostState::processName() {
  if (processName_.IsEmpty()) {
    processName_.Reset(isolate_, v8::String::NewFromUtf8Literal(isolate_, "process", v8::NewStringType::kInternalized));
  }
  return processName_.Get(isolate_);
}

void HostState::setMainContext(v8::Local<v8::Context> context) { mainContext_.Reset(isolate_, context); }

void HostState::takeLoopReference(uv_loop_t* loop) {
  if (loopReference_ || termination_ != TerminationState::Running) return;
  auto reference = std::make_unique<runtime::UvHandle<uv_async_t>>();
  if (const int status = uv_async_init(loop, reference->get(), nullptr); status != 0) {
    // The runtime's own sources still keep the loop; the application ends
    // once they are done instead of staying up.
    Log("NodeMain: cannot hold the event loop open (%s); the application ends with its last event source",
        uv_strerror(status));
    return;
  }
  reference->markInitialised();
  loopReference_ = std::move(reference);
}

bool HostState::requestShutdown(uv_loop_t* loop) {
  if (termination_ == TerminationState::Running) {
    if (loopReference_) uv_unref(loopReference_->handle());
    const int sources = runtime::loop_refcount(loop);
    termination_ = sources > 0 ? TerminationState::ShutdownRequested : TerminationState::Terminate;
    if (termination_ == TerminationState::ShutdownRequested && quitPostponed_) quitPostponed_(sources);
  } else {
    termination_ = TerminationState::Terminate;
  }
  return termination_ != TerminationState::ShutdownRequested;
}

int HostState::registeredEvents(uv_loop_t* loop) const {
  const int count = runtime::loop_refcount(loop);
  // While running, one reference is the loop's own, or (before the loop took
  // it) the main module's pending start.
  return termination_ == TerminationState::Running ? count - 1 : count;
}

uv_loop_t* EventLoop() { return node::GetCurrentEventLoop(v8::Isolate::GetCurrent()); }

}  // namespace halvorn::host
