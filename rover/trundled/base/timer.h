#pragma once
// A cancellable one-shot timer: runs an action on a thread of its own after a
// delay, unless stopped first.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "rover/trundled/base/duration.h"

namespace trundled {

class OneShotTimer {
 public:
  OneShotTimer(Duration delay, std::function<void()> action);
  // Stops the timer and waits for an action that is already running. When the
  // action itself destroys its timer, nothing waits: the destructor returns at
  // once, the action runs on to its end, and the thread is joined afterwards by
  // the process-wide thread keeper.
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Stops the timer without waiting. True when the action had not started yet
  // (it now never runs); false when it already ran or is running.
  bool stop();

 private:
  std::atomic<bool> fired_{false};
  std::shared_ptr<std::atomic<bool>> finished_;  // set by the thread as its last step
  std::jthread thread_;
};

}  // namespace trundled
