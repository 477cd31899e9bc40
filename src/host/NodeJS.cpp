#include "halvorn/NodeJS.h"

#include <node.h>

#include <functional>

#include "../runtime/EventLoop.h"
#include "HostState.h"
#include "Watchdog.h"

namespace halvorn::host {
namespace {

v8::Persistent<v8::Context> gMainContext;
TerminationState gTerminationState = TerminationState::Running;
NodeJS* sharedInstance_ = nullptr;
std::function<void(int)>* gQuitPostponedHandler = nullptr;
runtime::UvHandle<uv_async_t>* gLoopReference = nullptr;

void DropLoopReference() {
  if (gLoopReference) uv_unref(gLoopReference->handle());
}

}  // namespace

v8::Persistent<v8::Context>& MainContext() { return gMainContext; }

TerminationState CurrentTerminationState() { return gTerminationState; }

void TakeLoopReference(uv_loop_t* loop) {
  if (gLoopReference || gTerminationState != TerminationState::Running) return;
  // Never closed: the reference lives as long as the loop does.
  gLoopReference = new runtime::UvHandle<uv_async_t>;
  uv_async_init(loop, gLoopReference->get(), nullptr);
  gLoopReference->markInitialised();
}

uv_loop_t* EventLoop() { return node::GetCurrentEventLoop(v8::Isolate::GetCurrent()); }

}  // namespace halvorn::host

namespace halvorn {

using namespace host;

NodeJS* NodeJS::sharedInstance() {
  if (!sharedInstance_) {
    sharedInstance_ = new NodeJS;
    halvorn::Application::sharedApplication()->setDelegate(sharedInstance_);
  }
  return sharedInstance_;
}

TerminateReply NodeJS::gracefulShutdown() {
  if (gTerminationState == TerminationState::Running) {
    DropLoopReference();
    const int sources = halvorn::runtime::loop_refcount(EventLoop());
    gTerminationState = sources > 0 ? TerminationState::ShutdownRequested : TerminationState::Terminate;
    if (gTerminationState == TerminationState::ShutdownRequested && gQuitPostponedHandler && *gQuitPostponedHandler) {
      (*gQuitPostponedHandler)(sources);
    }
  } else {
    gTerminationState = TerminationState::Terminate;
  }
  return gTerminationState == TerminationState::ShutdownRequested ? TerminateReply::TerminateCancel
                                                                  : TerminateReply::TerminateNow;
}

int NodeJS::registeredEvents() {
  const int count = halvorn::runtime::loop_refcount(EventLoop());
  return gTerminationState == TerminationState::Running ? count - 1 : count;
}

void NodeJS::setQuitPostponedHandler(std::function<void(int sources)> handler) {
  if (!gQuitPostponedHandler) gQuitPostponedHandler = new std::function<void(int)>;
  *gQuitPostponedHandler = std::move(handler);
}

bool NodeJS::runLoopUntil(const std::function<bool()>& done, int timeoutMs) { return ServeUntil(done, timeoutMs); }

TerminateReply NodeJS::applicationShouldTerminate() {
  // Asked from an event handler inside a busy script: the script ends first,
  // and the request comes back once it has unwound.
  if (DeferQuitUntilScriptEnds()) return TerminateReply::TerminateCancel;
  return gracefulShutdown();
}

}  // namespace halvorn
