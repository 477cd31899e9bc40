#include "OutputCapture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QByteArrayView>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "halvorn/Log.h"

namespace {

constexpr size_t kReadSize = 64 * 1024;

void ClearNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// A descriptor numbered 3 or above for `fd`: a pipe made while descriptor 1
// or 2 was closed could take that number, and the redirection would close it.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

void FlushStream(int fd) {
  if (fd == fileno(stdout)) std::fflush(stdout);
  if (fd == fileno(stderr)) std::fflush(stderr);
}

// Blocking even on a descriptor someone made non-blocking: what is written at
// exit has no later chance.
void WriteOut(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) {
      pollfd writable = {fd, POLLOUT, 0};
      poll(&writable, 1, -1);
      continue;
    }
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

// The captures whose reader runs, in the order they started. Main thread
// only; never destroyed, as it is used at exit.
std::vector<OutputCapture*>& LiveCaptures() {
  static auto* captures = new std::vector<OutputCapture*>;
  return *captures;
}

}  // namespace

qsizetype IncompleteUtf8Tail(const QByteArray& bytes) {
  const qsizetype size = bytes.size();
  for (qsizetype back = 1; back <= std::min<qsizetype>(3, size); ++back) {
    const auto byte = static_cast<unsigned char>(bytes.at(size - back));
    if ((byte & 0xC0) == 0x80) continue;
    const qsizetype length = byte >= 0xC2 && byte <= 0xDF ? 2 : byte >= 0xE0 && byte <= 0xEF ? 3
                           : byte >= 0xF0 && byte <= 0xF4 ? 4 : 0;
    return length > back ? back : 0;
  }
  return 0;
}

OutputCapture::OutputCapture(int fd, ChunkHandler handler, Limits limits)
    : fd_(fd), handler_(std::move(handler)), limits_(limits), buffer_(limits.memoryLimit) {
  heldBackTimer_.setSingleShot(true);
  heldBackTimer_.setInterval(kHeldBackMs);
  connect(&heldBackTimer_, &QTimer::timeout, this, &OutputCapture::flushHeldBack);

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    halvorn::Log("OutputCapture: cannot make a pipe for descriptor %d: %s", fd, std::strerror(errno));
    return;
  }
  readEnd_.reset(AboveStdio(ends[0]));
  writeEnd_.reset(AboveStdio(ends[1]));
  if (!readEnd_.valid() || !writeEnd_.valid()) {
    halvorn::Log("OutputCapture: cannot make a pipe for descriptor %d: %s", fd, std::strerror(errno));
    return;
  }
  stopEvent_.reset(AboveStdio(eventfd(0, EFD_CLOEXEC)));
  if (!stopEvent_.valid()) {
    halvorn::Log("OutputCapture: cannot make an eventfd for descriptor %d: %s", fd, std::strerror(errno));
    return;
  }
  // Output buffered before the capture goes where it was meant to go.
  FlushStream(fd);
  savedFd_.reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (dup2(writeEnd_.get(), fd) < 0) {
    halvorn::Log("OutputCapture: cannot redirect descriptor %d into a pipe: %s", fd, std::strerror(errno));
    return;
  }
  reader_ = std::thread([this] { readLoop(); });
  static bool atExitRegistered = false;
  if (!std::exchange(atExitRegistered, true)) std::atexit(&OutputCapture::FinishAllAtExit);
  LiveCaptures().push_back(this);
}

OutputCapture::~OutputCapture() {
  if (!reader_.joinable()) return;
  auto& live = LiveCaptures();
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
  stopReader();
  FlushStream(fd_);
  if (savedFd_.valid()) dup2(savedFd_.get(), fd_);
}

void OutputCapture::stopReader() {
  const std::uint64_t one = 1;
  if (write(stopEvent_.get(), &one, sizeof one) != sizeof one) {
    halvorn::Log("OutputCapture: cannot stop the reader of descriptor %d: %s", fd_, std::strerror(errno));
  }
  // The reader never waits for this thread, so the join ends: it is in
  // poll(), which the event wakes, or in a read() of bytes poll() saw.
  reader_.join();
}

