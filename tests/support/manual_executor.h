#pragma once
// An executor that the test runs by hand: tasks queue up until the test calls
// run_ready() (what is due now) or advance() (moves a fake clock and runs
// each task as its time comes, the clock then reading that time). on_it() is
// true on the thread that runs the tasks, while it runs them. Thread-safe:
// other threads may post; tasks run on the test's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/executor.h"
#include "rover/trundled/base/mutex.h"

namespace trundled::testing {

class ManualExecutor : public Executor {
 public:
  // `clock` is the clock the tasks' times follow; the executor keeps its own
  // when none is given.
  explicit ManualExecutor(ManualClock* clock = nullptr)
      : clock_(clock != nullptr ? *clock : own_clock_) {}

  void post(std::function<void()> fn) override { add(clock_.now(), std::move(fn)); }
  bool on_it() const override {
    MutexLock lock(mu_);
    return runner_ == std::this_thread::get_id();
  }

  ManualClock& clock() { return clock_; }

  // Runs the tasks due now, the ones they post included; how many ran.
  std::size_t run_ready() { return run_until(clock_.now()); }

  // Moves the clock on by `d`, running each task as its time comes; how many
  // ran.
  std::size_t advance(Duration d) { return run_until(clock_.now() + d.chrono()); }

  // Tasks queued, withdrawn ones included (they are dropped unrun when due).
  std::size_t queued() const {
    MutexLock lock(mu_);
    return tasks_.size();
  }

 protected:
  void defer(Duration delay, std::function<void()> fn) override {
    add(clock_.now() + delay.chrono(), std::move(fn));
  }

 private:
  using Key = std::pair<Clock::TimePoint, uint64_t>;

  void add(Clock::TimePoint at, std::function<void()> fn) {
    MutexLock lock(mu_);
    tasks_.emplace(Key{at, next_++}, std::move(fn));
  }

  std::size_t run_until(Clock::TimePoint end) {
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock lock(mu_);
        if (tasks_.empty() || tasks_.begin()->first.first > end) break;
        const Clock::TimePoint at = tasks_.begin()->first.first;
        if (at > clock_.now()) clock_.advance(at - clock_.now());
        fn = std::move(tasks_.begin()->second);
        tasks_.erase(tasks_.begin());
        runner_ = std::this_thread::get_id();
      }
      fn();
      fn = nullptr;
      ++ran;
      MutexLock lock(mu_);
      runner_ = std::nullopt;
    }
    if (end > clock_.now()) clock_.advance(end - clock_.now());
    return ran;
  }

  ManualClock own_clock_;
  ManualClock& clock_;
  mutable Mutex mu_;
  std::map<Key, std::function<void()>> tasks_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 1;
  std::optional<std::thread::id> runner_ GUARDED_BY(mu_);
};

}  // namespace trundled::testing
