#include "CombinedLoop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>

#include <glib.h>
#include <poll.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "Watchdog.h"
#include "halvorn/Log.h"

namespace halvorn::host {

// A GSource of our own: `Source` begins with its GSource (glib allocates the
// whole struct, g_source_new with sizeof(Source)) and has static Prepare,
// Check and Dispatch.
template <class Source>
struct GlibSourceFuncs {
  static Source* Of(GSource* source) { return reinterpret_cast<Source*>(source); }
  static GSourceFuncs* Funcs() {
    static GSourceFuncs funcs = {&Source::Prepare, &Source::Check, &Source::Dispatch, nullptr, nullptr, nullptr};
    return &funcs;
  }
};

// A GSource whose one descriptor is libuv's epoll descriptor. Its GPollFD is
// our own, so that turning it off and on is a field's change that glib reads
// at its next poll, with no wake-up of the context.
struct CombinedLoop::GlibSource : GlibSourceFuncs<CombinedLoop::GlibSource> {
  GSource base;
  CombinedLoop* loop;
  GPollFD poll;

  static gboolean Prepare(GSource* source, gint* timeout) {
    return Of(source)->loop->GlibPrepare(timeout) ? TRUE : FALSE;
  }
  static gboolean Check(GSource* source) { return Of(source)->loop->GlibCheck() ? TRUE : FALSE; }
  static gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
    Of(source)->loop->GlibDispatch();
    return G_SOURCE_CONTINUE;
  }
};

// The GSource of the runtime's wait. It has no descriptor, and a priority
// below every source of Qt's (whose lowest, the idle timers', is
// G_PRIORITY_DEFAULT_IDLE): glib dispatches it only in an iteration where no
// other source is ready, so that the descriptors and the timeout the wait was
// given are still glib's when it blocks.
struct CombinedLoop::GlibWait : GlibSourceFuncs<CombinedLoop::GlibWait> {
  GSource base;
  CombinedLoop* loop;

  static constexpr int kPriority = G_PRIORITY_LOW;

  static gboolean Prepare(GSource*, gint* timeout) {
    *timeout = -1;
    return FALSE;
  }
  static gboolean Check(GSource* source) { return Of(source)->loop->waitTaken_ ? TRUE : FALSE; }
  static gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
    Of(source)->loop->WaitInRuntime();
    return G_SOURCE_CONTINUE;
  }
};

namespace {

// glib's poll function gets no user data; the one combined loop of the main
// thread's default context is found here, and glib's own poll function.
CombinedLoop* gWaitOwner = nullptr;
GPollFunc gGlibPoll = nullptr;

gint PollOrTakeTheWait(GPollFD* fds, guint count, gint timeoutMs) {
  CombinedLoop* loop = gWaitOwner;
  if (loop && loop->TakeWait(fds, count, &timeoutMs)) return 0;
  const gint ready = gGlibPoll(fds, count, timeoutMs);
  if (loop) loop->PolledByGlib(fds, count, ready);
  return ready;
}

bool QtWaitsInGlib() {
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  return dispatcher && dispatcher->inherits("QEventDispatcherGlib");
}

}  // namespace

CombinedLoop::CombinedLoop(uv_loop_t* loop) : loop_(loop) {
  deadline_.setSingleShot(true);
  deadline_.setTimerType(Qt::PreciseTimer);
}

CombinedLoop::~CombinedLoop() {
  DestroyGlibWait();
  if (!glib_) return;
  g_source_destroy(&glib_->base);
  g_source_unref(&glib_->base);
}

void CombinedLoop::PumpNode() {
  if (pumping_) {
    // The descriptor stays readable until the outer pump serves it.
    if (source_) source_->setEnabled(false);
    if (glib_) glib_->poll.events = 0;
    return;
  }
  if (ScriptEntriesRefused(watchdog_)) return;
  pumping_ = true;
  uv_update_time(loop_);
  // A timer that fell due while the run's callbacks ran (a long burst of
  // script from a setImmediate) gets one more run now, as node's own loop
  // would serve it at the top of its next iteration, rather than waiting
  // for whatever Qt dispatches next. Once per pump, so that timers that keep
  // coming due cannot keep Qt waiting.
  bool timerRun = false;
  for (;;) {
    LoopCheckpoint(watchdog_);
    uv_run(loop_, UV_RUN_NOWAIT);
    if (!uv_loop_alive(loop_)) break;
    if (loop_fdchangecount(loop_) != 0) continue;
    if (timerRun || !halvorn::runtime::loop_timer_due(loop_)) break;
    timerRun = true;
  }
  pumping_ = false;
  LoopCheckpoint(watchdog_);
  UpdateSource();
  if (turns_) turns_->scheduled();
}

