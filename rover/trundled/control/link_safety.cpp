// Keeping the robot safe around the control link: the dock seek and reboot
// after a long outage, the sensor watchdog, standing still before a system
// action, and the side brush that runs while the wheels turn.

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "rover/trundled/base/subprocess.h"
#include "rover/trundled/control/ws_client.h"
#include "rover/trundled/robot/auto_charge.h"

namespace trundled {

void WSClient::markConnected() {
  std::unique_ptr<OneShotTimer> seek, reboot;
  bool wasDown = false;
  {
    std::lock_guard lock(connMu_);
    wasDown = !connected_;
    connected_ = true;
    seekIssued_ = false;
    rebootIssued_ = false;
    if (disconnectT_) disconnectT_->stop();
    if (rebootT_) rebootT_->stop();
    seek = std::move(disconnectT_);
    reboot = std::move(rebootT_);
  }
  // The dropped timers are destroyed here, outside connMu_: a destructor
  // waits for an action that is already running, and the action takes connMu_.
  seek.reset();
  reboot.reset();
  if (wasDown) notify(console_, "Control server connected.");
}

void WSClient::markDisconnected() {
  if (stopping_) return;
  bool wasUp = false;
  {
    std::lock_guard lock(connMu_);
    wasUp = connected_;
    connected_ = false;
    if (!disconnectT_)
      disconnectT_ = std::make_unique<OneShotTimer>(opts_.dockSeekDelay,
                                                    [this] { handleDisconnectTimeout(); });
    if (!rebootT_)
      rebootT_ =
          std::make_unique<OneShotTimer>(opts_.rebootDelay, [this] { handleRebootTimeout(); });
  }
  if (wasUp)
    notify(console_,
           "Control server connection lost. Automatic dock seek in 1 minute; rover reboot in 6 "
           "minutes if the connection is not restored.");
}

void WSClient::handleDisconnectTimeout() {
  std::lock_guard command(commandMu_);
  if (stopping_) return;
  {
    std::lock_guard lock(connMu_);
    if (connected_ || seekIssued_) return;
    seekIssued_ = true;
  }
  notify(console_, "Control server has been disconnected for 1 minute. Seeking the dock now.");
  if (Error err = adapter_->SeekDock())
    log_->logf("seek dock on disconnect failed: {}", err.message());
  else
    log_->log("seek dock issued after websocket disconnect");
}

void WSClient::handleRebootTimeout() {
  if (stopping_) return;
  {
    std::lock_guard lock(connMu_);
    if (connected_ || rebootIssued_) return;
    rebootIssued_ = true;
  }
  notify(console_, "Control server has been disconnected for 6 minutes. Rebooting the rover now.");
  log_->log("rebooting rover after prolonged websocket disconnect");
  if (Error err = start_detached_reaped(ProcessSpec{{"systemctl", "reboot"}}))
    log_->logf("reboot command failed: {}", err.message());
}

// Runs each time the sensor forwarder's idle timer expires.
void WSClient::sensorWatchdogStep(Clock::time_point lastFrame,
                                  std::optional<Clock::time_point>& lastRecovery) {
  const Clock::time_point now = clock_.now();
  if (lastRecovery && now - *lastRecovery < opts_.recoverySpacing.chrono()) return;
  Duration idle = now - lastFrame;
  if (idle.ns < 0) idle = opts_.sensorIdle;
  recoverSensorStream(idle, opts_.recoveryPause);
  lastRecovery = clock_.now();
}

void WSClient::recoverSensorStream(Duration idle, Duration pause) {
  std::lock_guard command(commandMu_);
  if (stopping_) return;
  {
    std::lock_guard lock(recoverMu_);
    if (recovering_) return;
    recovering_ = true;
  }
  beginWatchdogRecovery();
  struct Done {
    WSClient* c;
    ~Done() {
      c->endWatchdogRecovery();
      std::lock_guard lock(c->recoverMu_);
      c->recovering_ = false;
    }
  } done{this};

  const int64_t idleMs = idle.milliseconds();
  emitEvent("sensorWatchdog.restart", Json{{"idleMs", idleMs}});
  if (openSensorWatchdogEpisode())
    notify(console_, fmt::format("Sensor watchdog is restarting the Roomba sensor stream after "
                                 "{:.1f} seconds without data.",
                                 idle.seconds()));
  auto failed = [this](std::string_view step, std::string_view during, const Error& err) {
    log_->logf("watchdog {} failed: {}", step, err.message());
    emitEvent("sensorWatchdog.error", Json{{"error", err.message()}});
    notify(console_,
           fmt::format("Sensor watchdog recovery failed while {}: {}", during, err.message()));
  };
  if (Error err = adapter_->StartOI()) return failed("start OI", "starting the Roomba OI", err);
  std::this_thread::sleep_for(pause.chrono());
  if (Error err = adapter_->StartSensorStream(kSensorPackets))
    return failed("start stream", "starting the sensor stream", err);
  emitEvent("sensorWatchdog.ok", Json{{"idleMs", idleMs}});
  if (markSensorWatchdogCommandsOK())
    notify(console_, "Sensor watchdog successfully sent the sensor-stream restart commands.");
}

bool WSClient::openSensorWatchdogEpisode() {
  std::lock_guard lock(watchdogMu_);
  if (watchdogOpen_) return false;
  watchdogOpen_ = true;
  watchdogOK_ = false;
  return true;
}

bool WSClient::markSensorWatchdogCommandsOK() {
  std::lock_guard lock(watchdogMu_);
  if (watchdogOK_) return false;
  watchdogOK_ = true;
  return true;
}

// Called by the sensor forwarder for every frame.
void WSClient::closeSensorWatchdogEpisode() {
  std::lock_guard lock(watchdogMu_);
  if (watchdogRecovering_) {
    // The recovery's own lines come first; it closes the episode as it ends.
    watchdogFrameDuringRecovery_ = true;
    return;
  }
  watchdogOpen_ = false;
  watchdogOK_ = false;
}

void WSClient::beginWatchdogRecovery() {
  std::lock_guard lock(watchdogMu_);
  watchdogRecovering_ = true;
  watchdogFrameDuringRecovery_ = false;
}

void WSClient::endWatchdogRecovery() {
  std::lock_guard lock(watchdogMu_);
  watchdogRecovering_ = false;
  if (watchdogFrameDuringRecovery_) {
    watchdogOpen_ = false;
    watchdogOK_ = false;
  }
}

Error WSClient::stopMotionForSystemCommand(std::string_view reason) {
  if (Error err = adapter_->DriveDirect(0, 0))
    return Error::wrap(fmt::format("stop drive before {}", reason), err);
  if (Error err = writeMotors(motorPWMPayload{}))
    return Error::wrap(fmt::format("stop aux motors before {}", reason), err);
  if (Error err = adapter_->StartOI())
    return Error::wrap(fmt::format("enter passive mode before {}", reason), err);
  return {};
}

Error WSClient::PrepareShutdown() {
  std::lock_guard command(commandMu_);
  stopping_ = true;
  if (autoCharge_) autoCharge_->SetPaused(true);
  {
    std::lock_guard lock(connMu_);
    if (disconnectT_) disconnectT_->stop();
    if (rebootT_) rebootT_->stop();
  }
  if (horn_) {
    hornPayload stop;
    stop.action = "stop";
    horn_->HandlePayload(&stop).ignore();  // "stop" always succeeds
  }
  return stopMotionForSystemCommand("management action");
}

void WSClient::ResumeControl() {
  std::lock_guard command(commandMu_);
  if (autoCharge_) autoCharge_->SetPaused(false);
  stopping_ = false;
  bool down = false;
  {
    std::lock_guard lock(connMu_);
    down = !connected_;
  }
  if (down) markDisconnected();
}

void WSClient::applyAutoSideBrush(int left, int right) {
  auto restore = [this] {
    autoSideOn_ = false;
    if (Error err = writeMotors(lastAux_))
      log_->logf("auto side brush stop failed: {}", err.message());
  };
  if (!cfg_.AutoSideBrush.Enabled) {
    if (autoSideOn_) restore();
    return;
  }
  if (left != 0 || right != 0) {
    const int speed = std::clamp(cfg_.AutoSideBrush.Speed, -127, 127);
    if (lastAux_.side != 0 || speed == 0) {
      autoSideOn_ = false;
      return;
    }
    if (autoSideOn_) return;
    if (Error err = writeMotors(motorPWMPayload{lastAux_.main, speed, lastAux_.vacuum}))
      log_->logf("auto side brush start failed: {}", err.message());
    else
      autoSideOn_ = true;
    return;
  }
  if (autoSideOn_) restore();
}

}  // namespace trundled
