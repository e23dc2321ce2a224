#pragma once
// The camera tilt servo on a hardware PWM pin of the board. The motion rules
// are ServoMotion's; this back end turns each angle into a pulse width written
// as the high count of the pin's PWM channel in mark-space mode.

#include <memory>

#include "rover/trundled/actuators/controllers.h"
#include "rover/trundled/actuators/servo_motion.h"
#include "rover/trundled/platform/pwm/pwm_registers.h"

namespace trundled {

struct CameraServoOptions {
  PwmOpener open_registers = [] { return open_pi_pwm(); };
  const Clock* clock = &system_clock();
  Duration step_period = std::chrono::milliseconds(20);
};

class CameraServo : public MotionServoController, private ServoOutput {
 public:
  // Use new_camera_servo.
  CameraServo(CameraServoConfig cfg, std::unique_ptr<PwmRegisters> regs,
              const CameraServoOptions& options);

  std::string backend_description() const override { return "native GPIO"; }

  const ServoMotion& motion() const override { return motion_; }
  ServoMotion& motion() override { return motion_; }

 private:
  Error write_angle(double angle) override;
  void release() override;

  const uint8_t pin_;
  std::unique_ptr<PwmRegisters> regs_;
  ServoMotion motion_;  // last: its task stops before the registers go
};

// "camera servo disabled", "open gpio: %w", or a servo moving to its home angle.
Result<std::shared_ptr<CameraServo>> new_camera_servo(const CameraServoConfig& cfg,
                                                      std::shared_ptr<Logger> logger,
                                                      const CameraServoOptions& options = {});

}  // namespace trundled
