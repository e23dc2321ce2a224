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
  std::function<Result<std::vector<std::string>>(const std::string& excluded)> listCandidates;
  std::function<Result<std::shared_ptr<SerialPort>>(const std::string& path)> openPort;
  // Waits the time or until the token stops; false when stopped.
  std::function<bool(std::stop_token, Duration)> pause;
  Duration openPause = std::chrono::seconds(2);
  Duration queryTimeout = std::chrono::seconds(5);
  // The longest a drain may take when a board never falls silent.
  Duration drainLimit = std::chrono::seconds(5);
  // Motion timing of the servos built on the boards found.
  FirmataServoOptions servoOptions;
};

// The real candidate list, ports and pause.
PeripheralDiscoveryOptions defaultPeripheralDiscoveryOptions();

Result<std::shared_ptr<PeripheralManager>> DiscoverPeripheralManager(
    std::stop_token stop, std::string_view robotDevice, std::shared_ptr<Logger> logger);
Result<std::shared_ptr<PeripheralManager>> discoverPeripheralManager(
    std::stop_token stop, const std::string& robotDevice, std::shared_ptr<Logger> logger,
    const PeripheralDiscoveryOptions& options);

// "/dev/serial/by-id/*", "/dev/ttyUSB*", "/dev/ttyACM*", each sorted, joined,
// without duplicates and without the excluded device.
Result<std::vector<std::string>> listPeripheralCandidates(const std::string& excluded);
std::vector<std::string> uniquePeripheralCandidates(const std::vector<std::string>& paths,
                                                    const std::string& excluded);
// The path with its symbolic links resolved; failing that, absolute and
// cleaned; failing that, cleaned.
std::string canonicalDevicePath(const std::string& path);

}  // namespace trundled
