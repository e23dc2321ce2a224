#pragma once
// Chooses the back end of each actuator role at bring-up: the board's own pins
// (when enabled) join the accessory boards as providers, and each role gets
// its single provider's controller.

#include <memory>
#include <string>
#include <vector>

#include "rover/trundled/actuators/controllers.h"
#include "rover/trundled/actuators/pi_gpio_peripheral.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/firmata/peripheral_manager.h"

namespace trundled {

struct RoverHardwareControllers {
  std::shared_ptr<CameraServoController> camera_servo;
  std::shared_ptr<ToggleController> headlight;
  std::shared_ptr<ToggleController> laser;
  std::vector<std::string> startup_messages;  // one line per role that failed

  // The failures, then "Rover hardware ready: camera servo via %s, headlight
  // via %s, laser via %s.".
  std::vector<std::string> startup_broadcasts() const;
  // Closes the laser, the headlight, then the servo (those present).
  void close();
};

Result<RoverHardwareControllers> resolve_rover_hardware_controllers(
    const Config& config, const std::shared_ptr<PeripheralManager>& manager,
    std::shared_ptr<Logger> logger);

Result<RoverHardwareControllers> resolve_rover_hardware_controllers(
    const Config& config, const std::shared_ptr<PeripheralManager>& manager,
    std::shared_ptr<Logger> logger, NativeHardwareControllerFactories factories);

}  // namespace trundled
