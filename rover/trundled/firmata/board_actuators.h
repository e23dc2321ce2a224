#pragma once
// The camera servo, headlight and laser on the pins of an accessory board.
// The servo follows the shared motion rules (ServoMotion) and sends each
// angle as a Firmata servo angle from 0 to 180; the toggle follows the shared
// action rules and sets its pin with SET_DIGITAL_PIN_VALUE.

#include <memory>
#include <string>

#include "rover/trundled/actuators/controllers.h"
#include "rover/trundled/actuators/servo_motion.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/firmata/client.h"
#include "rover/trundled/firmata/description.h"

namespace trundled {

struct FirmataServoOptions {
  const Clock* clock = &system_clock();
  Duration step_period = std::chrono::milliseconds(20);
};

class FirmataCameraServo : public MotionServoController, private ServoOutput {
 public:
  // Use new_firmata_camera_servo.
  FirmataCameraServo(CameraServoConfig cfg, std::shared_ptr<FirmataClient> client,
                     std::string peripheral_id, const FirmataServoOptions& options);

  std::string backend_description() const override { return "ESP32 " + peripheral_id_; }

  const ServoMotion& motion() const override { return motion_; }
  ServoMotion& motion() override { return motion_; }

 private:
  Error write_angle(double angle) override;

  std::shared_ptr<FirmataClient> client_;
  const uint8_t pin_;
  const std::string peripheral_id_;
  ServoMotion motion_;  // last: its task stops before the rest goes
};

// The Firmata servo angle (0..180) of an angle of the configuration.
int firmata_servo_value(const CameraServoConfig& cfg, double angle);

// Sets up the pin (SERVO_CONFIG, servo mode) and moves to the home angle.
Result<std::shared_ptr<FirmataCameraServo>> new_firmata_camera_servo(
    std::shared_ptr<FirmataClient> client, std::string_view peripheral_id,
    const PeripheralCameraServo& desc, std::shared_ptr<Logger> logger,
    const FirmataServoOptions& options = {});

class FirmataToggle : public ToggleController {
 public:
  // Use new_firmata_toggle.
  FirmataToggle(std::string name, GPIOToggleConfig cfg, std::shared_ptr<FirmataClient> client,
                std::string peripheral_id);

  std::string backend_description() const override { return "ESP32 " + peripheral_id_; }
  // Nothing is written: the pin keeps its level.
  void close() override;
  GPIOToggleConfig configuration() const override { return cfg_; }
  Error handle_action(std::string_view action) override;
  bool on() const override;

 private:
  Error write_locked(bool state) REQUIRES(mu_);

  const std::string name_;
  const GPIOToggleConfig cfg_;
  std::shared_ptr<FirmataClient> client_;
  const std::string peripheral_id_;
  mutable Mutex mu_;
  bool on_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Puts the pin in digital output mode and drives it to the initial state.
Result<std::shared_ptr<FirmataToggle>> new_firmata_toggle(std::string_view name,
                                                          std::shared_ptr<FirmataClient> client,
                                                          std::string_view peripheral_id,
                                                          const PeripheralDigitalRole& desc,
                                                          std::shared_ptr<Logger> logger);

}  // namespace trundled
