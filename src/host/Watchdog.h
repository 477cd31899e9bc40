// The host's side of NodeJSWatchdog: the checkpoints the combined loop and the
// entries into script pass, and the refusals while a busy script runs.
// Main thread only, unless a comment says otherwise.
#pragma once

#include <uv.h>
#include <v8.h>

#include <atomic>
#include <cstdint>

namespace halvorn::host {

class Watchdog;

// Starts the watchdog thread and its signal watchers, once, before main.js
// runs. `loop` is the runtime's event loop.
void StartWatchdog(v8::Isolate* isolate, uv_loop_t* loop);

// Null until StartWatchdog ran.
Watchdog* TheWatchdog();

// The main thread passed a point where it is back in the loop: a pump of the
// combined loop, a Qt wait, the end of an outermost entry into script. Cheap:
// called at every turn.
void LoopCheckpoint();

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
