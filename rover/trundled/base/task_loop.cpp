#include "rover/trundled/base/task_loop.h"

#include <cassert>

#include "rover/trundled/base/thread_name.h"

namespace trundled {

TaskLoop::TaskLoop(std::string name) {
  thread_ = std::jthread([this, name = std::move(name)](std::stop_token stop) {
    name_this_thread(name);
    run(std::move(stop));
  });
}

TaskLoop::~TaskLoop() {
  assert(!on_it() && "a task loop is destroyed from one of its own tasks");
  thread_.request_stop();
  thread_.join();  // before the tasks and the lock go
}

void TaskLoop::post(std::function<void()> fn) { add(Steady::now(), std::move(fn)); }

void TaskLoop::defer(Duration delay, std::function<void()> fn) {
  add(Steady::now() + delay.chrono(), std::move(fn));
}

void TaskLoop::add(Steady::time_point at, std::function<void()> fn) {
  bool first = false;
  {
    MutexLock lock(mu_);
    auto it = tasks_.emplace(Key{at, next_++}, std::move(fn)).first;
    first = it == tasks_.begin();
  }
  // Only a new earliest task changes how long the loop sleeps.
  if (first) wake_.notify_one();
}

void TaskLoop::run(std::stop_token stop) {
  MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    if (tasks_.empty()) {
      wake_.wait(mu_, stop, [&]() REQUIRES(mu_) { return !tasks_.empty(); });
      continue;
    }
    const Steady::time_point due = tasks_.begin()->first.first;
    if (Steady::now() < due) {
      // Wakes for the due time, an earlier task or the stop.
      wake_.wait_until(mu_, stop, due, [&]() REQUIRES(mu_) {
        return tasks_.empty() || tasks_.begin()->first.first < due;
      });
      continue;
    }
    std::function<void()> fn = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    mu_.unlock();
    fn();
    fn = nullptr;  // what the task holds goes before the next one runs
    mu_.lock();
  }
}

}  // namespace trundled