void OutputCapture::FinishAllAtExit() {
  for (OutputCapture* capture : std::exchange(LiveCaptures(), {})) capture->finishAtExit();
}

// No event loop runs from here on: everything the pane has not been handed
// goes to where `fd` pointed before, oldest first.
void OutputCapture::finishAtExit() {
  // What the C stream still holds reaches the pipe, behind what came before.
  FlushStream(fd_);
  // Writers from now on (later exit handlers, other threads) go straight to
  // the original descriptor; the pipe only holds older bytes.
  if (savedFd_.valid()) dup2(savedFd_.get(), fd_);
  stopReader();
  if (!savedFd_.valid()) return;
  const int out = savedFd_.get();
  WriteOut(out, heldBack_.constData(), static_cast<size_t>(heldBack_.size()));
  heldBack_.clear();
  for (bool drained = false; !drained;) {
    const QByteArray bytes = buffer_.take(limits_.chunkLimit, &drained);
    WriteOut(out, bytes.constData(), static_cast<size_t>(bytes.size()));
  }
  // The pipe's other write ends (children that inherited `fd`) may stay open,
  // so the rest is read without waiting for an end.
  fcntl(readEnd_.get(), F_SETFL, fcntl(readEnd_.get(), F_GETFL) | O_NONBLOCK);
  std::vector<char> chunk(kReadSize);
  for (;;) {
    const ssize_t got = read(readEnd_.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    WriteOut(out, chunk.data(), static_cast<size_t>(got));
  }
}

void OutputCapture::makeWriteEndBlocking() {
  if (writeEnd_.valid()) ClearNonBlocking(writeEnd_.get());
}

void OutputCapture::synchronize() { FlushStream(fd_); }

// The reader thread. Never waits for anything but the pipe and the stop
// event: the buffer takes whatever comes. It does not log itself: the log is
// standard error, perhaps the pipe it alone drains.
void OutputCapture::readLoop() {
  std::vector<char> chunk(kReadSize);
  pollfd watched[2] = {{readEnd_.get(), POLLIN, 0}, {stopEvent_.get(), POLLIN, 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logLater(QByteArray("poll: ") + std::strerror(errno));
      return;
    }
    if (watched[1].revents != 0) return;
    if (watched[0].revents == 0) continue;
    const ssize_t got = read(readEnd_.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      logLater(QByteArray("read: ") + std::strerror(errno));
      return;
    }
    if (got == 0) return;  // every write end is closed
    if (buffer_.append(chunk.data(), got)) {
      QMetaObject::invokeMethod(this, &OutputCapture::deliver, Qt::QueuedConnection);
    }
    ClearNonBlocking(writeEnd_.get());
  }
}

void OutputCapture::logLater(const QByteArray& message) {
  const int fd = fd_;
  QMetaObject::invokeMethod(
      this, [fd, message] { halvorn::Log("OutputCapture: descriptor %d: %s", fd, message.constData()); },
      Qt::QueuedConnection);
}

void OutputCapture::deliver() {
  bool drained = false;
  const QByteArray bytes = buffer_.take(limits_.chunkLimit, &drained);
  handOver(bytes);
  if (!drained) QMetaObject::invokeMethod(this, &OutputCapture::deliver, Qt::QueuedConnection);
}

void OutputCapture::handOver(const QByteArray& bytes) {
  heldBackTimer_.stop();
  QByteArray data = heldBack_.isEmpty() ? bytes : heldBack_ + bytes;
  heldBack_.clear();
  const qsizetype tail = IncompleteUtf8Tail(data);
  if (tail > 0 && QByteArrayView(data.constData(), data.size() - tail).isValidUtf8()) {
    heldBack_ = data.right(tail);
    data.truncate(data.size() - tail);
    heldBackTimer_.start();
  }
  if (!data.isEmpty()) handler_(data);
}

void OutputCapture::flushHeldBack() {
  if (heldBack_.isEmpty()) return;
  const QByteArray bytes = std::exchange(heldBack_, QByteArray());
  handler_(bytes);
}
