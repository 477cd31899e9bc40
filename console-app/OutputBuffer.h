// Bytes on their way from a pipe's reader thread to the main thread, in the
// order they were read.
//
// The reader must never wait for the main thread: the main thread writes to
// the same pipes, and a main thread blocked in write() on a full pipe can
// only go on once the reader has emptied it. So the reader always takes what
// it reads; up to `memoryLimit` bytes stay in memory and the rest goes to an
// unnamed temporary file (in QDir::tempPath(), gone with the process), so
// that memory stays bounded while a busy main thread falls behind. Only when
// no such file can be made does the memory grow past the limit (logged once):
// output is never dropped.
//
// Thread-safe: one thread appends, another takes. Its diagnostics are logged
// by take(), never while a lock is held nor from the appending thread: the
// log goes to standard error, which may be the very pipe being read.
#pragma once

#include <QByteArray>

#include <deque>
#include <mutex>

#include "UniqueFd.h"

// A new file that no other process can open, read-write, 0600, in
// QDir::tempPath() (/tmp when that names no folder): unnamed where the file
// system allows it, else made and unlinked at once. Gone with the process,
// however it ends. -1 (errno set) when none can be made.
int OpenUnnamedTemporaryFile();
// The folder it is made in.
QByteArray TemporaryFolder();

class OutputBuffer {
 public:
  explicit OutputBuffer(qsizetype memoryLimit);

  // Appends `size` bytes. Returns true when the consumer has to be told: the
  // buffer was drained (see take()) before.
  bool append(const char* data, qsizetype size);

  // Takes up to `maxBytes` bytes from the front. `drained` is set when nothing
  // is left; the next append() then answers true again.
  QByteArray take(qsizetype maxBytes, bool* drained);

  // Bytes held, and of those the ones in memory.
  qsizetype size() const;
  qsizetype sizeInMemory() const;
  // Bytes appended, and bytes taken (a lost part of the file counted as
  // taken), since the buffer was made.
  qint64 appended() const;
  qint64 taken() const;

 private:
  void keep(std::deque<QByteArray>& queue, const char* data, qsizetype size);
  bool writeToFile(const char* data, qsizetype size);
  QByteArray takeFromMemory(qsizetype maxBytes);
  QByteArray takeFromFile(qsizetype maxBytes);

  static constexpr qsizetype kPieceSize = 64 * 1024;

  const qsizetype memoryLimit_;
  mutable std::mutex mutex_;
  // In order: memory_, then bytes [fileRead_, fileWrite_) of file_, then
  // overflow_ (bytes that came while the file was in use and could not be
  // written to it).
  std::deque<QByteArray> memory_;
  std::deque<QByteArray> overflow_;
  qsizetype memoryBytes_ = 0;
  UniqueFd file_;
  qint64 fileRead_ = 0;
  qint64 fileWrite_ = 0;
  bool fileFailed_ = false;
  QByteArray notice_;  // a diagnostic for take() to log
  bool drained_ = true;
  qint64 appended_ = 0;
  qint64 taken_ = 0;
};
