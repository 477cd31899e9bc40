#include "OutputCapture.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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

#include "OutputOrder.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"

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

// A process started with descriptor 1 or 2 closed would give that number to
// the first descriptor it opens (Qt's event loop makes some before the launch),
// and the capture's dup2() onto it would then silently replace that one. So
// each closed standard descriptor is held by /dev/null from the moment this
// program is loaded; output to it is dropped, as it would have been.
bool KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  return true;
}

[[maybe_unused]] const bool gStandardDescriptorsKept = KeepStandardDescriptorsOpen();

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
    : fd_(fd), handler_(std::move(handler)), limits_(limits), buffer_(limits.memoryLimit), readBuffer_(kReadSize) {
  heldBackTimer_.setSingleShot(true);
  heldBackTimer_.setInterval(kHeldBackMs);
  connect(&heldBackTimer_, &QTimer::timeout, this, &OutputCapture::flushHeldBack);
  frameTimer_.setSingleShot(true);
  frameTimer_.setTimerType(Qt::PreciseTimer);
  connect(&frameTimer_, &QTimer::timeout, this, &OutputCapture::deliver);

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
  // Where the system caps pipes lower, the pipe stays as it is: writers may
  // then wait for the reader's next read, never longer.
  fcntl(readEnd_.get(), F_SETPIPE_SZ, kPipeSize);
  // Two threads read it (see readIntoBuffer()): neither may block in read()
  // on what the other took.
  fcntl(readEnd_.get(), F_SETFL, fcntl(readEnd_.get(), F_GETFL) | O_NONBLOCK);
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

namespace {

// SIGPIPE stays blocked on this thread while the forwarding writes, and one
// raised meanwhile is discarded: a reader that went away only ends that
// stream's forwarding (EPIPE), never the process with another status.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    const timespec now = {0, 0};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
};

// O_NONBLOCK on the original descriptors for as long as it lives, then their
// flags as they were (the open file may be shared with other processes).
class NonBlockingWhile {
 public:
  void add(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return;
    saved_.emplace_back(fd, flags);
    if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  ~NonBlockingWhile() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) fcntl(it->first, F_SETFL, it->second);
  }

 private:
  std::vector<std::pair<int, int>> saved_;
};

}  // namespace

