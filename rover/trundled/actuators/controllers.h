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
  virtual std::string backend_description() const = 0;
  // Moves home at once, stops motion, makes later moves fail; idempotent.
  virtual void close() = 0;
  virtual CameraServoConfig configuration() const = 0;
  virtual double current_angle() const = 0;
  // Relative move; exactly 0 means one configured nudge step.
  virtual Error nudge(double delta) = 0;
  virtual Error set_angle(double angle) = 0;
  virtual Error set_pulse_width(int pulse_us) = 0;
};

class ToggleController {
 public:
  virtual ~ToggleController() = default;
  virtual std::string backend_description() const = 0;
  // Releases the output; idempotent; later actions fail.
  virtual void close() = 0;
  virtual GPIOToggleConfig configuration() const = 0;
  // "on", "off" or "toggle".
  virtual Error handle_action(std::string_view action) = 0;
  // Logical state (true = on), whatever the wiring.
  virtual bool on() const = 0;
};

// Something that can serve actuator roles: an accessory board or the board's own pins.
class RoverRoleProvider {
 public:
  virtual ~RoverRoleProvider() = default;
  virtual Result<std::shared_ptr<CameraServoController>> camera_servo(
      std::shared_ptr<Logger> logger) = 0;
  virtual bool has_role(std::string_view key) const = 0;
  virtual std::string role_id() const = 0;
  virtual Result<std::shared_ptr<ToggleController>> toggle(std::string_view name,
                                                           std::shared_ptr<Logger> logger) = 0;
};

// "<name> controller closed".
inline Error errors_new_controller_closed(std::string_view name) {
  return Error(std::string(name) + " controller closed");
}

}  // namespace trundled
