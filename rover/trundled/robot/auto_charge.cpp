#include "rover/trundled/robot/auto_charge.h"

#include "rover/trundled/base/stop.h"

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

void AutoChargeController::Run(std::stop_token stop, SensorSampleQueue& samples) {
  // Decisions take seconds: taking the samples a few times a second, all that
  // queued at once and in order, spares a wake-up per sample. The rest stays
  // well below the time the queue takes to fill.
  while (auto sample = samples.pop(stop)) {
    processSample(*sample);
    while (auto more = samples.try_pop()) processSample(*more);
    if (!sleep_for(stop, kAutoChargeBatchRest)) return;
  }
}

int64_t AutoChargeController::millis_since(Clock::time_point t) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - t).count();
}

void AutoChargeController::processSample(const SensorSample& sample) {
  std::lock_guard lock(mu_);
  if (paused_) return;
  const auto now = clock_.now();

  if (is_on_home_base(sample.ChargeSources) && !is_charging(sample.ChargingState)) {
    if (cooldownUntil_ && *cooldownUntil_ > now) return;
    if (!timerStart_) {
      timerStart_ = now;
      publish_event(events_.get(), clock_, "autoCharge.timerStarted",
                    {{"chargingState", sample.ChargingState}});
      return;
    }
    if (now - *timerStart_ < wait_limit_.chrono()) return;
    if (Error err = adapter_->SeekDock()) {
      publish_event(events_.get(), clock_, "autoCharge.seekDockError", {{"error", err.message()}});
    } else {
      publish_event(events_.get(), clock_, "autoCharge.seekDockIssued",
                    {{"waitingMs", wait_limit_.milliseconds()}});
    }
    timerStart_.reset();
    cooldownUntil_ = now + cooldown_.chrono();
    return;
  }

  if (timerStart_) {
    publish_event(events_.get(), clock_, "autoCharge.timerCleared",
                  {{"durationMs", millis_since(*timerStart_)}});
  }
  timerStart_.reset();
  lastState_ = sample.ChargingState;
  lastSources_ = sample.ChargeSources;
}

void AutoChargeController::SetPaused(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
  timerStart_.reset();
}

}  // namespace trundled
