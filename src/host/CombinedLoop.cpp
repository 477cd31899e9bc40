#include "CombinedLoop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>

#include <cmath>

#include "Watchdog.h"
#include "halvorn/Log.h"

namespace halvorn::host {

CombinedLoop::CombinedLoop(uv_loop_t* loop) : loop_(loop) {
  deadline_.setSingleShot(true);
  deadline_.setTimerType(Qt::PreciseTimer);
}

CombinedLoop::~CombinedLoop() = default;

void CombinedLoop::PumpNode() {
  if (pumping_) {
    // The descriptor stays readable until the outer pump serves it.
    if (source_) source_->setEnabled(false);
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
  if (!source_) wait = std::fmin(wait, kWaitWithoutDescriptorSource);
  WaitForEvents(wait);
  return true;
}

void CombinedLoop::WaitForEvents(double seconds) {
  if (seconds <= 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return;
  }
  // Whole milliseconds, as libuv counts them; the tolerance keeps a wait of
  // 2.007 s (2007.0000000000002 ms in floating point) from becoming 2008 ms.
  deadline_.start(static_cast<int>(std::ceil(seconds * 1000.0 - 1e-6)));
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  deadline_.stop();
}

void CombinedLoop::KqueueCallback() { PumpNode(); }

bool CombinedLoop::PumpDue() {
  // Without a watched descriptor, ready I/O shows nowhere but in a pump.
  if (!source_ || !source_->isEnabled()) return true;
  return halvorn::runtime::loop_has_due_work(loop_);
}

void CombinedLoop::UpdateSource() {
  if (source_) source_->setEnabled(uv_loop_alive(loop_));
}

}  // namespace halvorn::host
