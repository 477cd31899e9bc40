// Script that runs too long on the main thread, and ending it.
//
// Script runs on the main thread, and while it runs nothing else does: no Qt
// event, no paint, no timer or I/O of the runtime, no quit request. The
// combined loop therefore keeps a watchdog thread:
//
//  - Busy script. When the main thread has not come back to the loop for
//    kBusyAfterMs while script runs, the watchdog asks the engine for an
//    interrupt (v8::Isolate::RequestInterrupt). In it, on the main thread and in
//    the middle of the script, Qt's pending events are processed (input,
//    paint, Qt timers, queued signals; never the descriptor source of the
//    runtime), and again about every kServeIntervalMs for as long as the
//    script runs. Observers hear scriptBecameBusy() first and
//    scriptBusyEnded() once the script has ended. The script itself goes on
//    and may end by itself. Not during the launch (main.js's first run, until
//    the loop first waits), whose events are the application's own start.
//
//  - No reentrancy. While those events are processed, the runtime is not
//    pumped (libuv's uv_run is not reentrant, and its callbacks would run in
//    the middle of the script) and every entry into script is refused:
//    NodeJS::compile/eval, NodeJSScript::run and NodeJSFunction calls return
//    an empty handle with the error kRefusedDescription, so no evaluation can
//    start inside the one that runs. Caveat: a Qt timer or queued call of
//    the application that evaluates and fires meanwhile gets that error too.
//    Quit requests made meanwhile (Application::terminate, the Quit action,
//    closing the main window) interrupt the script and are served once it
//    has unwound.
//
//  - Interrupting. interruptScript() ends the running script with
//    v8::Isolate::TerminateExecution, which no try/catch or finally of the
//    script can stop. Once the script has unwound (no script frames left on
//    the stack) the termination is cancelled, so the runtime stays usable; the
//    entry that ran it (NodeJS::eval, NodeJSScript::run, a NodeJSFunction call)
//    fails with the error kInterruptedDescription. A callback of node's own
//    (a timer, an immediate, an I/O callback) that is interrupted ends there:
//    the host repairs what node would otherwise leave half done (its async
//    context stack, the interrupted timer, which is cleared, so an interval
//    does not run again, and the rest of an interrupted batch of immediates,
//    which run afterwards), but whatever that callback's own stream or
//    request was doing stays as the interruption left it.
//
//  - Signals. SIGINT and SIGTERM are noticed on the watchdog thread, so they
//    are seen even while script never returns. Without a listener in the
//    script (process.on('SIGINT', ...)), each is a quit request, served by the
//    loop as usual (graceful shutdown). With a listener the signal is the
//    script's, as in node: its listeners run and nothing quits. Either way,
//    when the main thread has not come back to the loop within
//    kSignalGraceMs, the running script is interrupted first. With
//    setInterruptOnly(signal, true), a signal that interrupted a script does
//    nothing more (a console's SIGINT: stop the line, keep the window).
//
// Everything here runs on the main thread. Observers and settings are kept
// from the moment the combined loop's entry runs (the main user-interface
// file's controller and the delegate's launch notices may set them); the
// watch itself begins when the loop starts. Before the runtime runs there is
// nothing to watch: a setting or observer given then is logged and not kept,
// and the queries answer false (0).
#pragma once

#include "halvorn/Export.h"

namespace halvorn {

class HALVORN_EXPORT NodeJSWatchdog {
 public:
  // How long script runs without the main thread coming back to the loop
  // before it counts as busy.
  static constexpr int kBusyAfterMs = 300;
  // How often Qt's events are processed while a busy script runs.
  static constexpr int kServeIntervalMs = 30;
  // How long a quit signal waits for the loop before it interrupts script.
  static constexpr int kSignalGraceMs = 150;

  // The error of an entry into script whose script was interrupted.
  static constexpr const char* kInterruptedDescription = "Interrupted";
  // The error of an entry into script refused while a busy script runs.
  static constexpr const char* kRefusedDescription = "evaluation refused: a script is still running";

  class Observer {
   public:
    virtual ~Observer() = default;
    // Inside the busy script (an engine interrupt), before the first events
    // are processed for it. Do not call into script here.
    virtual void scriptBecameBusy() {}
    // When the main thread has come back from the busy script: the script
    // returned, threw or was interrupted (or it opened a nested event loop,
    // which serves events by itself).
    virtual void scriptBusyEnded() {}
  };

  // Not owned; remove an observer before it goes.
  static void addObserver(Observer* observer);
  static void removeObserver(Observer* observer);

  // True while Qt's events are processed inside a busy script: that is, in an
  // event handler that runs while script is stuck below it.
  static bool isScriptBusy();

  // Ends the busy script, as described above. Returns false, and does
  // nothing, when no busy script runs (there is nothing below the caller to
  // interrupt).
  static bool interruptScript();

  // How many scripts have been interrupted so far. A caller that wants to
  // know whether an entry's work was interrupted anywhere (also in the
  // promise jobs it queued, which run after its result came back) compares
  // the counts before and after.
  static unsigned long long interruptionCount();

  // Whether busy script is watched (the default) at all. Off, script keeps
  // the main thread for as long as it runs, as in node: no events are
  // processed inside it, nothing interrupts it, and quit signals, still
  // noticed off the main thread, are served once the loop gets to them. For
  // applications that must never process events inside script, and to
  // measure what the watch costs. Not while a busy script runs.
  // isWatching() also answers false when the host could not start the watch
  // (the system refused its thread's loop; the log says so).
  static void setWatching(bool watching);
  static bool isWatching();

  // Whether `signal` (SIGINT or SIGTERM) that interrupted a script should do
  // nothing more. Default false: the signal is then served as usual.
  static void setInterruptOnly(int signal, bool interruptOnly);
};

}  // namespace halvorn
