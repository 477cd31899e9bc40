// The history file in hostile states, seen by real Ostrelle processes: files
// that cannot be read, two instances at once, and the list that earlier
// versions kept in the settings file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <functional>

#include "support/Process.h"

using halvorn::test::ProcessOptions;
using halvorn::test::ProcessResult;
using halvorn::test::RunProcess;

namespace {

QString Folder(const QTemporaryDir& home) { return home.path() + QStringLiteral("/.config/Ostrelle"); }
QString HistoryPath(const QTemporaryDir& home) { return Folder(home) + QStringLiteral("/history"); }

// The history file's format, written the way its header comment says.
QByteArray Encoded(const QStringList& entries) {
  QByteArray bytes("ostrelle-history 1\n");
  for (const QString& entry : entries) {
    bytes += entry.toUtf8().replace('\\', "\\\\").replace('\n', "\\n").replace('\r', "\\r") + '\n';
  }
  return bytes;
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<cannot read>");
}

void WriteFile(const QString& path, const QByteArray& bytes, int mode) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
  file.write(bytes);
  file.close();
  ASSERT_EQ(chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)), 0);
}

int Mode(const QString& path) {
  struct stat status {};
  return stat(QFile::encodeName(path).constData(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

// Permission bits do not keep root from reading: as root, the application
// runs as `nobody`, in a home that belongs to it.
bool RunningAsRoot() { return geteuid() == 0; }

void GiveHomeToNobody(const QTemporaryDir& home) {
  const QString chown = QStandardPaths::findExecutable(QStringLiteral("chown"));
  ASSERT_EQ(QProcess::execute(chown, {QStringLiteral("-R"), QStringLiteral("nobody:nogroup"), home.path()}), 0);
}

struct Step {
  QStringList record;
  bool report = false;
  int burst = 0;
  QString end = QStringLiteral("quit");
  QString pause;  // see OSTRELLE_STEP_PAUSE
};

QProcess* StartStep(QProcess& process, const QTemporaryDir& home, const Step& step) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  environment.insert(QStringLiteral("HOME"), home.path());
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
  if (!step.record.isEmpty()) {
    environment.insert(QStringLiteral("OSTRELLE_STEP_RECORD"),
                       QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(step.record)).toJson()));
    environment.insert(QStringLiteral("OSTRELLE_STEP_END"), step.end);
  }
  if (!step.pause.isEmpty()) environment.insert(QStringLiteral("OSTRELLE_STEP_PAUSE"), step.pause);
  if (step.report) environment.insert(QStringLiteral("OSTRELLE_STEP_REPORT"), QStringLiteral("1"));
  if (step.burst > 0) environment.insert(QStringLiteral("OSTRELLE_STEP_BURST"), QString::number(step.burst));
  process.setProcessEnvironment(environment);
  const QString program = QStringLiteral(OSTRELLE_HISTORY_STEP_PATH);
  if (RunningAsRoot()) {
    process.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                              QStringLiteral("--clear-groups"), QStringLiteral("--"), program});
  } else {
    process.start(program, {});
  }
  return &process;
}

struct Outcome {
  int exitCode = -1;
  QByteArray out;
  QByteArray err;
  QString describe() const {
    return QStringLiteral("exit %1\n--- stdout\n%2\n--- stderr\n%3")
        .arg(exitCode)
        .arg(QString::fromUtf8(out), QString::fromUtf8(err));
  }
};

Outcome Finish(QProcess& process) {
  Outcome outcome;
  // A hang, not a slow launch (a loaded machine, the sanitizer build).
  if (!process.waitForFinished(90000)) {
    process.kill();
    process.waitForFinished(5000);
    outcome.err = "timed out\n";
  }
  outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  outcome.out = process.readAllStandardOutput();
  outcome.err += process.readAllStandardError();
  return outcome;
}

Outcome RunStep(const QTemporaryDir& home, const Step& step) {
  QProcess process;
  StartStep(process, home, step);
  return Finish(process);
}

// The step's report comes first; output the pane had not taken when the step
// quit (main.js's greeting) may follow it on the same standard output.
QJsonDocument Report(const QByteArray& out) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(out, &error);
  return error.error == QJsonParseError::GarbageAtEnd ? QJsonDocument::fromJson(out.left(error.offset)) : document;
}

