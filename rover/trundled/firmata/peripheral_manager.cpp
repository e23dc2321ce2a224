#include "rover/trundled/firmata/peripheral_manager.h"

#include <fmt/format.h>

#include <mutex>

#include "rover/trundled/base/text.h"

namespace trundled {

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

void PeripheralManager::addBoard(std::shared_ptr<roverRoleProvider> board,
                                 RoverPeripheralMetadata metadata) {
  std::unique_lock lock(mu_);
  boards_.push_back(Board{std::move(board), std::move(metadata)});
}

void PeripheralManager::setPiGPIOProvider(std::shared_ptr<piGPIOPeripheral> provider) {
  std::unique_lock lock(mu_);
  pi_ = std::move(provider);
}

std::shared_ptr<piGPIOPeripheral> PeripheralManager::piGPIOProvider() const {
  std::shared_lock lock(mu_);
  return pi_;
}

Result<std::shared_ptr<roverRoleProvider>> PeripheralManager::roleProvider(
    std::string_view key) const {
  std::shared_lock lock(mu_);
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
  std::shared_lock lock(mu_);
  std::vector<RoverPeripheralMetadata> list;
  for (const Board& b : boards_) list.push_back(b.metadata);
  if (pi_) list.push_back(RoverPeripheralMetadata{"pi-gpio", "Pi GPIO", {}});
  return list;
}

std::vector<std::string> PeripheralManager::StartupBroadcasts() const {
  std::vector<std::string> lines;
  for (const auto& entry : Inventory())
    lines.push_back(fmt::format("Rover peripheral {} connected as {} with {} additional controls.",
                                quote(entry.name), entry.id, entry.controls.size()));
  if (lines.empty()) lines.emplace_back("No rover peripherals enabled or detected during startup.");
  return lines;
}

Error PeripheralManager::SetControl(std::string_view boardID, std::string_view /*controlID*/,
                                    std::string_view /*value*/) {
  // The board's own pins have no generic controls, so only accessory boards
  // can be named here.
  return Error(fmt::format("unknown peripheral {}", quote(boardID)));
}

void PeripheralManager::Close() {
  std::shared_ptr<piGPIOPeripheral> pi;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    pi = pi_;
  }
  // Stops the board's background function (the BRC pulse).
  if (pi) pi->close();
}

Result<std::shared_ptr<PeripheralManager>> DiscoverPeripheralManager(
    std::stop_token /*stop*/, std::string_view /*robotDevice*/, std::shared_ptr<Logger> logger) {
  return std::make_shared<PeripheralManager>(std::move(logger));
}

}  // namespace trundled
