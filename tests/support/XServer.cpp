/*
 * Runs a private Xvfb, optionally with openbox, and drives the windows on it through command-line
 * X tools. start() spawns the server, learns its display number over a pipe, and then waits for
 * the manager if one was asked for. From then on the queries and input methods go through run(),
 * which starts one short-lived client with DISPLAY set and reports failure as an empty optional;
 * screenshot() sets up its own pair of processes instead. Window ids and coordinates are parsed
 * from the tools' text output, and the destructor stops both long-lived processes.
 */
#include "XServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

#include <vector>

#include "Process.h"

extern char** environ;

namespace halvorn::test {
namespace {

// Passed to openbox explicitly, and its presence doubles as the test that openbox is installed.
constexpr const char* kOpenboxConfig = "/etc/xdg/openbox/rc.xml";

void SetError(QString* error, const QString& text) {
  if (error) *error = text;
}

// Starts `argv` with its output in `log`; `displayFd`, when not -1, becomes
// the child's descriptor 3. -1 when it cannot start.
pid_t Spawn(const std::vector<QByteArray>& argv, const QString& log, int displayFd = -1,
            const QStringList& environment = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const QByteArray logPath = log.toLocal8Bit();
  // Opened in append mode, so the output already in the log stays when stderr is pointed at the
  // same descriptor next.
  posix_spawn_file_actions_addopen(&actions, 1, logPath.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (displayFd != -1) posix_spawn_file_actions_adddup2(&actions, displayFd, 3);

  std::vector<char*> args;
  for (const QByteArray& arg : argv) args.push_back(const_cast<char*>(arg.constData()));
  args.push_back(nullptr);

  // The pointers in env lead into envStorage, which therefore has to stay alive until posix_spawnp
  // returns. The same holds for argv and args.
  std::vector<QByteArray> envStorage;
  for (char** entry = environ; *entry; ++entry) envStorage.emplace_back(*entry);
  for (const QString& entry : environment) envStorage.push_back(entry.toLocal8Bit());
  std::vector<char*> env;
  for (QByteArray& entry : envStorage) env.push_back(entry.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp looks the program up in PATH and returns an error number instead of setting
  // errno; 0 means it started.
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

// SIGTERM, then SIGKILL if it has not gone within two seconds.
void Stop(pid_t pid) {
  // Without this guard a pid of -1, meaning never started, would make kill() signal every process
  // the user may signal, and 0 would hit the test's own process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 200 rounds of 10 ms make the two seconds. A waitpid that returns the pid has also reaped the
  // child, so no zombie is left.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    QThread::msleep(10);
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The last 2000 bytes of a log, enough for an error message; empty when the file cannot be opened.
QString ReadLog(const QString& path) {
  QFile file(path);
  file.open(QIODevice::ReadOnly);
  return QString::fromLocal8Bit(file.readAll().right(2000));
}

}  // namespace

std::unique_ptr<XServer> XServer::start(Mode mode, QString* error) {
  // Early returns below destroy this object, and its destructor then stops whatever has been
  // started so far.
  std::unique_ptr<XServer> server(new XServer);
  if (!server->home_.isValid()) {
    SetError(error, QStringLiteral("cannot make a temporary folder"));
    return nullptr;
  }
  const QString log = server->home_.filePath(QStringLiteral("Xvfb.log"));
  int fds[2];
  // Close-on-exec keeps both pipe ends out of spawned programs; the copy that Spawn puts on
  // descriptor 3 does not carry the flag, so Xvfb keeps that one.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    SetError(error, QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    return nullptr;
  }
  // No autorepeat: on a loaded machine xdotool's press and release of a key
  // can reach the server more than its repeat delay apart, and the server
  // then repeats the key (a shortcut pressed twice opened two dialogs; a
  // typed letter came doubled).
  server->server_ =
      Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset", "-r"}, log, fds[1]);
  // The parent must drop its write end, or read() would never report end of file if Xvfb exits
  // early, and the loop would run its full 15 seconds.
  close(fds[1]);
  // Xvfb writes the display number once it accepts connections.
  QByteArray number;
  QElapsedTimer timer;
  timer.start();
  // The newline marks the number as complete. If "9" and "9\n" arrive in separate reads, stopping
  // after the first would give display :9 instead of :99.
  while (server->server_ > 0 && !number.endsWith('\n') && timer.elapsed() < 15000) {
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most 100 ms at a time so that the overall limit is looked at again.
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[16];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<int>(n));
  }
  close(fds[0]);
  if (!number.endsWith('\n')) {
    SetError(error, QStringLiteral("Xvfb did not start: %1").arg(server->server_ > 0 ? ReadLog(log)
                                                                                     : QStringLiteral("not installed")));
    return nullptr;
  }
  server->display_ = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
  if (mode == WithWindowManager && !server->startWindowManager(error)) return nullptr;
  return server;
}

bool XServer::startWindowManager(QString* error) {
  if (!QFile::exists(QString::fromLatin1(kOpenboxConfig))) {
    SetError(error, QStringLiteral("openbox is not installed (no %1)").arg(QString::fromLatin1(kOpenboxConfig)));
    return false;
  }
  // Its own HOME and XDG folders: nothing of the user's desktop set-up applies.
  const QString home = home_.path();
  const QStringList environment = {
      QStringLiteral("DISPLAY=") + display_,
      QStringLiteral("HOME=") + home,
      QStringLiteral("XDG_CONFIG_HOME=") + home + QStringLiteral("/config"),
      QStringLiteral("XDG_CACHE_HOME=") + home + QStringLiteral("/cache"),
      QStringLiteral("XDG_DATA_HOME=") + home + QStringLiteral("/data"),
  };
  const QString log = home_.filePath(QStringLiteral("openbox.log"));
  // The pid goes into the member at once, so the destructor stops the manager even when the wait
  // below fails.
  windowManager_ = Spawn({"openbox", "--sm-disable", "--config-file", kOpenboxConfig}, log, -1, environment);
  if (windowManager_ <= 0) {
    SetError(error, QStringLiteral("openbox did not start"));
    return false;
  }
  // A manager announces itself on the root window once it manages the screen.
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 15000) {
    const std::optional<QByteArray> check = run(QStringLiteral("xprop"), {"-root", "_NET_SUPPORTING_WM_CHECK"});
    // The property's text is tested, not just success: the manager has to have set it to a window
    // id.
    if (check && check->contains("window id")) return true;
    // The manager has exited and is now reaped. Its pid is forgotten because the system may reuse
    // it, and Stop would then signal a stranger.
    if (waitpid(windowManager_, nullptr, WNOHANG) == windowManager_) {
      windowManager_ = -1;
      break;
    }
    QThread::msleep(50);
  }
  SetError(error, QStringLiteral("openbox did not take the screen: %1").arg(ReadLog(log)));
  return false;
}

XServer::~XServer() {
  // The manager goes first, as it is a client of the server. home_ is removed only after this
  // body, when both processes have stopped using it.
  Stop(windowManager_);
  Stop(server_);
}

void XServer::addTo(ProcessOptions& options) const {
  options.environment.insert(QStringLiteral("DISPLAY"), display_);
  options.environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
}

// Empty on a failed start, a timeout, a crash or a nonzero exit code. A successful program that
// prints nothing still gives a value, which is why activate() and the input methods test
// has_value().
std::optional<QByteArray> XServer::run(const QString& program, const QStringList& arguments, int timeoutMs) const {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("DISPLAY"), display_);
  process.setProcessEnvironment(environment);
  process.start(program, arguments);
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished(2000);
    return std::nullopt;
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
  return process.readAllStandardOutput();
}

QStringList XServer::windows(qint64 pid, const QString& name) const {
  // With --all a window must meet all the conditions; xdotool otherwise accepts one that meets
  // any, such as another process's window with a matching name.
  QStringList arguments = {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--all"),
                           QStringLiteral("--pid"), QString::number(pid)};
  if (!name.isEmpty()) arguments << QStringLiteral("--name") << name;
  // xdotool answers 1 when nothing matched.
  const std::optional<QByteArray> out = run(QStringLiteral("xdotool"), arguments);
  if (!out) return {};
  return QString::fromLatin1(*out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Searches before looking at the clock, so even a timeout of 0 gets one pass. A window that
// vanishes between the search and the checks fails them, and the next candidate is tried.
QString XServer::waitForWindow(qint64 pid, const QString& name, int timeoutMs) const {
  QElapsedTimer timer;
  timer.start();
  do {
    for (const QString& window : windows(pid, name)) {
      // Top-level: the manager reparented it into a frame, or there is no manager.
      if (isViewable(window) && geometry(window)) return window;
    }
    QThread::msleep(50);
  } while (timer.elapsed() < timeoutMs);
  return {};
}

bool XServer::isViewable(const QString& window) const {
  const std::optional<QByteArray> out = run(QStringLiteral("xwininfo"), {"-id", window});
  return out && out->contains("IsViewable");
}

QString XServer::windowName(const QString& window) const {
  const std::optional<QByteArray> out = run(QStringLiteral("xdotool"), {"getwindowname", window});
  return out ? QString::fromUtf8(out->trimmed()) : QString();
}

std::optional<WindowGeometry> XServer::geometry(const QString& window) const {
  const std::optional<QByteArray> info = run(QStringLiteral("xwininfo"), {"-id", window});
  if (!info) return std::nullopt;
  const QString text = QString::fromLatin1(*info);
  // Reads the integer after a label, so "Absolute upper-left X:  -12" gives -12; a missing label
  // gives 0. Matching is case-sensitive, which keeps "Width" from hitting "Border width".
  auto field = [&text](const char* label) {
    const QRegularExpressionMatch match =
        QRegularExpression(QString::fromLatin1(label) + QStringLiteral(":\\s+(-?\\d+)")).match(text);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
  };
  WindowGeometry geometry;
  geometry.x = field("Absolute upper-left X");
  geometry.y = field("Absolute upper-left Y");
  geometry.width = field("Width");
  geometry.height = field("Height");
  // The property lists left, right, top, bottom: "= 1, 1, 20, 5" gives a 20-pixel title bar.
  // Without it nothing matches and the extents keep their zeros.
  const std::optional<QByteArray> extents = run(QStringLiteral("xprop"), {"-id", window, "_NET_FRAME_EXTENTS"});
  const QRegularExpressionMatch match =
      QRegularExpression(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)")).match(QString::fromLatin1(extents.value_or("")));
  if (match.hasMatch()) {
    geometry.frameLeft = match.captured(1).toInt();
    geometry.frameRight = match.captured(2).toInt();
    geometry.frameTop = match.captured(3).toInt();
    geometry.frameBottom = match.captured(4).toInt();
  }
  return geometry;
}

bool XServer::activate(const QString& window) const {
  // windowactivate asks the window manager, so it needs one running; windowfocus sets the input
  // focus directly.
  const char* command = windowManager_ > 0 ? "windowactivate" : "windowfocus";
  return run(QStringLiteral("xdotool"), {command, "--sync", window}).has_value();
}

bool XServer::key(const QString& keys) const {
  return run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--clearmodifiers"), keys}).has_value();
}

bool XServer::type(const QString& text) const {
  return run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text})
      .has_value();
}

bool XServer::click(int x, int y, int button) const {
  // No --sync: it waits for the pointer to move, forever when it is already
  // there. The server takes the motion and the click in order anyway.
  return run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(x), QString::number(y),
                                         QStringLiteral("click"), QString::number(button)})
      .has_value();
}

