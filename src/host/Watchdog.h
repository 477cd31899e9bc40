// The host's side of NodeJSWatchdog: the checkpoints the combined loop and the
// entries into script pass, and the refusals while a busy script runs.
// Main thread only, unless a comment says otherwise.
#pragma once

#include <uv.h>
#include <v8.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace halvorn::runtime {
class Session;
}

namespace halvorn::host {

class Watchdog;

// The host state owns its isolate's watchdog. Going, a started watchdog stops
// its thread (joined) and closes its loop and handles.
struct WatchdogDeleter {
  void operator()(Watchdog* watchdog) const;
};
using WatchdogOwner = std::unique_ptr<Watchdog, WatchdogDeleter>;

// The watchdog of the session's isolate, not started: settings made through
// NodeJSWatchdog before the loop starts it are kept in it.
WatchdogOwner MakeWatchdog(runtime::Session& session);

// Starts the isolate's watchdog thread and its signal watchers, once, before
// main.js runs. `loop` is the runtime's event loop. When libuv refuses a loop,
// handle or signal it needs, logs what is lost and starts nothing.
void StartWatchdog(v8::Isolate* isolate, uv_loop_t* loop);

// The current isolate's watchdog once StartWatchdog started it; else null.
Watchdog* TheWatchdog();

// LoopCheckpoint, LoopBlocks and ScriptEntriesRefused below for a watchdog the
// caller holds (TheWatchdog() once started; null: none), without the look-up
// through the current isolate: the combined loop passes them at every wake-up,
// where the look-up's lines are cold after the wait.
void LoopCheckpoint(Watchdog* watchdog);
void LoopBlocks(Watchdog* watchdog);
bool ScriptEntriesRefused(const Watchdog* watchdog);

// The main thread passed a point where it is back in the loop: a pump of the
// combined loop, a Qt wait, the end of an outermost entry into script. Cheap:
// called at every turn.
void LoopCheckpoint();

// The combined loop turns to Qt's events (a wait, or a look at those
// pending): the launch is over, and busy script is served from now on. Qt's
// aboutToBlock would say so only under glib's dispatcher; Qt's own
// (QT_NO_GLIB) leaves it out while events are pending, which they may be at
// every wait of a busy application.
void LoopWaits();

// The main thread blocks in the runtime's own wait (CombinedLoop.h), where
// Qt's aboutToBlock and awake do not frame it: until the next checkpoint the
// thread counts as waiting, not as running script. The combined loop passes a
// checkpoint when the wait returns and at the first entry into script after
// it.
void LoopBlocks();

// An outermost entry into script begins: a checkpoint too. It may come
// straight from a Qt wait (a Qt timer's handler, a key event).
void EnteringScript();

// True while Qt's events are processed inside a busy script: the runtime must
// not be pumped and no entry into script may start.
bool ScriptEntriesRefused();

// How many scripts were interrupted so far (terminations begun). An entry
// into script whose run failed while this count changed was interrupted.
std::uint64_t InterruptionCount();

// A quit request arrived while a busy script runs: interrupts it and serves the
// request again once it has unwound. Returns false (nothing deferred) when no
// busy script runs.
bool DeferQuitUntilScriptEnds();

// A debugger paused the main thread (true) or let it run again (false): the
// pause counts as a wait, never as busy script.
void DebuggerPaused(bool paused);

// Once the combined loop has ended with its termination cancelled: quit
// signals must keep the otherwise idle loop alive, or they would go unserved.
void KeepServingQuitRequests();

}  // namespace halvorn::host
