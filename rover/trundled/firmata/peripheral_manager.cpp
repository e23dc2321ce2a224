#include "rover/trundled/firmata/peripheral_manager.h"

#include <fmt/format.h>

#include "rover/trundled/base/json_reader.h"
#include "rover/trundled/base/text.h"

namespace trundled {

Json RoverPeripheralControl::to_json() const {
  Json j = {{"id", id}, {"type", type}, {"name", name}};
  if (!mode.empty()) j["mode"] = mode;
  if (min) j["min"] = *min;
  if (max) j["max"] = *max;
  if (max_length) j["maxLength"] = *max_length;
  return j;
}

Json RoverPeripheralMetadata::to_json() const {
  Json list = Json::array();
  for (const auto& c : controls) list.push_back(c.to_json());
  return Json{{"id", id}, {"name", name}, {"controls", std::move(list)}};
}

PeripheralManager::PeripheralManager(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

PeripheralManager::~PeripheralManager() { close(); }

void PeripheralManager::add_board(std::shared_ptr<RoverRoleProvider> board,
                                  RoverPeripheralMetadata metadata) {
  MutexLock lock(mu_);
  boards_.push_back(Board{std::move(board), std::move(metadata)});
}

void PeripheralManager::set_pi_gpio_provider(std::shared_ptr<PiGPIOPeripheral> provider) {
  MutexLock lock(mu_);
  pi_ = std::move(provider);
}

std::shared_ptr<PiGPIOPeripheral> PeripheralManager::pi_gpio_provider() const {
  ReaderLock lock(mu_);
  return pi_;
}

Result<std::shared_ptr<RoverRoleProvider>> PeripheralManager::role_provider(
    std::string_view key) const {
  ReaderLock lock(mu_);
  std::vector<std::shared_ptr<RoverRoleProvider>> found;
  // Accessory boards come first, in discovery order; then the board's own pins.
  for (const Board& b : boards_)
    if (b.provider->has_role(key)) found.push_back(b.provider);
  if (pi_ && pi_->has_role(key)) found.push_back(pi_);
  if (found.size() > 1) {
    std::string ids;
    for (const auto& p : found) ids += (ids.empty() ? "" : ", ") + p->role_id();
    return Error(fmt::format("rover peripheral role {} has multiple providers: {}", key, ids));
  }
  if (found.empty()) return std::shared_ptr<RoverRoleProvider>();
  return found.front();
}

Result<std::shared_ptr<CameraServoController>> PeripheralManager::new_camera_servo(
    std::shared_ptr<Logger> logger) {
  auto provider = role_provider(kRoleCameraServo);
  if (!provider) return provider.error();
  if (!*provider) return std::shared_ptr<CameraServoController>();
  return (*provider)->camera_servo(std::move(logger));
}

Result<std::shared_ptr<ToggleController>> PeripheralManager::new_toggle(
    std::string_view role, std::shared_ptr<Logger> logger) {
  auto provider = role_provider(role);
  if (!provider) return provider.error();
  if (!*provider) return std::shared_ptr<ToggleController>();
  return (*provider)->toggle(role, std::move(logger));
}

std::vector<RoverPeripheralMetadata> PeripheralManager::inventory() const {
  ReaderLock lock(mu_);
  std::vector<RoverPeripheralMetadata> list;
  for (const Board& b : boards_) list.push_back(b.metadata);
  if (pi_) list.push_back(RoverPeripheralMetadata{"pi-gpio", "Pi GPIO", {}});
  return list;
}

std::vector<std::string> PeripheralManager::startup_broadcasts() const {
  std::vector<std::string> lines;
  for (const auto& entry : inventory())
    lines.push_back(fmt::format("Rover peripheral {} connected as {} with {} additional controls.",
                                quote(entry.name), entry.id, entry.controls.size()));
  if (lines.empty()) lines.emplace_back("No rover peripherals enabled or detected during startup.");
  return lines;
}

Error PeripheralManager::set_control(std::string_view board_id, std::string_view control_id,
                                     std::string_view value) {
  std::shared_ptr<ManagedPeripheral> board;
  bool found = false;
  {
    ReaderLock lock(mu_);
    for (const Board& b : boards_)
      if (b.metadata.id == board_id) {
        board = b.link;
        found = true;
        break;
      }
  }
  // The board's own pins have no generic controls, so only accessory boards
  // can be named here.
  if (!found) return Error(fmt::format("unknown peripheral {}", quote(board_id)));
  const PeripheralControl* control = nullptr;
  if (board) {
    auto it = board->controls.find(control_id);
    if (it != board->controls.end()) control = &it->second;
  }
  if (control == nullptr)
    return Error(
        fmt::format("unknown control {} on peripheral {}", quote(control_id), quote(board_id)));
  auto decoded = decode_peripheral_control_value(*control, value);
  if (!decoded) return Error::wrap(fmt::format("control {}", quote(control_id)), decoded.error());
  const PeripheralOutput& out = control->output;
  const auto pin = static_cast<uint8_t>(out.pin.value_or(0) & 0x7F);
  if (out.type == "digital" && decoded->is_boolean()) {
    const bool level = decoded->get<bool>() != out.active_low;
    return board->client->write(
        std::string{'\xF5', static_cast<char>(pin), level ? '\x01' : '\x00'});
  }
  if ((out.type == "pwm" || out.type == "servo") && decoded->is_number_integer())
    return board->client->extended_analog(pin, decoded->get<int64_t>());
  if (out.type == "custom") return board->client->send_peripheral_control(control_id, *decoded);
  return Error(fmt::format("control has unsupported output {}", quote(out.type)));
}

void PeripheralManager::close() {
  std::shared_ptr<PiGPIOPeripheral> pi;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    pi = pi_;
  }
  // Every board's reading task ends; read failures are no longer reported.
  stop_->request_stop();
  // Stops the board's background function (the BRC pulse).
  if (pi) pi->close();
  MutexLock lock(mu_);
  for (const Board& b : boards_) {
    if (!b.link || !b.link->connection) continue;
    if (Error err = b.link->connection->close(); err && logger_)
      logger_->logf("close rover peripheral {} on {}: {}", b.metadata.id, b.link->device_path,
                    err.message());
  }
}

void PeripheralManager::add_board(std::shared_ptr<ManagedPeripheral> board) {
  RoverPeripheralMetadata metadata = board->metadata;
  MutexLock lock(mu_);
  boards_.push_back(Board{board, std::move(metadata), board});
}

std::stop_token PeripheralManager::derive_stop(std::stop_token parent) {
  stop_ = std::make_unique<ChildStopSource>(std::move(parent));
  return stop_->token();
}

ManagedPeripheral::ManagedPeripheral(int index, std::string path, std::shared_ptr<SerialPort> port,
                                     std::shared_ptr<FirmataClient> firmata,
                                     PeripheralDescription desc, FirmataCapabilities caps)
    : description(std::move(desc)),
      client(std::move(firmata)),
      connection(std::move(port)),
      device_path(std::move(path)),
      capabilities(std::move(caps)) {
  metadata.id = fmt::format("firmata-{}", index);
  metadata.name = description.name;
  for (const PeripheralControl& c : description.controls) {
    metadata.controls.push_back(RoverPeripheralControl{c.id, c.type, c.name, c.mode, c.minimum,
                                                       c.maximum, c.maximum_length});
    controls.emplace(c.id, c);
  }
}

bool ManagedPeripheral::has_role(std::string_view key) const {
  const auto& r = description.rover_controls;
  if (key == kRoleCameraServo) return r.camera_servo.has_value();
  if (key == kRoleHeadlight) return r.headlight.has_value();
  if (key == kRoleLaser) return r.laser.has_value();
  return false;
}

Result<std::shared_ptr<CameraServoController>> ManagedPeripheral::camera_servo(
    std::shared_ptr<Logger> logger) {
  if (!description.rover_controls.camera_servo) return Error("cameraServo not offered");
  auto servo =
      new_firmata_camera_servo(client, metadata.id, *description.rover_controls.camera_servo,
                               std::move(logger), servo_options);
  if (!servo) return servo.error();
  return std::shared_ptr<CameraServoController>(std::move(*servo));
}

Result<std::shared_ptr<ToggleController>> ManagedPeripheral::toggle(
    std::string_view name, std::shared_ptr<Logger> logger) {
  const auto& role =
      name == kRoleLaser ? description.rover_controls.laser : description.rover_controls.headlight;
  if (!role) return Error(fmt::format("{} not offered", name));
  auto t = new_firmata_toggle(name, client, metadata.id, *role, std::move(logger));
  if (!t) return t.error();
  return std::shared_ptr<ToggleController>(std::move(*t));
}

Error ManagedPeripheral::require_pin_mode(std::string_view label, int pin, uint8_t mode) const {
  if (pin < 0 || static_cast<std::size_t>(pin) >= capabilities.size())
    return Error(fmt::format("{} advertises pin {}, but Firmata reported only {} pins", label, pin,
                             capabilities.size()));
  for (const FirmataPinCapability& c : capabilities[static_cast<std::size_t>(pin)])
    if (c.mode == mode) return {};
  return Error(
      fmt::format("{} advertises pin {} without required Firmata mode 0x{:02x}", label, pin, mode));
}

Error ManagedPeripheral::initialize_standard_outputs() {
  const auto& r = description.rover_controls;
  if (r.camera_servo)
    if (Error err = require_pin_mode("cameraServo", r.camera_servo->pin, kFirmataModeServo))
      return err;
  if (r.headlight)
    if (Error err = require_pin_mode("headlight", r.headlight->pin, kFirmataModeOutput)) return err;
  if (r.laser)
    if (Error err = require_pin_mode("laser", r.laser->pin, kFirmataModeOutput)) return err;
  for (const PeripheralControl& c : description.controls) {
    const std::string& type = c.output.type;
    if (type == "custom") continue;
    const int pin = c.output.pin.value_or(0);
    const uint8_t mode = type == "pwm"     ? kFirmataModePWM
                         : type == "servo" ? kFirmataModeServo
                                           : kFirmataModeOutput;
    if (Error err = require_pin_mode("control " + c.id, pin, mode)) return err;
    const std::string set_mode{'\xF4', static_cast<char>(pin & 0x7F), static_cast<char>(mode)};
    if (type == "pwm") {
      if (Error err = client->write(set_mode))
        return Error::wrap(fmt::format("configure control {} as PWM", quote(c.id)), err);
    } else if (type == "servo") {
      if (Error err = client->write(set_mode))
        return Error::wrap(fmt::format("configure control {} as servo", quote(c.id)), err);
    } else if (type == "digital") {
      if (Error err = client->write(set_mode))
        return Error::wrap(fmt::format("configure control {} as digital", quote(c.id)), err);
      const std::string off{'\xF5', static_cast<char>(pin & 0x7F),
                            c.output.active_low ? '\x01' : '\x00'};
      if (Error err = client->write(off))
        return Error::wrap(fmt::format("initialize digital control {}", quote(c.id)), err);
    }
  }
  return {};
}

namespace {

// Code points of a text; a byte that is not part of valid UTF-8 counts as one.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto b = static_cast<uint8_t>(s[i]);
    // The lead byte's high bits give the sequence length: 0xC3 shifted right by 5 is 6, so two
    // bytes are expected. A stray continuation byte gives 0 and is invalid.
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    bool valid = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80;
    // After a broken sequence only one byte is skipped, so the next is judged afresh: 0xC3
    // followed by "A" counts as two.
    i += valid ? len : 1;
  }
  return n;
}

}  // namespace

