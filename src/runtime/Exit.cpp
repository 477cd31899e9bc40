#include "Exit.h"

#include <node.h>
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace halvorn::runtime {
namespace {

// Per process, not per start: the process ends once, and an at-exit handler
// (step 4) must still find them after every object of the runtime is gone.
std::atomic<bool> gEnding{false};
std::atomic<bool> gThreadPoolStuck{false};
std::atomic<int> gStatus{0};

// Step 4's end, registered while the library loads (see Exit.h).
void EndIfThreadPoolStuck() {
  if (!gThreadPoolStuck.load()) return;
  std::fflush(nullptr);
  std::_Exit(gStatus.load());
}

[[maybe_unused]] const int gRegistered = std::atexit(EndIfThreadPoolStuck);

void ArmHardBound(int status) {
  const auto deadline = std::chrono::steady_clock::now() + kExitBound;
  // No flush here: the main thread may hold a stream's lock for good.
  std::thread([deadline, status] {
    std::this_thread::sleep_until(deadline);
    std::_Exit(status);
  }).detach();
}

// Whether libuv's thread pool stopped within the bound. The helper thread
// stays behind when it did not; it never touches anything of ours.
bool StopThreadPool() {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([done] {
    uv_library_shutdown();
    std::lock_guard<std::mutex> lock(done->mutex);
    done->stopped = true;
    done->changed.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(done->mutex);
  return done->changed.wait_for(lock, kThreadPoolStopBound, [&done] { return done->stopped; });
}

}  // namespace

bool ProcessEnding() { return gEnding.load(); }

void EndProcess(node::Environment* environment, int status, const std::function<void()>& beforeExit) {
  if (gEnding.exchange(true)) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  gStatus = status;
  ArmHardBound(status);
  std::fflush(nullptr);
  if (beforeExit) beforeExit();
  if (!StopThreadPool()) {
    gThreadPoolStuck = true;
    std::exit(status);
  }
  if (environment) node::DefaultProcessExitHandler(environment, status);
  std::exit(status);
}

}  // namespace halvorn::runtime
