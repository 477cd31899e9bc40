#include "CombinedLoop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>

#include <glib.h>

#include <cmath>

#include "Watchdog.h"
#include "halvorn/Log.h"

namespace halvorn::host {

// A GSource whose one descriptor is libuv's epoll descriptor. Its GPollFD is
// our own, so that turning it off and on is a field's change that glib reads
// at its next poll, with no wake-up of the context.
struct CombinedLoop::GlibSource {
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
  static GlibSource* Of(GSource* source) { return reinterpret_cast<GlibSource*>(source); }
  static GSourceFuncs* Funcs() {
    static GSourceFuncs funcs = {&Prepare, &Check, &Dispatch, nullptr, nullptr, nullptr};
    return &funcs;
  }
};

namespace {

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
  if (ScriptEntriesRefused()) return;
  pumping_ = true;
  uv_update_time(loop_);
  do {
    LoopCheckpoint();
    uv_run(loop_, UV_RUN_NOWAIT);
  } while (loop_fdchangecount(loop_) != 0 && uv_loop_alive(loop_));
  pumping_ = false;
  LoopCheckpoint();
  UpdateSource();
  if (turns_) turns_->scheduled();
}

void CombinedLoop::CreateDescriptorSource() {
  const int fd = uv_backend_fd(loop_);
  if (fd >= 0 && QtWaitsInGlib() && CreateGlibSource(fd)) return;
  if (fd >= 0) source_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  if (!source_ || !source_->isValid()) {
    source_.reset();
    Log("NodeMain: cannot watch the event loop's descriptor; I/O is served between Qt events, "
        "at least every %g s",
        kWaitWithoutDescriptorSource);
    return;
  }
  QObject::connect(source_.get(), &QSocketNotifier::activated, [this] { KqueueCallback(); });
  UpdateSource();
}

void CombinedLoop::ReportWaitsAsIdle(v8::Isolate* isolate) {
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  if (!dispatcher) return;
  QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [isolate] { isolate->SetIdle(true); });
  QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [isolate] { isolate->SetIdle(false); });
}

void CombinedLoop::WatchQuitSignals() { StartWatchdog(v8::Isolate::GetCurrent(), loop_); }

void CombinedLoop::KeepServingQuitSignals() { KeepServingQuitRequests(); }

void CombinedLoop::GiveTurnsBetweenEvents() {
  turns_ = std::make_unique<TurnsBetweenEvents>(loop_, [this] { PumpNode(); });
  turns_->scheduled();
}

bool CombinedLoop::RuntimeDue() { return turns_ && turns_->due(); }

bool CombinedLoop::Turn(double longest, const std::function<bool()>& stop) {
  v8::HandleScope turnScope(v8::Isolate::GetCurrent());
  if (PumpDue()) PumpNode();
  if (loop_refcount(loop_) == 0) return false;
  if (stop && stop()) return true;
  double wait = std::fmin(loop_next_waittime(loop_), longest);
  if (!source_ && !glib_) wait = std::fmin(wait, kWaitWithoutDescriptorSource);
  WaitForEvents(wait);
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
  return (source_ && source_->isEnabled()) || (glib_ && glib_->poll.events != 0);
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

bool CombinedLoop::SourceActive() const { return !pumping_ && !ScriptEntriesRefused() && uv_loop_alive(loop_); }

// These run in every iteration of glib's default context: in Qt loops nested
// in a pump (SourceActive answers false there, and the descriptor is left out
// of the poll) and in Qt loops outside turns, where the runtime's timers and
// I/O are served as in a turn's wait.
bool CombinedLoop::GlibPrepare(int* timeoutMs) {
  int timeout = -1;
  bool ready = false;
  if (SourceActive()) {
    glib_->poll.events = G_IO_IN;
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

}  // namespace halvorn::host
