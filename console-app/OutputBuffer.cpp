/*
 * Queues bytes first in, first out between two threads, spilling to a temporary file when memory
 * is full. append() chooses the place by what already waits: while the file holds unread bytes,
 * nothing newer may enter memory_, because take() empties memory_ first. Once memory_ and the file
 * are both empty, take() moves overflow_ into memory_ and the cycle starts again. One mutex guards
 * all the changing state, and the private helpers rely on their caller holding it.
 */
#include "OutputBuffer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "halvorn/Log.h"

namespace {

// Loops because pwrite() may write only part. The explicit offset leaves the descriptor's file
// position out of play, so reads and writes cannot disturb each other.
bool WriteAll(int fd, const char* data, qsizetype size, qint64 offset) {
  while (size > 0) {
    const ssize_t written = pwrite(fd, data, static_cast<size_t>(size), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= written;
    offset += written;
  }
  return true;
}

}  // namespace

int OpenUnnamedTemporaryFile() {
  const QByteArray folder = TemporaryFolder();
  int fd = open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  QByteArray pattern = folder + "/ostrelle-output-XXXXXX";
  fd = mkostemp(pattern.data(), O_CLOEXEC);
  // mkostemp() has put the real name into pattern by now; the open descriptor keeps the file alive
  // after its name is gone.
  if (fd >= 0) unlink(pattern.constData());
  return fd;
}

QByteArray TemporaryFolder() {
  const QString path = QDir::tempPath();
  return path.isEmpty() ? QByteArray("/tmp") : QFile::encodeName(path);
}

OutputBuffer::OutputBuffer(qsizetype memoryLimit) : memoryLimit_(memoryLimit) {}

bool OutputBuffer::append(const char* data, qsizetype size) {
  if (size <= 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  appended_ += size;
  // Tested before the limit to keep the order: with a limit of 10, 8 bytes held and 5 arriving,
  // all 5 go to the file, and a single byte after them follows although memory has room.
  if (fileWrite_ > fileRead_) {
    // Later bytes go after those in the file.
    if (!writeToFile(data, size)) keep(overflow_, data, size);
  } else if (memoryBytes_ + size <= memoryLimit_ || !writeToFile(data, size)) {
    keep(memory_, data, size);
  }
  // True once per drain, so one wake-up covers every append until take() empties the buffer again.
  return std::exchange(drained_, false);
}

void OutputBuffer::keep(std::deque<QByteArray>& queue, const char* data, qsizetype size) {
  // Small reads (a line each) join the last piece rather than each costing
  // an allocation.
  if (!queue.empty() && queue.back().size() + size <= kPieceSize) {
    queue.back().append(data, size);
  } else {
    queue.emplace_back(data, size);
  }
  // Counts overflow_ as well as memory_, so moving one into the other needs no adjustment.
  memoryBytes_ += size;
}

// Called with the lock held. False when the bytes could not go to the file.
bool OutputBuffer::writeToFile(const char* data, qsizetype size) {
  // One failure rules out the file for the buffer's lifetime, which also keeps the notice to one;
  // bytes already written can still be read.
  if (fileFailed_) return false;
  if (!file_.valid()) file_.reset(OpenUnnamedTemporaryFile());
  if (!file_.valid() || !WriteAll(file_.get(), data, size, fileWrite_)) {
    fileFailed_ = true;
    notice_ = QByteArray("OutputCapture: cannot keep output waiting to be shown in a file in ") + TemporaryFolder() +
              " (" + std::strerror(errno) + "); keeping it in memory";
    return false;
  }
  // Advanced only after a complete write: the remains of a failed one lie beyond fileWrite_ and
  // are never read, while the caller keeps the whole piece in memory.
  fileWrite_ += size;
  return true;
}

// Serves one source per call, so a result shorter than maxBytes does not mean the buffer is empty;
// `drained` tells that.
QByteArray OutputBuffer::take(qsizetype maxBytes, bool* drained) {
  QByteArray bytes;
  QByteArray notice;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!memory_.empty()) {
      bytes = takeFromMemory(maxBytes);
    } else if (fileWrite_ > fileRead_) {
      bytes = takeFromFile(maxBytes);
    }
    // What came after the file's bytes is next once they are all taken.
    if (memory_.empty() && fileWrite_ == fileRead_) std::swap(memory_, overflow_);
    drained_ = memory_.empty() && fileWrite_ == fileRead_;
    if (drained) *drained = drained_;
    // Derived from what is left, so lost file bytes count as taken: 100 appended with 30 in memory
    // and 20 in the file gives 50.
    taken_ = appended_ - (memoryBytes_ + (fileWrite_ - fileRead_));
    notice.swap(notice_);
  }
  if (!notice.isEmpty()) halvorn::Log("%s", notice.constData());
  return bytes;
}

QByteArray OutputBuffer::takeFromMemory(qsizetype maxBytes) {
  QByteArray bytes;
  while (!memory_.empty() && bytes.size() < maxBytes) {
    QByteArray& front = memory_.front();
    const qsizetype wanted = maxBytes - bytes.size();
    if (front.size() <= wanted) {
      bytes += front;
      memoryBytes_ -= front.size();
      memory_.pop_front();
    } else {
      bytes += front.left(wanted);
      front.remove(0, wanted);
      memoryBytes_ -= wanted;
    }
  }
  return bytes;
}

QByteArray OutputBuffer::takeFromFile(qsizetype maxBytes) {
  const qint64 available = fileWrite_ - fileRead_;
  QByteArray bytes(static_cast<qsizetype>(std::min<qint64>(available, maxBytes)), Qt::Uninitialized);
  qsizetype got = 0;
  while (got < bytes.size()) {
    const ssize_t n = pread(file_.get(), bytes.data() + got, static_cast<size_t>(bytes.size() - got), fileRead_ + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  if (got < bytes.size()) {
    notice_ = "OutputCapture: cannot read back " + QByteArray::number(available - got) +
              " bytes of output waiting to be shown (" + std::strerror(errno) + "); they are lost";
    bytes.truncate(got);
    // Gives up the unread rest so that the queue can move on to overflow_: with 100 available and
    // 40 read, 40 are returned and 60 skipped.
    fileRead_ = fileWrite_;
  } else {
    fileRead_ += got;
  }
  if (fileRead_ == fileWrite_) {
    // Starting again at offset 0 lets the file's space be reused. If truncating fails, the file is
    // closed and the next spill opens a new one.
    fileRead_ = fileWrite_ = 0;
    if (ftruncate(file_.get(), 0) != 0) file_.reset();
  }
  return bytes;
}

qsizetype OutputBuffer::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return memoryBytes_ + static_cast<qsizetype>(fileWrite_ - fileRead_);
}

qint64 OutputBuffer::appended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return appended_;
}

qint64 OutputBuffer::taken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return taken_;
}

qsizetype OutputBuffer::sizeInMemory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return memoryBytes_;
}
