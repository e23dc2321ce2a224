#pragma once
// Sends a robot that sits on its home base without charging back to the dock:
// once it has been seen there, not charging, for the wait limit (10 s), a Seek
// Dock goes out through the command adapter. Decisions are published as
// "autoCharge.*" events.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/event.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/robot/sensor_stream.h"
#include "rover/trundled/robot/serial_adapter.h"

namespace trundled {

inline constexpr std::chrono::seconds kAutoChargeWaitLimit{10};
// How long Run rests between batches of samples (the robot sends at most 20 a
// second; the sample queue holds 8).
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

  // Processes samples from the queue, in batches, until the stop token is
  // cancelled.
  void Run(std::stop_token stop, SensorSampleQueue& samples);

  void processSample(const SensorSample& sample);

  // Paused, samples are ignored. Either way a running wait is dropped
  // without an event.
  void SetPaused(bool paused);

 private:
  int64_t millis_since(Clock::time_point t) const;

  std::mutex mu_;
  bool paused_ = false;
  std::shared_ptr<SerialAdapter> adapter_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<Logger> logger_;
  const Duration wait_limit_;
  const Clock& clock_;
  const Duration cooldown_;
  std::optional<Clock::time_point> timerStart_;
  std::optional<Clock::time_point> cooldownUntil_;
  uint8_t lastState_ = 0;
  uint8_t lastSources_ = 0;
};

}  // namespace trundled
