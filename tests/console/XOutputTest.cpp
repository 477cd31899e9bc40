// The output pane under a real X server, with real keys and clicks from
// xdotool: File › Save Output As… through its dialog, Console › Clear Output
// through the menus and the pane's context menu, the pane looked at on the
// screen.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "OstrelleOnX.h"
#include "support/Process.h"
#include "support/XServer.h"

using halvorn::test::ProcessOptions;
using halvorn::test::RunningProcess;
using halvorn::test::WindowGeometry;
using halvorn::test::XServer;
using ostrelle::test::BrightShare;
using ostrelle::test::OstrelleOnX;
using ostrelle::test::ReadFile;

namespace {

// The fraction of bright pixels in the lowest quarter of `png` (the output
// pane, below the console pane): text there is light on a dark background.
double BrightShareOfTheOutputPane(const QString& png) {
  return BrightShare(png, {QStringLiteral("-gravity"), QStringLiteral("South"), QStringLiteral("-crop"),
                           QStringLiteral("100%x25%+0+0"), QStringLiteral("+repage")});
}

// File › Save Output As… by its shortcut and the dialog, as a user saves.
void SaveOutputThroughTheDialog(XServer& x, qint64 pid, const QString& path) {
  ASSERT_TRUE(x.key(QStringLiteral("ctrl+shift+s")));
  const QString dialog = x.waitForWindow(pid, QStringLiteral("^Save Output As$"));
  ASSERT_FALSE(dialog.isEmpty()) << "no Save Output As dialog";
  ASSERT_TRUE(x.activate(dialog));
  ASSERT_TRUE(x.key(QStringLiteral("ctrl+a")));
  ASSERT_TRUE(x.type(path));
  ASSERT_TRUE(x.key(QStringLiteral("Return")));
  for (int i = 0; i < 100 && !QFileInfo::exists(path); ++i) QThread::msleep(100);
  ASSERT_TRUE(QFileInfo::exists(path)) << qPrintable(path) << " was not saved";
  for (int i = 0; i < 50 && !x.windows(pid, QStringLiteral("^Save Output As$")).isEmpty(); ++i) QThread::msleep(100);
}

}  // namespace

// Output written by typed code shows in the pane; Save Output As… through its
// dialog saves it; Console › Clear Output through the menu empties the pane
// (looked at on the screen) while a later save still has everything.
TEST(OstrelleOutputOnX, SaveOutputAsAndClearOutputThroughTheMenus) {
  QString why;
  OstrelleOnX o(&why);
  if (!o.x) GTEST_SKIP() << why.toStdString();
  ASSERT_FALSE(o.window.isEmpty()) << o.app->describe().toStdString();
  XServer* x_ = o.x.get();
  RunningProcess* app_ = o.app.get();
  const QString& window_ = o.window;
  const std::optional<WindowGeometry> geometry = x_->geometry(window_);
  ASSERT_TRUE(geometry);
  ASSERT_TRUE(x_->clickIn(window_, geometry->width / 2, geometry->height / 4));
  ASSERT_TRUE(x_->type(QStringLiteral("for (let i = 0; i < 60; i++) console.log('e2e line ' + i + ' of ' + 6 * 7)")));
  ASSERT_TRUE(x_->key(QStringLiteral("Return")));

  QTemporaryDir folder;
  const QString first = folder.filePath(QStringLiteral("first.txt"));
  SaveOutputThroughTheDialog(*x_, app_->pid(), first);
  const QByteArray saved = ReadFile(first);
  EXPECT_TRUE(saved.contains("e2e line 0 of 42\ne2e line 1 of 42\n")) << saved.constData();
  EXPECT_TRUE(saved.contains("e2e line 59 of 42\n")) << saved.constData();
  EXPECT_TRUE(saved.contains("Ostrelle on node ")) << "the launch's own output is saved too";

  ASSERT_TRUE(x_->isViewable(window_)) << "closing the dialog closed the window\n" << app_->describe().toStdString();
  ASSERT_TRUE(x_->activate(window_)) << app_->describe().toStdString();
  // The window and its pane repainted after the dialog, however slowly.
  const auto shotUntil = [&o](const QString& png, const std::function<bool(double)>& done) {
    return o.shotUntil(png, &BrightShareOfTheOutputPane, done);
  };
  const QString before = folder.filePath(QStringLiteral("before.png"));
  const double brightBefore = shotUntil(before, [](double share) { return share > 0.005; });

  // Console › Clear Output, by the menus' mnemonics; "o" only once the menu
  // is on the screen (a window of its own), as a person looks before typing.
  ASSERT_TRUE(x_->key(QStringLiteral("alt+c")));
  for (int i = 0; i < 50 && x_->windows(app_->pid()).size() < 2; ++i) QThread::msleep(100);
  ASSERT_GE(x_->windows(app_->pid()).size(), 2) << "the Console menu did not open";
  ASSERT_TRUE(x_->key(QStringLiteral("o")));
  const QString after = QStringLiteral("/tmp/ostrelle-x-cleared-%1.png").arg(app_->pid());
  const double brightAfter =
      shotUntil(after, [&](double share) { return share >= 0 && share < brightBefore / 4; });
  std::printf("bright share of the output pane: %.4f before, %.4f after Clear Output (%s)\n", brightBefore,
              brightAfter, qPrintable(after));
  EXPECT_GT(brightBefore, 0.005) << "no output to be seen in " << qPrintable(before);
  EXPECT_LT(brightAfter, brightBefore / 4) << "the pane still shows output: " << qPrintable(after);

  const QString second = folder.filePath(QStringLiteral("second.txt"));
  SaveOutputThroughTheDialog(*x_, app_->pid(), second);
  EXPECT_TRUE(ReadFile(second).startsWith(saved)) << "what was saved before is still all there";
}

