#include "rover/trundled/actuators/pi_gpio_peripheral.h"

namespace trundled {

namespace {
// Native pin drivers (PWM servo, gpiochip toggles, BRC pulser) are not part of
// this build yet; a configuration that enables them gets a clear error per role.
const char* const kNativeUnavailable = "native GPIO support is not available in this build";
}  // namespace

nativeHardwareControllerFactories nativeFactories() {
  return {
      [](const CameraServoConfig&, std::shared_ptr<Logger>)
          -> Result<std::shared_ptr<CameraServoController>> { return Error(kNativeUnavailable); },
      [](std::string_view, const GPIOToggleConfig&, std::shared_ptr<Logger>)
          -> Result<std::shared_ptr<ToggleController>> { return Error(kNativeUnavailable); },
  };
}

Result<std::shared_ptr<CameraServoController>> piGPIOPeripheral::cameraServo(
    std::shared_ptr<Logger> logger) {
  return factories_.newCameraServo(cfg_.CameraServo, std::move(logger));
}

bool piGPIOPeripheral::hasRole(std::string_view key) const {
  if (key == kRoleCameraServo) return cfg_.CameraServo.Enabled;
  if (key == kRoleHeadlight) return cfg_.Headlight.Enabled;
  if (key == kRoleLaser) return cfg_.Laser.Enabled;
  return false;
}

Result<std::shared_ptr<ToggleController>> piGPIOPeripheral::toggle(std::string_view name,
                                                                   std::shared_ptr<Logger> logger) {
  const GPIOToggleConfig& section = name == kRoleLaser ? cfg_.Laser : cfg_.Headlight;
  return factories_.newToggle(name, section, std::move(logger));
}

Error piGPIOPeripheral::start(std::stop_token /*stop*/, std::shared_ptr<Logger> /*logger*/) {
  if (!cfg_.Brc.Enabled) return {};
  return Error(kNativeUnavailable);
}

void piGPIOPeripheral::close() {}

}  // namespace trundled
