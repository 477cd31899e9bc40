// Driving real windows under a real X server, as a user would.
//
// XServer starts its own Xvfb on a free display number (Xvfb picks it and
// reports it through -displayfd, so parallel tests never collide), without
// autorepeat (a key held long comes once, however loaded the machine), and,
// when asked, the openbox window manager: with it windows get a frame with a real
// close button, Alt+F4 closes through the manager (WM_DELETE_WINDOW), and
// activation works as on a desktop. Input goes through xdotool, which uses
// the XTEST extension: the application sees real key presses and clicks, not
// synthetic events. Screenshots are xwd dumps turned into PNG by ImageMagick.
//
//   std::unique_ptr<XServer> x = XServer::start(XServer::WithWindowManager, &why);
//   if (!x) GTEST_SKIP() << why;            // Xvfb or openbox not installed
//   ProcessOptions options;
//   x->addTo(options);                      // DISPLAY, QT_QPA_PLATFORM=xcb
//   RunningProcess app(program, options);
//   const QString window = x->waitForWindow(app.pid(), "Ostrelle");
//   x->activate(window);
//   x->key("Escape");                       // to the focused window
//   x->clickCloseButton(window);
//   x->screenshot("/tmp/shot.png");         // look at it when a test fails
//
// Window ids are xdotool's decimal ids. Every call waits for xdotool to
// finish; none waits for the application to react: poll for the effect
// (waitForWindow, isViewable, the process's output). Scripts/setup.sh
// installs Xvfb, openbox, xdotool, x11-utils (xwd, xwininfo, xprop) and
// ImageMagick.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

#include <memory>
#include <optional>

namespace halvorn::test {

struct ProcessOptions;

// Where a window is on the screen: the client area, without the frame, and
// the frame's extents the window manager reports (0 without a manager).
struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  int frameLeft = 0, frameRight = 0, frameTop = 0, frameBottom = 0;
};

class XServer {
 public:
  enum Mode { Bare, WithWindowManager };

  // Null, with the reason in `error`, when Xvfb (or openbox) cannot start.
  static std::unique_ptr<XServer> start(Mode mode = WithWindowManager, QString* error = nullptr);
  ~XServer();  // stops the manager and the server
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  QString display() const { return display_; }  // ":N"
  // Makes a process started with `options` a client of this server.
  void addTo(ProcessOptions& options) const;

  // The first viewable top-level window of `pid` whose name matches the
  // regular expression `name` (any name when empty); empty after `timeoutMs`.
  QString waitForWindow(qint64 pid, const QString& name = {}, int timeoutMs = 10000) const;
  // Every viewable window of `pid` whose name matches (menus and popups too).
  QStringList windows(qint64 pid, const QString& name = {}) const;
  bool isViewable(const QString& window) const;
  QString windowName(const QString& window) const;
  std::optional<WindowGeometry> geometry(const QString& window) const;

  // Raises and focuses `window` (through the manager when there is one).
  bool activate(const QString& window) const;
  // xdotool key names, e.g. "Escape", "ctrl+a", "alt+F4"; to the focused window.
  bool key(const QString& keys) const;
  bool type(const QString& text) const;
  // Absolute screen coordinates; button 1 left, 3 right.
  bool click(int x, int y, int button = 1) const;
  // Coordinates inside the window's client area.
  bool clickIn(const QString& window, int x, int y, int button = 1) const;
  // The close button of the manager's frame (openbox's title layout ends with it).
  bool clickCloseButton(const QString& window) const;

  // The whole screen, or one window, as a PNG file. Caveat: on this Xvfb with
  // openbox, menus, popups and dialogs that a window opens come out black in
  // a dump of the whole screen (plain Qt programs' too), while a dump of the
  // window itself (its id from windows()) shows them as they are.
  bool screenshot(const QString& pngPath, const QString& window = {}) const;

  // Runs an X client program against this server; its standard output, or
  // nothing when it failed.
  std::optional<QByteArray> run(const QString& program, const QStringList& arguments, int timeoutMs = 10000) const;

 private:
  XServer() = default;
  bool startWindowManager(QString* error);

  QTemporaryDir home_;  // the manager's HOME and XDG folders
  QString display_;
  pid_t server_ = -1;
  pid_t windowManager_ = -1;
};

}  // namespace halvorn::test
