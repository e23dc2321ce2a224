/*
 * Gives each actuator role of the rover a controller, or a reason why it has none. The peripheral
 * manager is asked for the camera servo, the headlight and the laser in turn, after the board's
 * own pins have joined it when enabled. A role that fails leaves a null controller and a stored
 * message instead of ending bring-up, and the broadcasts later show both.
 */
#include "rover/trundled/daemon/hardware_selection.h"

#include <fmt/format.h>

namespace trundled {

namespace {

template <class T>
std::string backend(const std::shared_ptr<T>& controller) {
  // A null controller is a normal outcome here, so a rover without a laser reads "laser via
  // disabled".
  return controller ? controller->BackendDescription() : "disabled";
}

// Keeps the controller, or records "<label> unavailable: <error>".
template <class T>
std::shared_ptr<T> take(Result<std::shared_ptr<T>> result, const char* label,
                        RoverHardwareControllers& out, Logger* logger) {
  if (result) return std::move(*result);
  std::string line = fmt::format("{} unavailable: {}", label, result.error().message());
  if (logger != nullptr) logger->log(line);
  // Logged before this point because the move gives the text away.
  out.startupMessages.push_back(std::move(line));
  return nullptr;
}

}  // namespace

std::vector<std::string> RoverHardwareControllers::StartupBroadcasts() const {
  std::vector<std::string> lines = startupMessages;
  lines.push_back(
      fmt::format("Rover hardware ready: camera servo via {}, headlight via {}, laser via {}.",
                  backend(cameraServo), backend(headlight), backend(laser)));
  return lines;
}

void RoverHardwareControllers::Close() {
  if (laser) laser->Close();
  if (headlight) headlight->Close();
  if (cameraServo) cameraServo->Close();
}

Result<RoverHardwareControllers> ResolveRoverHardwareControllers(
    const Config& config, const std::shared_ptr<PeripheralManager>& manager,
    std::shared_ptr<Logger> logger) {
  return resolveRoverHardwareControllers(config, manager, std::move(logger), nativeFactories());
}

Result<RoverHardwareControllers> resolveRoverHardwareControllers(
    const Config& config, const std::shared_ptr<PeripheralManager>& manager,
    std::shared_ptr<Logger> logger, nativeHardwareControllerFactories factories) {
  RoverHardwareControllers out;
  // Without a manager this is still a success: three null controllers and no messages.
  if (!manager) return out;
  // Must come before the requests below, or the board's own pins could not be chosen for them.
  if (config.PiGpio.Enabled)
    manager->setPiGPIOProvider(
        std::make_shared<piGPIOPeripheral>(config.PiGpio, std::move(factories)));
  out.cameraServo = take(manager->NewCameraServo(logger), "camera servo", out, logger.get());
  out.headlight = take(manager->NewToggle(kRoleHeadlight, logger), "headlight", out, logger.get());
  out.laser = take(manager->NewToggle(kRoleLaser, logger), "laser", out, logger.get());
  return out;
}

}  // namespace trundled
