// Ostrelle's window under a real X server with a window manager, driven the
// way a user drives it: real key presses and clicks.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include "support/Process.h"
#include "support/XServer.h"

using halvorn::test::ProcessOptions;
using halvorn::test::RunningProcess;
using halvorn::test::XServer;

namespace {

// Ostrelle with a home of its own on a fresh X server, its main window shown.
class OstrelleOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    QString why;
    x_ = XServer::start(XServer::WithWindowManager, &why);
    if (!x_) GTEST_SKIP() << why.toStdString();
    ProcessOptions options;
    options.environment.insert(QStringLiteral("HOME"), home_.path());
    options.environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.path() + QStringLiteral("/.config"));
    x_->addTo(options);
    app_ = std::make_unique<RunningProcess>(QStringLiteral(OSTRELLE_PATH), options);
    window_ = x_->waitForWindow(app_->pid(), QStringLiteral("^Ostrelle$"));
    ASSERT_FALSE(window_.isEmpty()) << app_->describe().toStdString();
    ASSERT_TRUE(x_->activate(window_));
  }

  // Saved for a look when a test fails.
  void TearDown() override {
    if (x_ && HasFailure()) {
      const QString path = QStringLiteral("/tmp/ostrelle-x-%1.png").arg(app_ ? app_->pid() : 0);
      if (x_->screenshot(path)) std::printf("screenshot: %s\n", qPrintable(path));
    }
  }

  QTemporaryDir home_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<RunningProcess> app_;
  QString window_;
};

TEST_F(OstrelleOnX, TheWindowsCloseButtonQuits) {
  ASSERT_TRUE(x_->clickCloseButton(window_));
  EXPECT_EQ(app_->waitForExit(10000), 0) << app_->describe().toStdString();
}

// Menus, the console pane's context menu and the Console menu's commands
// close popups, which are ordinary closes: none of them may end the process
// or ask it to quit, with or without an event source (a listening server).
// Then the real quit requests: the Quit action, and the close button, whose
// quit is cancelled while the server listens and leaves the window open.
class OstrelleClosesOnX : public OstrelleOnX, public ::testing::WithParamInterface<bool> {
 protected:
  // Gives the process time to end if it were going to, then checks it did not.
  void ExpectAlive(const char* after) {
    EXPECT_TRUE(app_->runningAfter(400)) << after << "\n" << app_->describe().toStdString();
    EXPECT_TRUE(x_->isViewable(window_)) << after;
  }

  // Waits until a popup (a menu) of the application is on the screen.
  bool WaitForPopup() {
    for (int i = 0; i < 100; ++i) {
      if (x_->windows(app_->pid()).size() > 1) return true;
      QThread::msleep(50);
    }
    return false;
  }

  void TypeLine(const QString& line) {
    ASSERT_TRUE(x_->type(line));
    ASSERT_TRUE(x_->key(QStringLiteral("Return")));
  }

  // The stored input history.
  QByteArray History() {
    QFile file(home_.path() + QStringLiteral("/.config/Ostrelle/history"));
    file.open(QIODevice::ReadOnly);
    return file.readAll();
  }

  // How many colours the console pane shows below its first line.
  int ColoursBelowTheFirstLine() {
    const QString shot = home_.filePath(QStringLiteral("shot.png"));
    if (!x_->screenshot(shot, window_)) return -1;
    const std::optional<QByteArray> out = x_->run(
        QStringLiteral("convert"), {shot, QStringLiteral("-crop"), QStringLiteral("500x200+0+45"),
                                    QStringLiteral("-format"), QStringLiteral("%k"), QStringLiteral("info:")});
    return out ? out->trimmed().toInt() : -1;
  }
};

TEST_P(OstrelleClosesOnX, OnlyRealQuitRequestsQuit) {
  const bool listening = GetParam();
  if (listening) TypeLine(QStringLiteral("server = require('net').createServer().listen(0, '127.0.0.1')"));
  TypeLine(QStringLiteral("1+1"));
  for (int i = 0; i < 100 && !History().contains("1+1"); ++i) QThread::msleep(50);
  ASSERT_TRUE(History().contains("1+1")) << History().toStdString();

  ASSERT_TRUE(x_->key(QStringLiteral("alt+f")));
  ASSERT_TRUE(WaitForPopup());
  ASSERT_TRUE(x_->key(QStringLiteral("Escape")));
  ExpectAlive("File menu, Escape");

  ASSERT_TRUE(x_->key(QStringLiteral("alt+c")));
  ASSERT_TRUE(WaitForPopup());
  ASSERT_TRUE(x_->key(QStringLiteral("Escape")));
  ExpectAlive("Console menu, Escape");

  ASSERT_TRUE(x_->key(QStringLiteral("alt+f")));
  ASSERT_TRUE(WaitForPopup());
  ASSERT_TRUE(x_->clickIn(window_, 450, 600));
  ExpectAlive("File menu, a click outside it");

  ASSERT_TRUE(x_->clickIn(window_, 400, 250, 3));
  ASSERT_TRUE(WaitForPopup());
  ASSERT_TRUE(x_->key(QStringLiteral("Escape")));
  ExpectAlive("context menu, Escape");

  EXPECT_GT(ColoursBelowTheFirstLine(), 1) << "the exchange of 1+1 is not in the pane";
  ASSERT_TRUE(x_->key(QStringLiteral("alt+c")));
  ASSERT_TRUE(WaitForPopup());
  ASSERT_TRUE(x_->key(QStringLiteral("s")));  // Clear Scrollback
  ExpectAlive("Console, Clear Scrollback");
  EXPECT_EQ(ColoursBelowTheFirstLine(), 1) << "the scrollback was not cleared";

  ASSERT_TRUE(x_->key(QStringLiteral("alt+c")));
  ASSERT_TRUE(WaitForPopup());
  ASSERT_TRUE(x_->key(QStringLiteral("h")));  // Clear History
  ExpectAlive("Console, Clear History");
  EXPECT_FALSE(History().contains("1+1")) << History().toStdString();

  ASSERT_TRUE(x_->clickIn(window_, 400, 250, 3));
  ASSERT_TRUE(WaitForPopup());
  ASSERT_TRUE(x_->key(QStringLiteral("Up")));  // the last entry, Select All
  ASSERT_TRUE(x_->key(QStringLiteral("Return")));
  ExpectAlive("context menu, Select All");

  if (listening) {
    ASSERT_TRUE(x_->clickCloseButton(window_));
    ExpectAlive("the close button while a server listens");
  }
  ASSERT_TRUE(x_->key(QStringLiteral("ctrl+q")));
  EXPECT_EQ(app_->waitForExit(10000), 0) << app_->describe().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Server, OstrelleClosesOnX, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Listening") : std::string("None");
                         });

}  // namespace
