// The console's input history on disk: the evaluated entries, oldest first,
// at most kHistoryLimit, in a small file of its own beside Ostrelle's settings
// (~/.config/Ostrelle/history), private to its owner (0600, folder 0700).
//
// The file is shared by every Ostrelle of the user. Each change reads the
// file, applies itself and writes the file again while holding a lock beside
// it (an flock() on history.lock, which the kernel drops with its holder's
// last descriptor, so a lock never outlives a process that died), so no
// instance loses another's entries. The new contents go to a
// temporary file in the same folder (when the history file is a link, in
// the folder of the file it links to, which they replace: the link stays)
// that is then renamed over the old one:
// a reader, a crash or kill -9 at any moment sees the old list or the new
// one, never a part. Written through at every change, not flushed to the
// disk (a process that dies keeps what it wrote; a power cut may lose the
// last changes, never the file).
//
// A holder keeps the lock for a millisecond or so. An entry that finds it
// held for longer than kLockWaitMs waits in memory and goes with the next
// change; when the process ends through exit() first (every normal end: the
// Quit action, the close button, SIGTERM, process.exit()), an at-exit handler
// writes it, waiting for the lock at most kExitLockWaitMs. That bound keeps
// the exit within its own (the runtime's 1 s, of which the thread pool's stop
// takes up to 250 ms and the output forwarding up to 500 ms): an entry that
// still finds the lock held then is lost, and the log says so. A crash loses
// the waiting entries.
//
// The file's format: the line "ostrelle-history 1", then one line per entry,
// UTF-8, with "\\", "\n" and "\r" written as \\, \n and \r.
//
// A history file that exists but cannot be read or is not in this format is
// never written to: history is then "off" for this process. The entries of
// this session are kept in memory only, the log says what happened, and the
// notice handler is told once, for the user. Every later change tries the
// file again; once it can be read, the session's entries are added to it.
// Likewise, when the file can be read but not replaced (a read-only folder),
// it stays as it is and the entries it could not take wait in memory.
//
// Earlier versions kept the history in the settings file under "history":
// when the history file does not exist yet, that list moves to it, and the
// key is removed once the file holds it.
//
// Main thread only.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <sys/types.h>

class HistoryStore {
 public:
  static constexpr qsizetype kHistoryLimit = 1000;
  static constexpr int kLockWaitMs = 1000;
  static constexpr int kExitLockWaitMs = 100;

  using NoticeHandler = std::function<void(const QString& notice)>;

  // The history file beside Ostrelle's settings, of the current
  // XDG_CONFIG_HOME.
  static QString defaultFileName();

  explicit HistoryStore(const QString& fileName);
  // Writes the entries still waiting (writeWaiting(kExitLockWaitMs)).
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Where notices for the user go (the output pane). A notice that came
  // before a handler was set is handed to it when it is set.
  void setNoticeHandler(NoticeHandler handler);

  // The history as this process sees it: the file's (re-read only when the
  // file changed) and the entries still waiting to be written, or the
  // session's entries while history is off.
  QStringList entries();

  // Records `entry`, unless it repeats the newest entry; the oldest leave
  // first past kHistoryLimit.
  void record(const QString& entry) { recordAll({entry}); }
  // Records each of `entries` in turn by the same rule, in one change of the
  // file (a paste of many lines costs one write, not one per line).
  void recordAll(const QStringList& entries);

  // Writes the entries still waiting because the lock stayed busy, waiting
  // for the lock at most `lockWaitMs`; when it cannot, logs that they are
  // lost. For the end of the process, after which nothing would write them.
  void writeWaiting(int lockWaitMs);

  // Forgets every entry, in the file too (it then holds none).
  void clear();

  // Replaces the stored list by `entries` (for tests and benchmarks).
  bool replace(const QStringList& entries);

  bool isOff() const { return off_; }
  QString fileName() const { return fileName_; }

  // The file's format. decode() has no value for bytes that are not a
  // history file.
  static QByteArray encode(const QStringList& entries);
  static std::optional<QStringList> decode(const QByteArray& bytes);

  // `history` with `entry` recorded: the newest-repeat rule and the limit.
  static void Apply(QStringList& history, const QString& entry);

 private:
  enum class ReadResult { Read, Missing, Failed };
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    qint64 size = -1;
    qint64 mtimeNs = 0;
    bool operator==(const FileStamp& other) const {
      return device == other.device && inode == other.inode && size == other.size && mtimeNs == other.mtimeNs;
    }
  };

  ReadResult readFile(QStringList* entries, QString* why);
  bool writeFile(const QStringList& entries, QString* why);
  // Runs `change` on the file's list under the lock (waiting for it at most
  // `lockWaitMs`) and writes the result, unless it left the list as it was.
  // False, with the reason in `failed` when given, when it could not (history
  // off, no lock, no write).
  bool change(const std::function<void(QStringList&)>& change, int lockWaitMs = kLockWaitMs,
              QString* failed = nullptr);
  void turnOff(const QString& why);
  void notify(const QString& notice);
  void migrateFromSettings();
  // The at-exit handler writes this store's waiting entries, or no longer.
  void watchExit();
  void unwatchExit();
  static void WriteWaitingAtExit();

  const QString fileName_;
  const QString lockName_;
  NoticeHandler noticeHandler_;
  QStringList unshownNotices_;
  bool off_ = false;
  bool writeNoticeShown_ = false;
  bool lockNoticeLogged_ = false;
  bool migrationChecked_ = false;
  // While off: the session's entries. Otherwise: entries not written yet.
  QStringList waiting_;
  // The file's list as last read, and the file it was read from.
  QStringList cached_;
  std::optional<FileStamp> cachedStamp_;
};
