// Fewer configure events of a window under a storm of them, on X11.
//
// While a window is resized (a drag of its frame, a window manager or a
// script that resizes it every few milliseconds), the X server sends a
// ConfigureNotify for every size. Qt's xcb plugin handles each with three
// synchronous round trips to the server (a real event's position is asked
// for, the frame extents are read again after it, and painting the new size
// waits until the server has read the previous frame's shared image), then
// lays out and paints the whole window. On a busy server each round trip
// takes milliseconds, the main thread waits through all of them, and node's
// timers with it; one Qt dispatch can hold several such events.
//
// ConfigureCoalescer sits in the native event filter, before Qt sees an
// event. The first configure event of a top-level window passes at once;
// one that follows within kFrameMs of the last that passed is held, a newer
// one replacing it, and the newest is handed to Qt kFrameMs after the last:
// at most one geometry change per window per frame reaches Qt. A held event
// goes to Qt as the window manager's own synthetic ConfigureNotify would,
// with the position in root coordinates, so that Qt trusts it and asks
// nothing. It travels through the server (SendEvent to the window's
// creator, that is to this connection) as a client message of our own, and
// the filter makes it a configure event when it comes back. One that an
// event of the server's overtook (sent after the hand-over went out, so
// newer) is dropped. And Qt, which drops a configure event when another of
// the same window waits behind it in its queue, cannot drop the server's
// newer one for ours: with a configure event of ours behind it, Qt could
// end a storm in an older geometry than the server's last.
// Where the server's event is real (its position relative to the frame),
// that position is asked for without waiting: a request goes out for each
// real event held, and the replies are picked up when the frame is due.
// When the reply to the newest request has not come by then, the newest
// position answered so far goes with the event, and once the newest answer
// comes and differs, the event goes again with it: a storm faster than the
// server answers still reaches Qt at one geometry per frame, and the
// position Qt ends with is the one asked after the last event.
//
// A hand-over is also placed in the runtime's slack. Qt handles a new size
// in one unbroken stretch: the layouts, then a paint of the whole window,
// done before Qt reads its next event (2-7 ms here, without the server's
// round trips), so a timer of the runtime's that falls due inside it waits
// for its end. Qt's handling of each geometry is timed (from the hand-over's
// sending, or a passed event's arrival, until Qt's loop takes its next
// turn), and when a frame is due while the runtime's earliest timer is due
// sooner than that takes (less a millisecond: a timer may be that late), the
// geometry is held until the runtime's loop has run that timer, and for
// at most one more frame: a window being dragged still follows at least
// every 2 * kFrameMs, whatever the runtime's timers, and most often the
// delay is a few milliseconds. Where the runtime's timers come more often
// than Qt's stretch fits between them, the stretch still starts just after
// one.
//
// Left alone: windows that are not top-level windows of this process (their
// events pass as they come), the root window's events (screen changes), and
// every event on a display with more than one X screen.
//
// Caveats: for up to 2 * kFrameMs (plus a round trip) during a storm, Qt's
// idea of the window's geometry lags the server's by the held event; the last event
// of a storm always reaches Qt. The filter rewrites the client message in
// place: Qt reads an event's type after its native event filters have seen
// it. Main thread only; inert off X11.
#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

struct xcb_connection_t;

namespace halvorn::host {

class ConfigureCoalescer : public QObject {
 public:
  // One geometry change per window per this many milliseconds reaches Qt.
  static constexpr int kFrameMs = 16;

  // Milliseconds until the runtime's earliest timer is due (0 when it is
  // due already), or -1 when it has none.
  using TimerDue = std::function<int()>;

  // Null when the application's platform is not X11 (xcb), or its display
  // has more than one screen. `runtimeTimerDue` may be empty: geometries then
  // go at each frame, wherever the runtime's timers fall.
  static std::unique_ptr<ConfigureCoalescer> forApplication(TimerDue runtimeTimerDue = {});
  ~ConfigureCoalescer() override;
  ConfigureCoalescer(const ConfigureCoalescer&) = delete;
  ConfigureCoalescer& operator=(const ConfigureCoalescer&) = delete;

  // From the native event filter with an "xcb_generic_event_t": whether Qt
  // must not see `event` (it is held, to be handed over later).
  bool hold(void* event);

  // After the runtime's loop ran its due timers (each iteration): a geometry
  // held for the runtime's timer goes now when that timer has run.
  void runtimeRan();

