// Ostrelle under a real X server of the test's own (Xvfb with a window
// manager), for the tests that drive its window with xdotool.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <functional>
#include <memory>

#include "support/Process.h"
#include "support/XServer.h"

namespace ostrelle::test {

// Ostrelle with a home of its own on a fresh X server, its window active.
// `x` is null when no X server could be started (`why` says why); `window`
// is empty when the window never showed. A screenshot is kept when the test
// failed.
struct OstrelleOnX {
  explicit OstrelleOnX(QString* why) : x(halvorn::test::XServer::start(halvorn::test::XServer::WithWindowManager, why)) {
    if (!x) return;
    halvorn::test::ProcessOptions options;
    options.environment.insert(QStringLiteral("HOME"), home.path());
    options.environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    x->addTo(options);
    app = std::make_unique<halvorn::test::RunningProcess>(QStringLiteral(OSTRELLE_PATH), options);
    window = x->waitForWindow(app->pid(), QStringLiteral("^Ostrelle$"));
    if (!window.isEmpty()) x->activate(window);
  }
  ~OstrelleOnX() {
    if (x && ::testing::Test::HasFailure()) {
      const QString path = QStringLiteral("/tmp/ostrelle-x-%1.png").arg(app ? app->pid() : 0);
      if (x->screenshot(path)) std::printf("screenshot: %s\n", qPrintable(path));
    }
  }
  OstrelleOnX(const OstrelleOnX&) = delete;
  OstrelleOnX& operator=(const OstrelleOnX&) = delete;

  bool enter(const QString& line) { return x->type(line) && x->key(QStringLiteral("Return")); }

  // Screenshots of the window to `png`, measured by `measure`, until `done`
  // holds for the figure; the last figure (-1 when none was taken), at the
  // latest after ten seconds.
  double shotUntil(const QString& png, const std::function<double(const QString&)>& measure,
                   const std::function<bool(double)>& done) {
    double figure = -1;
    for (int i = 0; i < 50; ++i) {
      if (x->screenshot(png, window)) figure = measure(png);
      if (done(figure)) break;
      QThread::msleep(200);
    }
    return figure;
  }

  std::unique_ptr<halvorn::test::XServer> x;
  QTemporaryDir home;
  std::unique_ptr<halvorn::test::RunningProcess> app;
  QString window;
};

// The share of bright pixels in the part of `png` that the ImageMagick
// operations `crop` leave; -1 when convert fails.
inline double BrightShare(const QString& png, const QStringList& crop) {
  QProcess convert;
  convert.start(QStringLiteral("convert"),
                QStringList{png} + crop +
                    QStringList{QStringLiteral("-colorspace"), QStringLiteral("Gray"), QStringLiteral("-threshold"),
                                QStringLiteral("35%"), QStringLiteral("-format"), QStringLiteral("%[fx:mean]"),
                                QStringLiteral("info:")});
  if (!convert.waitForFinished(10000) || convert.exitCode() != 0) return -1;
  return convert.readAllStandardOutput().trimmed().toDouble();
}

// What `path` holds, or nothing when it cannot be read.
inline QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What `path` holds once it holds something, waiting up to `ms`; empty when
// nothing came (the writer creates the file before it writes).
inline QByteArray WaitForFile(const QString& path, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
      const QByteArray contents = file.readAll();
      if (!contents.isEmpty()) return contents;
    }
    QThread::msleep(20);
  }
  return {};
}

}  // namespace ostrelle::test
