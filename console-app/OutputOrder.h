// Keeps the output pane in the order the main thread wrote: standard output
// and standard error are two pipes with a reader thread each (OutputCapture),
// so without help a line of one stream written after a line of the other can
// reach the pane first (the other reader was not scheduled yet, or was
// gathering a burst).
//
// A cut is a point in both streams: everything written to either stream
// before it goes to the pane before anything written to either stream after
// it. cut() makes one on the main thread: each stream's point is what its
// buffer has been given plus what its pipe still holds (FIONREAD, asked
// under the lock the reader reads and appends under, so the pipe's bytes are
// the next ones). At a switch of stream only the stream left needs its exact
// point; the other's bytes written before are behind an earlier cut, and
// what its buffer has been given will do. A capture hands over no further
// than the oldest cut's point of its stream until every stream has reached
// that cut; one held back hands the other's chunks over itself, so that a
// cut per line costs no turn of the event loop. Nothing waits for another
// thread: a cut costs a lock and an ioctl, and a full pipe can never hold
// the writer up (the reader still never waits for the main thread).
//
// Cuts are made where order matters and a single stream's flood never pays:
//  - when a script write through process.stdout or process.stderr (and so
//    console.log, console.error...) goes to the other stream than the
//    script's previous one (orderScriptWrites());
//  - before a notice of the console's own is placed (the notice waits for
//    what was written before it);
//  - when native code on the main thread about to write to the other stream
//    than the main thread's last says so (willWrite(); the script's and
//    native code's last stream are one), and when it synchronizes
//    (OutputPane::synchronizeCapture()).
// Native writes on the main thread that do neither are ordered only where a
// script switch or a notice happens to cut around them.
// Writes from other threads and from child processes keep their own order
// within a stream, and are placed among the main thread's by their arrival
// only (best effort): no point in their writing can be known here.
//
// Main thread only. Its cuts are bounded (kMaxCuts): past them, which only a
// pane far behind a script that switches streams without pause reaches, the
// newest cut is moved later instead, so order holds at a coarser grain.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <QtGlobal>

class OutputCapture;
namespace v8 {
class BackingStore;
}

class OutputOrder {
 public:
  static constexpr int kStreams = 2;  // standard output, standard error
  static constexpr size_t kMaxCuts = 65536;

  OutputOrder();
  ~OutputOrder();
  OutputOrder(const OutputOrder&) = delete;
  OutputOrder& operator=(const OutputOrder&) = delete;

  // The capture of stream `index` (0 or 1); it hands over as room() allows.
  void setCapture(int index, OutputCapture* capture);

  // A cut now; `then` runs once everything written before it has been handed
  // over (at once when nothing is on its way).
  void cut(std::function<void()> then = {});
  // The main thread's writes switched from stream `from` (-1: none known)
  // to the other: a cut for them.
  void switched(int from);

  // The main thread is about to write to stream `index`: a cut when its last
  // write (script or native) went to the other one.
  void willWrite(int index);

  // Bytes stream `index` may hand over before it has to wait for a cut.
  qint64 room(int index) const;
  // After a capture handed bytes over: cuts every stream has reached are
  // done; stopped captures go on.
  void advance();
  // Whether a cut is yet to be reached by every stream: a stream may then
  // wait for another's next bytes.
  bool cutsPending() const { return !cuts_.empty(); }
  // For a capture the order holds back: one chunk of each other stream, as
  // far as it may go. The bytes handed over.
  qint64 handOverOthers(const OutputCapture* heldBack);

  // Wraps the writes of node's process.stdout and process.stderr so that a
  // script's switch from one to the other makes a cut. Needs a context.
  void orderScriptWrites();

  // Whether `order` is alive (calls from script may outlive it).
  static bool isLive(const OutputOrder* order);

 private:
  struct Cut {
    std::array<qint64, kStreams> at{};
    std::vector<std::function<void()>> then;
  };
  void cutAt(int from, std::function<void()> then);
  bool reached(const std::array<qint64, kStreams>& at) const;
  void handOverHeldBack();

  std::array<OutputCapture*, kStreams> captures_{};
  std::deque<Cut> cuts_;
  // The descriptor the main thread wrote to last (0: none yet). Once script
  // writes are ordered, in memory a script's ArrayBuffer shares, so that
  // script reads and sets it without a call; `lastStore_` keeps it.
  std::int32_t ownLast_ = 0;
  std::int32_t* last_ = &ownLast_;
  std::shared_ptr<v8::BackingStore> lastStore_;
};
