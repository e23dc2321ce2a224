/*
 * Checks that a TaskLoop runs its tasks on one thread of its own in the order of their times, and
 * that a Timer can withdraw a task that has not started. The tests learn from promises when a task
 * runs. Several then close the loop's scope before they look at the results, because its
 * destructor joins the thread and no task can run after it.
 */
#include "rover/trundled/base/task_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace trundled {
namespace {

TEST(TaskLoop, RunsADelayedTaskOnceAfterItsDelayOnTheNamedThread) {
  // What the task writes is declared before the loop, so it outlives the loop's thread.
  std::promise<std::chrono::steady_clock::time_point> fired;
  std::string name;
  bool on_loop = false;
  TaskLoop loop("test-loop");
  auto start = std::chrono::steady_clock::now();
  Timer timer = loop.post_after(Duration(20ms), [&] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    on_loop = loop.on_it();
    fired.set_value(std::chrono::steady_clock::now());
  });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_GE(f.get() - start, 20ms);
  EXPECT_EQ(name, "test-loop");
  EXPECT_TRUE(on_loop);
  EXPECT_FALSE(loop.on_it());
  // The promise is set inside the task, which may not have returned yet: a timer stops being
  // pending when its task starts.
  EXPECT_FALSE(timer.pending());
  EXPECT_FALSE(timer.cancel()) << "a task that ran cannot be withdrawn";
}

TEST(TaskLoop, RunsTasksInTheOrderOfTheirTimes) {
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  {
    TaskLoop loop("test-loop");
    auto note = [&](int n) {
      return [&, n] {
        std::lock_guard lock(mu);
        order.push_back(n);
      };
    };
    // The delayed tasks are posted latest first, so only their times can give the order 3, 4.
    // Without release() the temporary Timer would withdraw its task at the end of the statement.
    loop.post_after(Duration(60ms), [&] { done.set_value(); }).release();
    loop.post_after(Duration(40ms), note(4)).release();
    loop.post_after(Duration(20ms), note(3)).release();
    loop.post(note(1));
    loop.post(note(2));
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// A Timer withdraws its task when cancelled and when it goes; released, it
// lets the task run.
TEST(TaskLoop, TimerWithdrawsItsTaskUnlessReleased) {
  std::atomic<bool> cancelled_ran{false}, dropped_ran{false}, released_ran{false};
  std::promise<void> other;
  {
    TaskLoop loop("test-loop");
    Timer cancelled = loop.post_after(Duration(5ms), [&] { cancelled_ran = true; });
    EXPECT_TRUE(cancelled.pending());
    EXPECT_TRUE(cancelled.cancel());
    EXPECT_FALSE(cancelled.cancel());
    EXPECT_FALSE(cancelled.pending());
    {
      Timer dropped = loop.post_after(Duration(5ms), [&] { dropped_ran = true; });
    }
    loop.post_after(Duration(5ms), [&] { released_ran = true; }).release();
    // The loop goes on with the tasks that remain, in the order of their times.
    loop.post_after(Duration(20ms), [&] { other.set_value(); }).release();
    // This task is due 15ms after the others, so a withdrawn task still in the queue would have
    // run by now.
    EXPECT_EQ(other.get_future().wait_for(5s), std::future_status::ready);
  }
  EXPECT_FALSE(cancelled_ran);
  EXPECT_FALSE(dropped_ran);
  EXPECT_TRUE(released_ran);
}

TEST(TaskLoop, CancelDoesNotWaitForARunningTask) {
  // The task needs a lock that the cancelling caller holds.
  std::mutex mu;
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto loop = std::make_unique<TaskLoop>("test-loop");
  Timer timer = loop->post_after(Duration(0ms), [&] {
    started.set_value();
    std::lock_guard lock(mu);
    finished = true;
  });
  {
    std::unique_lock lock(mu);
    started.get_future().wait();
    // If cancel() waited for the task, this would deadlock: the task needs mu, which is held here.
    EXPECT_FALSE(timer.cancel());
  }
  loop.reset();  // joins: the task has finished
  EXPECT_TRUE(finished);
}

TEST(TaskLoop, DestructorWaitsForARunningTaskAndDropsTheRest) {
  std::promise<void> started;
  std::atomic<bool> finished{false};
  std::atomic<bool> later{false};
  auto held = std::make_shared<int>(0);
  {
    TaskLoop loop("test-loop");
    loop.post([&] {
      started.set_value();
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    loop.post_after(Duration(1h), [&later, held] { later = true; }).release();
    // The first task must be running before the scope ends, or the destructor could drop it unrun.
    started.get_future().wait();
  }  // must not wait out the hour
  EXPECT_TRUE(finished);
  EXPECT_FALSE(later);
  EXPECT_EQ(held.use_count(), 1) << "a dropped task's captures are released";
}

TEST(TaskLoop, ATaskMayPostAndCancelOnItsOwnLoop) {
  std::promise<void> done;
  std::atomic<bool> withdrawn_ran{false};
  TaskLoop loop("test-loop");
  Timer withdrawn = loop.post_after(Duration(30ms), [&] { withdrawn_ran = true; });
  Timer last;
  loop.post([&] {
    EXPECT_TRUE(withdrawn.cancel());
    // Assigning to last keeps the task: the returned Timer would otherwise withdraw it at once. It
    // is due after the withdrawn task's 30ms, so done also shows that this time has passed.
    last = loop.post_after(Duration(40ms), [&] { done.set_value(); });
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(withdrawn_ran);
}

}  // namespace
}  // namespace trundled
