// What the server sees of the rover on the control connection: sensor frames
// as they arrive and the actuator state whenever it changes. Events go to the
// shared event queue, which the management channel drains.

#include <optional>

#include "rover/trundled/base/encoding.h"
#include "rover/trundled/control/ws_client.h"
#include "rover/trundled/platform/websocket.h"

namespace trundled {

Json RoverState::to_json() const {
  auto state = [](const std::optional<bool>& on) { return on ? Json(*on) : Json(nullptr); };
  return Json{{"headlightOn", state(headlightOn)}, {"laserOn", state(laserOn)}};
}

namespace {

Json state_message(const RoverState& state) {
  return Json{{"state", state.to_json()}, {"type", "roverState"}};
}

}  // namespace

void WSClient::emitEvent(std::string name, Json data) {
  publish_event(events_.get(), clock_, std::move(name), std::move(data));
}

RoverState WSClient::roverState() const {
  std::lock_guard lock(stateMu_);
  return roverState_;
}

void WSClient::refreshState() {
  // The controllers are asked before stateMu_ is taken.
  RoverState next;
  if (headlight_) next.headlightOn = headlight_->On();
  if (laser_) next.laserOn = laser_->On();
  bool changed = false;
  {
    std::lock_guard lock(stateMu_);
    changed = roverState_.to_json() != next.to_json();
    roverState_ = next;
  }
  if (changed) stateChanged_.try_push(true);
}

void WSClient::forwardSensors(std::stop_token stop, WebSocketConnection& conn) {
  Clock::time_point lastFrame = clock_.now();
  std::optional<Clock::time_point> lastRecovery;
  while (!stop.stop_requested()) {
    std::optional<std::string> frame = sensorFrames_->pop_for(stop, opts_.sensorIdle.chrono());
    if (stop.stop_requested()) return;
    if (!frame) {
      sensorWatchdogStep(lastFrame, lastRecovery);
      continue;
    }
    closeSensorWatchdogEpisode();
    lastFrame = clock_.now();
    const Json message = {
        {"type", "sensor"}, {"ts", clock_.unix_millis()}, {"data", base64_encode(*frame)}};
    if (Error err = writeJSON(stop, conn, message)) {
      log_->logf("sensor send failed: {}", err.message());
      return;
    }
  }
}

void WSClient::forwardState(std::stop_token stop, WebSocketConnection& conn) {
  // A change raised before this connection is covered by the state sent now.
  stateChanged_.try_pop();
  while (true) {
    if (writeJSON(stop, conn, state_message(roverState()))) {
      if (!stop.stop_requested()) conn.drop();
      return;
    }
    if (!stateChanged_.pop(stop)) return;
  }
}

}  // namespace trundled
