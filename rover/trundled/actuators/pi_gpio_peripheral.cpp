/*
 * Serves the servo, headlight and laser roles by passing their configuration sections to the
 * supplied factories, and runs the BRC pulser beside them. Role calls take no lock and keep no
 * controller here. Starting and closing share the pulser and its stop source under a mutex.
 */
#include "rover/trundled/actuators/pi_gpio_peripheral.h"

#include "rover/trundled/actuators/camera_servo.h"
#include "rover/trundled/actuators/gpio_toggle.h"

namespace trundled {

NativeHardwareControllerFactories native_factories() {
  return {
      [](const CameraServoConfig& cfg,
         std::shared_ptr<Logger> logger) -> Result<std::shared_ptr<CameraServoController>> {
        auto servo = new_camera_servo(cfg, std::move(logger));
        if (!servo) return servo.error();
        return std::shared_ptr<CameraServoController>(std::move(*servo));
      },
      [](std::string_view name, const GPIOToggleConfig& cfg,
         std::shared_ptr<Logger> logger) -> Result<std::shared_ptr<ToggleController>> {
        auto toggle = new_gpio_toggle(name, cfg, std::move(logger));
        if (!toggle) return toggle.error();
        return std::shared_ptr<ToggleController>(std::move(*toggle));
      },
  };
}

Result<std::shared_ptr<CameraServoController>> PiGPIOPeripheral::camera_servo(
    std::shared_ptr<Logger> logger) {
  return factories_.new_camera_servo(cfg_.camera_servo, std::move(logger));
}

// Answers from the enabled flags alone, without touching hardware, so a true result does not
// promise that making the controller succeeds.
bool PiGPIOPeripheral::has_role(std::string_view key) const {
  if (key == kRoleCameraServo) return cfg_.camera_servo.enabled;
  if (key == kRoleHeadlight) return cfg_.headlight.enabled;
  if (key == kRoleLaser) return cfg_.laser.enabled;
  return false;
}

Result<std::shared_ptr<ToggleController>> PiGPIOPeripheral::toggle(std::string_view name,
                                                                   std::shared_ptr<Logger> logger) {
  // Any name other than the laser key selects the headlight section; the name itself goes to the
  // factory unchanged.
  const GPIOToggleConfig& section = name == kRoleLaser ? cfg_.laser : cfg_.headlight;
  return factories_.new_toggle(name, section, std::move(logger));
}

Error PiGPIOPeripheral::start(std::stop_token stop, std::shared_ptr<Logger> logger) {
  if (!cfg_.brc.enabled) return {};
  MutexLock lock(mu_);
  // A second start while a pulser is held succeeds without effect, and its stop token is not used.
  if (pulser_) return {};
  auto pulser = new_brc_pulser(cfg_.brc, std::move(logger), pulser_options_);
  // pulser_ is still empty on failure, so a later start can try again.
  if (!pulser) return pulser.error();
  pulser_ = std::move(*pulser);
  // The pulser runs under a token of its own, cancelled by close and by `stop`.
  cancel_.emplace(std::move(stop));
  pulser_->start(cancel_->token());
  return {};
}

void PiGPIOPeripheral::close() {
  std::unique_ptr<BRCPulser> pulser;
  {
    MutexLock lock(mu_);
    if (cancel_) cancel_->request_stop();
    // Taking the pulser out under the lock means a repeated or concurrent close finds nothing left
    // to close.
    pulser = std::move(pulser_);
  }
  // Done after the lock is dropped, so other callers of start or close do not wait for the pulser
  // to finish.
  if (pulser) pulser->close();
}

}  // namespace trundled
