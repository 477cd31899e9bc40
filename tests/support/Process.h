// Real processes for tests: a program run with arguments and environment,
// and throw-away bundles made by copying a host executable next to resources.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace halvorn::test {

struct ProcessResult {
  int exitCode = -1;
  bool crashed = false;   // ended by a signal
  bool timedOut = false;  // killed by RunProcess
  QByteArray out;
  QByteArray err;
  // Everything, for failure messages.
  QString describe() const;
};

struct ProcessOptions {
  QStringList arguments;
  // Added to (or, with an empty value, removed from) the test's environment.
  QMap<QString, QString> environment;
  QString workingDirectory;
  int timeoutMs = 20000;
};

ProcessResult RunProcess(const QString& program, const ProcessOptions& options = {});

// A temporary application: `executable` copied to <dir>/bin/<name>, resources
// in <dir>/bin/<name>.resources/. Removed when it goes.
class TestBundle {
 public:
  TestBundle(const QString& executable, const QString& name = QStringLiteral("app"));
  // Writes a resource file (relative path, folders made as needed).
  void write(const QString& relativePath, const QByteArray& contents);
  QString program() const;
  QString resourcePath() const;
  QString root() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
  QString name_;
};

// Paths of the build's executables, from the test's compile definitions.
QString HalvornRunPath();
QString HalvornRunPlainPath();

}  // namespace halvorn::test
