// How the process ends: in order where it can, within a bound whatever the
// thread pool is doing.
//
// node's own exit (node::DefaultProcessExitHandler) stops the environment's
// workers and the platform, then calls uv_library_shutdown(), which joins
// libuv's thread pool, then exit(). A pool thread blocked in its work (an
// open() or read() of a FIFO nobody writes, a getaddrinfo() nobody answers, a
// long pbkdf2) makes that join wait for as long as the work does: forever,
// for the first two.
//
// So the end goes like this, all bounds measured from its start:
//  1. A hard bound is armed: at kExitBound (1 s) a thread of its own ends the
//     process with the status, whatever is still running (std::_Exit).
//  2. C streams are flushed, the caller's last words run (the runtime's
//     in-process inspector session ends, and the inspector closes, so that its
//     thread is gone before exit() destroys what it uses); the pool is stopped
//     on a helper thread (uv_library_shutdown: idle threads leave, busy ones
//     are waited for).
//  3. Stopped within kThreadPoolStopBound (250 ms): node's own exit, in full,
//     whose uv_library_shutdown() then does nothing, and exit(): the
//     at-exit handlers (Ostrelle's forwarding of captured output, bounded by
//     itself to 500 ms), then the libraries' destructors.
//  4. Not stopped by then: exit() without node's teardown (the platform and
//     the workers stay, the pool is stuck): the at-exit handlers run as in 3,
//     and then, instead of the libraries' destructors (libuv's would join the
//     stuck pool again), the process ends with the status. An at-exit
//     handler registered while the library loads does this; it runs after
//     every handler registered later, so after all of node's, Qt's and the
//     application's.
// The forwarding's bound plus the pool's stays under kExitBound with room for
// the rest; the hard bound only fires when something else hangs (a worker
// thread, the platform's tasks, an at-exit handler), and then loses only
// what had not been done by then.
#pragma once

#include <chrono>
#include <functional>

namespace node {
class Environment;
}

namespace halvorn::runtime {

constexpr std::chrono::milliseconds kExitBound{1000};
constexpr std::chrono::milliseconds kThreadPoolStopBound{250};

// Ends the process with `status` as above; `environment` is the running one
// (null before it exists or after it is gone); `beforeExit`, when given, runs
// once the hard bound is armed. Any thread may be blocked; call it on the main
// thread. A second call, from an at-exit handler, ends the process at once.
[[noreturn]] void EndProcess(node::Environment* environment, int status,
                             const std::function<void()>& beforeExit = {});

// Whether EndProcess() has begun: from then on nothing may enter script
// (at-exit handlers and static destructors run after node's platform is
// gone).
bool ProcessEnding();

}  // namespace halvorn::runtime
