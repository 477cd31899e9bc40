// Queries on libuv's loop that stand in for the event-library additions the
// combined loop relies on, and RAII ownership of uv handles.
#pragma once

#include <uv.h>

#include <utility>

namespace halvorn::runtime {

// The longest wait the loop ever reports, in seconds.
constexpr double kLongestWait = 59.743;

// The loop's reference count: handles that are active and referenced plus
// active requests. 0 means a blocking run would return.
int loop_refcount(const uv_loop_t* loop);

// How long, in seconds, the caller may block elsewhere before the loop has
// work: 0 while idle or pending work exists, while handles close, or while
// nothing holds a reference; otherwise until the earliest timer, at most
// kLongestWait. Watcher changes do not shorten it (see loop_fdchangecount).
// Updates the loop's cached time first. Constant time.
double loop_next_waittime(uv_loop_t* loop);

// How many descriptor watchers changed since epoll was last told. libuv hands
// these to epoll only at the top of its poll, so a watcher started in a
// callback is not watched until the next iteration. Reads a private field of
// libuv 1.44's loop; the build pins that version.
int loop_fdchangecount(const uv_loop_t* loop);

// While libuv runs the callbacks of the descriptors its poll found ready (and
// only then), how many its epoll_wait returned; 0 outside. Reads what libuv
// 1.44's epoll backend keeps past the end of the loop's watcher array during
// that time (the build pins that version).
unsigned loop_polled_count(const uv_loop_t* loop);

// Whether a non-blocking run would do more than collect descriptor readiness:
// a timer is due, callbacks are pending, idle handles run, handles close, a
// stop was asked for, watcher changes wait for epoll, or nothing holds a
// reference. While it answers false, a run can only serve descriptors that are
// ready, and epoll's own descriptor tells when there are any. Updates the
// loop's cached time first.
bool loop_has_due_work(uv_loop_t* loop);

// Whether the loop's earliest timer has come (by the loop's time, updated
// first). Just after a run, one that has come fell due while the run's
// callbacks ran: its timers phase had gone by. Reads the timer heap, a
// private field of libuv 1.44's loop, as loop_fdchangecount does.
bool loop_timer_due(uv_loop_t* loop);

// Owns one uv handle: initialised by the caller through get(), closed (and
// freed once libuv is done with it) when the owner goes away.
template <typename T>
class UvHandle {
 public:
  UvHandle() : handle_(new T{}) {}
  ~UvHandle() { reset(); }
  UvHandle(const UvHandle&) = delete;
  UvHandle& operator=(const UvHandle&) = delete;

  T* get() const { return handle_; }
  uv_handle_t* handle() const { return reinterpret_cast<uv_handle_t*>(handle_); }

  // Call once the handle was initialised, so that reset() knows to close it.
  void markInitialised() { initialised_ = true; }

  void reset() {
    if (!handle_) return;
    if (initialised_) {
      uv_close(handle(), [](uv_handle_t* h) { delete reinterpret_cast<T*>(h); });
    } else {
      delete handle_;
    }
    handle_ = nullptr;
  }

 private:
  T* handle_;
  bool initialised_ = false;
};

}  // namespace halvorn::runtime
