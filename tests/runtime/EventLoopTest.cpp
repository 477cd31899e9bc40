// The event-loop queries the combined loop relies on, on a real libuv loop.
#include <gtest/gtest.h>
#include <unistd.h>
#include <uv.h>

#include <vector>

#include "runtime/EventLoop.h"

using namespace halvorn::runtime;

namespace {

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(uv_loop_init(&loop_), 0); }
  void TearDown() override {
    uv_walk(&loop_, [](uv_handle_t* h, void*) { if (!uv_is_closing(h)) uv_close(h, nullptr); }, nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    ASSERT_EQ(uv_loop_close(&loop_), 0);
  }
  // A referenced handle that never fires, so the loop is alive.
  void KeepAlive() {
    uv_async_init(&loop_, &async_, nullptr);
  }
  // libuv reports no wait while watcher changes are pending, as they are on a
  // fresh loop; one iteration hands them to epoll.
  void Settle() { uv_run(&loop_, UV_RUN_NOWAIT); }
  void StartTimer(uint64_t ms) {
    uv_timer_init(&loop_, &timer_);
    uv_timer_start(&timer_, [](uv_timer_t*) {}, ms, 0);
  }

  uv_loop_t loop_{};
  uv_async_t async_{};
  uv_timer_t timer_{};
  uv_idle_t idle_{};
};

TEST_F(EventLoopTest, NothingReferencedWaitsZero) {
  EXPECT_EQ(loop_refcount(&loop_), 0);
  EXPECT_EQ(loop_next_waittime(&loop_), 0.0);
}

TEST_F(EventLoopTest, ReferencedHandleWithoutTimersWaitsTheLongestWait) {
  KeepAlive();
  Settle();
  EXPECT_EQ(loop_refcount(&loop_), 1);
  EXPECT_DOUBLE_EQ(loop_next_waittime(&loop_), kLongestWait);
}

TEST_F(EventLoopTest, UnreferencedHandleDoesNotCount) {
  KeepAlive();
  uv_unref(reinterpret_cast<uv_handle_t*>(&async_));
  EXPECT_EQ(loop_refcount(&loop_), 0);
  EXPECT_EQ(loop_next_waittime(&loop_), 0.0);
}

TEST_F(EventLoopTest, TimerBoundsTheWait) {
  StartTimer(250);
  Settle();
  const double wait = loop_next_waittime(&loop_);
  EXPECT_GT(wait, 0.2);
  EXPECT_LE(wait, 0.25);
}

TEST_F(EventLoopTest, OverdueTimerWaitsZero) {
  StartTimer(1);
  usleep(5000);
  EXPECT_EQ(loop_next_waittime(&loop_), 0.0);
}

TEST_F(EventLoopTest, IdleWorkWaitsZeroWhateverTimersExist) {
  StartTimer(5000);
  uv_idle_init(&loop_, &idle_);
  uv_idle_start(&idle_, [](uv_idle_t*) {});
  EXPECT_EQ(loop_next_waittime(&loop_), 0.0);
}

// Only the earliest timer counts, and only timers: idle work, which makes the
// wait zero, does not make a timer due.
TEST_F(EventLoopTest, TimerDueIsTheEarliestTimersComing) {
  EXPECT_FALSE(loop_timer_due(&loop_)) << "no timer";
  StartTimer(5000);
  uv_idle_init(&loop_, &idle_);
  uv_idle_start(&idle_, [](uv_idle_t*) {});
  EXPECT_FALSE(loop_timer_due(&loop_)) << "a far timer and idle work";
  uv_timer_t soon{};
  uv_timer_init(&loop_, &soon);
  uv_timer_start(&soon, [](uv_timer_t*) {}, 2, 0);
  EXPECT_FALSE(loop_timer_due(&loop_)) << "before it came";
  usleep(5000);
  EXPECT_TRUE(loop_timer_due(&loop_)) << "the earlier of two, come";
  uv_run(&loop_, UV_RUN_NOWAIT);
  EXPECT_FALSE(loop_timer_due(&loop_)) << "run";
  uv_close(reinterpret_cast<uv_handle_t*>(&soon), nullptr);
  uv_run(&loop_, UV_RUN_NOWAIT);  // closed before it goes out of scope
}

