// What the server sees of the rover on the control connection: sensor frames
// as they arrive and the actuator state whenever it changes. Events go to the
// shared event queue, which the management channel drains.

#include <algorithm>
#include <optional>

#include "rover/trundled/base/encoding.h"
#include "rover/trundled/base/stop.h"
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

void WSClient::forwardSensorFrames(WebSocketConnection& conn, SensorActivity& activity) {
  while (std::optional<std::string> frame = sensorFrames_->try_pop()) {
    if (activity.sendFailed) continue;
    activity.note(clock_.now());
    closeSensorWatchdogEpisode();  // the first frame after a silence ends its episode
    const Json message = {
        {"type", "sensor"}, {"ts", clock_.unix_millis()}, {"data", base64_encode(*frame)}};
    // Queued without waiting for it to go out: the connection sends in order
    // and ends itself when the server stops taking messages.
    if (Error err = conn.send_text(json_compact(message))) {
      log_->logf("sensor send failed: {}", err.message());
      activity.sendFailed = true;
    }
  }
}

void WSClient::watchSensors(std::stop_token stop, SensorActivity& activity) {
  using steady = std::chrono::steady_clock;
  steady::time_point seen;  // the last frame this thread knows of
  Clock::time_point lastFrame;
  {
    std::lock_guard lock(activity.mu);
    seen = activity.lastSteady;
    lastFrame = activity.lastFrame;
  }
  steady::time_point since = seen;  // start of the current idle period
  std::optional<Clock::time_point> lastRecovery;
  // Wakes once per idle period, not per frame: a frame that came meanwhile
  // starts a new period (the forwarder has ended the episode already).
  while (sleep_for(stop, since + opts_.sensorIdle.chrono() - steady::now())) {
    bool arrived = false;
    {
      std::lock_guard lock(activity.mu);
      if (activity.lastSteady != seen) {
        arrived = true;
        seen = activity.lastSteady;
        lastFrame = activity.lastFrame;
      }
    }
    if (arrived) {
      since = std::max(since, seen);
      continue;
    }
    sensorWatchdogStep(lastFrame, lastRecovery);
    since = steady::now();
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
