#include "rover/trundled/actuators/pi_gpio_peripheral.h"

#include "rover/trundled/actuators/camera_servo.h"
#include "rover/trundled/actuators/gpio_toggle.h"

namespace trundled {

nativeHardwareControllerFactories nativeFactories() {
  return {
      [](const CameraServoConfig& cfg,
         std::shared_ptr<Logger> logger) -> Result<std::shared_ptr<CameraServoController>> {
        auto servo = NewCameraServo(cfg, std::move(logger));
        if (!servo) return servo.error();
        return std::shared_ptr<CameraServoController>(std::move(*servo));
      },
      [](std::string_view name, const GPIOToggleConfig& cfg,
         std::shared_ptr<Logger> logger) -> Result<std::shared_ptr<ToggleController>> {
        auto toggle = NewGPIOToggle(name, cfg, std::move(logger));
        if (!toggle) return toggle.error();
        return std::shared_ptr<ToggleController>(std::move(*toggle));
      },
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

Error piGPIOPeripheral::start(std::stop_token stop, std::shared_ptr<Logger> logger) {
  if (!cfg_.Brc.Enabled) return {};
  MutexLock lock(mu_);
  if (pulser_) return {};
  auto pulser = NewBRCPulser(cfg_.Brc, std::move(logger), pulserOptions_);
  if (!pulser) return pulser.error();
  pulser_ = std::move(*pulser);
  // The pulser runs under a token of its own, cancelled by close and by `stop`.
  cancel_.emplace(std::move(stop));
  pulser_->Start(cancel_->token());
  return {};
}

void piGPIOPeripheral::close() {
  std::unique_ptr<BRCPulser> pulser;
  {
    MutexLock lock(mu_);
    if (cancel_) cancel_->request_stop();
    pulser = std::move(pulser_);
  }
  if (pulser) pulser->Close();
}

}  // namespace trundled
