#pragma once
// The board's own pins as a role provider: camera servo on a PWM pin,
// headlight and laser on gpiochip lines, and the BRC wake pulse as its
// background function.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "rover/trundled/actuators/brc_pulser.h"
#include "rover/trundled/actuators/controllers.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/config/config.h"

namespace trundled {

// How native controllers are made, so that selection can run without hardware.
struct NativeHardwareControllerFactories {
  std::function<Result<std::shared_ptr<CameraServoController>>(const CameraServoConfig&,
                                                               std::shared_ptr<Logger>)>
      new_camera_servo;
  std::function<Result<std::shared_ptr<ToggleController>>(
      std::string_view name, const GPIOToggleConfig&, std::shared_ptr<Logger>)>
      new_toggle;
};

// The real factories for this board: new_camera_servo and new_gpio_toggle.
NativeHardwareControllerFactories native_factories();

class PiGPIOPeripheral : public RoverRoleProvider {
 public:
  // `pulser` says how the BRC line is reached (tests give a double).
  PiGPIOPeripheral(PiGPIOConfig cfg, NativeHardwareControllerFactories factories,
                   BRCPulserOptions pulser = {})
      : cfg_(std::move(cfg)),
        factories_(std::move(factories)),
        pulser_options_(std::move(pulser)) {}
  ~PiGPIOPeripheral() override { close(); }

  Result<std::shared_ptr<CameraServoController>> camera_servo(
      std::shared_ptr<Logger> logger) override;
  bool has_role(std::string_view key) const override;
  std::string role_id() const override { return "pi-gpio"; }
  Result<std::shared_ptr<ToggleController>> toggle(std::string_view name,
                                                   std::shared_ptr<Logger> logger) override;

  // Starts the BRC wake pulse when enabled; a line that cannot be requested
  // is the platform's error, and no pulser runs.
  Error start(std::stop_token stop, std::shared_ptr<Logger> logger) EXCLUDES(mu_);
  // Stops the pulser and leaves the BRC line high. Idempotent.
  void close() EXCLUDES(mu_);

 private:
  PiGPIOConfig cfg_;
  NativeHardwareControllerFactories factories_;
  BRCPulserOptions pulser_options_;
  Mutex mu_;
  std::unique_ptr<BRCPulser> pulser_ GUARDED_BY(mu_);
  std::optional<ChildStopSource> cancel_ GUARDED_BY(mu_);
};

}  // namespace trundled
