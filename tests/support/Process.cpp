/*
 * Runs programs as child processes and lays out temporary bundles for them to run from. Both ways
 * of running share the same environment setup: one blocks until the child has ended and returns
 * the collected result, the other keeps the child running and gathers its output bit by bit. That
 * output moves out of QProcess only when a method asks for it, and then stays in the object's two
 * buffers. A bundle must have its resources written before its program is started if the program
 * needs them at launch.
 */
#include "Process.h"

#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

namespace halvorn::test {

QString ProcessResult::describe() const {
  // The last call passes both texts at once, so a "%5" inside the program's own stdout stays as it
  // is and is not replaced by stderr.
  return QStringLiteral("exit %1%2%3\n--- stdout\n%4\n--- stderr\n%5")
      .arg(exitCode)
      .arg(crashed ? QStringLiteral(" (crashed)") : QString())
      .arg(timedOut ? QStringLiteral(" (timed out)") : QString())
      .arg(QString::fromUtf8(out), QString::fromUtf8(err));
}

namespace {

// Must run before start(), since a child gets its environment and folder at launch. The offscreen
// default goes in first, so options can still replace or remove it.
void Prepare(QProcess& process, const ProcessOptions& options) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM"))) {
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  }
  for (auto it = options.environment.begin(); it != options.environment.end(); ++it) {
    // A null QString removes the variable; an empty but non-null one sets it to an empty value.
    if (it.value().isNull()) {
      environment.remove(it.key());
    } else {
      environment.insert(it.key(), it.value());
    }
  }
  process.setProcessEnvironment(environment);
  if (!options.workingDirectory.isEmpty()) process.setWorkingDirectory(options.workingDirectory);
}

}  // namespace

ProcessResult RunProcess(const QString& program, const ProcessOptions& options) {
  QProcess process;
  Prepare(process, options);
  process.start(program, options.arguments);
  ProcessResult result;
  // A program that cannot start keeps exitCode -1, with Qt's error text in place of its stderr.
  if (!process.waitForStarted(5000)) {
    result.err = process.errorString().toUtf8();
    return result;
  }
  // A child that reads standard input sees its end at once and does not wait for input until the
  // timeout.
  process.closeWriteChannel();
  if (!process.waitForFinished(options.timeoutMs)) {
    result.timedOut = true;
    process.kill();
    process.waitForFinished(5000);
  }
  result.exitCode = process.exitCode();
  // kill() also shows up as CrashExit, so a timeout is excluded here and reported by timedOut
  // alone.
  result.crashed = process.exitStatus() == QProcess::CrashExit && !result.timedOut;
  result.out = process.readAllStandardOutput();
  result.err = process.readAllStandardError();
  return result;
}

RunningProcess::RunningProcess(const QString& program, const ProcessOptions& options)
    : process_(std::make_unique<QProcess>()) {
  Prepare(*process_, options);
  process_->start(program, options.arguments);
  process_->waitForStarted(5000);
  process_->closeWriteChannel();
}

RunningProcess::~RunningProcess() {
  if (process_->state() != QProcess::NotRunning) {
    process_->kill();
    process_->waitForFinished(5000);
  }
}

qint64 RunningProcess::pid() const { return process_->processId(); }

void RunningProcess::read() {
  out_ += process_->readAllStandardOutput();
  err_ += process_->readAllStandardError();
}

// Matches against everything gathered so far, so text split over two reads is found, and text seen
// earlier matches again at once.
bool RunningProcess::waitForOutput(const QByteArray& text, int ms) {
  QElapsedTimer timer;
  timer.start();
  for (;;) {
    read();
    if (out_.contains(text) || err_.contains(text)) return true;
    // Tested after the read, so words printed just before the process ended still count.
    if (timer.elapsed() > ms || process_->state() == QProcess::NotRunning) return false;
    process_->waitForReadyRead(50);
  }
}

void RunningProcess::signal(int number) {
  const auto id = static_cast<pid_t>(process_->processId());
  if (id > 0) ::kill(id, number);  // 0 would signal the test's own process group
}

bool RunningProcess::runningAfter(int ms) { return !process_->waitForFinished(ms); }

int RunningProcess::waitForExit(int ms) {
  if (!process_->waitForFinished(ms) || process_->exitStatus() != QProcess::NormalExit) return -1;
  return process_->exitCode();
}

QByteArray RunningProcess::out() {
  read();
  return out_;
}

QByteArray RunningProcess::err() {
  read();
  return err_;
}

QString RunningProcess::describe() {
  read();
  return QStringLiteral("pid %1, %2\n--- stdout\n%3\n--- stderr\n%4")
      .arg(process_->processId())
      .arg(process_->state() == QProcess::NotRunning ? QStringLiteral("exit %1").arg(process_->exitCode())
                                                     : QStringLiteral("running"))
      .arg(QString::fromUtf8(out_), QString::fromUtf8(err_));
}

TestBundle::TestBundle(const QString& executable, const QString& name) : name_(name) {
  // Also creates bin, which the copy below needs: for "app" this makes bin/app.resources.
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
