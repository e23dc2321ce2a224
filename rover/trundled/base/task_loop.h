#pragma once
// A small event loop on one thread of its own: tasks posted to run now or
// after a delay, in the order of their times (posts of the same time in the
// order posted). For the daemon's few delayed actions (the link-loss timers,
// the horn's overrun limit), which would otherwise each hold a thread while
// they wait.
//
// Threading: every method is thread-safe and may be called from a task on the
// loop itself, except the destructor. Tasks run one at a time, on the loop's
// thread; a task that takes long holds back the ones behind it. A delayed
// task withdrawn through its Timer stays queued, unrun, until its time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/executor.h"
#include "rover/trundled/base/mutex.h"

namespace trundled {

class TaskLoop : public Executor {
 public:
  // Starts the loop's thread under `name` (at most 15 characters are kept).
  explicit TaskLoop(std::string name);
  // Drops the tasks that have not started and waits for the one that is
  // running. Must not be called from a task of this loop.
  ~TaskLoop() override;
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

  // Runs `fn` on the loop after the tasks already due.
  void post(std::function<void()> fn) override;
  // True on the loop's own thread.
  bool on_it() const override { return std::this_thread::get_id() == thread_.get_id(); }

 protected:
  void defer(Duration delay, std::function<void()> fn) override;

 private:
  using Steady = std::chrono::steady_clock;
  // Due time, then order of posting.
  using Key = std::pair<Steady::time_point, uint64_t>;

  void run(std::stop_token stop);
  void add(Steady::time_point at, std::function<void()> fn);

  Mutex mu_;
  CondVar wake_;
  std::map<Key, std::function<void()>> tasks_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 1;
  std::jthread thread_;  // last: started once the rest exists
};

}  // namespace trundled