QStringList Listed(const QJsonArray& array) {
  QStringList entries;
  for (const QJsonValue& value : array) entries << value.toString();
  return entries;
}

QStringList Listed(const QByteArray& out) { return Listed(Report(out).array()); }

const QStringList kOld = {QStringLiteral("old 1"), QStringLiteral("old 2"), QStringLiteral("old 3")};

}  // namespace

// A history file that exists but cannot be read (or is no history) is never
// written: the session's entries stay in memory, the pane says once why, the
// log says what happened; once the file can be read again it is used.
TEST(HistoryFile, AFileThatCannotBeReadIsNeverOverwritten) {
  if (RunningAsRoot() && QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()) {
    GTEST_SKIP() << "running as root without setpriv: permission bits would not keep this process from reading";
  }
  const struct {
    const char* name;
    std::function<void(const QTemporaryDir&)> make;
    bool readable;  // the file can be read but not replaced
    std::function<void(const QTemporaryDir&)> mend;  // then it can be read and written again
  } rows[] = {
      {"mode 0200", [](const QTemporaryDir& h) { WriteFile(HistoryPath(h), Encoded(kOld), 0200); }, false,
       [](const QTemporaryDir& h) { chmod(QFile::encodeName(HistoryPath(h)).constData(), 0600); }},
      {"mode 0000", [](const QTemporaryDir& h) { WriteFile(HistoryPath(h), Encoded(kOld), 0000); }, false,
       [](const QTemporaryDir& h) { chmod(QFile::encodeName(HistoryPath(h)).constData(), 0600); }},
      {"a folder",
       [](const QTemporaryDir& h) {
         QDir().mkpath(HistoryPath(h));
         WriteFile(HistoryPath(h) + QStringLiteral("/inside"), "kept", 0600);
       },
       false, nullptr},
      {"garbage bytes",
       [](const QTemporaryDir& h) { WriteFile(HistoryPath(h), QByteArray("\x89PNG\r\n\x1a\n\x00\x00\xff", 11), 0600); },
       false, nullptr},
      {"a folder that cannot be searched",
       [](const QTemporaryDir& h) {
         WriteFile(HistoryPath(h), Encoded(kOld), 0600);
         chmod(QFile::encodeName(Folder(h)).constData(), 0000);
       },
       false, [](const QTemporaryDir& h) { chmod(QFile::encodeName(Folder(h)).constData(), 0700); }},
      {"a read-only folder",
       [](const QTemporaryDir& h) {
         WriteFile(HistoryPath(h), Encoded(kOld), 0600);
         chmod(QFile::encodeName(Folder(h)).constData(), 0500);
       },
       true, [](const QTemporaryDir& h) { chmod(QFile::encodeName(Folder(h)).constData(), 0700); }},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    QTemporaryDir home;
    row.make(home);
    // What the file (or folder) holds, as root sees it.
    const QByteArray before = ReadAll(HistoryPath(home));
    const int modeBefore = Mode(HistoryPath(home));
    if (RunningAsRoot()) GiveHomeToNobody(home);

    const Outcome first = RunStep(home, {{QStringLiteral("new 1"), QStringLiteral("new 2")}, true});
    const QString where = QStringLiteral("row %1 (%2)\n%3").arg(i).arg(QLatin1String(row.name), first.describe());
    ASSERT_EQ(first.exitCode, 0) << qPrintable(where);
    const QJsonObject seen = Report(first.out).object();
    const QString output = seen.value(QStringLiteral("output")).toString();
    const QStringList history = Listed(seen.value(QStringLiteral("history")).toArray());

    chmod(QFile::encodeName(Folder(home)).constData(), 0700);  // for root's look, on every row
    EXPECT_EQ(ReadAll(HistoryPath(home)), before) << qPrintable(where);
    EXPECT_EQ(Mode(HistoryPath(home)), modeBefore) << qPrintable(where);
    EXPECT_EQ(QDir(Folder(home)).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".history-")),
              QStringList())
        << qPrintable(where);
    if (row.readable) {
      EXPECT_EQ(history, (kOld + QStringList{"new 1", "new 2"})) << qPrintable(where);
      EXPECT_EQ(output.count(QStringLiteral("History is not saved: ") + HistoryPath(home)), 1) << qPrintable(where);
      EXPECT_TRUE(output.contains(QStringLiteral("history: cannot write ") + HistoryPath(home))) << qPrintable(where);
    } else {
      EXPECT_EQ(history, (QStringList{"new 1", "new 2"})) << qPrintable(where);
      EXPECT_EQ(output.count(QStringLiteral("History is off: ") + HistoryPath(home)), 1) << qPrintable(where);
      EXPECT_TRUE(output.contains(QStringLiteral("history: cannot read ") + HistoryPath(home))) << qPrintable(where);
      EXPECT_FALSE(output.contains(QStringLiteral("cannot write"))) << qPrintable(where);
    }

    if (!row.mend) continue;
    if (RunningAsRoot()) GiveHomeToNobody(home);
    row.make(home);  // as it was, for the folder rows
    row.mend(home);
    if (RunningAsRoot()) GiveHomeToNobody(home);
    const Outcome later = RunStep(home, {{QStringLiteral("later")}});
    ASSERT_EQ(later.exitCode, 0) << qPrintable(where) << qPrintable(later.describe());
    EXPECT_EQ(ReadAll(HistoryPath(home)), Encoded(kOld + QStringList{"later"})) << qPrintable(where);
  }
}

