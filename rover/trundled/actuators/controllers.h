#pragma once
// The actuator roles as the rest of the daemon sees them. A camera servo, a
// headlight and a laser are each served by the board's own pins or by an
// accessory board; callers never know which.

#include <memory>
#include <string>
#include <string_view>

#include "rover/trundled/base/error.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/config/config.h"

namespace trundled {

// Role keys.
inline constexpr const char* kRoleCameraServo = "cameraServo";
inline constexpr const char* kRoleHeadlight = "headlight";
inline constexpr const char* kRoleLaser = "laser";

class CameraServoController {
 public:
  virtual ~CameraServoController() = default;
  // "native GPIO" or "ESP32 <board id>".
  virtual std::string BackendDescription() const = 0;
  // Moves home at once, stops motion, makes later moves fail; idempotent.
  virtual void Close() = 0;
  virtual CameraServoConfig Configuration() const = 0;
  virtual double CurrentAngle() const = 0;
  // Relative move; exactly 0 means one configured nudge step.
  virtual Error Nudge(double delta) = 0;
  virtual Error SetAngle(double angle) = 0;
  virtual Error SetPulseWidth(int pulseUs) = 0;
};

class ToggleController {
 public:
  virtual ~ToggleController() = default;
  virtual std::string BackendDescription() const = 0;
  // Releases the output; idempotent; later actions fail.
  virtual void Close() = 0;
  virtual GPIOToggleConfig Configuration() const = 0;
  // "on", "off" or "toggle".
  virtual Error HandleAction(std::string_view action) = 0;
  // Logical state (true = on), whatever the wiring.
  virtual bool On() const = 0;
};

// Something that can serve actuator roles: an accessory board or the board's own pins.
class roverRoleProvider {
 public:
  virtual ~roverRoleProvider() = default;
  virtual Result<std::shared_ptr<CameraServoController>> cameraServo(
      std::shared_ptr<Logger> logger) = 0;
  virtual bool hasRole(std::string_view key) const = 0;
  virtual std::string roleID() const = 0;
  virtual Result<std::shared_ptr<ToggleController>> toggle(std::string_view name,
                                                           std::shared_ptr<Logger> logger) = 0;
};

// "<name> controller closed".
inline Error errorsNewControllerClosed(std::string_view name) {
  return Error(std::string(name) + " controller closed");
}

}  // namespace trundled
