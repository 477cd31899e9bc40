#include "ConfigureCoalescer.h"

#include <xcb/xcb.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply

#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace halvorn::host {
namespace {

// A hand-over travels as a client message of this type (so that Qt's
// compression of configure events, which drops one when another of its
// window is queued behind it, cannot drop a newer event of the server's for
// an older one of ours), and becomes a configure event in the filter.
constexpr char kHandOverType[] = "_HALVORN_HELD_CONFIGURE";

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t NowMs() { return NowNs() / 1'000'000; }

// A stretch longer than this is the machine's (the process was not on a CPU),
// not Qt's: learnt as this long.
constexpr double kLongestLearntMs = 2.0 * ConfigureCoalescer::kFrameMs;

// A timer of the runtime's may be this late rather than a geometry wait.
constexpr double kTolerableLatenessMs = 1.0;

}  // namespace

std::unique_ptr<ConfigureCoalescer> ConfigureCoalescer::forApplication(TimerDue runtimeTimerDue) {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  auto* x11 = application ? application->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return nullptr;
  // The position is asked relative to the root; with several X screens it
  // would be the wrong one for some windows.
  const xcb_setup_t* setup = xcb_get_setup(connection);
  if (!setup || xcb_setup_roots_length(setup) != 1) return nullptr;
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(kHandOverType)), kHandOverType);
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!atom) return nullptr;
  const std::uint32_t type = atom->atom;
  std::free(atom);
  return std::unique_ptr<ConfigureCoalescer>(
      new ConfigureCoalescer(connection, xcb_setup_roots_iterator(setup).data->root, type, std::move(runtimeTimerDue)));
}

ConfigureCoalescer::ConfigureCoalescer(xcb_connection_t* connection, std::uint32_t root, std::uint32_t handOverType,
                                       TimerDue runtimeTimerDue)
    : connection_(connection), root_(root), handOverType_(handOverType), runtimeTimerDue_(std::move(runtimeTimerDue)) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { hand(false); });
  // Qt's loop dispatches a timer of 0 ms once the event it is handling now,
  // and the paint that follows it, are done.
  stretchEnd_.setSingleShot(true);
  stretchEnd_.setInterval(0);
  connect(&stretchEnd_, &QTimer::timeout, this, [this] {
    stretch_.learn((NowNs() - stretchStartNs_) / 1e6);
  });
}

void ConfigureCoalescer::Estimate::learn(double sample) {
  sample = std::min(sample, kLongestLearntMs);
  ms += (sample - ms) / (sample > ms ? 2 : 8);
}

ConfigureCoalescer::~ConfigureCoalescer() {
  // The connection goes with the application: nothing to tell it after that.
  if (!QCoreApplication::instance()) return;
  for (auto& [id, window] : windows_) forgetRequests(window);
}

bool ConfigureCoalescer::hold(void* message) {
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) return !handBack(message);
  if ((event->response_type & 0x7f) != XCB_CONFIGURE_NOTIFY) return false;
  const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
  // Only the window's own structure events; not those of its children, nor
  // the root's (a screen change).
  if (configure->event != configure->window || configure->window == root_) return false;
  const bool synthetic = (event->response_type & 0x80) != 0;
  const Geometry geometry{configure->window, configure->above_sibling,     configure->x,
                          configure->y,      configure->width,             configure->height,
                          configure->border_width, configure->override_redirect};
  const std::int64_t now = NowMs();
  if (!isTopLevel(geometry.window)) return false;
  Window& window = windows_[geometry.window];
  // Newer than whatever was handed over and is still on its way, or is to
  // be corrected.
  window.freshFrom = nextHandOver_;
  window.correctionDue = false;
  // The window manager's: root coordinates.
  if (synthetic) learnPosition(window, geometry.x, geometry.y, event->full_sequence, true);
  // The first of a storm passes at once, unless the runtime's timer would
  // fall inside Qt's handling of it.
  if (!window.holding && now - window.lastPassedMs >= kFrameMs && timerDueWithin(stretch_.ms) < 0) {
    window.lastPassedMs = now;
    // Qt asks for the position itself; asked here too, so that a storm that
    // starts with this event has a recent one to go on with.
    if (!synthetic) askPosition(geometry.window, window);
    timeStretch(NowNs(), 0);
    return false;
  }
  window.holding = true;
  window.held = geometry;
  window.rootRelative = synthetic;
  if (!synthetic) askPosition(geometry.window, window);
  schedule(static_cast<int>(std::max<std::int64_t>(0, window.lastPassedMs + kFrameMs - now)));
  return true;
}

