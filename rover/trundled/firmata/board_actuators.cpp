/*
 * Drives a camera servo and on/off outputs on an accessory board through a shared FirmataClient.
 * Each factory builds its controller, sends the pin set-up and then the first position or level,
 * and hands the controller out only if every step succeeded. Later servo moves come from
 * ServoMotion, which calls back into write_angle, while toggle actions are worked out and sent
 * under the toggle's mutex.
 */
#include "rover/trundled/firmata/board_actuators.h"

#include <algorithm>
#include <cmath>

#include "rover/trundled/actuators/gpio_toggle.h"

namespace trundled {

namespace {

constexpr char kSetPinMode = '\xF4';
constexpr char kSetDigitalPinValue = '\xF5';

// Builds a three-byte message; for example, setting pin 13 high gives F5 0D 01. The pin is cut to
// 7 bits because Firmata data bytes keep the top bit clear. The value is not masked, so callers
// must pass one below 128.
std::string pin_message(char command, int pin, int value) {
  return {command, static_cast<char>(pin & 0x7F), static_cast<char>(value)};
}

ServoMotionOptions motion_options(const FirmataServoOptions& o) {
  ServoMotionOptions m;
  m.clock = o.clock;
  m.step_period = o.step_period;
  m.closed_message = errors_new_controller_closed("camera servo").message();
  m.raw_pulse_checks_first = true;
  return m;
}

}  // namespace

// Maps the configured range linearly onto 0..180, clamping angles outside it. With a range of -90
// to 90, 45 gives 0.75 and so 135, or 45 when inverted. An empty range avoids the division by zero
// and gives 0, or 180 when inverted.
int firmata_servo_value(const CameraServoConfig& cfg, double angle) {
  const double span = cfg.max_angle - cfg.min_angle;
  double t = span == 0 ? 0 : std::clamp((angle - cfg.min_angle) / span, 0.0, 1.0);
  if (cfg.invert) t = 1 - t;
  return static_cast<int>(std::round(t * 180));
}

// Members are initialised in declaration order: the pin is read before cfg is moved from, and the
// client and pin are ready before motion_ receives this object as its output.
FirmataCameraServo::FirmataCameraServo(CameraServoConfig cfg, std::shared_ptr<FirmataClient> client,
                                       std::string peripheral_id,
                                       const FirmataServoOptions& options)
    : client_(std::move(client)),
      pin_(static_cast<uint8_t>(cfg.pin & 0x7F)),
      peripheral_id_(std::move(peripheral_id)),
      motion_(std::move(cfg), *this, motion_options(options)) {}

Error FirmataCameraServo::write_angle(double angle) {
  return client_->extended_analog(pin_, firmata_servo_value(motion_.config(), angle));
}

Result<std::shared_ptr<FirmataCameraServo>> new_firmata_camera_servo(
    std::shared_ptr<FirmataClient> client, std::string_view peripheral_id,
    const PeripheralCameraServo& d, std::shared_ptr<Logger> logger,
    const FirmataServoOptions& options) {
  CameraServoConfig cfg;
  cfg.enabled = true;
  cfg.freq_hz = 50;
  cfg.cycle_len = 20000;
  cfg.pin = d.pin;
  cfg.min_pulse_us = d.minimum_pulse_microseconds;
  cfg.max_pulse_us = d.maximum_pulse_microseconds;
  cfg.min_angle = d.minimum_angle_degrees;
  cfg.max_angle = d.maximum_angle_degrees;
  cfg.home_angle = d.home_angle_degrees;
  cfg.nudge_degrees = d.nudge_degrees;
  cfg.allow_raw_pulse = d.allow_raw_pulse;
  cfg.invert = d.inverted;
  auto servo =
      std::make_shared<FirmataCameraServo>(cfg, client, std::string(peripheral_id), options);
  const auto pin = static_cast<uint8_t>(d.pin & 0x7F);
  // The pulse limits go out before the mode switch, so the pin does not enter servo mode without
  // them.
  if (Error err = client->configure_servo(pin, cfg.min_pulse_us, cfg.max_pulse_us))
    return Error::wrap("configure Firmata servo", err);
  if (Error err = client->write(pin_message(kSetPinMode, pin, kFirmataModeServo)))
    return Error::wrap("select Firmata servo mode", err);
  // Started last, since motion sends angles that need the pin already set up.
  if (Error err = servo->motion().start()) return err;
  if (logger)
    logger->logf("camera servo using ESP32 {} pin {} ({:.1f}..{:.1f} deg)", peripheral_id, d.pin,
                 cfg.min_angle, cfg.max_angle);
  return servo;
}

// on_ reads cfg_, which is declared before it. Until the factory has written the level, on_ is
// only the intended state.
FirmataToggle::FirmataToggle(std::string name, GPIOToggleConfig cfg,
                             std::shared_ptr<FirmataClient> client, std::string peripheral_id)
    : name_(std::move(name)),
      cfg_(std::move(cfg)),
      client_(std::move(client)),
      peripheral_id_(std::move(peripheral_id)),
      on_(cfg_.initial_on) {}

void FirmataToggle::close() {
  // Waits for an action in progress; later actions get the closed error, while on() still reports
  // the last state.
  MutexLock lock(mu_);
  closed_ = true;
}

Error FirmataToggle::handle_action(std::string_view action) {
  // Held across the decision, the write and the update, so two simultaneous actions cannot both
  // start from the same old state.
  MutexLock lock(mu_);
  if (closed_) return errors_new_controller_closed(name_);
  auto target = toggle_action_target(action, on_);
  if (!target) return target.error();
  if (Error err = write_locked(*target)) return err;
  // Updated only after the write succeeded; a failed write leaves the previous state.
  on_ = *target;
  return {};
}

bool FirmataToggle::on() const {
  MutexLock lock(mu_);
  return on_;
}

// Converts the logical state to a pin level: with active_low, on sends 0 and off sends 1;
// otherwise on sends 1.
Error FirmataToggle::write_locked(bool state) {
  return client_->write(
      pin_message(kSetDigitalPinValue, cfg_.gpio_pin, state != cfg_.active_low ? 1 : 0));
}

Result<std::shared_ptr<FirmataToggle>> new_firmata_toggle(std::string_view name,
                                                          std::shared_ptr<FirmataClient> client,
                                                          std::string_view peripheral_id,
                                                          const PeripheralDigitalRole& d,
                                                          std::shared_ptr<Logger> logger) {
  GPIOToggleConfig cfg;
  cfg.enabled = true;
  cfg.gpio_pin = d.pin;
  cfg.gpio_chip = "";
  cfg.initial_on = d.initially_on;
  cfg.active_low = d.active_low;
  auto toggle =
      std::make_shared<FirmataToggle>(std::string(name), cfg, client, std::string(peripheral_id));
  if (Error err = client->write(pin_message(kSetPinMode, d.pin, kFirmataModeOutput)))
    return Error::wrap("select Firmata output mode", err);
  // handle_action does not skip an unchanged state, so the level is sent even though on_ already
  // holds it.
  if (Error err = toggle->handle_action(d.initially_on ? "on" : "off"))
    return Error::wrap("initialize Firmata output", err);
  if (logger)
    logger->logf("{} using ESP32 {} pin {} (initial={} activeLow={})", name, peripheral_id, d.pin,
                 d.initially_on, d.active_low);
  return toggle;
}

}  // namespace trundled
