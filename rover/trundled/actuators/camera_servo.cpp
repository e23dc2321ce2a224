/*
 * Connects ServoMotion to a PWM pin: the servo passes itself to its motion object as the output,
 * and write_angle turns an angle into a pulse count on the pin. The factory opens the registers
 * and sets the pin's function and clock before it starts the motion.
 */
#include "rover/trundled/actuators/camera_servo.h"

#include <algorithm>

namespace trundled {

namespace {
ServoMotionOptions motion_options(const CameraServoOptions& o) {
  ServoMotionOptions m;
  m.clock = o.clock;
  m.step_period = o.step_period;
  return m;
}
}  // namespace

// pin_ is declared before motion_, so it is read from cfg before cfg is moved away; later code
// reads the settings through motion_.config().
CameraServo::CameraServo(CameraServoConfig cfg, std::unique_ptr<PwmRegisters> regs,
                         const CameraServoOptions& options)
    : pin_(static_cast<uint8_t>(cfg.pin)),
      regs_(std::move(regs)),
      motion_(std::move(cfg), *this, motion_options(options)) {}

Error CameraServo::write_angle(double angle) {
  const CameraServoConfig& cfg = motion_.config();
  // std::clamp needs ordered bounds, so a maximum below the minimum is raised to it: limits of 900
  // and 0 give 900.
  const int pulse = std::clamp(angle_to_pulse(cfg, angle), cfg.min_pulse_us,
                               std::max(cfg.min_pulse_us, cfg.max_pulse_us));
  // The pulse goes out as a count; it is microseconds when freqHz x cycleLen
  // is 1 MHz.
  regs_->write(pin_, static_cast<uint32_t>(pulse), static_cast<uint32_t>(cfg.cycle_len), true);
  return {};
}

void CameraServo::release() { regs_->close(); }

Result<std::shared_ptr<CameraServo>> new_camera_servo(const CameraServoConfig& cfg,
                                                      std::shared_ptr<Logger> logger,
                                                      const CameraServoOptions& options) {
  if (!cfg.enabled) return Error("camera servo disabled");
  auto regs = options.open_registers();
  if (!regs) return Error::wrap("open gpio", regs.error());
  const uint8_t pin = static_cast<uint8_t>(cfg.pin);
  (*regs)->set_pwm_function(pin);
  (*regs)->set_clock(pin, static_cast<int64_t>(cfg.freq_hz) * cfg.cycle_len);
  auto servo = std::make_shared<CameraServo>(cfg, std::move(*regs), options);
  // A servo whose motion fails to start is closed before the error is returned.
  if (Error err = servo->motion().start()) {
    servo->close();
    return err;
  }
  if (logger)
    logger->logf("camera servo initialized on GPIO {} ({:.1f}..{:.1f} deg, {}..{} us, invert={})",
                 pin, cfg.min_angle, cfg.max_angle, cfg.min_pulse_us, cfg.max_pulse_us, cfg.invert);
  return servo;
}

}  // namespace trundled
