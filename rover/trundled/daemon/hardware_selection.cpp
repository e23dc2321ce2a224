/*
 * Turns the peripheral manager's providers into one controller for each actuator role and reports
 * the outcome as text. Resolving registers the Pi GPIO provider if enabled, then asks the manager
 * for the servo, headlight and laser in turn. A role that fails becomes a null pointer plus a
 * message, so the other roles still come up.
 */
#include "rover/trundled/daemon/hardware_selection.h"

#include <fmt/format.h>

namespace trundled {

namespace {

// A null controller reads as "disabled", also when its role failed: the summary then says "laser
// via disabled" after the line giving the error.
template <class T>
std::string backend(const std::shared_ptr<T>& controller) {
  return controller ? controller->backend_description() : "disabled";
}

// Keeps the controller, or records "<label> unavailable: <error>".
template <class T>
std::shared_ptr<T> take(Result<std::shared_ptr<T>> result, const char* label,
                        RoverHardwareControllers& out, Logger* logger) {
  if (result) return std::move(*result);
  std::string line = fmt::format("{} unavailable: {}", label, result.error().message());
  // Logged before the move below empties the line.
  if (logger != nullptr) logger->log(line);
  out.startup_messages.push_back(std::move(line));
  return nullptr;
}

}  // namespace

std::vector<std::string> RoverHardwareControllers::startup_broadcasts() const {
  // Works on a copy, so repeated calls give the same lines.
  std::vector<std::string> lines = startup_messages;
  lines.push_back(
      fmt::format("Rover hardware ready: camera servo via {}, headlight via {}, laser via {}.",
                  backend(camera_servo), backend(headlight), backend(laser)));
  return lines;
}

void RoverHardwareControllers::close() {
  if (laser) laser->close();
  if (headlight) headlight->close();
  if (camera_servo) camera_servo->close();
}

Result<RoverHardwareControllers> resolve_rover_hardware_controllers(
    const Config& config, const std::shared_ptr<PeripheralManager>& manager,
    std::shared_ptr<Logger> logger) {
  return resolve_rover_hardware_controllers(config, manager, std::move(logger), native_factories());
}

Result<RoverHardwareControllers> resolve_rover_hardware_controllers(
    const Config& config, const std::shared_ptr<PeripheralManager>& manager,
    std::shared_ptr<Logger> logger, NativeHardwareControllerFactories factories) {
  RoverHardwareControllers out;
  // Without a manager all roles stay null and no failure is recorded.
  if (!manager) return out;
  // Must come before the requests below, or the manager could not offer these pins for a role.
  if (config.pi_gpio.enabled)
    manager->set_pi_gpio_provider(
        std::make_shared<PiGPIOPeripheral>(config.pi_gpio, std::move(factories)));
  out.camera_servo = take(manager->new_camera_servo(logger), "camera servo", out, logger.get());
  out.headlight = take(manager->new_toggle(kRoleHeadlight, logger), "headlight", out, logger.get());
  out.laser = take(manager->new_toggle(kRoleLaser, logger), "laser", out, logger.get());
  return out;
}

}  // namespace trundled
