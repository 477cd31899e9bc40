#include "EventLoop.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#if UV_VERSION_MAJOR != 1 || UV_VERSION_MINOR != 44
#error "loop_fdchangecount and loop_polled_count read libuv 1.44's private state; check uv_loop_t and uv__io_poll"
#endif

namespace halvorn::runtime {

int loop_refcount(const uv_loop_t* loop) {
  return static_cast<int>(loop->active_handles + loop->active_reqs.count);
}

double loop_next_waittime(uv_loop_t* loop) {
  uv_update_time(loop);
  const int timeout = uv_backend_timeout(loop);
  if (timeout < 0) return kLongestWait;
  return std::fmin(timeout / 1000.0, kLongestWait);
}

int loop_fdchangecount(const uv_loop_t* loop) {
  // watcher_queue is a circular list whose head lives in the loop itself.
  using Queue = void* [2];
  const auto* head = reinterpret_cast<const Queue*>(&loop->watcher_queue);
  int count = 0;
  for (auto* q = static_cast<const Queue*>((*head)[0]); q != head;
       q = static_cast<const Queue*>((*q)[0])) {
    ++count;
  }
  return count;
}

unsigned loop_polled_count(const uv_loop_t* loop) {
  // uv__io_poll keeps the events array and their count in the two slots after
  // the last watcher while it dispatches them, and clears both afterwards.
  if (!loop->watchers) return 0;
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(loop->watchers[loop->nwatchers + 1]));
}

bool loop_timer_due(uv_loop_t* loop) {
  void* earliest = loop->timer_heap.min;
  if (!earliest) return false;
  uv_update_time(loop);
  // The heap links its timers through their heap_node fields.
  const auto* timer = reinterpret_cast<const uv_timer_t*>(static_cast<const char*>(earliest) -
                                                          offsetof(uv_timer_t, heap_node));
  return timer->timeout <= uv_now(loop);
}

bool loop_has_due_work(uv_loop_t* loop) {
  uv_update_time(loop);
  return uv_backend_timeout(loop) == 0 || loop_fdchangecount(loop) != 0;
}

}  // namespace halvorn::runtime