void CombinedLoop::CreateDescriptorSource() {
  const int fd = uv_backend_fd(loop_);
  if (fd >= 0 && QtWaitsInGlib() && CreateGlibSource(fd)) {
    CreateGlibWait();
    return;
  }
  if (fd >= 0) source_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  if (!source_ || !source_->isValid()) {
    source_.reset();
    Log("NodeMain: cannot watch the event loop's descriptor; I/O is served between Qt events, "
        "at least every %g s",
        kWaitWithoutDescriptorSource);
    return;
  }
  QObject::connect(source_.get(), &QSocketNotifier::activated, [this] { KqueueCallback(); });
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, source_.get(), [this] { ShortenDeadline(); });
  }
  UpdateSource();
}

void CombinedLoop::ShortenDeadline() {
  if (!deadline_.isActive() || pumping_ || ScriptEntriesRefused(watchdog_) || !uv_loop_alive(loop_)) return;
  const double wait = loop_next_waittime(loop_);
  const auto ms = static_cast<int>(std::ceil(wait * 1000.0 - 1e-6));
  if (deadline_.remainingTime() > ms) deadline_.start(ms);
}

void CombinedLoop::ReportWaitsAsIdle(v8::Isolate* isolate) {
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  if (!dispatcher) return;
  isolate_ = isolate;
  reportIdle_ = true;
  QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [isolate] { isolate->SetIdle(true); });
  QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [isolate] { isolate->SetIdle(false); });
}

void CombinedLoop::WatchQuitSignals() {
  StartWatchdog(v8::Isolate::GetCurrent(), loop_);
  watchdog_ = TheWatchdog();
}

void CombinedLoop::KeepServingQuitSignals() { KeepServingQuitRequests(); }

void CombinedLoop::GiveTurnsBetweenEvents() {
  turns_ = std::make_unique<TurnsBetweenEvents>(
      loop_, [this] { PumpNode(); }, qtDescriptors_ ? qtDescriptors_->fd() : -1);
  turns_->scheduled();
}

bool CombinedLoop::RuntimeDue() { return turns_ && turns_->due(); }

void CombinedLoop::TakeTurnIfDue() {
  if (turns_) turns_->pumpIfDue();
}

bool CombinedLoop::Turn(double longest, const std::function<bool()>& stop) {
  v8::HandleScope turnScope(v8::Isolate::GetCurrent());
  if (PumpDue()) PumpNode();
  if (loop_refcount(loop_) == 0) return false;
  if (stop && stop()) return true;
  double wait = std::fmin(loop_next_waittime(loop_), longest);
  if (!source_ && !glib_) wait = std::fmin(wait, kWaitWithoutDescriptorSource);
  const std::function<bool()>* outer = turnStop_;
  turnStop_ = &stop;
  WaitForEvents(wait);
  turnStop_ = outer;
  return true;
}

void CombinedLoop::WaitForEvents(double seconds) {
  LoopWaits();
  if (seconds <= 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return;
  }
  // Whole milliseconds, as libuv counts them; the tolerance keeps a wait of
  // 2.007 s (2007.0000000000002 ms in floating point) from becoming 2008 ms.
  const auto ms = static_cast<std::int64_t>(std::ceil(seconds * 1000.0 - 1e-6));
  if (glib_) {
    waitUntil_ = g_get_monotonic_time() + ms * 1000;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    waitUntil_ = 0;
    return;
  }
  deadline_.start(static_cast<int>(ms));
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  deadline_.stop();
}

void CombinedLoop::KqueueCallback() { PumpNode(); }

bool CombinedLoop::PumpDue() {
  // Without a watched descriptor, ready I/O shows nowhere but in a pump.
  if (!Watching()) return true;
  return halvorn::runtime::loop_has_due_work(loop_);
}

void CombinedLoop::UpdateSource() {
  if (source_) source_->setEnabled(uv_loop_alive(loop_));
  if (glib_) glib_->poll.events = uv_loop_alive(loop_) ? G_IO_IN : 0;
}

bool CombinedLoop::Watching() const {
  // The GSource's descriptor is left out of single polls (GlibPrepare), but
  // it is on whenever it may pump.
  return (source_ && source_->isEnabled()) || (glib_ && SourceActive());
}