// A home folder the user cannot write: the history is not saved, and the
// pane says why with the folder's own reason (it said "No such file or
// directory" of the lock file inside the folder that could not be made).
TEST(HistoryFile, AHomeThatCannotBeWrittenSaysWhy) {
  if (RunningAsRoot() && QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()) {
    GTEST_SKIP() << "running as root without setpriv: permission bits would not keep this process from writing";
  }
  QTemporaryDir home;
  // Readable, not writable (as root the step runs as nobody, and the home is root's).
  chmod(QFile::encodeName(home.path()).constData(), 0555);
  const Outcome step = RunStep(home, {{QStringLiteral("new 1")}, true});
  chmod(QFile::encodeName(home.path()).constData(), 0700);
  ASSERT_EQ(step.exitCode, 0) << qPrintable(step.describe());
  const QJsonObject seen = Report(step.out).object();
  const QString output = seen.value(QStringLiteral("output")).toString();
  EXPECT_EQ(Listed(seen.value(QStringLiteral("history")).toArray()), QStringList{"new 1"}) << qPrintable(step.describe());
  EXPECT_TRUE(output.contains(QStringLiteral("History is not saved: ") + HistoryPath(home))) << qPrintable(output);
  EXPECT_TRUE(output.contains(QStringLiteral("cannot make the folder %1: %2")
                                  .arg(Folder(home), QString::fromLocal8Bit(std::strerror(EACCES)))))
      << qPrintable(output);
  EXPECT_FALSE(output.contains(QString::fromLocal8Bit(std::strerror(ENOENT)))) << qPrintable(output);
}

// A history file that is a link (into a folder of dotfiles, or one whose
// file is not there yet) stays a link: what it links to gets the entries
// (the link was replaced by a file of its own, and the linked file kept the
// old list).
TEST(HistoryFile, AHistoryFileThatIsALinkStaysALink) {
  for (const bool dangling : {false, true}) {
    QTemporaryDir home;
    const QString dotfiles = home.filePath(QStringLiteral("dotfiles"));
    const QString linked = dotfiles + QStringLiteral("/ostrelle-history");
    if (!dangling) WriteFile(linked, Encoded(kOld), 0600);
    QDir().mkpath(dotfiles);
    QDir().mkpath(Folder(home));
    // Relative, as links into a dotfiles folder usually are.
    ASSERT_EQ(symlink("../../dotfiles/ostrelle-history", QFile::encodeName(HistoryPath(home)).constData()), 0);
    if (RunningAsRoot()) GiveHomeToNobody(home);
    const Outcome step = RunStep(home, {{QStringLiteral("new")}});
    const std::string where = std::string(dangling ? "a dangling link: " : "a link: ") + qPrintable(step.describe());
    ASSERT_EQ(step.exitCode, 0) << where;
    EXPECT_TRUE(QFileInfo(HistoryPath(home)).isSymLink()) << where;
    EXPECT_EQ(ReadAll(linked), Encoded(dangling ? QStringList{"new"} : kOld + QStringList{"new"})) << where;
    EXPECT_EQ(Mode(linked), 0600) << where;
  }
}

