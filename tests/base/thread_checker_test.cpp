/*
 * Checks that a ThreadChecker belongs to the first thread that checks it until it is detached, and
 * that a CondVar wait ends on its condition, a time limit or a stop request. Ownership is enforced
 * only without NDEBUG, so the expectations differ by build.
 */
#include "rover/trundled/base/thread_checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rover/trundled/base/mutex.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;

TEST(ThreadChecker, OwnedByTheFirstThreadThatChecks) {
  ThreadChecker checker;
  EXPECT_TRUE(checker.on_bound_thread());
  checker.check();
  checker.check();
  bool elsewhere = true;
  std::thread([&] { elsewhere = checker.on_bound_thread(); }).join();
#ifdef NDEBUG
  EXPECT_TRUE(elsewhere);  // the optimised build checks nothing
#else
  EXPECT_FALSE(elsewhere);
  checker.detach();
  std::thread([&] { checker.check(); }).join();  // the new owner
  EXPECT_FALSE(checker.on_bound_thread());
#endif
}

#ifndef NDEBUG
TEST(ThreadCheckerDeathTest, CheckOffItsThreadAborts) {
  // The threadsafe style runs the death test in a freshly started process, since forking is
  // unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ThreadChecker checker;
  checker.bind_to_current();
  EXPECT_DEATH(std::thread([&] { checker.check(); }).join(), "called off its thread");
}
#endif

// A wait holds the mutex while it checks its predicate and when it returns.
struct Flag {
  Mutex mu;
  CondVar cv;
  bool set GUARDED_BY(mu) = false;
};

TEST(CondVar, WaitsEndOnTheConditionTheDeadlineOrTheStopToken) {
  Flag flag;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    MutexLock lock(flag.mu);
    flag.set = true;
    flag.cv.notify_all();
  });
  {
    MutexLock lock(flag.mu);
    flag.cv.wait(flag.mu, [&]() REQUIRES(flag.mu) { return flag.set; });
    EXPECT_TRUE(flag.set);
  }
  setter.join();

  // Nothing sets this flag, so both waits can end only by time or by the stop, and they return the
  // predicate's false.
  Flag never;
  MutexLock lock(never.mu);
  EXPECT_FALSE(never.cv.wait_for(never.mu, 10ms, [&]() REQUIRES(never.mu) { return never.set; }));
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(
      never.cv.wait(never.mu, stop.get_token(), [&]() REQUIRES(never.mu) { return never.set; }));
  // The stopper takes no lock, so it can be joined while never.mu is held.
  stopper.join();
}

}  // namespace
}  // namespace trundled
