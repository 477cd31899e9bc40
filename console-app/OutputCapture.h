// Capture of one of the process's output descriptors: the descriptor is made
// the write end of a pipe, and the pipe is read by a thread of its own that
// drains it continuously and hands what it read to the main thread, in order,
// through queued calls that run while the main thread serves Qt's events (in
// the combined loop, during its wait).
//
// Every writer of the descriptor (native code on any thread, node's streams,
// child processes that inherit it) is served the same way. Between the two
// captured streams, the order the main thread wrote in is kept by an
// OutputOrder (see there), which asks how far a stream has been written:
// the reader's read and its append to the buffer happen under one lock, so
// that what the pipe holds is always what comes next. The descriptor is
// kept blocking: node makes a pipe it writes to non-blocking, and a native
// writer (printf) then drops what meets a full pipe (EAGAIN). A blocking
// writer on the main thread never hangs, because the reader never waits for
// the main thread (see OutputBuffer).
//
// A UTF-8 character split between two reads is held back until the rest has
// come, so that chunks never end inside a character; a held-back start of a
// character whose rest does not come within kHeldBackMs is handed over alone.
//
// When the process ends through exit() (every normal end does: node's exit
// handler calls it), the window goes without showing what is still on its
// way, so each live capture then points its descriptor back where it pointed
// before and writes there whatever the pane has not been handed yet: the
// held-back bytes, the buffer, and what the pipe still holds, in order. This
// runs from an atexit handler on the thread calling exit() (the main thread,
// as the registry of live captures is main-thread only); nothing is shown
// after it, and later writes go straight to the original descriptors.
//
// That forwarding never holds the exit up for longer than
// kAtExitForwardingBound, whoever is (or is not) reading the original
// descriptors: it writes without blocking, serves both streams as their
// readers take them, and drops what has not been written by then. A reader
// that went away (EPIPE) or a descriptor that was closed drops that stream's
// rest at once; neither raises SIGPIPE.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "OutputBuffer.h"
#include "UniqueFd.h"

class OutputOrder;

class OutputCapture : public QObject {
  Q_OBJECT
 public:
  using ChunkHandler = std::function<void(const QByteArray& chunk)>;

  struct Limits {
    // Bytes kept in memory while the main thread is behind; more go to a file.
    qsizetype memoryLimit = 4 * 1024 * 1024;
    // The most handed over in one call of the handler: the pane places 64 KiB
    // in about a millisecond (smaller chunks cost more per byte).
    qsizetype chunkLimit = 64 * 1024;
    // Chunks are handed over one after another until this much time has
    // gone, then the rest waits for the next turn of the loop: input and
    // paints come between the slices of a flood, each waiting for one slice
    // at most. The runtime takes its turn before the first chunk, between
    // any two and after the last when it is due (NodeJS::takeTurnIfDue).
    std::chrono::microseconds slice{8000};
    // After a slice that handed over all there was, the next one begins no
    // sooner than this long after it began: output that trickles in (a
    // script printing a few lines at a time) is placed about once a frame,
    // with a paint and a scroll each, rather than piece by piece with a
    // paint for every piece (some 200 a second, a millisecond each). A slice
    // that ended for time (a backlog) is followed at once, as before; the
    // first output after a pause is handed over at once, and so is all of
    // it while a cut of the order is pending (the other stream may wait for
    // this one's bytes: a script switching streams at every line would wait
    // a frame per line).
    std::chrono::microseconds frame{16000};
  };

  static constexpr int kHeldBackMs = 100;
  // After a read that emptied the pipe the reader waits this long before it
  // waits on the pipe again, so that a writer of many small lines (a
  // console.log each) does not wake it once per line: a write that finds no
  // reader waiting costs the writer a third less. The pipe is made large
  // enough (kPipeSize) not to fill meanwhile.
  static constexpr int kGatherMs = 1;
  static constexpr int kPipeSize = 1024 * 1024;
  static constexpr std::chrono::milliseconds kAtExitForwardingBound{500};

  // Starts capturing `fd` (1 or 2; must be called on the main thread). On
  // failure logs why and leaves `fd` alone: isCapturing() is false.
  OutputCapture(int fd, ChunkHandler handler, Limits limits);
  OutputCapture(int fd, ChunkHandler handler) : OutputCapture(fd, std::move(handler), Limits()) {}
  // Stops the reader and points `fd` back where it pointed before. Output
  // not yet handed over is dropped (an exit writes it out first, see above).
  ~OutputCapture() override;