// A settings file that is no regular file (a FIFO nobody writes, or a link to
// one) is neither opened nor written: Ostrelle starts with its defaults,
// says so, and its history works (the start waited for good in the open).
TEST(HistoryFile, ASettingsFileThatIsAFifoIsNeverOpened) {
  for (const bool link : {false, true}) {
    QTemporaryDir home;
    const QString settings = Folder(home) + QStringLiteral("/Ostrelle.conf");
    QDir().mkpath(Folder(home));
    const QString fifo = link ? home.filePath(QStringLiteral("fifo")) : settings;
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    if (link) {
      ASSERT_EQ(symlink(QFile::encodeName(fifo).constData(), QFile::encodeName(settings).constData()), 0);
    }
    if (RunningAsRoot()) GiveHomeToNobody(home);
    const Outcome step = RunStep(home, {{QStringLiteral("entry")}, true});
    const std::string where = std::string(link ? "a link to a FIFO: " : "a FIFO: ") + qPrintable(step.describe());
    ASSERT_EQ(step.exitCode, 0) << where;
    const QJsonObject seen = Report(step.out).object();
    EXPECT_EQ(Listed(seen.value(QStringLiteral("history")).toArray()), QStringList{"entry"}) << where;
    // Logged before the pane took standard error.
    EXPECT_TRUE(QString::fromUtf8(step.err).contains(QStringLiteral("settings: %1 is not a regular file").arg(settings)))
        << where;
    EXPECT_EQ(ReadAll(HistoryPath(home)), Encoded({QStringLiteral("entry")})) << where;
  }
}

// Two instances recording at once, in bursts: every entry of both is in the
// file afterwards, each instance's in the order it recorded them.
TEST(HistoryFile, TwoInstancesKeepEachOthersEntries) {
  QTemporaryDir home;
  if (RunningAsRoot()) GiveHomeToNobody(home);
  QStringList a, b;
  for (int i = 0; i < 500; ++i) {
    a << QStringLiteral("a %1").arg(i);
    b << QStringLiteral("b %1").arg(i);
  }
  QProcess first, second;
  StartStep(first, home, {a, false, 50});
  StartStep(second, home, {b, false, 50});
  const Outcome endedA = Finish(first);
  const Outcome endedB = Finish(second);
  ASSERT_EQ(endedA.exitCode, 0) << qPrintable(endedA.describe());
  ASSERT_EQ(endedB.exitCode, 0) << qPrintable(endedB.describe());

  const Outcome listed = RunStep(home, {});
  ASSERT_EQ(listed.exitCode, 0) << qPrintable(listed.describe());
  const QStringList history = Listed(listed.out);
  EXPECT_EQ(history.size(), 1000);
  QStringList onlyA, onlyB;
  for (const QString& entry : history) (entry.startsWith('a') ? onlyA : onlyB) << entry;
  EXPECT_EQ(onlyA, a) << "lost or reordered: " << 500 - onlyA.size() << " of the first instance's entries";
  EXPECT_EQ(onlyB, b) << "lost or reordered: " << 500 - onlyB.size() << " of the second instance's entries";
  EXPECT_EQ(Mode(HistoryPath(home)), 0600);
}