void OutputCapture::FinishAllAtExit() {
  const auto deadline = std::chrono::steady_clock::now() + kAtExitForwardingBound;
  const std::vector<OutputCapture*> captures = std::exchange(LiveCaptures(), {});
  for (OutputCapture* capture : captures) capture->stopAtExit();
  SigpipeBlocked sigpipeBlocked;
  NonBlockingWhile nonBlocking;
  std::vector<OutputCapture*> pending;
  for (OutputCapture* capture : captures) {
    if (!capture->savedFd_.valid()) continue;
    nonBlocking.add(capture->savedFd_.get());
    pending.push_back(capture);
  }
  // Each round writes what every original descriptor takes now, then waits
  // until one of them takes more or the time is up.
  while (!pending.empty()) {
    std::vector<pollfd> waiting;
    std::vector<OutputCapture*> still;
    for (OutputCapture* capture : pending) {
      if (capture->forwardAtExit()) {
        still.push_back(capture);
        waiting.push_back({capture->savedFd_.get(), POLLOUT, 0});
      }
    }
    pending.swap(still);
    if (pending.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
}

// No event loop runs from here on.
void OutputCapture::stopAtExit() {
  // What the C stream still holds reaches the pipe, behind what came before.
  FlushStream(fd_);
  // Writers from now on (later exit handlers, other threads) go straight to
  // the original descriptor; the pipe only holds older bytes.
  if (savedFd_.valid()) dup2(savedFd_.get(), fd_);
  stopReader();
  atExitPending_ = std::exchange(heldBack_, QByteArray());
  atExitOffset_ = 0;
  // The pipe's other write ends (children that inherited `fd`) may stay open,
  // so the rest is read without waiting for an end.
  fcntl(readEnd_.get(), F_SETFL, fcntl(readEnd_.get(), F_GETFL) | O_NONBLOCK);
}

bool OutputCapture::forwardAtExit() {
  const int out = savedFd_.get();
  for (;;) {
    if (atExitOffset_ >= atExitPending_.size() && !nextAtExitPiece()) return false;
    const ssize_t written = write(out, atExitPending_.constData() + atExitOffset_,
                                  static_cast<size_t>(atExitPending_.size() - atExitOffset_));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (written <= 0) return false;  // EPIPE, EBADF, EIO...: the rest is dropped
    atExitOffset_ += written;
  }
}

// Oldest first: the buffer, then what the pipe still holds.
bool OutputCapture::nextAtExitPiece() {
  atExitOffset_ = 0;
  bool drained = false;
  atExitPending_ = buffer_.take(limits_.chunkLimit, &drained);
  if (!atExitPending_.isEmpty()) return true;
  while (!atExitPipeDrained_) {
    atExitPending_.resize(kReadSize);
    const ssize_t got = read(readEnd_.get(), atExitPending_.data(), kReadSize);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      atExitPipeDrained_ = true;
      break;
    }
    atExitPending_.truncate(got);
    return true;
  }
  atExitPending_.clear();
  return false;
}

void OutputCapture::makeWriteEndBlocking() {
  if (writeEnd_.valid()) ClearNonBlocking(writeEnd_.get());
}

void OutputCapture::synchronize() { FlushStream(fd_); }

void OutputCapture::setOrder(OutputOrder* order, int index) {
  order_ = order;
  orderIndex_ = index;
}

ssize_t OutputCapture::readIntoBuffer() {
  std::lock_guard<std::mutex> lock(readMutex_);
  const ssize_t got = read(readEnd_.get(), readBuffer_.data(), readBuffer_.size());
  if (got <= 0) return got;
  const int error = errno;
  if (buffer_.append(readBuffer_.data(), got)) {
    QMetaObject::invokeMethod(this, &OutputCapture::deliver, Qt::QueuedConnection);
  }
  errno = error;
  return got;
}

qint64 OutputCapture::written() {
  if (!isCapturing()) return buffer_.appended();
  FlushStream(fd_);
  {
    // Under the reader's lock, so that no read is between the pipe and the
    // buffer: what the pipe holds is appended next, in order.
    std::lock_guard<std::mutex> lock(readMutex_);
    int held = 0;
    if (ioctl(readEnd_.get(), FIONREAD, &held) == 0) return buffer_.appended() + held;
  }
  // Not told: read it all here instead.
  for (;;) {
    const ssize_t got = readIntoBuffer();
    if (got < 0 && errno == EINTR) continue;
    if (got < static_cast<ssize_t>(kReadSize)) break;  // a short read emptied it
  }
  return buffer_.appended();
}

void OutputCapture::resume() {
  if (!std::exchange(stoppedForOrder_, false)) return;
  QMetaObject::invokeMethod(this, &OutputCapture::deliver, Qt::QueuedConnection);
}

// The reader thread. Never waits for anything but the pipe and the stop
// event: the buffer takes whatever comes. It does not log itself: the log is
// standard error, perhaps the pipe it alone drains.
void OutputCapture::readLoop() {
  pollfd watched[2] = {{readEnd_.get(), POLLIN, 0}, {stopEvent_.get(), POLLIN, 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logLater(QByteArray("poll: ") + std::strerror(errno));
      return;
    }
    if (watched[1].revents != 0) return;
    if (watched[0].revents == 0) continue;
    const ssize_t got = readIntoBuffer();
    if (got < 0) {
      // EAGAIN: the main thread took what poll() saw.
      if (errno == EINTR || errno == EAGAIN) continue;
      logLater(QByteArray("read: ") + std::strerror(errno));
      return;
    }
    if (got == 0) return;  // every write end is closed
    ClearNonBlocking(writeEnd_.get());
    if (static_cast<size_t>(got) < kReadSize) {
      // The pipe is empty: what is written next gathers for a while (the
      // stop event still ends the wait).
      if (poll(&watched[1], 1, kGatherMs) > 0) return;
    }
  }
}

void OutputCapture::logLater(const QByteArray& message) {
  const int fd = fd_;
  QMetaObject::invokeMethod(
      this, [fd, message] { halvorn::Log("OutputCapture: descriptor %d: %s", fd, message.constData()); },
      Qt::QueuedConnection);
}

void OutputCapture::deliver() {
  const auto start = std::chrono::steady_clock::now();
  // Not while the order may hold the other stream back for this one's bytes.
  if (start < nextSlice_ && !(order_ && order_->cutsPending())) {
    if (!frameTimer_.isActive()) {
      frameTimer_.start(std::chrono::ceil<std::chrono::milliseconds>(nextSlice_ - start));
    }
    return;
  }
  const auto end = start + limits_.slice;
  bool drained = false;
  struct Run {
    const std::function<void(bool)>& handler;
    explicit Run(const std::function<void(bool)>& h) : handler(h) {
      if (handler) handler(true);
    }
    ~Run() {
      if (handler) handler(false);
    }
  } run(runHandler_);
  // Before the first chunk, between two and after the last the runtime takes
  // its turn when it is due: its timers and I/O wait for one chunk at most
  // (or for what Qt dispatched before the slice, a paint), not for the rest
  // of the slice and what Qt dispatches after it.
  halvorn::NodeJS::takeTurnIfDue();
  for (;;) {
    const qint64 handed = handOverStep(&drained);
    if (handed < 0) {
      // Bytes of another stream written earlier go first: handed over from
      // here, as a script that switches streams at every line makes a cut
      // per line, and a turn of the event loop for each would be slow.
      if (order_->handOverOthers(this) > 0) continue;
      stoppedForOrder_ = true;  // the order resumes this one
      return;
    }
    if (drained || std::chrono::steady_clock::now() >= end) break;
    halvorn::NodeJS::takeTurnIfDue();
    if (stepHandler_ && stepHandler_()) halvorn::NodeJS::takeTurnIfDue();
  }
  if (stepHandler_) stepHandler_();
  halvorn::NodeJS::takeTurnIfDue();
  if (drained) {
    nextSlice_ = start + limits_.frame;
  } else {
    QMetaObject::invokeMethod(this, &OutputCapture::deliver, Qt::QueuedConnection);
  }
}

qint64 OutputCapture::handOverStep(bool* drained) {
  const qint64 room = order_ ? order_->room(orderIndex_) : limits_.chunkLimit;
  if (room <= 0) return -1;
  const QByteArray bytes = buffer_.take(std::min<qint64>(limits_.chunkLimit, room), drained);
  if (!bytes.isEmpty()) handOver(bytes);
  if (order_) order_->advance();
  return bytes.size();
}

void OutputCapture::handOver(const QByteArray& bytes) {
  heldBackTimer_.stop();
  QByteArray data = heldBack_.isEmpty() ? bytes : heldBack_ + bytes;
  heldBack_.clear();
  const qsizetype tail = IncompleteUtf8Tail(data);
  if (tail > 0) {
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