// A right click in the output pane offers what the pane can do beside Copy
// and Select All: Clear Output empties it (looked at on the screen), and
// Save Output As… opens its dialog.
TEST(OstrelleOutputOnX, TheOutputPanesContextMenuClearsAndSaves) {
  QString why;
  OstrelleOnX o(&why);
  if (!o.x) GTEST_SKIP() << why.toStdString();
  ASSERT_FALSE(o.window.isEmpty()) << o.app->describe().toStdString();
  const std::optional<WindowGeometry> geometry = o.x->geometry(o.window);
  ASSERT_TRUE(geometry);
  ASSERT_TRUE(o.enter(QStringLiteral("for (let i = 0; i < 60; i++) console.log('e2e line ' + i + ' of ' + 6 * 7)")));
  const auto shotUntil = [&o](const QString& png, const std::function<bool(double)>& done) {
    return o.shotUntil(png, &BrightShareOfTheOutputPane, done);
  };
  QTemporaryDir folder;
  const QString before = folder.filePath(QStringLiteral("before.png"));
  const double brightBefore = shotUntil(before, [](double share) { return share > 0.005; });
  EXPECT_GT(brightBefore, 0.005) << "no output to be seen in " << qPrintable(before);

  // Low in the window is the output pane; "o" is Clear Output's mnemonic in
  // its menu.
  const int paneX = geometry->width / 2, paneY = geometry->height * 7 / 8;
  // A right click there, and the menu on the screen (a window of its own).
  // A click that comes while Qt still holds the pointer for the menu just
  // closed is lost: a person would click again.
  const auto openMenu = [&] {
    for (int click = 0; click < 5; ++click) {
      if (!o.x->clickIn(o.window, paneX, paneY, 3)) return false;
      for (int i = 0; i < 20; ++i) {
        if (o.x->windows(o.app->pid()).size() > 1) return true;
        QThread::msleep(100);
      }
    }
    return false;
  };
  ASSERT_TRUE(openMenu());
  ASSERT_TRUE(o.x->key(QStringLiteral("o")));
  const QString after = QStringLiteral("/tmp/ostrelle-x-context-cleared-%1.png").arg(o.app->pid());
  const double brightAfter = shotUntil(after, [&](double share) { return share >= 0 && share < brightBefore / 4; });
  std::printf("bright share of the output pane: %.4f before, %.4f after Clear Output (%s)\n", brightBefore,
              brightAfter, qPrintable(after));
  EXPECT_LT(brightAfter, brightBefore / 4) << "the pane still shows output: " << qPrintable(after);

  // The menu's last item.
  for (int i = 0; i < 100 && o.x->windows(o.app->pid()).size() > 1; ++i) QThread::msleep(100);
  ASSERT_TRUE(openMenu()) << "windows: " << o.x->windows(o.app->pid()).join(u' ').toStdString();
  ASSERT_TRUE(o.x->key(QStringLiteral("Up")));
  ASSERT_TRUE(o.x->key(QStringLiteral("Return")));
  const QString dialog = o.x->waitForWindow(o.app->pid(), QStringLiteral("^Save Output As$"));
  EXPECT_FALSE(dialog.isEmpty()) << "no Save Output As dialog from the context menu";
  o.app->signal(SIGKILL);
}
