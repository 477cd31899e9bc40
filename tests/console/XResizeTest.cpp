// Ostrelle's window dragged about under a real X server with a window
// manager: a storm of moves and resizes a few milliseconds apart, as a drag
// of the frame's corner gives, sent through the manager. Only
// some of the storm's geometries reach Qt (the rest are coalesced); the one
// the window ends with must, with its true position.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <optional>

#include "OstrelleOnX.h"
#include "support/XServer.h"

// Last: Xlib's macros (Bool, Status, None) clash with Qt's names.
#include <X11/Xlib.h>

using halvorn::test::WindowGeometry;
using ostrelle::test::OstrelleOnX;

namespace {

constexpr int kFinalX = 140, kFinalY = 90, kFinalWidth = 720, kFinalHeight = 520;

// Pixels that differ between two PNG files of the same size (ImageMagick's
// absolute error count; `compare` answers 1 when they differ), -1 when they
// cannot be compared.
long DifferingPixels(const QString& a, const QString& b) {
  QProcess compare;
  compare.start(QStringLiteral("compare"), {QStringLiteral("-metric"), QStringLiteral("AE"), a, b,
                                            QStringLiteral("null:")});
  if (!compare.waitForFinished(10000) || compare.exitCode() > 1) return -1;
  bool ok = false;
  const long pixels = compare.readAllStandardError().trimmed().toLong(&ok);
  return ok ? pixels : -1;
}

// Moves and resizes `window` `steps` times, `stepMs` apart, through the
// window manager (a ConfigureRequest), sweeping as a drag of the frame's
// top-left corner does, then once more to the final geometry. A move and
// resize at once brings the client a real ConfigureNotify, whose position
// is relative to the frame.
bool Storm(const QString& display, const QString& window, int steps, int stepMs) {
  Display* connection = XOpenDisplay(qPrintable(display));
  if (!connection) return false;
  const ::Window id = window.toULong();
  for (int i = 0; i < steps; ++i) {
    const int step = i % 40 < 20 ? i % 20 : 20 - i % 20;
    XMoveResizeWindow(connection, id, 60 + 3 * step, 40 + 2 * step, 560 + 9 * step, 420 + 6 * step);
    XFlush(connection);
    QThread::msleep(stepMs);
  }
  XMoveResizeWindow(connection, id, kFinalX, kFinalY, kFinalWidth, kFinalHeight);
  XSync(connection, False);
  XCloseDisplay(connection);
  return true;
}

// The console pane's context menu, opened by the Menu key and closed again:
// where it showed.
std::optional<WindowGeometry> MenuByKeyboard(halvorn::test::XServer& x, qint64 pid, const QString& main) {
  if (!x.key(QStringLiteral("Menu"))) return std::nullopt;
  std::optional<WindowGeometry> placed;
  for (int i = 0; i < 100 && !placed; ++i) {
    for (const QString& window : x.windows(pid)) {
      if (window != main) placed = x.geometry(window);
    }
    if (!placed) QThread::msleep(50);
  }
  x.key(QStringLiteral("Escape"));
  QThread::msleep(300);
  return placed;
}

// After the storm the window shows what a calm resize to the same size shows
// (the panes laid out and wrapped for the final size, nothing of an older
// one left on the screen), and Qt knows where the window is: a context menu
// opens where it opens after a calm resize. `script` runs first: with a timer
// of the runtime's always due, every geometry of the storm waits for the
// runtime's turn, and still the last one must come. Such a script stops its
// timer at SIGUSR2, sent before the calm resize, so that the calm resize is
// the reference whatever the storm did.
void StormEndsInTheFinalGeometry(const QString& script) {
  QString why;
  OstrelleOnX o(&why);
  if (!o.x) GTEST_SKIP() << why.toStdString();
  ASSERT_FALSE(o.window.isEmpty()) << o.app->describe().toStdString();
  if (!script.isEmpty()) {
    ASSERT_TRUE(o.enter(script));
  }
  // Lines that wrap differently at every width, in both panes.
  ASSERT_TRUE(o.enter(QStringLiteral("console.log('output '.repeat(150)); '0123456789'.repeat(45)")));
  QThread::msleep(300);

  ASSERT_TRUE(Storm(o.x->display(), o.window, 120, 4));
  QThread::msleep(700);
  const std::optional<WindowGeometry> after = o.x->geometry(o.window);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->width, kFinalWidth);
  ASSERT_EQ(after->height, kFinalHeight);
  QTemporaryDir folder;
  const QString stormed = folder.filePath(QStringLiteral("stormed.png"));
  ASSERT_TRUE(o.x->screenshot(stormed, o.window));

  const std::optional<WindowGeometry> stormedMenu = MenuByKeyboard(*o.x, o.app->pid(), o.window);
  ASSERT_TRUE(stormedMenu);

  if (!script.isEmpty()) {
    ASSERT_EQ(kill(static_cast<pid_t>(o.app->pid()), SIGUSR2), 0);
    QThread::msleep(300);
  }
  // The same size again, reached calmly from another one.
  ASSERT_TRUE(o.x->run(QStringLiteral("xdotool"), {QStringLiteral("windowsize"), o.window, QStringLiteral("600"),
                                                   QStringLiteral("450")}));
  QThread::msleep(700);
  ASSERT_TRUE(o.x->run(QStringLiteral("xdotool"), {QStringLiteral("windowsize"), o.window,
                                                   QString::number(kFinalWidth), QString::number(kFinalHeight)}));
  QThread::msleep(700);
  const QString calm = folder.filePath(QStringLiteral("calm.png"));
  ASSERT_TRUE(o.x->screenshot(calm, o.window));
  // The text cursor may blink between the two: a few dozen pixels.
  const long differing = DifferingPixels(stormed, calm);
  if (differing != 0) {
    const QString keep = QStringLiteral("/tmp/ostrelle-x-stormed-%1.png").arg(o.app->pid());
    QFile::remove(keep);
    QFile::copy(stormed, keep);
    std::printf("after the storm: %s (%ld pixels differ from the calm resize)\n", qPrintable(keep), differing);
  }
  EXPECT_GE(differing, 0);
  EXPECT_LT(differing, 200) << "the window after the storm differs from the same size reached calmly";

  // A context menu opened from the keyboard opens at the insertion point,
  // which Qt maps to the screen by where it believes the window is: as
  // after a calm resize, whose position Qt asked the server for itself.
  const std::optional<WindowGeometry> calmMenu = MenuByKeyboard(*o.x, o.app->pid(), o.window);
  ASSERT_TRUE(calmMenu);
  EXPECT_EQ(stormedMenu->x, calmMenu->x);
  EXPECT_EQ(stormedMenu->y, calmMenu->y);
}

}  // namespace

TEST(OstrelleResizeOnX, AStormOfMovesAndResizesEndsInTheFinalGeometry) {
  for (const char* script : {"", "const always = setInterval(() => {}, 1); "
                                 "process.on('SIGUSR2', () => clearInterval(always)); 'a timer always due'"}) {
    SCOPED_TRACE(script);
    StormEndsInTheFinalGeometry(QString::fromUtf8(script));
    if (HasFatalFailure() || IsSkipped()) return;
  }
}
