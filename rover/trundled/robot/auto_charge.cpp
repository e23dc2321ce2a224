/*
 * Turns a stream of sensor samples into dock commands by timing how long the robot sits on its
 * base without charging. A push to the sample queue posts one delayed task on the loop, and that
 * task drains the queue into process_sample. There the wait timer and the cooldown, both kept
 * under the controller's lock, decide whether a seek goes out.
 */
#include "rover/trundled/robot/auto_charge.h"

#include <atomic>

namespace trundled {

AutoChargeController::AutoChargeController(std::shared_ptr<SerialAdapter> adapter,
                                           std::shared_ptr<EventQueue> events,
                                           std::shared_ptr<Logger> logger, Duration wait_limit,
                                           const Clock& clock, Duration cooldown)
    : adapter_(std::move(adapter)),
      events_(std::move(events)),
      logger_(std::move(logger)),
      wait_limit_(wait_limit),
      clock_(clock),
      cooldown_(cooldown) {}

int64_t AutoChargeController::millis_since(Clock::TimePoint t) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - t).count();
}

void AutoChargeController::process_sample(const SensorSample& sample) {
  MutexLock lock(mu_);
  if (paused_) return;
  const auto now = clock_.now();

  // Sources 0x02 with state 0 or 5 enters here; state 4 counts as charging and falls through to
  // clear the timer.
  if (is_on_home_base(sample.charge_sources) && !is_charging(sample.charging_state)) {
    // Tested before the timer starts, so the cooldown and the next wait never overlap.
    if (cooldown_until_ && *cooldown_until_ > now) return;
    if (!timer_start_) {
      timer_start_ = now;
      publish_event(events_.get(), clock_, "autoCharge.timerStarted",
                    {{"chargingState", sample.charging_state}});
      return;
    }
    // Time is judged only when a sample arrives: with a 10 s limit, one at 9.9 s returns and one
    // at 10.0 s seeks.
    if (now - *timer_start_ < wait_limit_.chrono()) return;
    if (Error err = adapter_->seek_dock()) {
      publish_event(events_.get(), clock_, "autoCharge.seekDockError", {{"error", err.message()}});
    } else {
      publish_event(events_.get(), clock_, "autoCharge.seekDockIssued",
                    {{"waitingMs", wait_limit_.milliseconds()}});
    }
    // Reset after a failed seek too, so a retry needs a fresh full wait.
    timer_start_.reset();
    cooldown_until_ = now + cooldown_.chrono();
    return;
  }

  if (timer_start_) {
    publish_event(events_.get(), clock_, "autoCharge.timerCleared",
                  {{"durationMs", millis_since(*timer_start_)}});
  }
  timer_start_.reset();
  last_state_ = sample.charging_state;
  last_sources_ = sample.charge_sources;
}

void AutoChargeController::set_paused(bool paused) {
  MutexLock lock(mu_);
  paused_ = paused;
  timer_start_.reset();
}

AutoChargeFeed::AutoChargeFeed(Executor& loop, std::shared_ptr<SensorSampleQueue> samples,
                               std::shared_ptr<AutoChargeController> controller)
    : samples_(std::move(samples)) {
  // Shared by the listener and the posted task, so it can outlive the feed.
  auto scheduled = std::make_shared<std::atomic<bool>>(false);
  // The listener holds its queue weakly, since the queue holds the listener.
  auto schedule = [weak = std::weak_ptr(samples_), scheduled, &loop, controller] {
    std::shared_ptr<SensorSampleQueue> queue = weak.lock();
    if (!queue || scheduled->exchange(true)) return;
    loop.post_after(kAutoChargeBatchRest,
                    [queue, scheduled, controller] {
                      // A push from here on schedules the next batch.
                      scheduled->store(false);
                      while (auto sample = queue->try_pop()) controller->process_sample(*sample);
                    })
        .release();
  };
  samples_->set_on_push(schedule);
  // Samples queued before the listener was set triggered no call to it.
  if (samples_->size() > 0) schedule();
}

AutoChargeFeed::~AutoChargeFeed() { samples_->set_on_push(nullptr); }

}  // namespace trundled