 private:
  // The fields of xcb_configure_notify_event_t that matter here.
  struct Geometry {
    std::uint32_t window = 0;
    std::uint32_t aboveSibling = 0;
    std::int16_t x = 0, y = 0;
    std::uint16_t width = 0, height = 0, borderWidth = 0;
    std::uint8_t overrideRedirect = 0;
  };
  struct Window {
    std::int64_t lastPassedMs = -1000000;  // when the last event reached Qt
    bool holding = false;
    // When the held event's frame came (-1: not yet); it goes one frame
    // after that at the latest, however the runtime's timers fall.
    std::int64_t frameDueMs = -1;
    // When the runtime's timer that the held event waits for is due (-1:
    // none); once the runtime's loop has run it, the event goes.
    std::int64_t awaitedTimerMs = -1;
    Geometry held;         // the newest event held
    bool rootRelative = false;  // held.x, y are root coordinates
    // Translations asked and not yet answered, oldest first (sequences).
    std::deque<std::uint32_t> requests;
    bool positionKnown = false;
    std::int16_t rootX = 0, rootY = 0;  // the newest position known
    // Requests the server handled up to when rootX, rootY held: the
    // sequence of the translation answered, or the one a synthetic event
    // of the window manager's came after. An answer to an older request is
    // older than that position (replies and events reach us in the order
    // the server made them, but answers are collected later).
    std::uint32_t positionSequence = 0;
    // Handed over with a position older than the newest request: `handed`
    // goes again once that is answered, when the answer differs.
    bool correctionDue = false;
    Geometry handed;
    // Hand-overs numbered below this are stale: an event of the server's
    // came after they went out, so it is newer than they are, and Qt must
    // not see them after it.
    std::uint32_t freshFrom = 0;
  };

  // A moving estimate of a time in milliseconds: quick to rise, slow to fall,
  // so that one short stretch does not undo what the longer ones taught.
  struct Estimate {
    double ms = 0;
    void learn(double sample);
  };

  ConfigureCoalescer(xcb_connection_t* connection, std::uint32_t root, std::uint32_t handOverType,
                     TimerDue runtimeTimerDue);
  // A client message: whether Qt is to see it, as the configure event it is
  // made into when it is a fresh hand-over of ours.
  bool handBack(void* message);
  bool isTopLevel(std::uint32_t window) const;
  // `afterTimers`: called once the runtime's loop ran its due timers.
  void hand(bool afterTimers);
  // Whether the runtime's timer a geometry waits for, due at `awaitedMs`
  // (-1: none), has run; `afterTimers` as for hand().
  bool awaitedTimerRan(bool afterTimers, std::int64_t awaitedMs, std::int64_t now) const;
  void handOver(std::uint32_t id, Window& window);
  void askPosition(std::uint32_t id, Window& window);
  void collectAnswers(Window& window);
  void learnPosition(Window& window, std::int16_t x, std::int16_t y, std::uint32_t sequence, bool fromEvent);
  void forgetRequests(Window& window);
  void schedule(int inMs);
  // When the runtime's earliest timer falls due (ms from now) if that is
  // within `ms`, less what a timer may be late; else -1.
  int timerDueWithin(double ms) const;
  // Qt's stretch for the event it is about to handle is timed from `startNs`
  // (steady clock) until its loop's next turn; `sentNs` (or 0) is when that
  // event went out as a hand-over, for the round trip's estimate.
  void timeStretch(std::int64_t startNs, std::int64_t sentNs);
  xcb_connection_t* const connection_;
  const std::uint32_t root_;
  std::map<std::uint32_t, Window> windows_;
  const std::uint32_t handOverType_;  // the atom naming our client messages
  std::uint32_t nextHandOver_ = 1;    // hand-overs are numbered in order
  QTimer timer_;
  const TimerDue runtimeTimerDue_;
  bool heldForRuntime_ = false;  // some window's geometry waits for a turn
  // Qt's handling of a geometry, and a hand-over's way through the server.
  Estimate stretch_, roundTrip_;
  // The hand-over last sent (its number and when), and the stretch being
  // timed: a single shot of 0 ms fires at Qt's next turn.
  std::uint32_t lastSent_ = 0;
  std::int64_t lastSentNs_ = 0;
  std::int64_t stretchStartNs_ = 0;
  QTimer stretchEnd_;
};

}  // namespace halvorn::host
