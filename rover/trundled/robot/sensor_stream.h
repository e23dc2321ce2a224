#pragma once
// Reads the robot's sensor stream: finds frames in the byte stream, drops
// damaged ones, passes at most one frame per rate-limit interval on, whole to
// the raw frame queue (or a borrower of the port) and decoded (charging state
// and sources) to the sample queue. The robot streams a frame every 15 ms
// once asked.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/base/queue.h"
#include "rover/trundled/base/thread_checker.h"
#include "rover/trundled/platform/serial_port.h"
#include "rover/trundled/robot/serial_adapter.h"

namespace trundled {

struct SensorSample {
  int64_t timestamp = 0;  // wall-clock time of decoding, ms since the Unix epoch
  uint8_t charging_state =
      0;  // packet 21: 0 none, 1 reconditioning, 2 full, 3 trickle, 4 waiting, 5 fault
  uint8_t charge_sources = 0;  // packet 34: bit 0 internal charger, bit 1 home base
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
std::optional<SensorSample> decode_sensor_sample(std::string_view frame,
                                                 const Clock& clock = system_clock());

// What becomes of an accepted frame (its bytes are valid during the call).
using SensorFrameSink = std::function<void(std::string_view frame)>;

// The robot's port has one reader at a time: the sensor reader thread, or for
// a while a borrower on an event loop (the control connection's I/O thread),
// which then takes each accepted frame directly instead of through the raw
// frame queue and spares the thread hand-off per frame. The thread keeps the
// port whenever nobody borrows it, and takes it back when the borrower gives
// it back or finds it failed.
class SensorStreamer {
 public:
  // `parsed` may be null. `error_pause` is how long the reader rests after a
  // failed read (not a time-out) so that a vanished port does not spin.
  SensorStreamer(std::shared_ptr<SerialPort> r, std::shared_ptr<RawFrameQueue> raw_out,
                 std::shared_ptr<SensorSampleQueue> parsed, std::shared_ptr<Logger> logger,
                 Duration min_interval = kSensorMinInterval, const Clock& clock = system_clock(),
                 Duration error_pause = kSerialReadTimeout);

  // Reads until the stop token is cancelled; returns at the latest one port
  // read time-out after that. While the port is lent it waits instead.
  void run(std::stop_token stop) EXCLUDES(lend_mu_);

  // --- Lending the port ---

  // The descriptor a borrower watches for bytes; -1 when the port has none
  // and cannot be lent.
  int descriptor() const { return r_->descriptor(); }
  Duration min_interval() const { return min_interval_; }

  // Asks for the port (a request not granted yet gives way to this one; one
  // made while the port is lent waits for that lease's end). The thread
  // stops reading at its next wake (within the port's read time-out) and
  // calls `granted` there with the lease; from then until give_back(lease)
  // only the borrower reads, and a hung-up port is not opened again (its
  // descriptor is being watched).
  void borrow(std::function<void(uint64_t lease)> granted) EXCLUDES(lend_mu_);
  // Ends the lease; one that ended already is left alone.
  void give_back(uint64_t lease) EXCLUDES(lend_mu_);

  enum class Take {
    kWait,   // wait for the descriptor to turn readable, then take again
    kRest,   // an accepted frame began a rest: take again after min_interval()
    kAgain,  // more bytes may be waiting: take again soon
    kFailed  // the port failed or hung up: give it back
  };
  // The borrower's read, on its loop, without waiting: takes what the port
  // holds and passes each accepted frame to `accepted`. Only on the thread
  // that first takes during a lease.
  Take take(const SensorFrameSink& accepted);

 private:
  enum class Holder { kThread, kAsked, kLent };

  // Scans bytes for frames; accepted ones go to `accepted`.
  void scan(std::string_view bytes, const SensorFrameSink& accepted);
  void check(std::string_view frame, const SensorFrameSink& accepted);
  // A frame cut short by a time-out or a failure is dropped.
  void drop_partial() { state_ = Scan::kHeader; }
  // After a rest: checks and drops what queued up meanwhile (those frames
  // arrived within the interval) and reads on normally.
  void end_rest(const SensorFrameSink& accepted);
  // Hands the port over when asked and waits until it is back. False on stop.
  bool lend_if_asked(std::stop_token stop) EXCLUDES(lend_mu_);

  std::shared_ptr<SerialPort> r_;
  std::shared_ptr<RawFrameQueue> raw_out_;
  std::shared_ptr<SensorSampleQueue> parsed_;
  std::shared_ptr<Logger> logger_;
  const Duration min_interval_;
  const Clock& clock_;
  const Duration error_pause_;
  const SensorFrameSink queue_raw_;  // the thread's: accepted frames to raw_out_

  // The scan, used by whoever holds the port (the lease orders the uses):
  // the thread, or while the port is lent the borrower's thread.
  ThreadChecker holder_thread_;
  enum class Scan { kHeader, kLength, kBody } state_ = Scan::kHeader;
  std::array<char, 255 + 3> frame_{};
  std::size_t have_ = 0, want_ = 0;
  bool resting_ = false;  // frames completed now arrived within the interval
  std::optional<Clock::TimePoint> last_accepted_;
  std::chrono::steady_clock::time_point last_bytes_{};  // the borrower's last bytes

  Mutex lend_mu_;
  CondVar lend_cv_;
  Holder holder_ GUARDED_BY(lend_mu_) = Holder::kThread;
  uint64_t lease_ GUARDED_BY(lend_mu_) = 0;  // the current or last lease
  std::function<void(uint64_t)> granted_ GUARDED_BY(lend_mu_);
};

}  // namespace trundled
