// The combined loop: node's event loop and Qt's on the main thread, as one.
//
// Each turn pumps the runtime without blocking when it has work due, then
// waits for Qt events no longer than the runtime's next timer, serving the
// runtime's I/O as soon as it arrives.
//
// Under Qt's glib dispatcher (xcb and offscreen here) the wait is, whenever it
// can be, the runtime's own: glib's poll is skipped, and the runtime's loop
// blocks in its epoll_wait with glib's descriptors in it (as one descriptor, a
// DescriptorSet) and glib's timeout as a timer; it returns to glib once one of
// glib's descriptors is ready or glib's timeout has come, or once it ran the
// runtime's callbacks and glib, asked again, has a source ready (an event the
// callbacks posted), a sooner timeout (a Qt timer they started) or other
// descriptors. glib is asked just before each of the runtime's polls (from a
// prepare handle, the wait being one run of the runtime's loop), except
// where what arrived during the callbacks is served first. A wake-up by the
// runtime's I/O then goes from the kernel straight to its callback, as in
// node's own loop. glib's poll still waits
// where the runtime must not run (inside a pump, while the watchdog serves
// Qt's events in a busy script), where glib asks for no wait, and once after
// each wake-up for Qt; then the runtime's epoll descriptor is one of glib's
// (a GSource whose prepare gives glib the runtime's timeout and whose check
// its readiness), and a wake-up by it pumps the runtime.
//
// Under any other dispatcher the descriptor source is a QSocketNotifier, and
// a Qt timer bounds the wait. The loop owns its handles. The host state owns
// the loop. Main thread only.
#pragma once

#include <uv.h>
#include <v8.h>

#include <QSocketNotifier>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "../runtime/EventLoop.h"
#include "DescriptorSet.h"
#include "TurnsBetweenEvents.h"

// glib's GPollFD, whose header stays out of this one.
typedef struct _GPollFD GPollFD;

namespace halvorn::host {

class Watchdog;

using halvorn::runtime::loop_fdchangecount;
using halvorn::runtime::loop_next_waittime;
using halvorn::runtime::loop_polled_count;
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
  // Pumps the runtime when it is due and may run (TurnsBetweenEvents).
  void TakeTurnIfDue();

  // One turn: pump, then (unless `stop` answers true by then) wait for Qt
  // events until the runtime's next timer, at most `longest` seconds. Returns
  // false when the runtime holds no reference any more. Where the wait is the
  // runtime's own (see the file's comment) it serves the runtime's callbacks
  // without ending, and asks `stop` after each of its wake-ups: whatever the
  // caller waits for must show in `stop`, not in the turn's end.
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

  // For glib's poll function only (CombinedLoop.cpp); `fds` are its GPollFDs.
  // TakeWait takes the wait when the runtime may run and glib would block,
  // and glib's descriptors could be put in the set; the poll function then
  // returns at once, nothing ready, and the wait's source blocks in the
  // runtime. It runs no callback. Answering false, glib polls itself (for
  // `*timeoutMs`, which it may shorten), and PolledByGlib hears what it found.
  bool TakeWait(const void* fds, unsigned count, int* timeoutMs);
  void PolledByGlib(const void* fds, unsigned count, int ready);

 private:
  void KqueueCallback();

  // Qt's own dispatcher only, before each of its blocks: script that a Qt
  // event ran during the turn's wait (an event posted from another thread
  // is delivered at the top of the next wait, after the turn computed it)
  // may have started a runtime timer sooner than the wait's deadline, or work
  // due now. glib's prepare asks anew in every iteration anyway.
  void ShortenDeadline();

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

