#pragma once
// A small event loop on one thread of its own: tasks posted to run now or
// after a delay, in the order of their times (posts of the same time in the
// order posted). For the daemon's few delayed actions (the link-loss timers,
// the horn's overrun limit), which would otherwise each hold a thread while
// they wait.
//
// Threading: every method is thread-safe and may be called from a task on the
// loop itself, except the destructor. Tasks run one at a time, on the loop's
// thread; a task that takes long holds back the ones behind it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "rover/trundled/base/duration.h"

namespace trundled {

class TaskLoop {
 public:
  // Names a task posted with a delay, for cancel().
  using TaskId = uint64_t;

  // Starts the loop's thread under `name` (at most 15 characters are kept).
  explicit TaskLoop(std::string name);
  // Drops the tasks that have not started and waits for the one that is
  // running. Must not be called from a task of this loop.
  ~TaskLoop();
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

  // Runs `fn` on the loop after the tasks already due.
  void post(std::function<void()> fn);
  // Runs `fn` on the loop once `delay` has passed.
  TaskId post_after(Duration delay, std::function<void()> fn);
  // Withdraws a delayed task without waiting. True when it had not started
  // (it now never runs); false when it has run, is running or was withdrawn.
  bool cancel(TaskId id);

  // True on the loop's own thread.
  bool on_loop() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  using Steady = std::chrono::steady_clock;
  // Due time, then order of posting.
  using Key = std::pair<Steady::time_point, TaskId>;

  void run(std::stop_token stop);
  TaskId add(Steady::time_point at, std::function<void()> fn);

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<Key, std::function<void()>> tasks_;
  TaskId next_ = 1;
  std::jthread thread_;  // last: started once the rest exists
};

}  // namespace trundled