// A descriptor watcher started by a callback reaches epoll only at the top of
// the next iteration; until then it counts as a pending change.
TEST_F(EventLoopTest, DescriptorChangesCountUntilAnIterationPassesThemOn) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  uv_poll_t poll{};
  ASSERT_EQ(uv_poll_init(&loop_, &poll, fds[0]), 0);
  // The loop's own descriptors wait for the first iteration of a live loop.
  KeepAlive();
  Settle();
  EXPECT_EQ(loop_fdchangecount(&loop_), 0);

  uv_poll_start(&poll, UV_READABLE, [](uv_poll_t*, int, int) {});
  EXPECT_EQ(loop_fdchangecount(&loop_), 1);

  uv_run(&loop_, UV_RUN_NOWAIT);
  EXPECT_EQ(loop_fdchangecount(&loop_), 0);

  uv_close(reinterpret_cast<uv_handle_t*>(&poll), nullptr);
  uv_run(&loop_, UV_RUN_NOWAIT);
  close(fds[0]);
  close(fds[1]);
}

// How many descriptors the poll found ready, seen from their callbacks (the
// count libuv keeps only while it runs them), and 0 outside.
TEST_F(EventLoopTest, PolledCountIsTheReadyDescriptorsWhileTheirCallbacksRun) {
  struct Pipe {
    int fds[2] = {-1, -1};
    uv_poll_t poll{};
  } pipes[3];
  std::vector<unsigned> seen;
  for (Pipe& p : pipes) {
    ASSERT_EQ(pipe(p.fds), 0);
    ASSERT_EQ(uv_poll_init(&loop_, &p.poll, p.fds[0]), 0);
    p.poll.data = &seen;
    uv_poll_start(&p.poll, UV_READABLE, [](uv_poll_t* h, int, int) {
      static_cast<std::vector<unsigned>*>(h->data)->push_back(loop_polled_count(h->loop));
      uv_poll_stop(h);
    });
  }
  Settle();
  EXPECT_TRUE(seen.empty());
  for (int i : {0, 2}) ASSERT_EQ(write(pipes[i].fds[1], "x", 1), 1);
  uv_run(&loop_, UV_RUN_NOWAIT);
  EXPECT_EQ(seen, (std::vector<unsigned>{2, 2}));
  EXPECT_EQ(loop_polled_count(&loop_), 0u);
  for (Pipe& p : pipes) {
    uv_close(reinterpret_cast<uv_handle_t*>(&p.poll), nullptr);
    uv_run(&loop_, UV_RUN_NOWAIT);
    close(p.fds[0]);
    close(p.fds[1]);
  }
}

}  // namespace

// What a turn of the combined loop may leave to the descriptor source: only a
// loop whose run could do nothing but collect ready descriptors.
TEST_F(EventLoopTest, DueWorkIsEverythingButReadyDescriptors) {
  StartTimer(5000);
  Settle();
  EXPECT_FALSE(loop_has_due_work(&loop_)) << "a far timer";

  uv_idle_init(&loop_, &idle_);
  uv_idle_start(&idle_, [](uv_idle_t*) {});
  EXPECT_TRUE(loop_has_due_work(&loop_)) << "idle work";
  uv_idle_stop(&idle_);
  EXPECT_FALSE(loop_has_due_work(&loop_));

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  uv_poll_t poll{};
  ASSERT_EQ(uv_poll_init(&loop_, &poll, fds[0]), 0);
  uv_poll_start(&poll, UV_READABLE, [](uv_poll_t*, int, int) {});
  EXPECT_TRUE(loop_has_due_work(&loop_)) << "a watcher epoll does not know yet";
  Settle();
  EXPECT_FALSE(loop_has_due_work(&loop_));

  uv_close(reinterpret_cast<uv_handle_t*>(&poll), nullptr);
  EXPECT_TRUE(loop_has_due_work(&loop_)) << "a closing handle";
  Settle();
  close(fds[0]);
  close(fds[1]);

  uv_timer_start(&timer_, [](uv_timer_t*) {}, 1, 0);
  usleep(5000);
  EXPECT_TRUE(loop_has_due_work(&loop_)) << "an overdue timer";
}