  // The runtime's own wait under glib (see the file's comment).
  struct GlibWait;
  void CreateGlibWait();
  void DestroyGlibWait();
  // The wait taken, from the dispatch of the wait's GSource. In the turn's
  // own wait it goes on after the runtime's callbacks as long as glib, asked
  // anew (prepare and query), would go on waiting on the same descriptors and
  // the turn's `stop` does not answer true: Qt and the turn's caller see what
  // the callbacks did as they would after a return to glib, without one.
  void WaitInRuntime();
  // The wait: one run of the runtime's loop (UV_RUN_DEFAULT) that BeforePoll
  // ends, or Qt's descriptors or timeout (EndWaitRun), as node's own loop
  // runs: the runtime's iterations follow one another without a return
  // between them.
  void RunWait();
  // Ends the wait's run after the current iteration (uv_stop); only inside it.
  void EndWaitRun();
  // The wait's prepare handle, just before each of the run's polls: whether
  // the poll may block (else EndWaitRun). Once callbacks ran, that is
  // WaitGoesOn's answer.
  void BeforePoll();
  // The wait's timer, for glib's timeout of `timeoutMs` (-1: none); it stays
  // armed from one poll to the next of the same wait.
  void ArmWaitTimer(int timeoutMs);
  // Whether the turn's wait goes on after callbacks, its timer armed for
  // glib's timeout. After a wake-up for several descriptors, what arrived on
  // the runtime's descriptors while their callbacks ran is served first,
  // glib asked only before the poll after it: a message on many connections
  // at once wakes the wait for some and finds the rest ready once their
  // callbacks are done, and glib's prepare and query, cold after the
  // callbacks, would come before them (about 10 us at 16 connections). Not
  // twice in a row, so that Qt is asked at least every other batch.
  bool WaitGoesOn();
  // Whether the kernel holds events for the runtime's loop (one poll of its
  // descriptor, taking none of them).
  bool DescriptorsReady() const;
  // Whether glib, asked now, would go on waiting on the descriptors the wait
  // was given, and for how long (-1: no limit).
  bool GlibGoesOnWaiting(int* timeoutMs);
  // The thread left the runtime's wait: at its first entry into script, or
  // once the runtime's loop returned.
  void LeftWait();
  static void BeforeCallEntered(v8::Isolate* isolate);

  uv_loop_t* loop_;
  v8::Isolate* isolate_ = nullptr;
  // The isolate's watchdog once WatchQuitSignals started it (null before, or
  // when it could not start). The host state owns it and outlives the loop.
  Watchdog* watchdog_ = nullptr;
  bool reportIdle_ = false;
  GlibSource* glib_ = nullptr;
  GlibWait* wait_ = nullptr;
  std::unique_ptr<DescriptorSet> qtDescriptors_;
  // The set's watcher in the runtime's loop, and the timer of glib's timeout
  // during the wait; neither keeps the loop alive.
  halvorn::runtime::UvHandle<uv_poll_t> qtReady_;
  halvorn::runtime::UvHandle<uv_timer_t> waitTimer_;
  // The wait's question before each poll (BeforePoll); started only while
  // the wait's run goes on, and keeps nothing alive.
  halvorn::runtime::UvHandle<uv_prepare_t> beforePoll_;
  // Set by TakeWait, for the wait's dispatch.
  std::vector<DescriptorSet::Member> taken_;
  bool waitTaken_ = false;
  int takenTimeoutMs_ = -1;
  // The turn's `stop` while its wait runs (an empty function: none); null
  // outside a turn's wait.
  const std::function<bool()>* turnStop_ = nullptr;
  // The wait's run goes on (RunWait), and it was asked to end.
  bool inWaitRun_ = false;
  bool waitRunEnds_ = false;
  // No poll of the run yet; glib was asked before the last poll (not: the
  // poll served what had arrived during callbacks).
  bool firstPoll_ = false;
  bool askedGlib_ = false;
  // GlibGoesOnWaiting's buffers.
  std::vector<GPollFD> queried_;
  std::vector<DescriptorSet::Member> polled_;
  // The thread waits in the runtime, or runs its callbacks after it has not
  // entered script yet.
  bool inRuntimeWait_ = false;
  // How many descriptors the last poll found ready, as seen at its first
  // entry into script (0: none entered it).
  unsigned readyAtWake_ = 0;
  // The set's descriptor woke the runtime's wait: glib polls once itself.
  bool qtWasReady_ = false;
  bool pollOnce_ = false;
  // glib's poll saw Qt's descriptors ready: verify the set before the next
  // wait (see DescriptorSet::Update).
  bool verifySet_ = true;
  // The end of the current wait under the glib source, in glib's monotonic
  // microseconds; 0 while no wait of a turn runs.
  std::int64_t waitUntil_ = 0;
  bool pumping_ = false;
  QTimer deadline_;
  std::unique_ptr<QSocketNotifier> source_;
  std::unique_ptr<TurnsBetweenEvents> turns_;
};

}  // namespace halvorn::host
