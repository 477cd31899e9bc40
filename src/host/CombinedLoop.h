// The combined loop: node's event loop and Qt's on the main thread, as one.
//
// Each turn pumps the runtime without blocking, then waits for Qt events no
// longer than the runtime's next timer. While the thread waits, the
// descriptor source, libuv's epoll descriptor in Qt's wait, pumps the runtime
// as soon as I/O arrives. Under Qt's glib dispatcher (xcb and offscreen here)
// the source is a GSource of glib's own: its prepare gives glib the runtime's
// timeout and its check the descriptor's readiness, so the one poll of the
// wait serves both and a wake-up goes straight to the pump. Under any other
// dispatcher it is a QSocketNotifier, and a Qt timer bounds the wait. The loop
// owns its handles. The host state owns the loop. Main thread only.
#pragma once

#include <uv.h>
#include <v8.h>

#include <QSocketNotifier>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>

#include "../runtime/EventLoop.h"
#include "TurnsBetweenEvents.h"

namespace halvorn::host {

using halvorn::runtime::loop_fdchangecount;
using halvorn::runtime::loop_next_waittime;
using halvorn::runtime::loop_refcount;

// Without a descriptor source, I/O is served when the wait ends; waits are
// then kept this short so that it is not served late by much.
constexpr double kWaitWithoutDescriptorSource = 0.01;

class CombinedLoop {
 public:
  explicit CombinedLoop(uv_loop_t* loop);
  ~CombinedLoop();
  CombinedLoop(const CombinedLoop&) = delete;
  CombinedLoop& operator=(const CombinedLoop&) = delete;

  // Runs everything in the runtime that is due now, without blocking. Repeats
  // while descriptor changes wait for epoll, so that every watcher a callback
  // started is known to epoll before the thread waits on it. Does nothing when
  // called from inside a pump (a nested Qt event loop opened by native code
  // that a script called): uv_run is not reentrant, the outer pump finishes.
  //
  // Does nothing either while Qt's events are processed inside a busy script
  // (see NodeJSWatchdog.h): the script below is in the middle of its work.
  void PumpNode();

  // The descriptor source: libuv's epoll descriptor, readable whenever the
  // kernel holds events for the loop. Level-triggered, so no re-arming. When
  // the descriptor cannot be watched, the loop logs it and keeps its waits
  // short instead (kWaitWithoutDescriptorSource).
  void CreateDescriptorSource();

  // V8's CPU profiler counts the time the thread waits in Qt as idle, not as
  // time spent in native code (node tells it only around its own poll).
  // Nested Qt loops' waits count too; V8 ignores the call while script is on
  // the stack.
  void ReportWaitsAsIdle(v8::Isolate* isolate);

  // Quit requests by signal: a desktop session asks an application to quit
  // with SIGTERM. Noticed by the watchdog's thread, so that script that never
  // returns cannot keep them out, and served on the main thread by the loop;
  // nothing of it keeps the runtime alive.
  void WatchQuitSignals();

  // Once nothing else keeps the loop alive for good, the quit requests must:
  // a loop that is not alive never polls, so a signal would go unserved.
  void KeepServingQuitSignals();

  // The runtime's turn between the window system's events inside one Qt
  // dispatch, whenever it is due (TurnsBetweenEvents.h).
  void GiveTurnsBetweenEvents();
  // Whether the runtime is due now (TurnsBetweenEvents::due); false before
  // GiveTurnsBetweenEvents().
  bool RuntimeDue();

  // One turn: pump, then (unless `stop` answers true by then) wait for Qt
  // events until the runtime's next timer, at most `longest` seconds. Returns
  // false when the runtime holds no reference any more.
  //
  // The pump is left out when it could only collect ready descriptors: the
  // descriptor source wakes the wait for those, and pumps then. A wake-up by
  // I/O is so served by one run of the runtime's loop, as in node's own loop,
  // instead of the source's run and then an empty one at the top of the turn.
  bool Turn(double longest = halvorn::runtime::kLongestWait, const std::function<bool()>& stop = {});

  // Whether a pump is on the stack: script called the native code now running.
  bool pumping() const { return pumping_; }

  // Waits for Qt events and dispatches them, for at most `seconds`.
  void WaitForEvents(double seconds);

 private:
  void KqueueCallback();

  // Whether the turn must pump: the runtime has work due now, or ready I/O
  // would go unnoticed in the wait (no descriptor source, or it is off).
  bool PumpDue();

  // A loop that is not alive leaves its descriptor readable (node's unref'd
  // task handle) while uv_run does nothing: the source would fire without end.
  void UpdateSource();

  // Whether ready I/O wakes the wait: a source exists and is on.
  bool Watching() const;

  // The GSource's side (see the file's comment); CombinedLoop.cpp.
  struct GlibSource;
  bool GlibPrepare(int* timeoutMs);
  bool GlibCheck();
  void GlibDispatch();
  bool CreateGlibSource(int fd);
  // Whether the runtime may be pumped from the source now.
  bool SourceActive() const;

  uv_loop_t* loop_;
  GlibSource* glib_ = nullptr;
  // The end of the current wait under the glib source, in glib's monotonic
  // microseconds; 0 while no wait of a turn runs.
  std::int64_t waitUntil_ = 0;
  bool pumping_ = false;
  QTimer deadline_;
  std::unique_ptr<QSocketNotifier> source_;
  std::unique_ptr<TurnsBetweenEvents> turns_;
};

}  // namespace halvorn::host
