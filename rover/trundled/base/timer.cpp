#include "rover/trundled/base/timer.h"

#include <utility>

#include "rover/trundled/base/stop.h"
#include "rover/trundled/base/thread_keeper.h"

namespace trundled {

OneShotTimer::OneShotTimer(Duration delay, std::function<void()> action)
    : finished_(std::make_shared<std::atomic<bool>>(false)) {
  // The thread owns its copy of the action and of the finished flag, so an
  // action that destroys this timer can still run to its end.
  thread_ = std::jthread(
      [this, delay, action = std::move(action), finished = finished_](std::stop_token stop) {
        // Whoever sets fired_ first wins: this thread (the action runs) or stop().
        if (sleep_for(stop, delay.chrono()) && !fired_.exchange(true)) action();
        finished->store(true);
      });
}

OneShotTimer::~OneShotTimer() {
  thread_.request_stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed from its own action: a thread cannot join itself.
    keep_thread(std::move(thread_), finished_);
  }
  // Otherwise the jthread member joins.
}

bool OneShotTimer::stop() {
  thread_.request_stop();
  return !fired_.exchange(true);
}

}  // namespace trundled
