/*
 * Keeps the input history in a text file that several processes may change, and holds in memory
 * what the file could not take. change() takes the FileLock, reads the file afresh, applies the
 * caller's edit to that list and replaces the file through writeFile(). entries() works without
 * the lock and skips the read while the file still matches cachedStamp_. When a change fails,
 * recordAll() leaves its entries in waiting_, for the next change, the destructor or the at-exit
 * handler to write. off_ marks a file that could not be read; change() alone resets it.
 */
#include "HistoryStore.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QVariant>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ConsoleSettings.h"
#include "PrivateFolder.h"
#include "UniqueFd.h"
#include "halvorn/Log.h"

namespace {

constexpr char kHeader[] = "ostrelle-history 1\n";
const QString kSettingsKey = QStringLiteral("history");

QByteArray Path(const QString& fileName) { return QFile::encodeName(fileName); }

QString Errno() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Going byte by byte is correct for UTF-8, as the bytes of a multi-byte character are all 0x80 or
// above. An entry of a, newline, b becomes a, backslash, n, b, so each entry takes one line.
QByteArray Escaped(const QString& entry) {
  const QByteArray utf8 = entry.toUtf8();
  QByteArray out;
  out.reserve(utf8.size() + 1);
  for (const char c : utf8) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Refuses what Escaped() does not write: a bare carriage return, a backslash ending the line or an
// unknown escape. No value means a bad line; an empty line is a valid, empty entry.
std::optional<QString> Unescaped(QByteArrayView line) {
  QByteArray out;
  out.reserve(line.size());
  for (qsizetype i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\r') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == line.size()) return std::nullopt;
    switch (line[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return QString::fromUtf8(out);
}

bool WriteAll(int fd, const QByteArray& bytes) {
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = write(fd, data, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= n;
  }
  return true;
}

// The folder of `fileName`, made private to its owner when made here.
bool MakeFolder(const QString& fileName, QString* why) {
  const QString folder = QFileInfo(fileName).path();
  if (!MakePrivateFolder(folder)) {
    *why = QStringLiteral("cannot make the folder %1: %2").arg(folder, Errno());
    return false;
  }
  return true;
}

// What `fileName` links to, through every link (a dangling one too); itself
// when it is no link, or when the links go round.
QString WriteTarget(const QString& fileName) {
  QString path = fileName;
  // As many as the kernel follows.
  for (int links = 0; links < 40; ++links) {
    const QFileInfo info(path);
    if (!info.isSymLink()) return path;
    path = info.symLinkTarget();
  }
  return fileName;
}

// The history file's lock: an flock() on the lock file beside it. The kernel
// drops it with the last descriptor of its holder, so a lock never outlives
// a process that died: no lock is ever stale.
class FileLock {
 public:
  // Tries at least once, even with a wait of 0. It ends locked, busy when the time ran out, or
  // neither when the lock file could not be opened or locked; change() handles the last two
  // differently.
  FileLock(const QString& lockName, int waitMs) {
    const QByteArray path = Path(lockName);
    fd_.reset(open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // A lock file in a folder that is read-only now can still be locked.
    if (!fd_.valid() && errno == EACCES) fd_.reset(open(path.constData(), O_RDONLY | O_CLOEXEC));
    if (!fd_.valid()) {
      why_ = QStringLiteral("cannot open %1: %2").arg(lockName, Errno());
      return;
    }
    // Holders keep it for a millisecond or so: short naps, then longer ones.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // The naps, in microseconds, double from 200 to 12800 and then stay at 20000. The deadline is
    // checked between attempts, so the wait can overrun by about one nap.
    for (int nap = 200;; nap = std::min(nap * 2, 20000)) {
      if (flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        locked_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        why_ = QStringLiteral("cannot lock %1: %2").arg(lockName, Errno());
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        busy_ = true;
        why_ = QStringLiteral("%1 stayed locked by another process for %2 ms").arg(lockName).arg(waitMs);
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(nap));
    }
  }
  ~FileLock() {
    // An flock() belongs to the open file, so without this a copy of the descriptor in a forked
    // child would keep the lock.
    if (locked_) flock(fd_.get(), LOCK_UN);
  }
  bool locked() const { return locked_; }
  bool busy() const { return busy_; }
  QString why() const { return why_; }

 private:
  UniqueFd fd_;
  bool locked_ = false;
  bool busy_ = false;
  QString why_;
};

// The stores whose entries still wait for the lock, for the exit handler.
std::vector<HistoryStore*>& StoresWithWaitingEntries() {
  // On the heap and never deleted, so the list still exists when the at-exit handler runs,
  // whatever the order in which static objects are destroyed.
  static auto* stores = new std::vector<HistoryStore*>;
  return *stores;
}

}  // namespace

QString HistoryStore::defaultFileName() {
  return QFileInfo(ConsoleSettingsFileName()).path() + QStringLiteral("/history");
}

HistoryStore::HistoryStore(const QString& fileName)
    : fileName_(fileName), lockName_(fileName + QStringLiteral(".lock")) {}

HistoryStore::~HistoryStore() {
  writeWaiting(kExitLockWaitMs);
  // The list holds plain pointers: a store left in it would be used by the handler after its
  // destruction.
  unwatchExit();
}

void HistoryStore::watchExit() {
  // The static initialiser runs once per process, so the handler is registered once, however many
  // stores have entries waiting.
  static const bool registered = std::atexit(&HistoryStore::WriteWaitingAtExit) == 0;
  if (!registered) return;
  std::vector<HistoryStore*>& stores = StoresWithWaitingEntries();
  if (std::find(stores.begin(), stores.end(), this) == stores.end()) stores.push_back(this);
}

void HistoryStore::unwatchExit() {
  std::vector<HistoryStore*>& stores = StoresWithWaitingEntries();
  stores.erase(std::remove(stores.begin(), stores.end(), this), stores.end());
}

void HistoryStore::WriteWaitingAtExit() {
  // The list is emptied before the loop, because writeWaiting() calls unwatchExit() on success,
  // which would otherwise erase from the vector being walked.
  for (HistoryStore* store : std::exchange(StoresWithWaitingEntries(), {})) {
    // No event loop runs any more: notices stay unshown, the log has it all.
    store->noticeHandler_ = nullptr;
    store->writeWaiting(kExitLockWaitMs);
  }
}

void HistoryStore::setNoticeHandler(NoticeHandler handler) {
  noticeHandler_ = std::move(handler);
  if (!noticeHandler_) return;
  for (const QString& notice : std::exchange(unshownNotices_, {})) noticeHandler_(notice);
}

void HistoryStore::notify(const QString& notice) {
  if (noticeHandler_) {
    noticeHandler_(notice);
  } else {
    unshownNotices_.append(notice);
  }
}

QByteArray HistoryStore::encode(const QStringList& entries) {
  QByteArray bytes(kHeader);
  for (const QString& entry : entries) bytes += Escaped(entry) + '\n';
  return bytes;
}

std::optional<QStringList> HistoryStore::decode(const QByteArray& bytes) {
  // The closing newline guarantees that each indexOf() below finds one, and a file cut off within
  // a line is refused. Without the UTF-8 check, the conversion would replace bad bytes silently
  // and the next write would lose them.
  if (!bytes.startsWith(kHeader) || !bytes.endsWith('\n') || !QByteArrayView(bytes).isValidUtf8()) {
    return std::nullopt;
  }
  QStringList entries;
  // sizeof counts the literal's closing null: 20 - 1 gives 19, the first byte after the header
  // line. A file with the header alone gives an empty list.
  qsizetype start = sizeof kHeader - 1;
  while (start < bytes.size()) {
    const qsizetype end = bytes.indexOf('\n', start);
    const std::optional<QString> entry = Unescaped(QByteArrayView(bytes).sliced(start, end - start));
    if (!entry) return std::nullopt;
    entries.append(*entry);
    start = end + 1;
  }
  return entries;
}

void HistoryStore::Apply(QStringList& history, const QString& entry) {
  if (!history.isEmpty() && history.constLast() == entry) return;
  // Makes room for one: at 1000 entries it removes 1000 - 999 = 1, at 1200 it removes 201, and the
  // append brings the list to 1000.
  if (history.size() >= kHistoryLimit) history.remove(0, history.size() - (kHistoryLimit - 1));
  history.append(entry);
}

// Missing is kept apart from Failed because a missing file may be created, while one that cannot
// be read must not be overwritten. cached_ and its stamp change only when the result is Read.
HistoryStore::ReadResult HistoryStore::readFile(QStringList* entries, QString* why) {
  const QByteArray path = Path(fileName_);
  // O_NONBLOCK keeps open() from hanging on a named pipe, which the S_ISREG test below then
  // refuses.
  UniqueFd fd(open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return ReadResult::Missing;
    *why = Errno();
    return ReadResult::Failed;
  }
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) {
    *why = Errno();
    return ReadResult::Failed;
  }
  if (!S_ISREG(status.st_mode)) {
    *why = S_ISDIR(status.st_mode) ? QStringLiteral("it is a folder") : QStringLiteral("it is not a regular file");
    return ReadResult::Failed;
  }
  QByteArray bytes(static_cast<qsizetype>(status.st_size), Qt::Uninitialized);
  qsizetype got = 0;
  for (;;) {
    // The size from fstat() is only a first guess. A file of 100 bytes fills the buffer, which
    // grows to 4196 so that the next read() can return 0 and show the end.
    if (got == bytes.size()) bytes.resize(bytes.size() + 4096);
    const ssize_t n = read(fd.get(), bytes.data() + got, static_cast<size_t>(bytes.size() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = Errno();
      return ReadResult::Failed;
    }
    if (n == 0) break;
    got += n;
  }
  bytes.truncate(got);
  if (bytes.isEmpty()) {
    // Made empty by another program: nothing in it can be lost.
    entries->clear();
  } else if (std::optional<QStringList> decoded = decode(bytes)) {
    *entries = std::move(*decoded);
  } else {
    *why = QStringLiteral("it is not an Ostrelle history file");
    return ReadResult::Failed;
  }
  // The stamp dates from before the reading, so if the file's size or time changed meanwhile, it
  // no longer fits and the next entries() reads again.
  cachedStamp_ = FileStamp{status.st_dev, status.st_ino, static_cast<qint64>(status.st_size),
                           static_cast<qint64>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
  cached_ = *entries;
  return ReadResult::Read;
}

bool HistoryStore::writeFile(const QStringList& entries, QString* why) {
  if (!MakeFolder(fileName_, why)) return false;
  // A history file that is a link (into a folder of dotfiles, say) stays
  // one: the new contents replace what it links to, beside it, as QSettings
  // does for the settings file. Replacing the link itself cut it off.
  const QString target = WriteTarget(fileName_);
  QByteArray temporary = Path(QFileInfo(target).path() + QStringLiteral("/.history-XXXXXX"));
  // mkostemp makes it 0600: the entries never exist in a file others can read.
  UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) {
    *why = QStringLiteral("cannot make a file in %1: %2").arg(QFileInfo(target).path(), Errno());
    return false;
  }
  const QByteArray bytes = encode(entries);
  // close() is checked too, as some file systems report a failed write only there. The reason is
  // built before unlink(), which may set errno itself.
  if (!WriteAll(fd.get(), bytes) || close(fd.release()) != 0) {
    *why = QStringLiteral("cannot write %1: %2").arg(QFile::decodeName(temporary), Errno());
    unlink(temporary.constData());
    return false;
  }
  if (rename(temporary.constData(), Path(target).constData()) != 0) {
    *why = QStringLiteral("cannot replace it: %1").arg(Errno());
    unlink(temporary.constData());
    return false;
  }
  // Taken while change() still holds the lock, so the stamp belongs to the file just written, and
  // the next entries() need not read it back.
  struct stat status {};
  if (stat(Path(fileName_).constData(), &status) == 0) {
    cachedStamp_ = FileStamp{status.st_dev, status.st_ino, static_cast<qint64>(status.st_size),
                             static_cast<qint64>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
    cached_ = entries;
  } else {
    cachedStamp_.reset();
  }
  return true;
}

void HistoryStore::turnOff(const QString& why) {
  // The log and the user are told once per switch to off. waiting_ is kept: entries() answers it
  // meanwhile, and it goes to the file once that can be read.
  if (off_) return;
  off_ = true;
  cachedStamp_.reset();
  cached_.clear();
  halvorn::Log("history: cannot read %s (%s); history is off: the file is left as it is and nothing is written "
               "to it until it can be read; this session's entries are kept in memory only",
               qPrintable(fileName_), qPrintable(why));
  notify(QStringLiteral("History is off: %1 cannot be read (%2). It is left as it is; the entries of this "
                        "session are kept in memory only.\n")
             .arg(fileName_, why));
}

bool HistoryStore::change(const std::function<void(QStringList&)>& apply, int lockWaitMs, QString* failed) {
  if (!migrationChecked_) migrateFromSettings();
  QString why;
  if (off_) {
    // Still unreadable: history stays off, and nothing is tried on the file.
    QStringList list;
    // Only a test, made before the folder or the lock is touched; the list is read again under the
    // lock below.
    if (readFile(&list, &why) == ReadResult::Failed) {
      if (failed) *failed = QStringLiteral("history is off: %1").arg(why);
      return false;
    }
  }
  // For the lock file: without its folder the lock fails, for the folder's reason.
  QString folderWhy;
  MakeFolder(fileName_, &folderWhy);
  const FileLock lock(lockName_, lockWaitMs);
  if (!lock.locked()) {
    // A busy lock says nothing about the file itself, so the user gets no notice and the log gets
    // one line in the life of the store.
    if (lock.busy()) {
      if (failed) *failed = lock.why();
      if (!std::exchange(lockNoticeLogged_, true)) {
        halvorn::Log("history: %s; the entry waits in memory and is written with the next one, or when the "
                     "process ends",
                     qPrintable(lock.why()));
      }
      return false;
    }
    why = folderWhy.isEmpty() ? lock.why() : folderWhy;
  } else {
    QStringList list;
    QString readWhy;
    const ReadResult read = readFile(&list, &readWhy);
    switch (read) {
      case ReadResult::Failed:
        turnOff(readWhy);
        return false;
      // A missing file counts as an empty list and is written below even when the edit adds
      // nothing, so clear() then leaves a file with the header alone.
      case ReadResult::Missing:
        list.clear();
        break;
      case ReadResult::Read:
        break;
    }
    if (off_) {
      off_ = false;
      halvorn::Log("history: %s can be read again; history is on, this session's entries are added to it",
                   qPrintable(fileName_));
      notify(QStringLiteral("History is on again: %1 can be read; the entries of this session are added to it.\n")
                 .arg(fileName_));
    }
    const QStringList before = list;
    apply(list);
    // Unchanged (a repeat of the newest entry): the file, and the cached
    // copies other instances keep of it, stay as they are.
    if (read == ReadResult::Read && list == before) {
      writeNoticeShown_ = false;
      return true;
    }
    if (writeFile(list, &why)) {
      writeNoticeShown_ = false;
      return true;
    }
  }
  if (failed) *failed = why;
  // Set at the first failure and cleared by the next success: a run of failures gives one notice,
  // a later run another.
  if (!std::exchange(writeNoticeShown_, true)) {
    halvorn::Log("history: cannot write %s (%s); it is left as it is, and the entries it could not take wait in "
                 "memory",
                 qPrintable(fileName_), qPrintable(why));
    notify(QStringLiteral("History is not saved: %1 cannot be written (%2). It is left as it is; the entries of "
                          "this session are kept in memory until it can be.\n")
               .arg(fileName_, why));
  }
  return false;
}

// Needs no lock, as writeFile() puts a whole new file in place by rename(). While history is off
// the file is not tried here, only by a change.
QStringList HistoryStore::entries() {
  if (off_) return waiting_;
  if (!migrationChecked_) migrateFromSettings();
  struct stat status {};
  const QByteArray path = Path(fileName_);
  bool current = false;
  // stat() follows links as the open() in readFile() does, so both stamps describe the same file.
  if (stat(path.constData(), &status) == 0 && cachedStamp_) {
    current = *cachedStamp_ == FileStamp{status.st_dev, status.st_ino, static_cast<qint64>(status.st_size),
                                         static_cast<qint64>(status.st_mtim.tv_sec) * 1000000000 +
                                             status.st_mtim.tv_nsec};
  }
  if (!current) {
    QStringList list;
    QString why;
    switch (readFile(&list, &why)) {
      case ReadResult::Failed:
        turnOff(why);
        return waiting_;
      case ReadResult::Missing:
        cached_.clear();
        cachedStamp_.reset();
        break;
      case ReadResult::Read:
        break;
    }
  }
  QStringList list = cached_;
  for (const QString& entry : waiting_) Apply(list, entry);
  return list;
}

void HistoryStore::recordAll(const QStringList& entries) {
  if (entries.isEmpty()) return;
  // While history is off, this tries the file again: once it can be read,
  // the session's entries go to it.
  const QStringList waiting = waiting_;
  // Older waiting entries go first. With a, b in the file, c waiting and d recorded, the file gets
  // a, b, c, d; if the change fails, waiting_ becomes c, d.
  if (change([&](QStringList& list) {
        for (const QString& earlier : waiting) Apply(list, earlier);
        for (const QString& entry : entries) Apply(list, entry);
      })) {
    waiting_.clear();
    unwatchExit();
    return;
  }
  for (const QString& entry : entries) Apply(waiting_, entry);
  // While history is off the entries are this session's alone, by design.
  if (!off_) watchExit();
}

void HistoryStore::writeWaiting(int lockWaitMs) {
  if (off_ || waiting_.isEmpty()) return;
  const QStringList waiting = waiting_;
  QString why;
  if (change([&](QStringList& list) {
        for (const QString& entry : waiting) Apply(list, entry);
      },
             lockWaitMs, &why)) {
    waiting_.clear();
    unwatchExit();
    return;
  }
  halvorn::Log("history: %lld %s not written to %s and lost as the process ends: %s",
               static_cast<long long>(waiting.size()), waiting.size() == 1 ? "entry was" : "entries were",
               qPrintable(fileName_), qPrintable(why));
}

void HistoryStore::clear() {
  // Entries left here would come back into the file with the next change.
  waiting_.clear();
  unwatchExit();
  if (off_) return;
  change([](QStringList& list) { list.clear(); });
}

bool HistoryStore::replace(const QStringList& entries) {
  waiting_.clear();
  unwatchExit();
  // Stores the list as given, without the repeat rule or the limit: 1200 entries stay 1200 until
  // the next new one brings them to 1000.
  return change([&](QStringList& list) { list = entries; });
}

void HistoryStore::migrateFromSettings() {
  // Set before the work, since change() below calls this method while the flag is false and the
  // two would recurse.
  migrationChecked_ = true;
  struct stat status {};
  // Only a file known to be missing lets the old list in; another error may hide one that exists.
  if (stat(Path(fileName_).constData(), &status) == 0 || errno != ENOENT) return;
  const std::unique_ptr<QSettings> settings = OpenConsoleSettings();
  const QVariant value = settings->value(kSettingsKey);
  QStringList old;
  switch (value.typeId()) {
    case QMetaType::QStringList:
      old = value.toStringList();
      break;
    case QMetaType::QString:
      // The settings file keeps a list of one entry as that entry alone.
      if (!value.toString().isEmpty()) old = QStringList{value.toString()};
      break;
    default:
      return;  // no list: nothing to move
  }
  if (old.size() > kHistoryLimit) old = old.mid(old.size() - kHistoryLimit);
  const QString settingsName = settings->fileName();
  // When the file already has entries, the edit changes nothing and change() still returns true,
  // so the settings key goes in that case as well.
  const bool moved = change([&](QStringList& list) {
    // Another instance may have moved it meanwhile; its file wins.
    if (list.isEmpty()) list = old;
  });
  // After a failed move the settings still hold the list, so the key must not be dropped.
  if (!moved) return;
  halvorn::Log("history: moved %lld entries from %s to %s", static_cast<long long>(old.size()),
               qPrintable(settingsName), qPrintable(fileName_));
  WriteConsoleSetting(kSettingsKey, QVariant());
}
