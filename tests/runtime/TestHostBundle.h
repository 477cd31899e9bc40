// Throw-away bundles of halvorn-testhost (its test window, a given main.js)
// and the files tests place around them.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

#include "support/Process.h"

namespace halvorn::test {

inline QByteArray ReadFile(const QString& path) {
  QFile file(path);
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

// Writes a file, making its folders.
inline void WriteFile(const QString& path, const QByteArray& contents) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  file.write(contents);
}

inline std::unique_ptr<TestBundle> TestHostBundle(const QByteArray& mainJs) {
  auto bundle = std::make_unique<TestBundle>(QStringLiteral(HALVORN_TESTHOST_PATH));
  bundle->write(QStringLiteral("Info.json"), R"({"NSMainNibFile": "TestWindow"})");
  bundle->write(QStringLiteral("TestWindow.ui"), ReadFile(QStringLiteral(HALVORN_TEST_WINDOW_UI)));
  bundle->write(QStringLiteral("main.js"), mainJs);
  return bundle;
}

}  // namespace halvorn::test
