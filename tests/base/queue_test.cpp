/*
 * Pins down the contract of BoundedQueue's push listener: it runs within try_push on the pushing
 * thread, may pop from the queue it is called for, and is never still running once it has been
 * replaced.
 */
#include "rover/trundled/base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace trundled {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, PushListenerSeesEachValueAndMayTakeIt) {
  BoundedQueue<int> q(2);
  std::vector<int> taken;
  q.set_on_push([&] {
    while (auto v = q.try_pop()) taken.push_back(*v);
  });
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(q.try_push(i));  // never full: the listener drains it
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4, 5}));

  q.set_on_push(nullptr);
  EXPECT_TRUE(q.try_push(6));
  EXPECT_TRUE(q.try_push(7));
  EXPECT_FALSE(q.try_push(8));  // full, and nobody was told
  EXPECT_EQ(taken.size(), 5u);
}

TEST(BoundedQueue, ClearingTheListenerWaitsForACallInProgress) {
  BoundedQueue<int> q(4);
  std::promise<void> entered;
  std::atomic<bool> release{false}, finished{false};
  q.set_on_push([&] {
    entered.set_value();
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  std::thread pusher([&] { q.try_push(1); });
  entered.get_future().wait();
  // Clearing blocks until the listener returns, so it needs its own thread: release is set further
  // down on this one.
  auto cleared = std::async(std::launch::async, [&] {
    q.set_on_push(nullptr);
    // Read after set_on_push returns, so true proves that it waited for the listener to end.
    return finished.load();
  });
  EXPECT_EQ(cleared.wait_for(50ms), std::future_status::timeout);
  release = true;
  EXPECT_TRUE(cleared.get());
  pusher.join();
}

}  // namespace
}  // namespace trundled
