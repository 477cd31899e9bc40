#include "Process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

namespace halvorn::test {

QString ProcessResult::describe() const {
  return QStringLiteral("exit %1%2%3\n--- stdout\n%4\n--- stderr\n%5")
      .arg(exitCode)
      .arg(crashed ? QStringLiteral(" (crashed)") : QString())
      .arg(timedOut ? QStringLiteral(" (timed out)") : QString())
      .arg(QString::fromUtf8(out), QString::fromUtf8(err));
}

ProcessResult RunProcess(const QString& program, const ProcessOptions& options) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM"))) {
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  }
  for (auto it = options.environment.begin(); it != options.environment.end(); ++it) {
    if (it.value().isNull()) {
      environment.remove(it.key());
    } else {
      environment.insert(it.key(), it.value());
    }
  }
  process.setProcessEnvironment(environment);
  if (!options.workingDirectory.isEmpty()) process.setWorkingDirectory(options.workingDirectory);
  process.start(program, options.arguments);
  ProcessResult result;
  if (!process.waitForStarted(5000)) {
    result.err = process.errorString().toUtf8();
    return result;
  }
  process.closeWriteChannel();
  if (!process.waitForFinished(options.timeoutMs)) {
    result.timedOut = true;
    process.kill();
    process.waitForFinished(5000);
  }
  result.exitCode = process.exitCode();
  result.crashed = process.exitStatus() == QProcess::CrashExit && !result.timedOut;
  result.out = process.readAllStandardOutput();
  result.err = process.readAllStandardError();
  return result;
}

TestBundle::TestBundle(const QString& executable, const QString& name) : name_(name) {
  QDir(dir_.path()).mkpath(QStringLiteral("bin/") + name + QStringLiteral(".resources"));
  QFile::copy(executable, program());
  QFile::setPermissions(program(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void TestBundle::write(const QString& relativePath, const QByteArray& contents) {
  const QString path = QDir(resourcePath()).filePath(relativePath);
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  file.write(contents);
}

QString TestBundle::program() const { return dir_.path() + QStringLiteral("/bin/") + name_; }

QString TestBundle::resourcePath() const { return program() + QStringLiteral(".resources"); }

QString HalvornRunPath() { return QStringLiteral(HALVORN_RUN_PATH); }
QString HalvornRunPlainPath() { return QStringLiteral(HALVORN_RUN_PLAIN_PATH); }

}  // namespace halvorn::test
