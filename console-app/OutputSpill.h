// Everything the output pane was given since the launch, as UTF-8, in an
// unnamed temporary file that only this process can reach (0600, see
// OpenUnnamedTemporaryFile): the pane keeps only its scrollback, and File ›
// Save Output As… saves all of it from here. The file goes with the process
// however it ends; nothing is left in the temporary folder.
//
// Written on the main thread as the pane is given text (into the page cache;
// never flushed to the disk). When the file cannot be made or written (the
// temporary folder full), what could not be kept is counted and said in the
// saved copy; the pane itself is not affected.
#pragma once

#include <QString>

#include "UniqueFd.h"

class OutputSpill {
 public:
  // Kept in memory until kPendingLimit bytes have come (a write per line
  // would cost a system call per line), then written.
  void append(const QString& text);

  // Bytes kept.
  qint64 size() const { return size_ + (lost_ == 0 ? pending_.size() : 0); }
  // Bytes that could not be kept, and why the first of them could not.
  qint64 lost() const { return lost_; }
  QString failure() const { return failure_; }

  // What is kept now, for a save that runs on another thread while more is
  // appended (it reads only these bytes; the spill must outlive it).
  struct Kept {
    int fd = -1;
    qint64 size = 0;
    qint64 lost = 0;
    QString failure;
  };
  Kept kept() {
    flush();
    return Kept{file_.get(), size_, lost_, failure_};
  }

  // Writes everything kept to `path`, which it replaces whole or not at all.
  // False, with the reason in `why`, when it could not; nothing is then left
  // behind and `path` is as it was. Any thread.
  static bool saveTo(const Kept& kept, const QString& path, QString* why);
  bool saveTo(const QString& path, QString* why) { return saveTo(kept(), path, why); }

 private:
  static constexpr qsizetype kPendingLimit = 64 * 1024;
  void flush();

  UniqueFd file_;
  QByteArray pending_;
  qint64 size_ = 0;
  qint64 lost_ = 0;
  QString failure_;
};
