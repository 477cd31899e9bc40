#include "HostState.h"

#include <node.h>

#include "../runtime/Exit.h"
#include "../runtime/Runtime.h"
#include "CombinedLoop.h"
#include "Watchdog.h"
#include "halvorn/Assert.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"
#include "halvorn/platform/Application.h"

namespace halvorn::host {

namespace {

// The facade's one instance; its constructor is for the facade's own use.
class Facade final : public NodeJS {};

}  // namespace

HostState::HostState(runtime::Session& session)
    : session_(session), isolate_(session.isolate()), watchdog_(MakeWatchdog(session)) {
  HALVORN_ASSERT(Find(isolate_) == nullptr);
  isolate_->SetData(kSlot, this);
}

HostState::~HostState() {
  // Nothing that goes below may find a state half gone.
  isolate_->SetData(kSlot, nullptr);
  Application* application = Application::sharedApplication();
  if (facade_ && application->delegate() == facade_.get()) application->setDelegate(nullptr);
}

HostState& HostState::Current() {
  HostState* state = FindCurrent();
  HALVORN_ASSERT(state != nullptr);
  return *state;
}

HostState* HostState::Find(v8::Isolate* isolate) {
  if (!isolate) return nullptr;
  return static_cast<HostState*>(isolate->GetData(kSlot));
}

HostState* HostState::FindCurrent() {
  return runtime::V8Initialized() ? Find(v8::Isolate::GetCurrent()) : nullptr;
}

NodeJS& HostState::facade() {
  if (!facade_) {
    facade_ = std::make_unique<Facade>();
    Application::sharedApplication()->setDelegate(facade_.get());
  }
  return *facade_;
}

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

void ExitProcessAsScriptDoes(int status) {
  // Inside a busy script, while Qt's events are served, no script may run:
  // the end then emits nothing, as a quit's.
  HostState* state = HostState::FindCurrent();
  if (state && !ScriptEntriesRefused()) state->session().exitAsScriptDoes(status);
  ExitProcess(status);
}

void ExitProcess(int status) {
  if (HostState* state = HostState::FindCurrent()) state->session().exitProcess(status);
  runtime::EndProcess(nullptr, status);
}

}  // namespace halvorn::host
