#pragma once
// Finding accessory boards at hardware bring-up: every USB serial port but
// the robot's is opened, asked for its Firmata firmware, and kept when the
// firmware is ours; the board then describes itself, its pins are checked
// against its capability report and its generic outputs are prepared.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/firmata/peripheral_manager.h"
#include "rover/trundled/platform/serial_port.h"

namespace trundled {

inline constexpr const char* kPeripheralFirmwareName = "Hollowmast";
inline constexpr int kPeripheralBaud = 115200;
inline constexpr std::chrono::milliseconds kPeripheralReadTimeout{100};

struct PeripheralDiscoveryOptions {
  // Candidate paths, the robot's port (given) left out.
  std::function<Result<std::vector<std::string>>(const std::string& excluded)> list_candidates;
  std::function<Result<std::shared_ptr<SerialPort>>(const std::string& path)> open_port;
  // Waits the time or until the token stops; false when stopped.
  std::function<bool(std::stop_token, Duration)> pause;
  Duration open_pause = std::chrono::seconds(2);
  Duration query_timeout = std::chrono::seconds(5);
  // The longest a drain may take when a board never falls silent.
  Duration drain_limit = std::chrono::seconds(5);
  // Motion timing of the servos built on the boards found.
  FirmataServoOptions servo_options;
};

// The real candidate list, ports and pause.
PeripheralDiscoveryOptions default_peripheral_discovery_options();

Result<std::shared_ptr<PeripheralManager>> discover_peripheral_manager(
    std::stop_token stop, std::string_view robot_device, std::shared_ptr<Logger> logger);
Result<std::shared_ptr<PeripheralManager>> discover_peripheral_manager(
    std::stop_token stop, const std::string& robot_device, std::shared_ptr<Logger> logger,
    const PeripheralDiscoveryOptions& options);

// "/dev/serial/by-id/*", "/dev/ttyUSB*", "/dev/ttyACM*", each sorted, joined,
// without duplicates and without the excluded device.
Result<std::vector<std::string>> list_peripheral_candidates(const std::string& excluded);
std::vector<std::string> unique_peripheral_candidates(const std::vector<std::string>& paths,
                                                      const std::string& excluded);
// The path with its symbolic links resolved; failing that, absolute and
// cleaned; failing that, cleaned.
std::string canonical_device_path(const std::string& path);

}  // namespace trundled
