// The runtime's turn between Qt's events.
//
// One dispatch of Qt's event loop delivers everything of its kind that is
// queued: all the window system's events read so far (a burst of thousands of
// keys, the configure and expose events of a resize storm), or all posted
// events. Between dispatches the combined loop pumps the runtime; inside one,
// nothing did, so node's due timers and ready I/O waited for the whole burst.
//
// TurnsBetweenEvents watches the events Qt delivers. Before each event that
// comes from the window system and is handed to a window (a spontaneous event
// whose receiver is a QWindow), and before each native event Qt reads, it
// pumps the runtime when the runtime is due: its earliest timer has come, it
// has pending or idle work, or its epoll descriptor is readable (that is
// asked at most every kIoCheckInterval, as it costs a system call). Those are
// the points between two events of a dispatch, where the descriptor source
// could have fired as well; nothing of Qt's is half done there. Not so where
// a window forwards the event on to a widget (Qt's frames above still hold
// the window, which script could delete), nor before a paint event, which Qt
// sends as spontaneous from inside its repaint (a script run there would hold
// it half done). A window that the turn deleted gets its event filtered out.
//
// The pump is skipped where it must not run: inside a pump (the pump's own
// guard), while the watchdog serves Qt's events inside a busy script, and
// while script frames are on the stack (a native call that delivers window
// system events synchronously). Main thread only; installed on the
// application (as an event filter and a native event filter), removed when it
// goes.
//
// On X11 it also holds back a storm of configure events (ConfigureCoalescer):
// the round trips Qt makes for each would leave the runtime no turn. The
// coalescer is told the runtime's earliest timer, and when its loop has run
// its due timers, so that Qt's handling of a geometry falls between them.
#pragma once

#include <uv.h>

#include "../runtime/EventLoop.h"

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>

namespace halvorn::host {

class ConfigureCoalescer;

class TurnsBetweenEvents : public QObject, public QAbstractNativeEventFilter {
 public:
  // Checks of the descriptor: at most once in this many nanoseconds.
  static constexpr std::uint64_t kIoCheckInterval = 1'000'000;
  // Pumps from here: at most once in this many nanoseconds, so that a runtime
  // that always has work (a chain of setImmediate) alternates with Qt's
  // events instead of taking a turn before each.
  static constexpr std::uint64_t kLeastPumpInterval = 250'000;

  // `pump` runs the runtime (CombinedLoop::PumpNode), which must call
  // scheduled() when it is done. `qtDescriptors`, when not -1, is a member of
  // the runtime's epoll set that stands for Qt's own descriptors (the
  // combined loop's DescriptorSet): its readiness is no work of the
  // runtime's, and does not make the runtime due.
  TurnsBetweenEvents(uv_loop_t* loop, std::function<void()> pump, int qtDescriptors = -1);
  ~TurnsBetweenEvents() override;
  TurnsBetweenEvents(const TurnsBetweenEvents&) = delete;
  TurnsBetweenEvents& operator=(const TurnsBetweenEvents&) = delete;

  // After each pump.
  void scheduled();

  // Whether the runtime is due now: its earliest timer has come, it has work
  // pending, or (asked at most every kIoCheckInterval) its descriptor is
  // readable. Cheap enough to ask between pieces of native work.
  bool due();

  // Pumps the runtime when it is due, at most once per kLeastPumpInterval,
  // unless script is running (see above). Also for native work between its
  // slices (NodeJS::takeTurnIfDue).
  void pumpIfDue();

  bool eventFilter(QObject* watched, QEvent* event) override;
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:

  // Whether the runtime's epoll set holds a ready descriptor of the
  // runtime's own (not qtDescriptors_). Level-triggered: nothing is taken.
  bool RuntimeIoReady() const;

  uv_loop_t* loop_;
  std::function<void()> pump_;
  const int qtDescriptors_;
  std::uint64_t nextIoCheck_ = 0;  // uv_hrtime() nanoseconds
  std::uint64_t lastPump_ = 0;     // the same clock
  std::unique_ptr<ConfigureCoalescer> configures_;  // null off X11
  // Tells configures_ when the runtime's loop has run its due timers.
  runtime::UvHandle<uv_prepare_t> afterTimers_;
};

}  // namespace halvorn::host
