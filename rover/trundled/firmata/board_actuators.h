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
  Duration stepPeriod = std::chrono::milliseconds(20);
};

class FirmataCameraServo : public MotionServoController, private ServoOutput {
 public:
  // Use newFirmataCameraServo.
  FirmataCameraServo(CameraServoConfig cfg, std::shared_ptr<FirmataClient> client,
                     std::string peripheralID, const FirmataServoOptions& options);

  std::string BackendDescription() const override { return "ESP32 " + peripheralID_; }

  const ServoMotion& motion() const override { return motion_; }
  ServoMotion& motion() override { return motion_; }

 private:
  Error writeAngle(double angle) override;

  std::shared_ptr<FirmataClient> client_;
  const uint8_t pin_;
  const std::string peripheralID_;
  ServoMotion motion_;  // last: its task stops before the rest goes
};

// The Firmata servo angle (0..180) of an angle of the configuration.
int firmataServoValue(const CameraServoConfig& cfg, double angle);

// Sets up the pin (SERVO_CONFIG, servo mode) and moves to the home angle.
Result<std::shared_ptr<FirmataCameraServo>> newFirmataCameraServo(
    std::shared_ptr<FirmataClient> client, std::string_view peripheralID,
    const PeripheralCameraServo& desc, std::shared_ptr<Logger> logger,
    const FirmataServoOptions& options = {});

class FirmataToggle : public ToggleController {
 public:
  // Use newFirmataToggle.
  FirmataToggle(std::string name, GPIOToggleConfig cfg, std::shared_ptr<FirmataClient> client,
                std::string peripheralID);

  std::string BackendDescription() const override { return "ESP32 " + peripheralID_; }
  // Nothing is written: the pin keeps its level.
  void Close() override;
  GPIOToggleConfig Configuration() const override { return cfg_; }
  Error HandleAction(std::string_view action) override;
  bool On() const override;

 private:
  Error writeLocked(bool state) REQUIRES(mu_);

  const std::string name_;
  const GPIOToggleConfig cfg_;
  std::shared_ptr<FirmataClient> client_;
  const std::string peripheralID_;
  mutable Mutex mu_;
  bool on_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Puts the pin in digital output mode and drives it to the initial state.
Result<std::shared_ptr<FirmataToggle>> newFirmataToggle(std::string_view name,
                                                        std::shared_ptr<FirmataClient> client,
                                                        std::string_view peripheralID,
                                                        const PeripheralDigitalRole& desc,
                                                        std::shared_ptr<Logger> logger);

}  // namespace trundled