bool CombinedLoop::CreateGlibSource(int fd) {
  // Qt's glib dispatcher waits in the default context on the main thread.
  GSource* source = g_source_new(GlibSource::Funcs(), sizeof(GlibSource));
  glib_ = GlibSource::Of(source);
  glib_->loop = this;
  glib_->poll = GPollFD{fd, G_IO_IN, 0};
  g_source_add_poll(source, &glib_->poll);
  // glib blocks a source that cannot recurse while it dispatches, taking its
  // descriptor out of the poll set and back, each time with a wake-up of the
  // context (a write and a read of its eventfd and one more poll). Recursion
  // is harmless: inside the pump SourceActive() answers false.
  g_source_set_can_recurse(source, TRUE);
  g_source_set_name(source, "halvorn: node's event loop");
  if (g_source_attach(source, g_main_context_default()) == 0) {
    g_source_unref(source);
    glib_ = nullptr;
    return false;
  }
  UpdateSource();
  return true;
}

bool CombinedLoop::SourceActive() const { return !pumping_ && !ScriptEntriesRefused(watchdog_) && uv_loop_alive(loop_); }

// These run in every iteration of glib's default context: in Qt loops nested
// in a pump (SourceActive answers false there, and the descriptor is left out
// of the poll) and in Qt loops outside turns, where the runtime's timers and
// I/O are served as in a turn's wait.
bool CombinedLoop::GlibPrepare(int* timeoutMs) {
  int timeout = -1;
  bool ready = false;
  if (SourceActive()) {
    glib_->poll.events = pollOnce_ ? 0 : G_IO_IN;
    ready = halvorn::runtime::loop_has_due_work(loop_);
    timeout = ready ? 0 : uv_backend_timeout(loop_);
  } else {
    glib_->poll.events = 0;
  }
  if (waitUntil_ != 0) {
    const std::int64_t left = waitUntil_ - g_get_monotonic_time();
    const int leftMs = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
    if (timeout < 0 || leftMs < timeout) timeout = leftMs;
    ready = ready || left <= 0;
  }
  *timeoutMs = timeout;
  return ready;
}

bool CombinedLoop::GlibCheck() {
  if (waitUntil_ != 0 && g_get_monotonic_time() >= waitUntil_) return true;
  if (!SourceActive()) return false;
  return (glib_->poll.revents & G_IO_IN) != 0 || halvorn::runtime::loop_has_due_work(loop_);
}

void CombinedLoop::GlibDispatch() {
  // The turn's wait ends with this dispatch (Qt returns once a source ran).
  waitUntil_ = 0;
  if (SourceActive()) PumpNode();
}

// --- The runtime's own wait under glib.

void CombinedLoop::CreateGlibWait() {
  qtDescriptors_ = DescriptorSet::Create();
  if (!qtDescriptors_) {
    Log("NodeMain: no epoll set for Qt's descriptors (%s); Qt's wait serves the runtime's I/O", std::strerror(errno));
    return;
  }
  GSource* source = g_source_new(GlibWait::Funcs(), sizeof(GlibWait));
  wait_ = GlibWait::Of(source);
  wait_->loop = this;
  int status = uv_poll_init(loop_, qtReady_.get(), qtDescriptors_->fd());
  if (status == 0) {
    qtReady_.markInitialised();
    qtReady_.get()->data = this;
    status = uv_poll_start(qtReady_.get(), UV_READABLE, [](uv_poll_t* handle, int, int) {
      auto* loop = static_cast<CombinedLoop*>(handle->data);
      loop->qtWasReady_ = true;
      loop->EndWaitRun();
    });
  }
  if (status == 0) {
    uv_unref(qtReady_.handle());
    status = uv_timer_init(loop_, waitTimer_.get());
    waitTimer_.get()->data = this;
  }
  if (status == 0) {
    waitTimer_.markInitialised();
    uv_unref(waitTimer_.handle());
    status = uv_prepare_init(loop_, beforePoll_.get());
    beforePoll_.get()->data = this;
  }
  if (status != 0) {
    Log("NodeMain: the runtime's loop cannot watch Qt's descriptors (%s); Qt's wait serves the runtime's I/O",
        uv_strerror(status));
    DestroyGlibWait();
    return;
  }
  beforePoll_.markInitialised();
  uv_unref(beforePoll_.handle());
  g_source_set_priority(source, GlibWait::kPriority);
  g_source_set_name(source, "halvorn: the runtime's wait");
  GMainContext* context = g_main_context_default();
  if (g_source_attach(source, context) == 0) {
    DestroyGlibWait();
    return;
  }
  gGlibPoll = g_main_context_get_poll_func(context);
  gWaitOwner = this;
  g_main_context_set_poll_func(context, &PollOrTakeTheWait);
  if (!isolate_) isolate_ = v8::Isolate::GetCurrent();
  isolate_->AddBeforeCallEnteredCallback(&CombinedLoop::BeforeCallEntered);
}