bool ConfigureCoalescer::handBack(void* message) {
  auto* event = static_cast<xcb_client_message_event_t*>(message);
  if (event->type != handOverType_ || event->format != 32) return true;
  const std::uint32_t* data = event->data.data32;
  const auto found = windows_.find(event->window);
  // Stale: an event of the server's came after it went out, so it is newer.
  if (found == windows_.end() || data[0] < found->second.freshFrom) return false;
  found->second.lastPassedMs = NowMs();
  timeStretch(NowNs(), data[0] == lastSent_ ? lastSentNs_ : 0);
  // Qt handles the very event the filter was given, after the filter: it
  // becomes the synthetic configure event the window manager would send.
  // The sequence and xcb's full sequence that follows the 32 bytes stay.
  const std::uint16_t sequence = event->sequence;
  const std::uint32_t id = event->window;
  const std::uint32_t values[4] = {data[1], data[2], data[3], data[4]};
  auto* configure = static_cast<xcb_configure_notify_event_t*>(message);
  std::memset(message, 0, 32);
  configure->response_type = XCB_CONFIGURE_NOTIFY | 0x80;
  configure->sequence = sequence;
  configure->event = id;
  configure->window = id;
  configure->x = static_cast<std::int16_t>(values[0] & 0xffff);
  configure->y = static_cast<std::int16_t>(values[0] >> 16);
  configure->width = static_cast<std::uint16_t>(values[1] & 0xffff);
  configure->height = static_cast<std::uint16_t>(values[1] >> 16);
  configure->above_sibling = values[2];
  configure->border_width = static_cast<std::uint16_t>(values[3] & 0xffff);
  configure->override_redirect = static_cast<std::uint8_t>(values[3] >> 16);
  return true;
}

bool ConfigureCoalescer::isTopLevel(std::uint32_t id) const {
  const QWindowList windows = QGuiApplication::topLevelWindows();
  // handle() first: winId() would create a window that has none.
  return std::any_of(windows.begin(), windows.end(),
                     [id](QWindow* window) { return window->handle() && window->winId() == id; });
}

void ConfigureCoalescer::runtimeRan() {
  if (heldForRuntime_) hand(true);
}

void ConfigureCoalescer::hand(bool afterTimers) {
  const std::int64_t now = NowMs();
  heldForRuntime_ = false;
  // Asked once, when a frame is due: whether the runtime's timer falls due
  // within what a hand-over brings, from sending it until Qt is done with it
  // (when, or -1).
  int timerDue = -2;  // not asked yet
  const auto runtimeTimerDue = [&] {
    if (timerDue == -2) timerDue = timerDueWithin(roundTrip_.ms + stretch_.ms);
    return timerDue;
  };
  std::int64_t next = -1;
  const auto later = [&next](std::int64_t ms) { next = next < 0 ? ms : std::min(next, ms); };
  for (auto it = windows_.begin(); it != windows_.end();) {
    Window& window = it->second;
    if (!isTopLevel(it->first)) {  // gone, or no longer a top-level window
      forgetRequests(window);
      it = windows_.erase(it);
      continue;
    }
    collectAnswers(window);
    const std::int64_t wait = window.lastPassedMs + kFrameMs - now;
    if (window.holding || window.correctionDue) {
      if (wait > 0) {
        later(wait);
      } else if (window.holding) {
        const bool real = !window.rootRelative;
        if (window.frameDueMs < 0) window.frameDueMs = now;
        const std::int64_t latest = window.frameDueMs + kFrameMs;
        if (real && !window.positionKnown) {
          later(1);  // nothing answered yet
        } else if (now < latest && !awaitedTimerRan(afterTimers, window.awaitedTimerMs, now) &&
                   runtimeTimerDue() >= 0) {
          // Until the runtime's loop has run that timer (runtimeRan), or a
          // frame late. Only that one: where the next timer comes as soon,
          // the timers leave no room, and waiting on would only slow the
          // window down.
          if (window.awaitedTimerMs < 0) window.awaitedTimerMs = now + runtimeTimerDue();
          heldForRuntime_ = true;
          later(latest - now);
        } else {
          if (real) {
            window.held.x = window.rootX;
            window.held.y = window.rootY;
          }
          handOver(it->first, window);
          // The newest request still out: its answer may move the window.
          window.correctionDue = real && !window.requests.empty();
        }
      } else if (window.requests.empty()) {
        window.correctionDue = false;
        if (window.handed.x != window.rootX || window.handed.y != window.rootY) {
          window.held = window.handed;
          window.held.x = window.rootX;
          window.held.y = window.rootY;
          handOver(it->first, window);
        }
      }
    }
    if (!window.requests.empty()) later(1);
    ++it;
  }
  if (next >= 0) schedule(static_cast<int>(next));
  // The hand-overs, and any question still in the buffer; costs nothing
  // when everything went out already.
  xcb_flush(connection_);
}

