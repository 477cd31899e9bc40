// A script that never returns, in Ostrelle's real window under a real X
// server with real keys from xdotool: the busy window goes on painting (keys
// typed meanwhile show on its busy line), Ctrl+C from the X server stops the
// script, the keys typed meanwhile are applied afterwards, and Ctrl+Q while
// a timer spins ends the application.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

#include "OstrelleOnX.h"
#include "support/Process.h"
#include "support/XServer.h"

using halvorn::test::RunningProcess;
using halvorn::test::XServer;
using ostrelle::test::OstrelleOnX;
using ostrelle::test::ReadFile;
using ostrelle::test::WaitForFile;

TEST(OstrelleRunawayOnX, BusyWindowPaintsTakesCtrlCAndQuitsOnCtrlQ) {
  QString why;
  OstrelleOnX on(&why);
  if (!on.x) GTEST_SKIP() << why.toStdString();
  XServer* x = on.x.get();
  RunningProcess& app = *on.app;
  const QTemporaryDir& home = on.home;
  const QString& window = on.window;
  ASSERT_FALSE(window.isEmpty()) << app.describe().toStdString();

  const QString spinning = home.filePath(QStringLiteral("spinning"));
  ASSERT_TRUE(on.enter(QStringLiteral("require('fs').writeFileSync('%1', 'yes'); while (true) {}").arg(spinning)));
  ASSERT_EQ(WaitForFile(spinning, 20000), "yes") << app.describe().toStdString();
  // Well past the busy threshold: the busy line shows, then changes as keys
  // are typed. Both are paints of a window whose script never returned.
  QThread::msleep(800);
  const QString busyShot = QStringLiteral("/tmp/ostrelle-busy-%1.png").arg(app.pid());
  ASSERT_TRUE(x->screenshot(busyShot, window));
  std::printf("screenshot: %s\n", qPrintable(busyShot));
  const QString answered = home.filePath(QStringLiteral("answered"));
  ASSERT_TRUE(on.enter(QStringLiteral("require('fs').writeFileSync('%1', String(6*7))").arg(answered)));
  QThread::msleep(300);
  const QString typedShot = QStringLiteral("/tmp/ostrelle-busy-typed-%1.png").arg(app.pid());
  ASSERT_TRUE(x->screenshot(typedShot, window));
  std::printf("screenshot: %s\n", qPrintable(typedShot));
  EXPECT_NE(ReadFile(busyShot), ReadFile(typedShot)) << "the busy window did not paint the held keys";
  EXPECT_TRUE(QFile(answered).size() <= 0) << "a held line ran while the script did";

  ASSERT_TRUE(x->key(QStringLiteral("ctrl+c")));
  EXPECT_EQ(WaitForFile(answered, 20000), "42") << "the held line after Ctrl+C\n" << app.describe().toStdString();
  const QString afterShot = QStringLiteral("/tmp/ostrelle-interrupted-%1.png").arg(app.pid());
  if (x->screenshot(afterShot, window)) std::printf("screenshot: %s\n", qPrintable(afterShot));

  // A quit request while a timer spins: the timer is interrupted, then the
  // quit is served; nothing else holds the loop, so the application ends.
  const QString timerSpinning = home.filePath(QStringLiteral("timer"));
  ASSERT_TRUE(on.enter(
      QStringLiteral("setTimeout(() => { require('fs').writeFileSync('%1', 'yes'); for (;;) {} }, 0), 1").arg(timerSpinning)));
  ASSERT_EQ(WaitForFile(timerSpinning, 20000), "yes") << app.describe().toStdString();
  QThread::msleep(500);
  ASSERT_TRUE(x->key(QStringLiteral("ctrl+q")));
  EXPECT_EQ(app.waitForExit(10000), 0) << app.describe().toStdString();
}