void CombinedLoop::DestroyGlibWait() {
  if (gWaitOwner == this) {
    g_main_context_set_poll_func(g_main_context_default(), gGlibPoll);
    gWaitOwner = nullptr;
    isolate_->RemoveBeforeCallEnteredCallback(&CombinedLoop::BeforeCallEntered);
  }
  if (wait_) {
    GSource* source = &wait_->base;
    if (g_source_get_context(source)) g_source_destroy(source);
    g_source_unref(source);
    wait_ = nullptr;
  }
  qtReady_.reset();
  waitTimer_.reset();
  beforePoll_.reset();
  qtDescriptors_.reset();
}

bool CombinedLoop::TakeWait(const void* fds, unsigned count, int* timeoutMs) {
  waitTaken_ = false;
  if (pollOnce_) {
    // Woken for Qt: glib's own poll tells its sources which descriptor it
    // was, without waiting (the next wait is the runtime's again) and without
    // the runtime's descriptor, which the set kept readable (GlibPrepare).
    pollOnce_ = false;
    *timeoutMs = 0;
    return false;
  }
  // glib asks for no wait (sources are ready, or the iteration may not block).
  if (*timeoutMs == 0 || !wait_ || !SourceActive()) return false;
  const auto* polls = static_cast<const GPollFD*>(fds);
  taken_.clear();
  for (unsigned i = 0; i < count; ++i) {
    // The runtime's own descriptor is the one the wait blocks on.
    if (polls[i].fd == glib_->poll.fd || polls[i].events == 0) continue;
    taken_.push_back({polls[i].fd, static_cast<std::uint32_t>(polls[i].events)});
  }
  DescriptorSet::Normalise(taken_);
  if (!qtDescriptors_->Update(taken_, verifySet_)) return false;
  verifySet_ = false;
  takenTimeoutMs_ = *timeoutMs;
  waitTaken_ = true;
  return true;
}

void CombinedLoop::PolledByGlib(const void* fds, unsigned count, int ready) {
  if (ready <= 0) return;
  const auto* polls = static_cast<const GPollFD*>(fds);
  for (unsigned i = 0; i < count; ++i) {
    // Qt's descriptor set changes only with a wake-up of glib's context, and
    // glib takes that wake-up only once its poll saw it.
    if (polls[i].revents != 0 && (!glib_ || polls[i].fd != glib_->poll.fd)) {
      verifySet_ = true;
      return;
    }
  }
}

void CombinedLoop::WaitInRuntime() {
  waitTaken_ = false;
  if (SourceActive()) RunWait();
  // The turn's wait ends with this dispatch, as with the source's.
  waitUntil_ = 0;
  UpdateSource();
}

void CombinedLoop::ArmWaitTimer(int timeoutMs) {
  uv_timer_t* timer = waitTimer_.get();
  if (timeoutMs < 0) {
    uv_timer_stop(timer);
    return;
  }
  uv_update_time(loop_);
  const auto timeout = static_cast<std::uint64_t>(timeoutMs);
  if (uv_is_active(waitTimer_.handle())) {
    // glib counts whole milliseconds from a clock of its own, so one deadline
    // may come a millisecond either way; one the timer ends the wait at
    // already (at worst a millisecond early, and glib then waits again)
    // spares a timer's removal and insertion at every wake-up.
    const std::uint64_t dueIn = uv_timer_get_due_in(timer);
    if (dueIn <= timeout && dueIn + 1 >= timeout) return;
  }
  uv_timer_start(
      timer, [](uv_timer_t* t) { static_cast<CombinedLoop*>(t->data)->EndWaitRun(); }, timeout, 0);
}

void CombinedLoop::EndWaitRun() {
  if (!inWaitRun_ || waitRunEnds_) return;
  waitRunEnds_ = true;
  uv_stop(loop_);
}

