// Real processes for tests: a program run with arguments and environment,
// and throw-away bundles made by copying a host executable next to resources.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QProcess;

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

// A process the test talks to while it runs (options.timeoutMs is unused).
// Killed when it goes, if still running.
class RunningProcess {
 public:
  RunningProcess(const QString& program, const ProcessOptions& options = {});
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  qint64 pid() const;
  // Waits until standard output or standard error holds `text`; false when
  // the process ended first or `ms` passed.
  bool waitForOutput(const QByteArray& text, int ms = 10000);
  // Sends `number` to the process (never to a group).
  void signal(int number);
  // Whether it still runs after waiting up to `ms` for it to end.
  bool runningAfter(int ms);
  // Waits up to `ms` for the end: the status, or -1 when it did not end or
  // was ended by a signal.
  int waitForExit(int ms = 10000);
  QByteArray out();
  QByteArray err();
  QString describe();

 private:
  void read();
  std::unique_ptr<QProcess> process_;
  QByteArray out_;
  QByteArray err_;
};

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
