#include "rover/trundled/base/task_loop.h"

#include "rover/trundled/base/thread_name.h"

namespace trundled {

TaskLoop::TaskLoop(std::string name) {
  thread_ = std::jthread([this, name = std::move(name)](std::stop_token stop) {
    name_this_thread(name);
    run(std::move(stop));
  });
}

TaskLoop::~TaskLoop() {
  thread_.request_stop();
  thread_.join();  // before the tasks and the lock go
}

void TaskLoop::post(std::function<void()> fn) { add(Steady::now(), std::move(fn)); }

TaskLoop::TaskId TaskLoop::post_after(Duration delay, std::function<void()> fn) {
  return add(Steady::now() + delay.chrono(), std::move(fn));
}

TaskLoop::TaskId TaskLoop::add(Steady::time_point at, std::function<void()> fn) {
  TaskId id = 0;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    auto it = tasks_.emplace(Key{at, id}, std::move(fn)).first;
    first = it == tasks_.begin();
  }
  // Only a new earliest task changes how long the loop sleeps.
  if (first) wake_.notify_one();
  return id;
}

bool TaskLoop::cancel(TaskId id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (it->first.second != id) continue;
    dropped = std::move(it->second);
    tasks_.erase(it);
    return true;
  }
  return false;
}

void TaskLoop::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (tasks_.empty()) {
      wake_.wait(lock, stop, [&] { return !tasks_.empty(); });
      continue;
    }
    const Steady::time_point due = tasks_.begin()->first.first;
    if (Steady::now() < due) {
      // Wakes for the due time, an earlier task or the stop.
      wake_.wait_until(lock, stop, due,
                       [&] { return tasks_.empty() || tasks_.begin()->first.first < due; });
      continue;
    }
    std::function<void()> fn = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    lock.unlock();
    fn();
    fn = nullptr;  // what the task holds goes before the next one runs
    lock.lock();
  }
}

}  // namespace trundled
