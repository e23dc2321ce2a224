#pragma once
// Reads the robot's sensor stream: finds frames in the byte stream, drops
// damaged ones, passes at most one frame per rate-limit interval on, whole to
// the raw frame queue and decoded (charging state and sources) to the sample
// queue. The robot streams a frame every 15 ms once asked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/queue.h"
#include "rover/trundled/platform/serial_port.h"
#include "rover/trundled/robot/serial_adapter.h"

namespace trundled {

struct SensorSample {
  int64_t Timestamp = 0;  // wall-clock time of decoding, ms since the Unix epoch
  uint8_t ChargingState =
      0;  // packet 21: 0 none, 1 reconditioning, 2 full, 3 trickle, 4 waiting, 5 fault
  uint8_t ChargeSources = 0;  // packet 34: bit 0 internal charger, bit 1 home base
};

using RawFrameQueue = BoundedQueue<std::string>;
using SensorSampleQueue = BoundedQueue<SensorSample>;
inline constexpr std::size_t kRawFrameQueueCapacity = 8;
inline constexpr std::size_t kSensorSampleQueueCapacity = 8;

inline constexpr uint8_t kSensorFrameHeader = 19;

// Data bytes of the packets we know; -1 for an unknown id.
constexpr int sensor_packet_size(uint8_t id) {
  switch (id) {
    case 100:  // the group of all sensor packets
      return 80;
    case 21:  // Charging State
    case 34:  // Charging Sources Available
      return 1;
    default:
      return -1;
  }
}

// The frame's length byte for our packet list (85): one id byte plus the data
// of each packet.
inline constexpr uint8_t kSensorFrameDataLength = [] {
  int n = 0;
  for (uint8_t id : kSensorPackets) n += 1 + sensor_packet_size(id);
  return static_cast<uint8_t>(n);
}();
// Header, length, packets and checksum (88 bytes).
inline constexpr std::size_t kSensorFrameSize = kSensorFrameDataLength + 3;

inline constexpr std::chrono::milliseconds kSensorMinInterval{50};

// Decodes one whole frame of our packet layout. Empty when the frame has
// another length or layout, or lacks packet 21 or 34. The time stamp is
// taken from `clock`.
std::optional<SensorSample> decodeSensorSample(std::string_view frame,
                                               const Clock& clock = system_clock());

class SensorStreamer {
 public:
  // `parsed` may be null. `error_pause` is how long the reader rests after a
  // failed read (not a time-out) so that a vanished port does not spin.
  SensorStreamer(std::shared_ptr<SerialPort> r, std::shared_ptr<RawFrameQueue> rawOut,
                 std::shared_ptr<SensorSampleQueue> parsed, std::shared_ptr<Logger> logger,
                 Duration min_interval = kSensorMinInterval, const Clock& clock = system_clock(),
                 Duration error_pause = kSerialReadTimeout);

  // Reads until the stop token is cancelled; returns at the latest one port
  // read time-out after that.
  void Run(std::stop_token stop);

 private:
  std::shared_ptr<SerialPort> r_;
  std::shared_ptr<RawFrameQueue> rawOut_;
  std::shared_ptr<SensorSampleQueue> parsed_;
  std::shared_ptr<Logger> logger_;
  const Duration min_interval_;
  const Clock& clock_;
  const Duration error_pause_;
};

}  // namespace trundled