  bool isCapturing() const { return reader_.joinable(); }

  // Clears O_NONBLOCK on the pipe's write end, which `fd` shares. The reader
  // also does it after every read, as a child that inherited `fd` may set it
  // again.
  void makeWriteEndBlocking();

  // Flushes the C stream of `fd` (stdout or stderr), so that what native code
  // printed reaches the pipe.
  void synchronize();

  // Called with true before a run of chunks is handed over in one go, and
  // with false after it, so that the receiver can take the run as one edit.
  void setRunHandler(std::function<void(bool begins)> handler) { runHandler_ = std::move(handler); }
  // Called inside a run between two chunks, after the runtime's turn, and
  // after the last chunk: the receiver's own step (the pane's trim), which
  // answers whether it did any work; the runtime then gets another turn
  // before the next chunk.
  void setStepHandler(std::function<bool()> handler) { stepHandler_ = std::move(handler); }

  // --- For OutputOrder (main thread).
  // Hands over only as far as `order` allows stream `index`.
  void setOrder(OutputOrder* order, int index);
  // Bytes written to the pipe since the start, as far as they are in it now:
  // those the buffer has been given and those the pipe still holds (what
  // the C stream holds is flushed first). Never waits.
  qint64 written();
  // Of those, the ones the buffer has been given.
  qint64 appended() const { return buffer_.appended(); }
  // Bytes taken from the buffer to be handed over since the start.
  qint64 handedOver() const { return buffer_.taken(); }
  // Hands over a held-back start of a character now.
  void handOverHeldBack() { flushHeldBack(); }
  // Goes on handing over, when it stopped for the order.
  void resume();
  // Hands over one chunk, as far as the order allows: the bytes taken, -1
  // when the order holds this stream back. `drained` as OutputBuffer::take.
  qint64 handOverStep(bool* drained);

 private:
  void readLoop();
  // One non-blocking read of the pipe into the buffer, under readMutex_: the
  // bytes read (0 at the end, -1 with errno set).
  ssize_t readIntoBuffer();
  void logLater(const QByteArray& message);
  void deliver();
  void handOver(const QByteArray& bytes);
  void flushHeldBack();
  void stopReader();
  // At exit: the stream stops being captured; what the pane was not handed
  // waits in atExitPending_ and the pipe, for forwardAtExit().
  void stopAtExit();
  // Writes what it can of the unshown output to the original descriptor
  // without blocking. False once all of it is written or the rest has to be
  // dropped (the descriptor failed).
  bool forwardAtExit();
  bool nextAtExitPiece();
  static void FinishAllAtExit();

  const int fd_;
  const ChunkHandler handler_;
  std::function<void(bool)> runHandler_;
  std::function<bool()> stepHandler_;
  const Limits limits_;
  OutputBuffer buffer_;
  UniqueFd savedFd_;   // where `fd` pointed before
  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  UniqueFd stopEvent_; // an eventfd that ends the reader
  // Held by whoever reads the pipe (the reader, or the main thread for the
  // order) across the read and the append; readBuffer_ is used under it.
  std::mutex readMutex_;
  std::vector<char> readBuffer_;
  OutputOrder* order_ = nullptr;
  int orderIndex_ = 0;
  bool stoppedForOrder_ = false;
  // Main thread only: when the next slice may begin (Limits::frame), and
  // the timer that begins it.
  std::chrono::steady_clock::time_point nextSlice_{};
  QTimer frameTimer_;
  // Main thread only: the start of a character whose rest has not come yet.
  QByteArray heldBack_;
  QTimer heldBackTimer_;
  // At exit: the piece being written to the original descriptor, from
  // atExitOffset_ on; then the buffer, then the pipe.
  QByteArray atExitPending_;
  qsizetype atExitOffset_ = 0;
  bool atExitPipeDrained_ = false;
  std::thread reader_;  // last: started when everything else exists
};

// The length of an incomplete UTF-8 sequence at the end of `bytes`: a lead
// byte followed by fewer continuation bytes than it announces (0 when the
// end is not such a sequence).
qsizetype IncompleteUtf8Tail(const QByteArray& bytes);
