#pragma once
// Firmata over one accessory board's serial link: a reading task parses
// everything the board sends into a small queue; question-and-answer requests
// (firmware, pin capabilities, self-description) pick their answer out of it;
// writes carry pin modes, pin values, extended analog values, servo set-up
// and generic control values. The first failure of the link, either way, is
// recorded once and ends the link for good.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "rover/trundled/base/error.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/firmata/codec.h"
#include "rover/trundled/firmata/description.h"
#include "rover/trundled/platform/serial_port.h"

namespace trundled {

inline constexpr uint8_t kFirmataModeOutput = 1;
inline constexpr uint8_t kFirmataModePWM = 3;
inline constexpr uint8_t kFirmataModeServo = 4;

inline constexpr std::size_t kFirmataMessageQueueCapacity = 16;
// The SysEx data bytes (command byte included) a board accepts in one message.
inline constexpr std::size_t kFirmataMaxSysexData = 252;

struct FirmataPinCapability {
  uint8_t mode = 0;
  uint8_t resolution = 0;
  bool operator==(const FirmataPinCapability&) const = default;
};
using FirmataCapabilities = std::vector<std::vector<FirmataPinCapability>>;

struct FirmataFirmware {
  uint8_t major = 0;
  uint8_t minor = 0;
  std::string name;
};

// The pins of a capability answer, each with its (mode, resolution) pairs.
Result<FirmataCapabilities> parse_firmata_capabilities(std::string_view data);

class FirmataClient {
 public:
  using ErrorHandler = std::function<void(const Error&)>;

  // `connection` stays open until its owner closes it.
  explicit FirmataClient(std::shared_ptr<SerialPort> connection);
  // Stops and joins the reading task.
  ~FirmataClient();
  FirmataClient(const FirmataClient&) = delete;
  FirmataClient& operator=(const FirmataClient&) = delete;

  // Starts the reading task under `stop`; call once.
  void start(std::stop_token stop);
  // Told about the first failure of the link (at once when already failed).
  // Runs on the task that met the failure and must not write to this client.
  void set_terminal_error_handler(ErrorHandler handler) EXCLUDES(state_mu_);
  Error terminal_error() const EXCLUDES(state_mu_);

  // One complete message; refused with "Firmata connection unavailable: %w"
  // once the link has failed.
  Error write(std::string_view bytes) EXCLUDES(write_mu_);
  // F0, the command, the (already 7-bit) data, F7.
  Error write_sysex(uint8_t command, std::string_view data);

  // Each request waits until its answer, a link failure, `stop` ("context
  // canceled") or `deadline` ("context deadline exceeded").
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  Result<FirmataFirmware> query_firmware(std::stop_token stop, Deadline deadline = {})
      EXCLUDES(request_mu_);
  Result<FirmataCapabilities> query_capabilities(std::stop_token stop, Deadline deadline = {})
      EXCLUDES(request_mu_);
  Result<PeripheralDescription> describe(std::stop_token stop, Deadline deadline = {})
      EXCLUDES(request_mu_);

  Error extended_analog(uint8_t pin, int64_t value);
  Error configure_servo(uint8_t pin, int minimum_us, int maximum_us);
  // {"control":<id>,"value":<value>} in 7-bit pairs after the sub-command 0x02.
  Error send_peripheral_control(std::string_view control, const Json& value);

  // The first queued message passing `test`; others are dropped.
  Result<FirmataMessage> wait_for(std::stop_token stop, Deadline deadline,
                                  const std::function<bool(const FirmataMessage&)>& test)
      EXCLUDES(queue_mu_);

 private:
  void read_loop(std::stop_token stop) EXCLUDES(queue_mu_);
  // Records the first failure; tells the handler when asked to and it is the first.
  void record_terminal_error(const Error& err, bool call_handler) EXCLUDES(state_mu_);
  void publish_error(const Error& err, std::stop_token stop) EXCLUDES(queue_mu_, state_mu_);

  std::shared_ptr<SerialPort> connection_;
  FirmataParser parser_;  // the reading task's

  Mutex queue_mu_;
  CondVar queue_cv_;
  std::deque<FirmataMessage> messages_ GUARDED_BY(queue_mu_);
  std::optional<Error> errors_ GUARDED_BY(queue_mu_);  // capacity 1

  Mutex write_mu_;    // one message on the wire at a time; taken before state_mu_
  Mutex request_mu_;  // one question and its answer at a time
  mutable SharedMutex state_mu_;
  Error terminal_err_ GUARDED_BY(state_mu_);
  ErrorHandler terminal_error_handler_ GUARDED_BY(state_mu_);

  std::stop_source own_;
  std::optional<std::stop_callback<std::function<void()>>> forward_;
  std::jthread reader_;
};

}  // namespace trundled
