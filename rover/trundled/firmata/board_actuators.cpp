#include "rover/trundled/firmata/board_actuators.h"

#include <algorithm>
#include <cmath>

#include "rover/trundled/actuators/gpio_toggle.h"

namespace trundled {

namespace {

constexpr char kSetPinMode = '\xF4';
constexpr char kSetDigitalPinValue = '\xF5';

std::string pin_message(char command, int pin, int value) {
  return {command, static_cast<char>(pin & 0x7F), static_cast<char>(value)};
}

ServoMotionOptions motion_options(const FirmataServoOptions& o) {
  ServoMotionOptions m;
  m.clock = o.clock;
  m.stepPeriod = o.stepPeriod;
  m.closedMessage = errorsNewControllerClosed("camera servo").message();
  m.rawPulseChecksFirst = true;
  return m;
}

}  // namespace

int firmataServoValue(const CameraServoConfig& cfg, double angle) {
  const double span = cfg.MaxAngle - cfg.MinAngle;
  double t = span == 0 ? 0 : std::clamp((angle - cfg.MinAngle) / span, 0.0, 1.0);
  if (cfg.Invert) t = 1 - t;
  return static_cast<int>(std::round(t * 180));
}

FirmataCameraServo::FirmataCameraServo(CameraServoConfig cfg, std::shared_ptr<FirmataClient> client,
                                       std::string peripheralID, const FirmataServoOptions& options)
    : client_(std::move(client)),
      pin_(static_cast<uint8_t>(cfg.Pin & 0x7F)),
      peripheralID_(std::move(peripheralID)),
      motion_(std::move(cfg), *this, motion_options(options)) {}

Error FirmataCameraServo::writeAngle(double angle) {
  return client_->ExtendedAnalog(pin_, firmataServoValue(motion_.config(), angle));
}

Result<std::shared_ptr<FirmataCameraServo>> newFirmataCameraServo(
    std::shared_ptr<FirmataClient> client, std::string_view peripheralID,
    const PeripheralCameraServo& d, std::shared_ptr<Logger> logger,
    const FirmataServoOptions& options) {
  CameraServoConfig cfg;
  cfg.Enabled = true;
  cfg.FreqHz = 50;
  cfg.CycleLen = 20000;
  cfg.Pin = d.Pin;
  cfg.MinPulseUs = d.MinimumPulseMicroseconds;
  cfg.MaxPulseUs = d.MaximumPulseMicroseconds;
  cfg.MinAngle = d.MinimumAngleDegrees;
  cfg.MaxAngle = d.MaximumAngleDegrees;
  cfg.HomeAngle = d.HomeAngleDegrees;
  cfg.NudgeDegrees = d.NudgeDegrees;
  cfg.AllowRawPulse = d.AllowRawPulse;
  cfg.Invert = d.Inverted;
  auto servo =
      std::make_shared<FirmataCameraServo>(cfg, client, std::string(peripheralID), options);
  const auto pin = static_cast<uint8_t>(d.Pin & 0x7F);
  if (Error err = client->ConfigureServo(pin, cfg.MinPulseUs, cfg.MaxPulseUs))
    return Error::wrap("configure Firmata servo", err);
  if (Error err = client->write(pin_message(kSetPinMode, pin, kFirmataModeServo)))
    return Error::wrap("select Firmata servo mode", err);
  if (Error err = servo->motion().start()) return err;
  if (logger)
    logger->logf("camera servo using ESP32 {} pin {} ({:.1f}..{:.1f} deg)", peripheralID, d.Pin,
                 cfg.MinAngle, cfg.MaxAngle);
  return servo;
}

FirmataToggle::FirmataToggle(std::string name, GPIOToggleConfig cfg,
                             std::shared_ptr<FirmataClient> client, std::string peripheralID)
    : name_(std::move(name)),
      cfg_(std::move(cfg)),
      client_(std::move(client)),
      peripheralID_(std::move(peripheralID)),
      on_(cfg_.InitialOn) {}

void FirmataToggle::Close() {
  MutexLock lock(mu_);
  closed_ = true;
}

Error FirmataToggle::HandleAction(std::string_view action) {
  MutexLock lock(mu_);
  if (closed_) return errorsNewControllerClosed(name_);
  auto target = toggleActionTarget(action, on_);
  if (!target) return target.error();
  if (Error err = writeLocked(*target)) return err;
  on_ = *target;
  return {};
}

bool FirmataToggle::On() const {
  MutexLock lock(mu_);
  return on_;
}

Error FirmataToggle::writeLocked(bool state) {
  return client_->write(
      pin_message(kSetDigitalPinValue, cfg_.GpioPin, state != cfg_.ActiveLow ? 1 : 0));
}

Result<std::shared_ptr<FirmataToggle>> newFirmataToggle(std::string_view name,
                                                        std::shared_ptr<FirmataClient> client,
                                                        std::string_view peripheralID,
                                                        const PeripheralDigitalRole& d,
                                                        std::shared_ptr<Logger> logger) {
  GPIOToggleConfig cfg;
  cfg.Enabled = true;
  cfg.GpioPin = d.Pin;
  cfg.GpioChip = "";
  cfg.InitialOn = d.InitiallyOn;
  cfg.ActiveLow = d.ActiveLow;
  auto toggle =
      std::make_shared<FirmataToggle>(std::string(name), cfg, client, std::string(peripheralID));
  if (Error err = client->write(pin_message(kSetPinMode, d.Pin, kFirmataModeOutput)))
    return Error::wrap("select Firmata output mode", err);
  if (Error err = toggle->HandleAction(d.InitiallyOn ? "on" : "off"))
    return Error::wrap("initialize Firmata output", err);
  if (logger)
    logger->logf("{} using ESP32 {} pin {} (initial={} activeLow={})", name, peripheralID, d.Pin,
                 d.InitiallyOn, d.ActiveLow);
  return toggle;
}

}  // namespace trundled