// Another instance's lock held on the history file, here by an flock() of
// this process on the lock file.
class HeldLock {
 public:
  explicit HeldLock(const QTemporaryDir& home) {
    const QString path = Folder(home) + QStringLiteral("/history.lock");
    WriteFile(path, "", 0600);
    if (RunningAsRoot()) GiveHomeToNobody(home);
    fd_ = open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    locked_ = fd_ >= 0 && flock(fd_, LOCK_EX) == 0;
  }
  ~HeldLock() { release(); }
  bool locked() const { return locked_; }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// An entry that met a lock held longer than the recording waits for it stays
// in memory; however the process then ends, it is written on the way out.
TEST(HistoryFile, AnEntryThatMetABusyLockIsWrittenWhenTheProcessEnds) {
  for (const char* end : {"quit", "close", "sigterm", "exit"}) {
    QTemporaryDir home;
    HeldLock lock(home);
    ASSERT_TRUE(lock.locked());
    const QString pause = home.path() + QStringLiteral("/paused");
    QProcess process;
    const QString entry = QStringLiteral("held, then %1").arg(QLatin1String(end));
    StartStep(process, home, {{entry}, true, 0, QLatin1String(end), pause});
    // The recording has given up on the lock once the step pauses.
    for (int waited = 0; !QFile::exists(pause) && waited < 90000 && process.state() != QProcess::NotRunning;
         waited += 10) {
      QThread::msleep(10);
    }
    lock.release();
    QFile::remove(pause);
    const Outcome outcome = Finish(process);
    ASSERT_EQ(outcome.exitCode, 0) << end << "\n" << qPrintable(outcome.describe());
    EXPECT_EQ(ReadAll(HistoryPath(home)), Encoded({entry})) << end << "\n" << qPrintable(outcome.describe());
    const QString output = Report(outcome.out).object().value(QStringLiteral("output")).toString();
    EXPECT_TRUE(output.contains(QStringLiteral("stayed locked by another process"))) << end << "\n" << qPrintable(outcome.describe());
  }
}

// A lock that is never let go does not hold the exit up: the entry is lost,
// and the log says so.
TEST(HistoryFile, AnEntryLostToALockHeldForeverIsLogged) {
  QTemporaryDir home;
  HeldLock lock(home);
  ASSERT_TRUE(lock.locked());
  const Outcome outcome = RunStep(home, {{QStringLiteral("never written")}});
  ASSERT_EQ(outcome.exitCode, 0) << qPrintable(outcome.describe());
  EXPECT_FALSE(QFile::exists(HistoryPath(home))) << qPrintable(outcome.describe());
  EXPECT_TRUE(outcome.err.contains(QStringLiteral("history: 1 entry was not written to %1 and lost as the process ends")
                                       .arg(HistoryPath(home))
                                       .toUtf8()))
      << qPrintable(outcome.describe());
}

// Earlier versions kept the list in the settings file under "history": it
// moves to the history file once, and nothing is lost on the way.
TEST(HistoryFile, TheListInTheSettingsFileOfEarlierVersionsMovesToTheHistoryFile) {
  QStringList many;
  for (int i = 0; i < 1005; ++i) many << QStringLiteral("entry %1").arg(i);
  const struct {
    const char* name;
    QVariant stored;
    QStringList expected;
  } rows[] = {
      {"a list", QStringList{"1 + 1", "line one\nline two", "a, b = [c]", "\\back"},
       {"1 + 1", "line one\nline two", "a, b = [c]", "\\back"}},
      {"one entry, kept as a string", QStringLiteral("solo"), {"solo"}},
      {"more than the limit", many, many.mid(5)},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    QTemporaryDir home;
    const QString settingsPath = Folder(home) + QStringLiteral("/Ostrelle.conf");
    {
      QSettings settings(settingsPath, QSettings::IniFormat);
      settings.setValue(QStringLiteral("history"), rows[i].stored);
      settings.setValue(QStringLiteral("fixedPitchFont"), QStringLiteral("Some Mono"));
    }
    if (RunningAsRoot()) GiveHomeToNobody(home);
    const Outcome listed = RunStep(home, {});
    ASSERT_EQ(listed.exitCode, 0) << "row " << i << qPrintable(listed.describe());
    EXPECT_EQ(Listed(listed.out), rows[i].expected)
        << "row " << i << " " << rows[i].name;
    EXPECT_EQ(ReadAll(HistoryPath(home)), Encoded(rows[i].expected)) << "row " << i << " " << rows[i].name;
    QSettings settings(settingsPath, QSettings::IniFormat);
    EXPECT_FALSE(settings.contains(QStringLiteral("history"))) << "row " << i;
    EXPECT_EQ(settings.value(QStringLiteral("fixedPitchFont")).toString(), QStringLiteral("Some Mono")) << "row " << i;

    // The next launch uses the history file alone.
    const Outcome next = RunStep(home, {{QStringLiteral("next")}});
    ASSERT_EQ(next.exitCode, 0) << "row " << i << qPrintable(next.describe());
    QStringList expected = rows[i].expected.mid(rows[i].expected.size() >= 1000 ? 1 : 0);
    expected << QStringLiteral("next");
    EXPECT_EQ(ReadAll(HistoryPath(home)), Encoded(expected)) << "row " << i << " " << rows[i].name;
  }
}
