#include "TurnsBetweenEvents.h"

#include <poll.h>
#include <sys/epoll.h>
#include <v8.h>

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include <algorithm>
#include <climits>

#include "../runtime/EventLoop.h"
#include "ConfigureCoalescer.h"

namespace halvorn::host {
namespace {

// Script frames on the stack: a native function that script called is
// delivering events; the runtime is in the middle of a callback.
bool ScriptIsRunning(v8::Isolate* isolate) {
  v8::HandleScope scope(isolate);
  return v8::StackTrace::CurrentStackTrace(isolate, 1)->GetFrameCount() > 0;
}

// Milliseconds until the earliest of the runtime's referenced timers (node's
// own timer handle among them), -1 for none. Timers that hold no reference
// are left out: the combined loop's timer for glib's timeout is one, and
// stands for Qt's timers, not the runtime's. Walks the loop's handles.
int EarliestTimerDue(uv_loop_t* loop) {
  struct Earliest {
    std::uint64_t ms = UINT64_MAX;
  } earliest;
  uv_update_time(loop);
  uv_walk(
      loop,
      [](uv_handle_t* handle, void* found) {
        if (uv_handle_get_type(handle) != UV_TIMER || !uv_is_active(handle) || !uv_has_ref(handle)) return;
        auto* e = static_cast<Earliest*>(found);
        e->ms = std::min(e->ms, uv_timer_get_due_in(reinterpret_cast<const uv_timer_t*>(handle)));
      },
      &earliest);
  return earliest.ms == UINT64_MAX ? -1 : static_cast<int>(std::min<std::uint64_t>(earliest.ms, INT_MAX));
}

}  // namespace

TurnsBetweenEvents::TurnsBetweenEvents(uv_loop_t* loop, std::function<void()> pump, int qtDescriptors)
    : loop_(loop),
      pump_(std::move(pump)),
      qtDescriptors_(qtDescriptors),
      configures_(ConfigureCoalescer::forApplication([loop] { return EarliestTimerDue(loop); })) {
  if (configures_ && uv_prepare_init(loop, afterTimers_.get()) == 0) {
    // Each iteration of the runtime's loop runs its due timers, then its
    // prepare handles, then polls: here a held geometry learns that the
    // timer it waits for has run. Holds no reference: the loop may end.
    afterTimers_.markInitialised();
    afterTimers_.get()->data = configures_.get();
    uv_prepare_start(afterTimers_.get(),
                     [](uv_prepare_t* handle) { static_cast<ConfigureCoalescer*>(handle->data)->runtimeRan(); });
    uv_unref(afterTimers_.handle());
  }
  if (QCoreApplication* application = QCoreApplication::instance()) {
    application->installEventFilter(this);
    application->installNativeEventFilter(this);
  }
}

TurnsBetweenEvents::~TurnsBetweenEvents() {
  if (QCoreApplication* application = QCoreApplication::instance()) application->removeNativeEventFilter(this);
}

void TurnsBetweenEvents::scheduled() { lastPump_ = uv_hrtime(); }

bool TurnsBetweenEvents::due() {
  // A loop that is not alive answers 0 and does nothing when run.
  if (!uv_loop_alive(loop_)) return false;
  // Asked afresh each time: script that native code entered outside a pump
  // (a typed line, a key event's listener) may have started a timer since.
  if (halvorn::runtime::loop_has_due_work(loop_)) return true;
  const std::uint64_t now = uv_hrtime();
  if (now < nextIoCheck_) return false;
  nextIoCheck_ = now + kIoCheckInterval;
  return RuntimeIoReady();
}

bool TurnsBetweenEvents::RuntimeIoReady() const {
  if (qtDescriptors_ < 0) {
    pollfd descriptor{uv_backend_fd(loop_), POLLIN, 0};
    return poll(&descriptor, 1, 0) > 0;
  }
  // libuv files each watcher under its descriptor's number. During a storm
  // Qt's descriptors are ready nearly all the time; counted as the runtime's,
  // they would end every slice of native work and pump for nothing.
  epoll_event ready[8];
  const int count = epoll_wait(uv_backend_fd(loop_), ready, 8, 0);
  for (int i = 0; i < count; ++i) {
    if (ready[i].data.fd != qtDescriptors_) return true;
  }
  return false;
}

void TurnsBetweenEvents::pumpIfDue() {
  const std::uint64_t now = uv_hrtime();
  if (now - lastPump_ < kLeastPumpInterval || !due()) return;
  // Once per interval at most, whether or not the pump may run here.
  lastPump_ = now;
  if (ScriptIsRunning(v8::Isolate::GetCurrent())) return;
  pump_();
}

bool TurnsBetweenEvents::eventFilter(QObject* watched, QEvent* event) {
  // Only where Qt hands a window-system event to a window: nothing of Qt's
  // delivery is under way there yet. Not where a window forwards it on to a
  // widget, with Qt's frames above holding that window: script that deleted
  // it there would return them into a deleted object. Not before a paint
  // either, which Qt sends as spontaneous from inside its repaint: while a
  // script run there spins, the window shows nothing new, not even the busy
  // line.
  if (!event->spontaneous() || !watched->isWindowType() || event->type() == QEvent::Paint) return false;
  const QPointer<QObject> receiver(watched);
  pumpIfDue();
  // Deleted by the turn: the event has no one left to go to.
  return receiver.isNull();
}

bool TurnsBetweenEvents::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  const bool held = configures_ && eventType == "xcb_generic_event_t" && configures_->hold(message);
  pumpIfDue();
  return held;
}

}  // namespace halvorn::host