Result<Json> decode_peripheral_control_value(const PeripheralControl& control,
                                             std::string_view raw) {
  if (trim(raw).empty()) return Error("value is required");
  auto parsed = json_parse(raw);
  const Json value = parsed ? std::move(*parsed) : Json();
  const bool is_null = parsed && value.is_null();
  if (control.type == "text") {
    if (is_null) return Json("");
    if (!parsed || !value.is_string()) return Error("value must be text");
    const int limit = control.maximum_length.value_or(0);
    if (code_points(value.get_ref<const std::string&>()) > static_cast<std::size_t>(limit))
      return Error(fmt::format("value must contain at most {} characters", limit));
    return value;
  }
  if (control.type == "button") {
    if (is_null) return Json(false);
    if (!parsed || !value.is_boolean()) return Error("value must be true or false");
    return value;
  }
  if (control.type == "number" || control.type == "slider") {
    int64_t n = 0;
    if (!is_null) {
      const auto v = parsed ? ObjectReader::as_int32(value) : std::nullopt;
      if (!v) return Error("value must be a whole number");
      n = *v;
    }
    const int lo = control.minimum.value_or(0);
    const int hi = control.maximum.value_or(0);
    if (n < lo || n > hi) return Error(fmt::format("value must be between {} and {}", lo, hi));
    return Json(n);
  }
  return Error(fmt::format("unsupported control type {}", quote(control.type)));
}

}  // namespace trundled
