#include "rover/trundled/control/sensor_forwarder.h"

#include <algorithm>

#include "rover/trundled/base/encoding.h"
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

SensorForwarder::SensorForwarder(SensorForwarderDeps deps, Duration sensorIdle)
    : deps_(std::move(deps)), sensorIdle_(sensorIdle) {}

RoverState SensorForwarder::state() const {
  MutexLock lock(stateMu_);
  return state_;
}

void SensorForwarder::refreshState() {
  // The controllers are asked before stateMu_ is taken.
  RoverState next;
  if (deps_.headlight) next.headlightOn = deps_.headlight->On();
  if (deps_.laser) next.laserOn = deps_.laser->On();
  bool changed = false;
  {
    MutexLock lock(stateMu_);
    changed = state_.to_json() != next.to_json();
    state_ = next;
  }
  if (changed) stateChanged_.try_push(true);
}

void SensorForwarder::attach(WebSocketConnection& conn, std::shared_ptr<ConnectionRecord> record) {
  WebSocketConnection* c = &conn;
  auto watch = std::make_shared<Watch>();
  watch->record = std::move(record);
  // The start of the connection counts as a frame.
  c->post([this, c, watch] {
    watch->lastSteady = std::chrono::steady_clock::now();
    watch->lastFrame = deps_.clock->now();
    watch->seen = watch->lastSteady;
    watch->idleSince = watch->lastSteady;
    watchSensors(*c, watch);
  });
  auto forward = [this, c, watch] { forward_frames(*c, *watch); };
  deps_.frames->set_on_push([c, forward] { c->post(forward); });
  c->post(forward);  // frames that queued before this connection
  // A change raised before this connection is covered by the state sent now.
  stateChanged_.try_pop();
  auto stateNow = [this, c] { send_state(*c); };
  stateChanged_.set_on_push([c, stateNow] { c->post(stateNow); });
  c->post(stateNow);
}

void SensorForwarder::detach() {
  deps_.frames->set_on_push(nullptr);
  stateChanged_.set_on_push(nullptr);
}

void SensorForwarder::forward_frames(WebSocketConnection& conn, Watch& watch) {
  const Clock& clock = *deps_.clock;
  while (std::optional<std::string> frame = deps_.frames->try_pop()) {
    if (watch.sendFailed) continue;
    watch.lastSteady = std::chrono::steady_clock::now();
    watch.lastFrame = clock.now();
    // The first frame after a silence ends its episode.
    deps_.safety->closeSensorWatchdogEpisode();
    // {"type":"sensor","ts":...,"data":"..."}, written directly: base64 text
    // needs no escaping.
    std::string message = R"({"type":"sensor","ts":)";
    message += std::to_string(clock.unix_millis());
    message += R"(,"data":")";
    message += base64_encode(*frame);
    message += R"("})";
    // Queued without waiting for it to go out: the connection sends in order
    // and ends itself when the server stops taking messages.
    if (Error err = conn.send_text(std::move(message))) {
      deps_.log->logf("sensor send failed: {}", err.message());
      watch.sendFailed = true;
    }
  }
}

void SensorForwarder::send_state(WebSocketConnection& conn) {
  stateChanged_.try_pop();  // this message covers the change
  if (conn.send_text(json_compact(state_message(state())))) conn.drop();
}

// Wakes once per idle period, not per frame.
void SensorForwarder::watchSensors(WebSocketConnection& conn, std::shared_ptr<Watch> watch) {
  using steady = std::chrono::steady_clock;
  const steady::duration wait =
      std::max(watch->idleSince + sensorIdle_.chrono() - steady::now(), steady::duration{});
  WebSocketConnection* c = &conn;
  conn.post_after(wait, [this, c, watch] {
    if (watch->record->stop.stop_requested()) return;
    if (watch->lastSteady != watch->seen) {
      // A frame came meanwhile (the forwarder has ended the episode already):
      // the period starts again from it, or from the end of the last recovery
      // when that came later.
      watch->seen = watch->lastSteady;
      watch->idleSince = std::max(watch->idleSince, watch->seen);
      return watchSensors(*c, watch);
    }
    // The recovery writes to the robot and pauses between its steps: on the
    // client's loop, not here. The next period starts when it is done.
    deps_.loop->post([this, c, watch, lastFrame = watch->lastFrame] {
      if (watch->record->stop.stop_requested()) return;
      deps_.safety->sensorWatchdogStep(lastFrame, watch->lastRecovery);
      watch->record->post([this, c, watch] {
        watch->idleSince = steady::now();
        watchSensors(*c, watch);
      });
    });
  });
}

}  // namespace trundled