bool XServer::clickIn(const QString& window, int x, int y, int button) const {
  // With the client area at (101, 120), the point (10, 5) is clicked at (111, 125). No click is
  // sent when the geometry cannot be read.
  const std::optional<WindowGeometry> g = geometry(window);
  return g && click(g->x + x, g->y + y, button);
}

bool XServer::clickCloseButton(const QString& window) const {
  const std::optional<WindowGeometry> g = geometry(window);
  // A top extent of 0 means there is no title bar to click. Otherwise, for a client area at (101,
  // 120), 640 wide, with a right extent of 1 and a top one of 20, the click lands at (730, 110),
  // above the client area.
  if (!g || g->frameTop == 0) return false;
  // openbox's default theme: the close button is the title bar's last one,
  // about 12 pixels in from the frame's right edge, centred on the bar.
  return click(g->x + g->width + g->frameRight - 12, g->y - g->frameTop / 2);
}

bool XServer::screenshot(const QString& pngPath, const QString& window) const {
  QProcess dump;
  QProcess convert;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("DISPLAY"), display_);
  dump.setProcessEnvironment(environment);
  // Pipes the dump straight into convert, which reads it as "xwd:-"; this has to be set before
  // either process starts.
  dump.setStandardOutputProcess(&convert);
  QStringList arguments = {QStringLiteral("-silent")};
  arguments << (window.isEmpty() ? QStringList{QStringLiteral("-root")} : QStringList{QStringLiteral("-id"), window});
  // The "png:" prefix fixes the output format whatever suffix the path has.
  convert.start(QStringLiteral("convert"), {QStringLiteral("xwd:-"), QStringLiteral("png:") + pngPath});
  dump.start(QStringLiteral("xwd"), arguments);
  const bool dumped = dump.waitForFinished(10000) && dump.exitCode() == 0;
  // Waited for in a statement of its own, so convert gets its time to finish even when the dump
  // failed.
  const bool converted = convert.waitForFinished(10000) && convert.exitCode() == 0;
  return dumped && converted;
}

}  // namespace halvorn::test
