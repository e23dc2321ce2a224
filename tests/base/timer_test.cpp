#include "rover/trundled/base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

using namespace std::chrono_literals;

namespace trundled {
namespace {

TEST(OneShotTimer, FiresOnceAfterTheDelay) {
  std::promise<std::chrono::steady_clock::time_point> fired;
  auto start = std::chrono::steady_clock::now();
  OneShotTimer timer(20ms, [&] { fired.set_value(std::chrono::steady_clock::now()); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_GE(f.get() - start, 20ms);
  EXPECT_FALSE(timer.stop()) << "stop after the action ran must say so";
}

TEST(OneShotTimer, StopBeforeTheDelayPreventsTheAction) {
  std::atomic<bool> ran{false};
  {
    OneShotTimer timer(1h, [&] { ran = true; });
    EXPECT_TRUE(timer.stop());
    EXPECT_FALSE(timer.stop());
  }  // the destructor must not wait out the hour
  EXPECT_FALSE(ran);
}

TEST(OneShotTimer, StopDoesNotWaitForARunningAction) {
  // The action needs a lock that the stopping caller holds.
  std::mutex mu;
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto timer = std::make_unique<OneShotTimer>(0ms, [&] {
    started.set_value();
    std::lock_guard lock(mu);
    finished = true;
  });
  {
    std::unique_lock lock(mu);
    started.get_future().wait();
    EXPECT_FALSE(timer->stop());
  }
  timer.reset();  // joins: the action has finished
  EXPECT_TRUE(finished);
}

TEST(OneShotTimer, DestructorWaitsForARunningAction) {
  std::promise<void> started;
  std::atomic<bool> finished{false};
  {
    OneShotTimer timer(0ms, [&] {
      started.set_value();
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(finished);
}

TEST(OneShotTimer, ActionMayDestroyItsOwnTimer) {
  // Everything the action touches outlives the test body: its thread runs on
  // for a moment after the destructor has returned.
  struct Shared {
    std::mutex mu;  // held until the timer is stored, so the action sees it
    std::unique_ptr<OneShotTimer> timer;
    std::promise<void> done;
  };
  auto shared = std::make_shared<Shared>();
  auto done = shared->done.get_future();
  {
    std::lock_guard lock(shared->mu);
    shared->timer = std::make_unique<OneShotTimer>(0ms, [shared] {
      {
        std::lock_guard l(shared->mu);
        shared->timer.reset();  // runs ~OneShotTimer on the timer's own thread
      }
      shared->done.set_value();
    });
  }
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  std::lock_guard lock(shared->mu);
  EXPECT_EQ(shared->timer, nullptr);
}

}  // namespace
}  // namespace trundled
