/*
 * Turns the angles that ServoMotion asks for into pulse widths on a PWM pin. NewCameraServo opens
 * the registers, sets up the pin and hands them to a CameraServo, which passes itself to its
 * motion_ as the output. From then on writeAngle and release are the calls that reach the
 * registers.
 */
#include "rover/trundled/actuators/camera_servo.h"

#include <algorithm>

namespace trundled {

namespace {
ServoMotionOptions motion_options(const CameraServoOptions& o) {
  ServoMotionOptions m;
  m.clock = o.clock;
  m.stepPeriod = o.stepPeriod;
  return m;
}
}  // namespace

// Members are initialised in the order the class declares them, so cfg.Pin is read before cfg is
// moved into motion_, and regs_ is in place before motion_ receives *this.
CameraServo::CameraServo(CameraServoConfig cfg, std::unique_ptr<PwmRegisters> regs,
                         const CameraServoOptions& options)
    : pin_(static_cast<uint8_t>(cfg.Pin)),
      regs_(std::move(regs)),
      motion_(std::move(cfg), *this, motion_options(options)) {}

Error CameraServo::writeAngle(double angle) {
  const CameraServoConfig& cfg = motion_.config();
  // The inner max keeps the upper bound from falling below the lower one, for which std::clamp is
  // undefined; with reversed limits the result is MinPulseUs.
  const int pulse = std::clamp(angleToPulse(cfg, angle), cfg.MinPulseUs,
                               std::max(cfg.MinPulseUs, cfg.MaxPulseUs));
  // The pulse goes out as a count; it is microseconds when freqHz x cycleLen
  // is 1 MHz.
  regs_->write(pin_, static_cast<uint32_t>(pulse), static_cast<uint32_t>(cfg.CycleLen), true);
  return {};
}

void CameraServo::release() { regs_->close(); }

Result<std::shared_ptr<CameraServo>> NewCameraServo(const CameraServoConfig& cfg,
                                                    std::shared_ptr<Logger> logger,
                                                    const CameraServoOptions& options) {
  if (!cfg.Enabled) return Error("camera servo disabled");
  auto regs = options.openRegisters();
  if (!regs) return Error::wrap("open gpio", regs.error());
  // Pin function and clock are set while the registers are still held here, before start can lead
  // to a first pulse.
  const uint8_t pin = static_cast<uint8_t>(cfg.Pin);
  (*regs)->setPwmFunction(pin);
  (*regs)->setClock(pin, static_cast<int64_t>(cfg.FreqHz) * cfg.CycleLen);
  auto servo = std::make_shared<CameraServo>(cfg, std::move(*regs), options);
  if (Error err = servo->motion().start()) {
    servo->Close();
    return err;
  }
  if (logger)
    logger->logf("camera servo initialized on GPIO {} ({:.1f}..{:.1f} deg, {}..{} us, invert={})",
                 pin, cfg.MinAngle, cfg.MaxAngle, cfg.MinPulseUs, cfg.MaxPulseUs, cfg.Invert);
  return servo;
}

}  // namespace trundled
