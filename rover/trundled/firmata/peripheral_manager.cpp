/*
 * Keeps the list of accessory boards plus the optional Pi GPIO provider, and answers who serves a
 * role, what is attached and how a generic control value reaches a pin. Role requests pass through
 * roleProvider to the one matching provider, which builds the controller. Generic commands take
 * another path: SetControl finds the board's link, decodes the raw JSON against the control's
 * declared type and sends either Firmata bytes or a custom message. Both paths share boards_ under
 * mu_, held only for the lookup and not for the sending. A board should pass
 * initializeStandardOutputs before it takes commands, since SetControl writes values without
 * setting pin modes.
 */
#include "rover/trundled/firmata/peripheral_manager.h"

#include <fmt/format.h>

#include "rover/trundled/base/json_reader.h"
#include "rover/trundled/base/text.h"

namespace trundled {

// Optional members are left out of the object when unset rather than sent as null, so a set
// minimum of 0 still appears while a missing one does not.
Json RoverPeripheralControl::to_json() const {
  Json j = {{"id", id}, {"type", type}, {"name", name}};
  if (!mode.empty()) j["mode"] = mode;
  if (min) j["min"] = *min;
  if (max) j["max"] = *max;
  if (maxLength) j["maxLength"] = *maxLength;
  return j;
}

Json RoverPeripheralMetadata::to_json() const {
  Json list = Json::array();
  for (const auto& c : controls) list.push_back(c.to_json());
  return Json{{"id", id}, {"name", name}, {"controls", std::move(list)}};
}

PeripheralManager::PeripheralManager(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

PeripheralManager::~PeripheralManager() { Close(); }

// The link stays empty for a board added this way. It can serve roles and appears in the
// inventory, but SetControl finds no controls on it and Close has no connection to close.
void PeripheralManager::addBoard(std::shared_ptr<roverRoleProvider> board,
                                 RoverPeripheralMetadata metadata) {
  MutexLock lock(mu_);
  boards_.push_back(Board{std::move(board), std::move(metadata)});
}

void PeripheralManager::setPiGPIOProvider(std::shared_ptr<piGPIOPeripheral> provider) {
  MutexLock lock(mu_);
  pi_ = std::move(provider);
}

std::shared_ptr<piGPIOPeripheral> PeripheralManager::piGPIOProvider() const {
  ReaderLock lock(mu_);
  return pi_;
}

// Has three outcomes: a provider, an error when several claim the role, or a success holding a
// null pointer when none does. Callers must therefore test the Result first and the pointer inside
// it second.
Result<std::shared_ptr<roverRoleProvider>> PeripheralManager::roleProvider(
    std::string_view key) const {
  ReaderLock lock(mu_);
  // All matches are collected instead of stopping at the first, because a second claimant must be
  // reported and the message names each one, for example "firmata-0, firmata-1".
  std::vector<std::shared_ptr<roverRoleProvider>> found;
  // Accessory boards come first, in discovery order; then the board's own pins.
  for (const Board& b : boards_)
    if (b.provider->hasRole(key)) found.push_back(b.provider);
  if (pi_ && pi_->hasRole(key)) found.push_back(pi_);
  if (found.size() > 1) {
    std::string ids;
    for (const auto& p : found) ids += (ids.empty() ? "" : ", ") + p->roleID();
    return Error(fmt::format("rover peripheral role {} has multiple providers: {}", key, ids));
  }
  if (found.empty()) return std::shared_ptr<roverRoleProvider>();
  return found.front();
}

Result<std::shared_ptr<CameraServoController>> PeripheralManager::NewCameraServo(
    std::shared_ptr<Logger> logger) {
  auto provider = roleProvider(kRoleCameraServo);
  if (!provider) return provider.error();
  // An unserved role is not a failure: the caller gets a null controller without an error.
  if (!*provider) return std::shared_ptr<CameraServoController>();
  return (*provider)->cameraServo(std::move(logger));
}

Result<std::shared_ptr<ToggleController>> PeripheralManager::NewToggle(
    std::string_view role, std::shared_ptr<Logger> logger) {
  auto provider = roleProvider(role);
  if (!provider) return provider.error();
  if (!*provider) return std::shared_ptr<ToggleController>();
  return (*provider)->toggle(role, std::move(logger));
}

std::vector<RoverPeripheralMetadata> PeripheralManager::Inventory() const {
  ReaderLock lock(mu_);
  std::vector<RoverPeripheralMetadata> list;
  for (const Board& b : boards_) list.push_back(b.metadata);
  if (pi_) list.push_back(RoverPeripheralMetadata{"pi-gpio", "Pi GPIO", {}});
  return list;
}

std::vector<std::string> PeripheralManager::StartupBroadcasts() const {
  std::vector<std::string> lines;
  // Inventory takes mu_ itself and returns copies, so the lock must not be held here and the
  // formatting runs without it.
  for (const auto& entry : Inventory())
    lines.push_back(fmt::format("Rover peripheral {} connected as {} with {} additional controls.",
                                quote(entry.name), entry.id, entry.controls.size()));
  if (lines.empty()) lines.emplace_back("No rover peripherals enabled or detected during startup.");
  return lines;
}

// Looks up the board, then the control, then decodes the value, and sends only if all three
// succeed. The shared pointer copied under the lock keeps the board alive after the lock is
// released, so a slow write does not hold up other users of the manager.
Error PeripheralManager::SetControl(std::string_view boardID, std::string_view controlID,
                                    std::string_view value) {
  std::shared_ptr<managedPeripheral> board;
  bool found = false;
  {
    ReaderLock lock(mu_);
    for (const Board& b : boards_)
      if (b.metadata.id == boardID) {
        board = b.link;
        found = true;
        break;
      }
  }
  // The board's own pins have no generic controls, so only accessory boards
  // can be named here.
  if (!found) return Error(fmt::format("unknown peripheral {}", quote(boardID)));
  // Points into the board's own map, so it stays valid only as long as the local board pointer is
  // held. A board without a link leaves it null and ends in the same error as an unknown control
  // id.
  const PeripheralControl* control = nullptr;
  if (board) {
    auto it = board->controls.find(controlID);
    if (it != board->controls.end()) control = &it->second;
  }
  if (control == nullptr)
    return Error(
        fmt::format("unknown control {} on peripheral {}", quote(controlID), quote(boardID)));
  auto decoded = decodePeripheralControlValue(*control, value);
  if (!decoded) return Error::wrap(fmt::format("control {}", quote(controlID)), decoded.error());
  const PeripheralOutput& out = control->Output;
  // Firmata data bytes carry seven bits, as a set high bit would mark a new command; the mask
  // keeps the pin within 0 to 127.
  const auto pin = static_cast<uint8_t>(out.Pin.value_or(0) & 0x7F);
  if (out.Type == "digital" && decoded->is_boolean()) {
    // Inverts the value for active-low outputs: true with ActiveLow set gives level 0, and false
    // gives level 1.
    const bool level = decoded->get<bool>() != out.ActiveLow;
    // 0xF5 is Firmata's command to set one digital pin, followed by pin and level. The braces
    // build the string from single characters, so a zero level or pin is kept as a byte instead of
    // ending the text.
    return board->client->write(
        std::string{'\xF5', static_cast<char>(pin), level ? '\x01' : '\x00'});
  }
  if ((out.Type == "pwm" || out.Type == "servo") && decoded->is_number_integer())
    return board->client->ExtendedAnalog(pin, decoded->get<int64_t>());
  if (out.Type == "custom") return board->client->SendPeripheralControl(controlID, *decoded);
  // Also reached when the output type is known but the decoded value does not suit it, such as a
  // text value for a PWM output.
  return Error(fmt::format("control has unsupported output {}", quote(out.Type)));
}

void PeripheralManager::Close() {
  std::shared_ptr<piGPIOPeripheral> pi;
  {
    MutexLock lock(mu_);
    // Makes later calls return at once, including the destructor's after an explicit Close.
    if (closed_) return;
    closed_ = true;
    // The pointer is copied so that close() runs after mu_ is released; a background function that
    // needs the manager meanwhile cannot then deadlock with it.
    pi = pi_;
  }
  // Every board's reading task ends; read failures are no longer reported.
  stop_->request_stop();
  // Stops the board's background function (the BRC pulse).
  if (pi) pi->close();
  MutexLock lock(mu_);
  // A failed close is logged and the loop goes on, so one bad port does not keep the others open.
  // The entries stay in boards_, and Inventory still lists them.
  for (const Board& b : boards_) {
    if (!b.link || !b.link->connection) continue;
    if (Error err = b.link->connection->close(); err && logger_)
      logger_->logf("close rover peripheral {} on {}: {}", b.metadata.id, b.link->devicePath,
                    err.message());
  }
}

// The same object is stored as role provider and as link; the link is what gives SetControl and
// Close access to the client and the connection.
void PeripheralManager::addBoard(std::shared_ptr<managedPeripheral> board) {
  RoverPeripheralMetadata metadata = board->metadata;
  MutexLock lock(mu_);
  boards_.push_back(Board{board, std::move(metadata), board});
}

// Call this before any client takes its token: Close stops only the source in place at that
// moment, not one replaced here.
std::stop_token PeripheralManager::deriveStop(std::stop_token parent) {
  stop_ = std::make_unique<ChildStopSource>(std::move(parent));
  return stop_->token();
}

managedPeripheral::managedPeripheral(int index, std::string path, std::shared_ptr<SerialPort> port,
                                     std::shared_ptr<FirmataClient> firmata,
                                     PeripheralDescription desc, FirmataCapabilities caps)
    : description(std::move(desc)),
      client(std::move(firmata)),
      connection(std::move(port)),
      devicePath(std::move(path)),
      capabilities(std::move(caps)) {
  metadata.id = fmt::format("firmata-{}", index);
  metadata.name = description.Name;
  // Reads the description member, since the parameter has been moved from by now. If two controls
  // share an id, both are listed in the metadata but emplace keeps the first for lookup.
  for (const PeripheralControl& c : description.Controls) {
    metadata.controls.push_back(RoverPeripheralControl{c.ID, c.Type, c.Name, c.Mode, c.Minimum,
                                                       c.Maximum, c.MaximumLength});
    controls.emplace(c.ID, c);
  }
}

bool managedPeripheral::hasRole(std::string_view key) const {
  const auto& r = description.RoverControls;
  if (key == kRoleCameraServo) return r.CameraServo.has_value();
  if (key == kRoleHeadlight) return r.Headlight.has_value();
  if (key == kRoleLaser) return r.Laser.has_value();
  return false;
}

Result<std::shared_ptr<CameraServoController>> managedPeripheral::cameraServo(
    std::shared_ptr<Logger> logger) {
  if (!description.RoverControls.CameraServo) return Error("cameraServo not offered");
  auto servo = newFirmataCameraServo(client, metadata.id, *description.RoverControls.CameraServo,
                                     std::move(logger), servoOptions);
  if (!servo) return servo.error();
  return std::shared_ptr<CameraServoController>(std::move(*servo));
}

Result<std::shared_ptr<ToggleController>> managedPeripheral::toggle(
    std::string_view name, std::shared_ptr<Logger> logger) {
  const auto& role =
      name == kRoleLaser ? description.RoverControls.Laser : description.RoverControls.Headlight;
  if (!role) return Error(fmt::format("{} not offered", name));
  auto t = newFirmataToggle(name, client, metadata.id, *role, std::move(logger));
  if (!t) return t.error();
  return std::shared_ptr<ToggleController>(std::move(*t));
}

// The capability list is indexed by pin number, so a report of 20 entries allows pins 0 to 19. The
// range check must precede the lookup.
Error managedPeripheral::requirePinMode(std::string_view label, int pin, uint8_t mode) const {
  if (pin < 0 || static_cast<std::size_t>(pin) >= capabilities.size())
    return Error(fmt::format("{} advertises pin {}, but Firmata reported only {} pins", label, pin,
                             capabilities.size()));
  for (const FirmataPinCapability& c : capabilities[static_cast<std::size_t>(pin)])
    if (c.Mode == mode) return {};
  return Error(
      fmt::format("{} advertises pin {} without required Firmata mode 0x{:02x}", label, pin, mode));
}

// Role pins are only checked here; their modes are not set. The first error ends the work, and
// outputs configured before it stay as they are.
Error managedPeripheral::initializeStandardOutputs() {
  const auto& r = description.RoverControls;
  if (r.CameraServo)
    if (Error err = requirePinMode("cameraServo", r.CameraServo->Pin, kFirmataModeServo))
      return err;
  if (r.Headlight)
    if (Error err = requirePinMode("headlight", r.Headlight->Pin, kFirmataModeOutput)) return err;
  if (r.Laser)
    if (Error err = requirePinMode("laser", r.Laser->Pin, kFirmataModeOutput)) return err;
  for (const PeripheralControl& c : description.Controls) {
    const std::string& type = c.Output.Type;
    // Custom outputs are driven by a message carrying the control's id, so there is no pin to
    // check or configure.
    if (type == "custom") continue;
    const int pin = c.Output.Pin.value_or(0);
    const uint8_t mode = type == "pwm"     ? kFirmataModePWM
                         : type == "servo" ? kFirmataModeServo
                                           : kFirmataModeOutput;
    if (Error err = requirePinMode("control " + c.ID, pin, mode)) return err;
    // 0xF4 is Firmata's set-pin-mode command, followed by the pin and the mode.
    const std::string setMode{'\xF4', static_cast<char>(pin & 0x7F), static_cast<char>(mode)};
    if (type == "pwm") {
      if (Error err = client->write(setMode))
        return Error::wrap(fmt::format("configure control {} as PWM", quote(c.ID)), err);
    } else if (type == "servo") {
      if (Error err = client->write(setMode))
        return Error::wrap(fmt::format("configure control {} as servo", quote(c.ID)), err);
    } else if (type == "digital") {
      if (Error err = client->write(setMode))
        return Error::wrap(fmt::format("configure control {} as digital", quote(c.ID)), err);
      // The same bytes SetControl sends for false: an active-low output is off at level 1, others
      // at level 0.
      const std::string off{'\xF5', static_cast<char>(pin & 0x7F),
                            c.Output.ActiveLow ? '\x01' : '\x00'};
      if (Error err = client->write(off))
        return Error::wrap(fmt::format("initialize digital control {}", quote(c.ID)), err);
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

Result<Json> decodePeripheralControlValue(const PeripheralControl& control, std::string_view raw) {
  if (trim(raw).empty()) return Error("value is required");
  auto parsed = json_parse(raw);
  const Json value = parsed ? std::move(*parsed) : Json();
  // A failed parse also leaves value null, so this flag tells a literal null, which selects the
  // type's empty value, from malformed input, which is an error.
  const bool isNull = parsed && value.is_null();
  if (control.Type == "text") {
    if (isNull) return Json("");
    if (!parsed || !value.is_string()) return Error("value must be text");
    // Without a declared maximum the limit is 0, and only empty text passes.
    const int limit = control.MaximumLength.value_or(0);
    if (code_points(value.get_ref<const std::string&>()) > static_cast<std::size_t>(limit))
      return Error(fmt::format("value must contain at most {} characters", limit));
    return value;
  }
  if (control.Type == "button") {
    if (isNull) return Json(false);
    if (!parsed || !value.is_boolean()) return Error("value must be true or false");
    return value;
  }
  if (control.Type == "number" || control.Type == "slider") {
    int64_t n = 0;
    if (!isNull) {
      const auto v = parsed ? ObjectReader::as_int32(value) : std::nullopt;
      if (!v) return Error("value must be a whole number");
      n = *v;
    }
    // A missing bound counts as 0. Null has become 0 by now and is checked too, so with a range of
    // 5 to 10 it is rejected.
    const int lo = control.Minimum.value_or(0);
    const int hi = control.Maximum.value_or(0);
    if (n < lo || n > hi) return Error(fmt::format("value must be between {} and {}", lo, hi));
    return Json(n);
  }
  return Error(fmt::format("unsupported control type {}", quote(control.Type)));
}

}  // namespace trundled