void CombinedLoop::RunWait() {
  ArmWaitTimer(takenTimeoutMs_);
  qtWasReady_ = false;
  waitRunEnds_ = false;
  askedGlib_ = true;
  firstPoll_ = true;
  pumping_ = true;
  inWaitRun_ = true;
  // Until the first entry into script: whether the first poll may block on
  // what glib was told (BeforePoll).
  inRuntimeWait_ = true;
  uv_prepare_start(beforePoll_.get(), [](uv_prepare_t* handle) { static_cast<CombinedLoop*>(handle->data)->BeforePoll(); });
  uv_run(loop_, UV_RUN_DEFAULT);
  uv_prepare_stop(beforePoll_.get());
  inWaitRun_ = false;
  if (inRuntimeWait_) LeftWait();
  pumping_ = false;
  uv_timer_stop(waitTimer_.get());
  if (turns_) turns_->scheduled();
  if (qtWasReady_) pollOnce_ = true;
}

void CombinedLoop::BeforePoll() {
  if (!inWaitRun_ || waitRunEnds_) return;
  // Callbacks ran since glib was asked: every poll but the first, which
  // follows glib's own question, unless a due timer entered script before it.
  const bool callbacksRan = !firstPoll_ || !inRuntimeWait_;
  firstPoll_ = false;
  if (callbacksRan && !WaitGoesOn()) {
    // This iteration's poll then does not block (libuv's timeout is 0 once
    // stopped), and the run ends after it.
    EndWaitRun();
    return;
  }
  inRuntimeWait_ = true;
  LoopBlocks(watchdog_);
  if (reportIdle_) isolate_->SetIdle(true);
}

bool CombinedLoop::WaitGoesOn() {
  // Only the turn's own wait, whose end the turn's caller decides by `stop`.
  if (!turnStop_ || ScriptEntriesRefused(watchdog_)) return false;
  if (*turnStop_ && (*turnStop_)()) return false;
  // Looked for only after a wake-up for several descriptors: a lone one (a
  // request, a message on one connection) rarely has company on the way, and
  // the look would be a system call more per wake-up than node's own loop.
  const bool several = readyAtWake_ >= 2;
  readyAtWake_ = 0;
  if (askedGlib_ && several && DescriptorsReady()) {
    // What arrived while the callbacks ran is served before glib is asked
    // again: the poll returns at once. Not twice in a row, so that Qt is asked
    // at least every other batch however busy the runtime's descriptors are.
    askedGlib_ = false;
    return true;
  }
  askedGlib_ = true;
  int timeoutMs = -1;
  if (!GlibGoesOnWaiting(&timeoutMs)) return false;
  ArmWaitTimer(timeoutMs);
  return true;
}

bool CombinedLoop::DescriptorsReady() const {
  // A look that takes nothing: the descriptor is readable while the kernel
  // holds events for the loop.
  pollfd backend = {uv_backend_fd(loop_), POLLIN, 0};
  return poll(&backend, 1, 0) == 1;
}

bool CombinedLoop::GlibGoesOnWaiting(int* timeoutMs) {
  // glib's view after the callbacks: a source ready (an event they posted, a
  // turn's deadline), a timer of Qt's they started, a descriptor gone or come.
  GMainContext* context = g_main_context_default();
  gint priority = 0;
  if (g_main_context_prepare(context, &priority)) return false;
  gint timeout = -1;
  gint count = g_main_context_query(context, G_MAXINT, &timeout, queried_.data(), static_cast<gint>(queried_.size()));
  if (count > static_cast<gint>(queried_.size())) {
    queried_.resize(static_cast<std::size_t>(count));
    count = g_main_context_query(context, G_MAXINT, &timeout, queried_.data(), count);
  }
  if (timeout == 0) return false;
  polled_.clear();
  for (gint i = 0; i < count; ++i) {
    const GPollFD& poll = queried_[static_cast<std::size_t>(i)];
    if (poll.fd == glib_->poll.fd || poll.events == 0) continue;
    polled_.push_back({poll.fd, static_cast<std::uint32_t>(poll.events)});
  }
  DescriptorSet::Normalise(polled_);
  if (!(polled_ == taken_)) return false;
  *timeoutMs = timeout;
  return true;
}

void CombinedLoop::LeftWait() {
  inRuntimeWait_ = false;
  readyAtWake_ = loop_polled_count(loop_);
  LoopCheckpoint(watchdog_);
  if (reportIdle_) isolate_->SetIdle(false);
}

void CombinedLoop::BeforeCallEntered(v8::Isolate*) {
  // The first entry into script after the runtime's wait: a callback that
  // never returns is busy script from here on, not part of the wait.
  CombinedLoop* loop = gWaitOwner;
  if (loop && loop->inRuntimeWait_) loop->LeftWait();
}

}  // namespace halvorn::host
