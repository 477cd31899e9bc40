#include "ScriptEntry.h"

#include <node.h>

#include "../runtime/Exit.h"
#include "HostState.h"
#include "Watchdog.h"

namespace halvorn::host {
namespace {

// Script frames on the stack mean this entry is nested in a script that an
// outer scope (ours or one of node's own) already covers; draining here would
// run jobs while that script is still in the middle of its work.
bool ScriptIsRunning(v8::Isolate* isolate) {
  return v8::StackTrace::CurrentStackTrace(isolate, 1)->GetFrameCount() > 0;
}

}  // namespace

bool RuntimeEnded() { return runtime::ProcessEnding(); }

ScriptEntryScope::ScriptEntryScope(v8::Isolate* isolate) : interruptions_(InterruptionCount()) {
  if (ScriptEntriesRefused()) {
    refused_ = true;
    return;
  }
  const HostState* state = HostState::Find(isolate);
  if (!state || !state->hasMainContext() || ScriptIsRunning(isolate)) return;
  outermost_ = true;
  EnteringScript();
  // No handle scope of our own: node keeps the resource as a bare Local for as
  // long as the callback scope is open, so it must live in the caller's scope.
  v8::Local<v8::Context> context = state->mainContext();
  node::Environment* environment = node::GetCurrentEnvironment(context);
  if (!environment) return;
  // node checks that its context is the current one when the scope opens; the
  // caller may be in another context (an extra one it compiled in).
  v8::Context::Scope enter(context);
  scope_ = std::make_unique<node::CallbackScope>(environment, v8::Object::New(isolate), node::async_context{0, 0});
}

ScriptEntryScope::~ScriptEntryScope() {
  // Ticks and promise jobs first: they are part of the entry.
  scope_.reset();
  if (outermost_) LoopCheckpoint();
}

bool ScriptEntryScope::interrupted() const { return InterruptionCount() != interruptions_; }

}  // namespace halvorn::host
