// storm-xwaits: a preload library for storm-probe (StormBench.cpp sets it
// with BENCH_XWAITS) that records where the main thread waits for the X
// server. Qt's xcb plugin, its keyboard library and Xlib all wait through
// libxcb: for a reply (xcb_wait_for_reply, xcb_wait_for_reply64), for a
// request's error (xcb_request_check), or, when the connection's output is
// full or flushed while the server does not read, for the socket
// (xcb_send_request*, xcb_flush). Each wait of the main thread is timed and
// its caller taken with backtrace(); writes that did not block (under
// kBlockedNs) are left out. The records go to $STORM_XWAITS_OUT.<pid>, one a
// line, as they happen (the probe may end by _exit):
//   S <id> <frames>        a new stack, then one line a frame:
//     <object> <symbol or ?> <offset>
//   W <kind> <start ns> <duration ns> <stack id>
// kind is "reply" or "check" (a round trip) or "write" (a blocked send or
// flush). Times are CLOCK_MONOTONIC, the driver's clock.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int kDepth = 20;
constexpr int kStacks = 8192;
constexpr long long kBlockedNs = 100'000;

struct Stack {
  std::uint64_t hash;
  void* frames[kDepth];
};

int gOut = -1;
pid_t gMainThread = 0;
thread_local bool tInside = false;
Stack gStacks[kStacks];
int gStackCount = 0;

long long NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void Put(const char* text, int length) {
  if (length <= 0) return;
  while (length > 0) {
    const ssize_t n = write(gOut, text, static_cast<size_t>(length));
    if (n <= 0) return;
    text += n;
    length -= static_cast<int>(n);
  }
}

__attribute__((constructor)) void Start() {
  const char* path = std::getenv("STORM_XWAITS_OUT");
  if (!path) return;
  char name[4096];
  std::snprintf(name, sizeof name, "%s.%d", path, static_cast<int>(getpid()));
  gOut = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  gMainThread = getpid();
  void* warm[2];
  backtrace(warm, 2);  // loads the unwinder before the first wait
}

bool OnMainThread() { return gOut >= 0 && !tInside && static_cast<pid_t>(syscall(SYS_gettid)) == gMainThread; }

// The stack's id, written out the first time it is met.
int StackId() {
  void* frames[kDepth + 2];
  const int got = backtrace(frames, kDepth + 2);
  const int skip = 2;  // this function and the wrapper
  const int n = got > skip ? got - skip : 0;
  std::uint64_t hash = 1469598103934665603ULL;
  for (int i = 0; i < n; ++i) hash = (hash ^ reinterpret_cast<std::uintptr_t>(frames[skip + i])) * 1099511628211ULL;
  hash ^= static_cast<std::uint64_t>(n);
  for (int i = 0; i < gStackCount; ++i) {
    if (gStacks[i].hash == hash) return i;
  }
  if (gStackCount == kStacks) return -1;
  const int id = gStackCount++;
  gStacks[id].hash = hash;
  char line[1200];
  Put(line, std::snprintf(line, sizeof line, "S %d %d\n", id, n));
  for (int i = 0; i < n; ++i) {
    void* pc = frames[skip + i];
    Dl_info info{};
    const char* object = "?";
    const char* symbol = "?";
    long offset = 0;
    if (dladdr(pc, &info)) {
      if (info.dli_fname) {
        const char* slash = std::strrchr(info.dli_fname, '/');
        object = slash ? slash + 1 : info.dli_fname;
      }
      if (info.dli_sname && info.dli_saddr) {
        symbol = info.dli_sname;
        offset = static_cast<char*>(pc) - static_cast<char*>(info.dli_saddr);
      } else if (info.dli_fbase) {
        offset = static_cast<char*>(pc) - static_cast<char*>(info.dli_fbase);
      }
    }
    Put(line, std::snprintf(line, sizeof line, "  %s %s %lx\n", object, symbol, offset));
  }
  return id;
}

void Record(const char* kind, long long start, bool always) {
  const long long duration = NowNs() - start;
  if (!always && duration < kBlockedNs) return;
  const int id = StackId();
  char line[160];
  Put(line, std::snprintf(line, sizeof line, "W %s %lld %lld %d\n", kind, start, duration, id));
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Calls the real function, timing it when on the main thread.
template <typename F, typename... Args>
auto Timed(F real, const char* kind, bool always, Args... args) {
  if (!OnMainThread()) return real(args...);
  tInside = true;
  const long long start = NowNs();
  auto result = real(args...);
  Record(kind, start, always);
  tInside = false;
  return result;
}

}  // namespace

// The signatures of xcb.h and xcbext.h, with opaque pointers.
extern "C" {

void* xcb_wait_for_reply(void* c, unsigned int request, void** e) {
  static auto real = Next<void* (*)(void*, unsigned int, void**)>("xcb_wait_for_reply");
  return Timed(real, "reply", true, c, request, e);
}

void* xcb_wait_for_reply64(void* c, std::uint64_t request, void** e) {
  static auto real = Next<void* (*)(void*, std::uint64_t, void**)>("xcb_wait_for_reply64");
  return Timed(real, "reply", true, c, request, e);
}

struct xcb_void_cookie_t {
  unsigned int sequence;
};

void* xcb_request_check(void* c, xcb_void_cookie_t cookie) {
  static auto real = Next<void* (*)(void*, xcb_void_cookie_t)>("xcb_request_check");
  return Timed(real, "check", true, c, cookie);
}

int xcb_flush(void* c) {
  static auto real = Next<int (*)(void*)>("xcb_flush");
  return Timed(real, "write", false, c);
}

unsigned int xcb_send_request(void* c, int flags, void* vector, const void* request) {
  static auto real = Next<unsigned int (*)(void*, int, void*, const void*)>("xcb_send_request");
  return Timed(real, "write", false, c, flags, vector, request);
}

std::uint64_t xcb_send_request64(void* c, int flags, void* vector, const void* request) {
  static auto real = Next<std::uint64_t (*)(void*, int, void*, const void*)>("xcb_send_request64");
  return Timed(real, "write", false, c, flags, vector, request);
}

std::uint64_t xcb_send_request_with_fds64(void* c, int flags, void* vector, const void* request, unsigned int count,
                                          int* fds) {
  static auto real =
      Next<std::uint64_t (*)(void*, int, void*, const void*, unsigned int, int*)>("xcb_send_request_with_fds64");
  return Timed(real, "write", false, c, flags, vector, request, count, fds);
}

}  // extern "C"
