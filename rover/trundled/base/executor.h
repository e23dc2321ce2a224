#pragma once
// Where a task runs: a sequence of tasks, one at a time, in order, on one
// thread (a task loop's, a connection's I/O thread, or in a test the test's
// own thread). Collaborators take an Executor and do not care which.
//
// post_after returns a Timer, a handle that withdraws its task when it is
// cancelled or destroyed before the task started; a task whose Timer is
// released runs whatever becomes of the handle.

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "rover/trundled/base/duration.h"

namespace trundled {

class Timer {
 public:
  Timer() = default;
  ~Timer() { cancel(); }
  Timer(Timer&& other) noexcept : state_(std::move(other.state_)) {}
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Withdraws the task: true when it had not started (it now never runs).
  bool cancel() {
    if (!state_) return false;
    const bool withdrawn = !state_->exchange(true);
    state_.reset();
    return withdrawn;
  }
  // Lets the task run even though the handle goes.
  void release() { state_.reset(); }
  // True while the handle still governs a task that has not started.
  bool pending() const { return state_ && !state_->load(); }

 private:
  friend class Executor;
  explicit Timer(std::shared_ptr<std::atomic<bool>> state) : state_(std::move(state)) {}
  // Set once by whichever comes first: the task starting or the cancel.
  std::shared_ptr<std::atomic<bool>> state_;
};

class Executor {
 public:
  virtual ~Executor() = default;

  // Runs `fn` after the tasks already due.
  virtual void post(std::function<void()> fn) = 0;

  // Runs `fn` once `delay` has passed, unless the Timer withdraws it first.
  [[nodiscard]] Timer post_after(Duration delay, std::function<void()> fn) {
    auto state = std::make_shared<std::atomic<bool>>(false);
    defer(delay, [state, fn = std::move(fn)] {
      if (!state->exchange(true)) fn();
    });
    return Timer(std::move(state));
  }

  // True on the thread that runs this executor's tasks.
  virtual bool on_it() const = 0;

 protected:
  // Runs `fn` once `delay` has passed; it is never withdrawn.
  virtual void defer(Duration delay, std::function<void()> fn) = 0;
};

}  // namespace trundled
