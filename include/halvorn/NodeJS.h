// Halvorn: Node.js on an application's main thread, in one event loop with Qt.
//
// An application's main does nothing but
//     return NodeJSApplicationMain(argc, argv);
// The framework then starts node with the bundle's main.js, loads the main
// user-interface file, finishes the launch and serves node's timers and I/O
// and Qt's events in one loop until the application quits.
#pragma once

#include <v8.h>

#include <QString>

#include <functional>

#include "halvorn/Export.h"
#include "halvorn/NodeJSError.h"
#include "halvorn/platform/Application.h"

// The framework's entry. Creates the application object, starts node with
// <resources>/main.js (or ./main.js without a bundle) and every application
// argument unchanged in process.argv after it, and runs the combined loop.
// In normal operation the process ends inside that loop and this never
// returns; otherwise it returns the runtime's status.
HALVORN_EXPORT int NodeJSApplicationMain(int argc, const char* const argv[]);

namespace halvorn {

// The facade of the runtime. Its one instance becomes the application's
// delegate when the combined loop starts and answers quit requests with
// graceful shutdown: while the runtime still holds event sources, the first
// request is cancelled and the application terminates by itself once they
// are gone; a second request terminates at once.
//
// Everything here runs on the main thread.
class HALVORN_EXPORT NodeJS : public ApplicationDelegate {
 public:
  // The one instance; created on first use, when it also becomes the
  // application's delegate. It belongs to the runtime's state and lives as
  // long as the runtime runs (in an application, until the process ends).
  // Null, with a log line, before the combined loop started: there is no
  // runtime then whose quit requests it could answer.
  static NodeJS* sharedInstance();

  // Drops the combined loop's own reference on the event loop (once) and moves
  // the termination state forward: running → shutdown requested (while the
  // runtime holds sources) → terminate. Answers TerminateNow unless the state
  // is now "shutdown requested".
  static TerminateReply gracefulShutdown();

  // The number of event sources the runtime holds: the loop's reference count,
  // less the loop's own reference while the state is "running".
  static int registeredEvents();

  // Called (main thread) when gracefulShutdown() postpones quitting, that is
  // when the state goes from 0 to 1, with the number of sources still held.
  // An empty handler (the default) is none.
  static void setQuitPostponedHandler(std::function<void(int sources)> handler);

  // Serves the combined loop (the runtime's due work and I/O, and Qt's
  // events) in turns nested in the running one, until `done` answers true
  // (asked before each turn and after its pump) or `timeoutMs` passed;
  // returns whether `done` answered true. For native code that waits for
  // script, as a test does.
  // Called from inside the runtime's own callbacks (script → native → here),
  // or before the combined loop started, it serves nothing: it logs and gives
  // `done`'s answer at once, since the runtime's loop is not reentrant.
  static bool runLoopUntil(const std::function<bool()>& done, int timeoutMs);

  // Whether the runtime has work due now: its earliest timer has come, it has
  // pending or idle work, or its I/O is ready (asked of the kernel at most
  // once a millisecond; otherwise no system call). Native work on the main
  // thread that goes on in slices (output handed to a view chunk by chunk)
  // ends its slice when this answers true, so that the combined loop serves
  // the runtime before the next slice. False while the combined loop is not
  // running.
  static bool runtimeDue();
  // Serves the runtime now when it is due (as above) and may run here: not
  // while script is on the stack, not inside the runtime's own turn, not
  // while the watchdog serves events inside a busy script, and at most once
  // every quarter of a millisecond. For native work that goes on in slices,
  // between two of its pieces, so that node's timers do not wait for the
  // rest of the slice nor for what Qt dispatches after it. Script may run
  // inside, so nothing may be half done where it is called. Nothing while
  // the combined loop is not running.
  static void takeTurnIfDue();

  // --- Evaluation. Usable from the moment the combined loop captured the main
  // context. Results are handles escaped into the caller's handle scope, so the
  // caller keeps one open. Entry from native code at the outermost level runs
  // inside a node callback scope: ticks and promise jobs the script queued run
  // when the call returns. Nested use (script → native → eval) is allowed.
  // Once the runtime has ended (in at-exit handlers and static destructors,
  // after exitProcess() or a quit), compile(), eval(), NodeJSScript::run()
  // and the calls of NodeJSFunction touch nothing and fail with "the runtime
  // has ended".

  // The main context: the runtime's one context, in which main.js ran, as a
  // new handle in the caller's handle scope. Empty before the combined loop
  // started (and then usable without a handle scope).
  static v8::Local<v8::Context> mainContext();

  // The main context's global `process`. Empty before the main context exists,
  // and when a script has replaced that global with something not an object.
  static v8::Local<v8::Object> process();

  // Compiles `source` (up to its first U+0000) in the main context, or in
  // `context` entered after it. A null `origin` compiles without a resource
  // name. Asserts that the main context exists. On failure: an empty handle
  // and, through `error`, the engine's record, or "internal error" when nothing
  // was thrown. A null `source` fails with "no source text" and compiles
  // nothing; an empty one compiles. When the engine cannot continue after the
  // failure (TerminateExecution) and `error` was given, logs
  // "fatal: <record's description()>" and ends the process with status 3.
  static v8::Local<v8::Script> compile(const QString& source, const QString& origin = QString(),
                                       v8::Local<v8::Context> context = {}, NodeJSError* error = nullptr);

  // compile(), then runs the script in the context it was bound to. Returns its
  // completion value; failures as for compile(). A run that fails without an
  // exception (the engine refused to start it) gives a record without
  // description.
  static v8::Local<v8::Value> eval(const QString& source, const QString& origin = QString(),
                                   v8::Local<v8::Context> context = {}, NodeJSError* error = nullptr);

  // Answers with gracefulShutdown(). Asked while Qt's events are processed
  // inside a busy script (NodeJSWatchdog.h), it cancels instead, interrupts
  // that script and asks the application to terminate again once the script
  // has unwound.
  TerminateReply applicationShouldTerminate() override;

 protected:
  NodeJS() = default;
};

// Ends the process the way node's process.exit(status) does: "exit" listeners
// run, the runtime shuts down, and the process ends with `status`, from any
// depth of native or script frames. Only while the runtime runs (from the
// launch of the application until it ends).
[[noreturn]] HALVORN_EXPORT void exitProcess(int status);

}  // namespace halvorn
