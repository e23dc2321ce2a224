#pragma once
// Sends a robot that sits on its home base without charging back to the dock:
// once it has been seen there, not charging, for the wait limit (10 s), a Seek
// Dock goes out through the command adapter. Decisions are published as
// "autoCharge.*" events.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/event.h"
#include "rover/trundled/base/executor.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/robot/sensor_stream.h"
#include "rover/trundled/robot/serial_adapter.h"

namespace trundled {

inline constexpr std::chrono::seconds kAutoChargeWaitLimit{10};
// How long the feed lets samples gather before it hands them over (the robot
// sends at most 20 a second; the sample queue holds 8).
inline constexpr std::chrono::milliseconds kAutoChargeBatchRest{200};

// Reconditioning, full, trickle or waiting; 0 (none), 5 (fault) and anything
// else count as not charging.
constexpr bool is_charging(uint8_t charging_state) {
  return charging_state >= 1 && charging_state <= 4;
}
// The home base is available as a charge source (bit 1).
constexpr bool is_on_home_base(uint8_t charge_sources) { return (charge_sources & 0x02) != 0; }

class AutoChargeController {
 public:
  // `cooldown` is how long home-base samples are ignored after a seek; none
  // by default, so the wait restarts with the next sample.
  AutoChargeController(std::shared_ptr<SerialAdapter> adapter, std::shared_ptr<EventQueue> events,
                       std::shared_ptr<Logger> logger, Duration wait_limit = kAutoChargeWaitLimit,
                       const Clock& clock = system_clock(), Duration cooldown = Duration{});

  void process_sample(const SensorSample& sample) EXCLUDES(mu_);

  // Paused, samples are ignored. Either way a running wait is dropped
  // without an event.
  void set_paused(bool paused) EXCLUDES(mu_);

 private:
  int64_t millis_since(Clock::TimePoint t) const;

  Mutex mu_;  // also one decision at a time
  bool paused_ GUARDED_BY(mu_) = false;
  std::shared_ptr<SerialAdapter> adapter_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<Logger> logger_;
  const Duration wait_limit_;
  const Clock& clock_;
  const Duration cooldown_;
  std::optional<Clock::TimePoint> timer_start_ GUARDED_BY(mu_);
  std::optional<Clock::TimePoint> cooldown_until_ GUARDED_BY(mu_);
  uint8_t last_state_ GUARDED_BY(mu_) = 0;
  uint8_t last_sources_ GUARDED_BY(mu_) = 0;
};

// Hands the samples pushed to a queue to a controller on a loop, in batches:
// the first sample after a batch schedules the next one kAutoChargeBatchRest
// later, which takes every sample queued by then, in order. Decisions take
// seconds, and the loop is spared a wake-up per sample; the pushing thread
// only schedules. The feed ends with this object (waiting for a push in
// progress); a batch already scheduled still runs, holding what it uses.
class AutoChargeFeed {
 public:
  AutoChargeFeed(Executor& loop, std::shared_ptr<SensorSampleQueue> samples,
                 std::shared_ptr<AutoChargeController> controller);
  ~AutoChargeFeed();
  AutoChargeFeed(const AutoChargeFeed&) = delete;
  AutoChargeFeed& operator=(const AutoChargeFeed&) = delete;

 private:
  std::shared_ptr<SensorSampleQueue> samples_;
};

}  // namespace trundled
