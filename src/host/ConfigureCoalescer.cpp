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

// Handed-over events not yet back; more would be events of windows that
// went away before the server sent them back.
constexpr std::size_t kMostInFlight = 16;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool ConfigureCoalescer::Geometry::operator==(const Geometry& other) const {
  return window == other.window && aboveSibling == other.aboveSibling && x == other.x && y == other.y &&
         width == other.width && height == other.height && borderWidth == other.borderWidth &&
         overrideRedirect == other.overrideRedirect;
}

std::unique_ptr<ConfigureCoalescer> ConfigureCoalescer::forApplication() {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  auto* x11 = application ? application->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return nullptr;
  // The position is asked relative to the root; with several X screens it
  // would be the wrong one for some windows.
  const xcb_setup_t* setup = xcb_get_setup(connection);
  if (!setup || xcb_setup_roots_length(setup) != 1) return nullptr;
  return std::unique_ptr<ConfigureCoalescer>(
      new ConfigureCoalescer(connection, xcb_setup_roots_iterator(setup).data->root));
}

ConfigureCoalescer::ConfigureCoalescer(xcb_connection_t* connection, std::uint32_t root)
    : connection_(connection), root_(root) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { hand(); });
}

ConfigureCoalescer::~ConfigureCoalescer() {
  // The connection goes with the application: nothing to tell it after that.
  if (!QCoreApplication::instance()) return;
  for (auto& [id, window] : windows_) forgetRequests(window);
}

bool ConfigureCoalescer::hold(void* message) {
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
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
  if (synthetic) {
    const auto ours = std::find_if(sent_.begin(), sent_.end(), [&geometry](const Sent& sent) {
      return sent.geometry == geometry;
    });
    if (ours != sent_.end()) {  // one this coalescer handed over, back from the server
      const bool stale = ours->stale;
      sent_.erase(ours);
      if (stale) return true;
      windows_[geometry.window].lastPassedMs = now;
      return false;
    }
  }
  if (!isTopLevel(geometry.window)) return false;
  // Newer than whatever was handed over and is still on its way, or is to
  // be corrected.
  overtake(geometry.window);
  Window& window = windows_[geometry.window];
  window.correctionDue = false;
  if (!window.holding && now - window.lastPassedMs >= kFrameMs) {
    window.lastPassedMs = now;
    // Qt asks for the position itself; asked here too, so that a storm that
    // starts with this event has a recent one to go on with.
    if (!synthetic) askPosition(geometry.window, window);
    return false;
  }
  window.holding = true;
  window.held = geometry;
  window.rootRelative = synthetic;
  if (synthetic) {  // the window manager's: root coordinates
    window.positionKnown = true;
    window.rootX = geometry.x;
    window.rootY = geometry.y;
  } else {
    askPosition(geometry.window, window);
  }
  schedule(static_cast<int>(std::max<std::int64_t>(0, window.lastPassedMs + kFrameMs - now)));
  return true;
}

bool ConfigureCoalescer::isTopLevel(std::uint32_t id) const {
  const QWindowList windows = QGuiApplication::topLevelWindows();
  // handle() first: winId() would create a window that has none.
  return std::any_of(windows.begin(), windows.end(),
                     [id](QWindow* window) { return window->handle() && window->winId() == id; });
}

void ConfigureCoalescer::hand() {
  const std::int64_t now = NowMs();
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
        if (real && !window.positionKnown) {
          later(1);  // nothing answered yet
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
}

void ConfigureCoalescer::askPosition(std::uint32_t id, Window& window) {
  // Asked after the event came, so the answer is at least as new as it.
  window.requests.push_back(xcb_translate_coordinates(connection_, id, root_, 0, 0).sequence);
  xcb_flush(connection_);
}

void ConfigureCoalescer::collectAnswers(Window& window) {
  while (!window.requests.empty()) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection_, window.requests.front(), &reply, &error) == 0) return;
    window.requests.pop_front();
    if (auto* position = static_cast<xcb_translate_coordinates_reply_t*>(reply)) {
      window.positionKnown = true;
      window.rootX = position->dst_x;
      window.rootY = position->dst_y;
    }
    // An error: the server knows the window no more; it is gone soon.
    std::free(reply);
    std::free(error);
  }
}

void ConfigureCoalescer::handOver(std::uint32_t id, Window& window) {
  // SendEvent takes 32 bytes, the size of every core event; the struct is 28.
  union {
    xcb_configure_notify_event_t configure;
    char bytes[32];
  } event;
  std::memset(&event, 0, sizeof event);
  event.configure.response_type = XCB_CONFIGURE_NOTIFY;
  event.configure.event = id;
  event.configure.window = id;
  event.configure.above_sibling = window.held.aboveSibling;
  event.configure.x = window.held.x;
  event.configure.y = window.held.y;
  event.configure.width = window.held.width;
  event.configure.height = window.held.height;
  event.configure.border_width = window.held.borderWidth;
  event.configure.override_redirect = window.held.overrideRedirect;
  // No event mask: the server sends it to the window's creator only, this
  // connection, not to the window manager.
  xcb_send_event(connection_, 0, id, XCB_EVENT_MASK_NO_EVENT, event.bytes);
  xcb_flush(connection_);
  if (sent_.size() == kMostInFlight) sent_.erase(sent_.begin());
  sent_.push_back({window.held, false});
  window.handed = window.held;
  window.holding = false;
  window.lastPassedMs = NowMs();
}

void ConfigureCoalescer::forgetRequests(Window& window) {
  for (const std::uint32_t request : window.requests) xcb_discard_reply(connection_, request);
  window.requests.clear();
}

void ConfigureCoalescer::overtake(std::uint32_t id) {
  for (Sent& sent : sent_) {
    if (sent.geometry.window == id) sent.stale = true;
  }
}

void ConfigureCoalescer::schedule(int inMs) {
  if (!timer_.isActive() || timer_.remainingTime() > inMs) timer_.start(inMs);
}

}  // namespace halvorn::host
