// Ostrelle's window under a real X server with a window manager, driven the
// way a user drives it: real key presses and clicks.
#include <gtest/gtest.h>

#include <QTemporaryDir>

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

}  // namespace