void ConfigureCoalescer::askPosition(std::uint32_t id, Window& window) {
  // Asked after the event came, so the answer is at least as new as it. Not
  // flushed here: Qt flushes its connection once it has handled the events
  // it read (this is called from inside that), and a flush of ours, while
  // the server is slow to read, would wait for the socket inside the
  // filter (up to 10 ms seen during a storm, where Qt's flush waits once).
  // hand() flushes what is left when it runs from the timer.
  window.requests.push_back(xcb_translate_coordinates(connection_, id, root_, 0, 0).sequence);
}

void ConfigureCoalescer::collectAnswers(Window& window) {
  while (!window.requests.empty()) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection_, window.requests.front(), &reply, &error) == 0) return;
    const std::uint32_t request = window.requests.front();
    window.requests.pop_front();
    if (auto* position = static_cast<xcb_translate_coordinates_reply_t*>(reply)) {
      learnPosition(window, position->dst_x, position->dst_y, request, false);
    }
    // An error: the server knows the window no more; it is gone soon.
    std::free(reply);
    std::free(error);
  }
}

void ConfigureCoalescer::learnPosition(Window& window, std::int16_t x, std::int16_t y, std::uint32_t sequence,
                                       bool fromEvent) {
  // An event came after the server handled request `sequence`; an answer
  // tells the position as that request was handled: with equal sequences
  // the event is the newer. Replies come in sequence order, and events in
  // the order hold() sees them.
  if (window.positionKnown) {
    const auto ahead = static_cast<std::int32_t>(sequence - window.positionSequence);
    if (ahead < 0 || (ahead == 0 && !fromEvent)) return;
  }
  window.positionKnown = true;
  window.rootX = x;
  window.rootY = y;
  window.positionSequence = sequence;
}

void ConfigureCoalescer::handOver(std::uint32_t id, Window& window) {
  xcb_client_message_event_t event;
  std::memset(&event, 0, sizeof event);
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = id;
  event.type = handOverType_;
  const Geometry& held = window.held;
  std::uint32_t* data = event.data.data32;
  data[0] = nextHandOver_++;
  data[1] = static_cast<std::uint16_t>(held.x) | static_cast<std::uint32_t>(static_cast<std::uint16_t>(held.y)) << 16;
  data[2] = held.width | static_cast<std::uint32_t>(held.height) << 16;
  data[3] = held.aboveSibling;
  data[4] = held.borderWidth | static_cast<std::uint32_t>(held.overrideRedirect) << 16;
  // No event mask: the server sends it to the window's creator only, this
  // connection, not to the window manager.
  xcb_send_event(connection_, 0, id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  lastSent_ = data[0];
  lastSentNs_ = NowNs();
  window.handed = window.held;
  window.holding = false;
  window.frameDueMs = -1;
  window.awaitedTimerMs = -1;
  window.lastPassedMs = NowMs();
}

void ConfigureCoalescer::forgetRequests(Window& window) {
  for (const std::uint32_t request : window.requests) xcb_discard_reply(connection_, request);
  window.requests.clear();
}

bool ConfigureCoalescer::awaitedTimerRan(bool afterTimers, std::int64_t awaitedMs, std::int64_t now) const {
  if (!afterTimers || awaitedMs < 0 || now < awaitedMs) return false;
  // Still due, not yet run (its time is counted in whole milliseconds), or
  // the runtime's earliest timer is a later one now, or none is left.
  return runtimeTimerDue_() != 0;
}

int ConfigureCoalescer::timerDueWithin(double ms) const {
  if (!runtimeTimerDue_) return -1;
  const int due = runtimeTimerDue_();
  // A timer due in the stretch's last kTolerableLatenessMs is late by less
  // than that: not worth a frame's delay.
  return due >= 0 && due < ms - kTolerableLatenessMs ? due : -1;
}

void ConfigureCoalescer::timeStretch(std::int64_t startNs, std::int64_t sentNs) {
  if (sentNs > 0) roundTrip_.learn((startNs - sentNs) / 1e6);
  stretchStartNs_ = startNs;
  stretchEnd_.start();
}

void ConfigureCoalescer::schedule(int inMs) {
  if (!timer_.isActive() || timer_.remainingTime() > inMs) timer_.start(inMs);
}

}  // namespace halvorn::host
