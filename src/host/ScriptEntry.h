// Entry from native code into script.
#pragma once

#include <v8.h>

#include <cstdint>
#include <memory>

namespace node {
class CallbackScope;
}

namespace halvorn::host {

// Open around every call from native code into script (evaluation, a compiled
// script's run, a function object's call). At the outermost level it opens a
// node::CallbackScope, so that ticks and promise jobs the script queued run
// when it closes, as they do after node's own callbacks; nested inside script
// (script → native → script) it does nothing, and only the outermost closes
// drain. Keep your own v8::TryCatch inside it: the callback scope treats an
// exception that reaches it as uncaught (and so do the ticks it drains).
//
// "Nested inside script" means script frames are on the stack. Open it with a
// handle scope of the caller's open for its whole life (node keeps a handle
// made in it), after the main context exists; before that it does nothing.
// Never keep one open across the event loop: nothing would drain until it
// closed.
//
// While Qt's events are processed inside a busy script (NodeJSWatchdog.h) the
// entry is refused: the caller checks refused() first and fails with
// NodeJSWatchdog::kRefusedDescription without touching script. After a failed
// run, interrupted() tells whether the watchdog interrupted it. The end of an
// outermost entry is a checkpoint of the watchdog: the main thread is back.
// Whether the runtime has ended (the process is on its way out: at-exit
// handlers, static destructors). Entries into script then fail with
// kRuntimeEndedDescription without touching the engine, whose platform is
// gone.
bool RuntimeEnded();
inline constexpr char kRuntimeEndedDescription[] = "the runtime has ended";

class ScriptEntryScope {
 public:
  explicit ScriptEntryScope(v8::Isolate* isolate);
  ~ScriptEntryScope();
  ScriptEntryScope(const ScriptEntryScope&) = delete;
  ScriptEntryScope& operator=(const ScriptEntryScope&) = delete;

  bool refused() const { return refused_; }
  // An interruption began while this entry ran.
  bool interrupted() const;

 private:
  std::unique_ptr<node::CallbackScope> scope_;
  bool refused_ = false;
  bool outermost_ = false;
  std::uint64_t interruptions_ = 0;
};


}  // namespace halvorn::host
