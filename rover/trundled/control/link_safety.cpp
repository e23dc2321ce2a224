/*
 * Acts on two kinds of silence: a lost control link and a sensor stream without frames. A lost
 * link starts two delayed tasks, a dock seek and a reboot; a new connection cancels them, and each
 * task checks the link state again when it runs, as it may already be under way by then. The
 * sensor watchdog restarts the stream while holding off other commands, and groups repeated
 * attempts into one episode, so that the console is not told of each restart. The three mutexes
 * guard separate state and are never held together, and console notices go out after they are
 * released.
 */
#include "rover/trundled/control/link_safety.h"

#include <fmt/format.h>

#include <thread>

#include "rover/trundled/base/subprocess.h"

namespace trundled {

LinkSafety::LinkSafety(LinkSafetyDeps deps, LinkSafetyOptions options)
    : deps_(std::move(deps)), opts_(options) {}

void LinkSafety::emitEvent(std::string name, Json data) {
  publish_event(deps_.events.get(), *deps_.clock, std::move(name), std::move(data));
}

// The link-loss timers wait on the client's loop; an action that is already
// running there finds the state it acts on under connMu_.
void LinkSafety::markConnected() {
  bool wasDown = false;
  {
    MutexLock lock(connMu_);
    wasDown = !connected_;
    connected_ = true;
    // Cleared so that the next outage can seek the dock and reboot again.
    seekIssued_ = false;
    rebootIssued_ = false;
    for (std::optional<TaskLoop::TaskId>* timer : {&disconnectT_, &rebootT_}) {
      // Cancelling alone is not enough: markDisconnected starts a timer only where no id is
      // stored, so the id has to go as well.
      if (*timer) deps_.loop->cancel(**timer);
      timer->reset();
    }
  }
  if (wasDown) notify(deps_.console, "Control server connected.");
}

void LinkSafety::markDisconnected() {
  if (deps_.commands->stopping()) return;
  bool wasUp = false;
  {
    MutexLock lock(connMu_);
    // The link starts out as down, so a first connection attempt that fails starts the timers
    // without announcing a loss.
    wasUp = connected_;
    connected_ = false;
    // The id stays stored even after the task has run, so repeated calls in one outage do not push
    // the deadline back. With the default delay, a loss at 0 s reported again at 40 s still leads
    // to a seek at 60 s.
    if (!disconnectT_)
      disconnectT_ =
          deps_.loop->post_after(opts_.dockSeekDelay, [this] { handleDisconnectTimeout(); });
    if (!rebootT_)
      rebootT_ = deps_.loop->post_after(opts_.rebootDelay, [this] { handleRebootTimeout(); });
  }
  if (wasUp)
    notify(deps_.console,
           "Control server connection lost. Automatic dock seek in 1 minute; rover reboot in 6 "
           "minutes if the connection is not restored.");
}

void LinkSafety::withdraw_timers() {
  MutexLock lock(connMu_);
  if (disconnectT_) deps_.loop->cancel(*disconnectT_);
  if (rebootT_) deps_.loop->cancel(*rebootT_);
}

void LinkSafety::resume() {
  bool down = false;
  {
    MutexLock lock(connMu_);
    down = !connected_;
  }
  if (down) markDisconnected();
}

void LinkSafety::handleDisconnectTimeout() {
  deps_.commands->exclusive([this] {
    {
      MutexLock lock(connMu_);
      // Checked inside the exclusive section, because the link may have come back while this
      // waited for a running command.
      if (connected_ || seekIssued_) return;
      // Set before the attempt, so a seek that fails is logged but not tried again in the same
      // outage.
      seekIssued_ = true;
    }
    notify(deps_.console,
           "Control server has been disconnected for 1 minute. Seeking the dock now.");
    if (Error err = deps_.adapter->SeekDock())
      deps_.log->logf("seek dock on disconnect failed: {}", err.message());
    else
      deps_.log->log("seek dock issued after websocket disconnect");
  });
}

void LinkSafety::handleRebootTimeout() {
  if (deps_.commands->stopping()) return;
  {
    MutexLock lock(connMu_);
    if (connected_ || rebootIssued_) return;
    rebootIssued_ = true;
  }
  notify(deps_.console,
         "Control server has been disconnected for 6 minutes. Rebooting the rover now.");
  deps_.log->log("rebooting rover after prolonged websocket disconnect");
  if (Error err = start_detached_reaped(ProcessSpec{{"systemctl", "reboot"}}))
    deps_.log->logf("reboot command failed: {}", err.message());
}

void LinkSafety::sensorWatchdogStep(Clock::time_point lastFrame,
                                    std::optional<Clock::time_point>& lastRecovery) {
  const Clock::time_point now = deps_.clock->now();
  if (lastRecovery && now - *lastRecovery < opts_.recoverySpacing.chrono()) return;
  Duration idle = now - lastFrame;
  // A clock that was set back can put the last frame in the future; the configured idle time then
  // stands in for the negative one.
  if (idle.ns < 0) idle = opts_.sensorIdle;
  recoverSensorStream(idle, opts_.recoveryPause);
  // The clock is read again because the recovery waits for the commands and pauses between its
  // steps. The spacing thus runs from its end, whether it succeeded or failed.
  lastRecovery = deps_.clock->now();
}

void LinkSafety::recoverSensorStream(Duration idle, Duration pause) {
  deps_.commands->exclusive([&] {
    {
      MutexLock lock(recoverMu_);
      if (recovering_) return;
      recovering_ = true;
    }
    beginWatchdogRecovery();
    // Runs on every way out, the early returns on failure included. The episode state is settled
    // before recovering_ is cleared; otherwise a new recovery could begin and have its fresh marks
    // wiped by the end of this one.
    struct Done {
      LinkSafety* s;
      ~Done() {
        s->endWatchdogRecovery();
        MutexLock lock(s->recoverMu_);
        s->recovering_ = false;
      }
    } done{this};

    const int64_t idleMs = idle.milliseconds();
    emitEvent("sensorWatchdog.restart", Json{{"idleMs", idleMs}});
    if (openSensorWatchdogEpisode())
      notify(deps_.console,
             fmt::format("Sensor watchdog is restarting the Roomba sensor stream after "
                         "{:.1f} seconds without data.",
                         idle.seconds()));
    auto failed = [this](std::string_view step, std::string_view during, const Error& err) {
      deps_.log->logf("watchdog {} failed: {}", step, err.message());
      emitEvent("sensorWatchdog.error", Json{{"error", err.message()}});
      notify(deps_.console,
             fmt::format("Sensor watchdog recovery failed while {}: {}", during, err.message()));
    };
    if (Error err = deps_.adapter->StartOI())
      return failed("start OI", "starting the Roomba OI", err);
    // Sleeps on the calling thread with the commands still held off, so none of them comes between
    // the two steps.
    std::this_thread::sleep_for(pause.chrono());
    if (Error err = deps_.adapter->StartSensorStream(kSensorPackets))
      return failed("start stream", "starting the sensor stream", err);
    emitEvent("sensorWatchdog.ok", Json{{"idleMs", idleMs}});
    // Success here means only that both commands were sent. The episode stays open until a frame
    // arrives, and further successes within it are not announced.
    if (markSensorWatchdogCommandsOK())
      notify(deps_.console,
             "Sensor watchdog successfully sent the sensor-stream restart commands.");
  });
}

bool LinkSafety::openSensorWatchdogEpisode() {
  MutexLock lock(watchdogMu_);
  if (watchdogOpen_) return false;
  watchdogOpen_ = true;
  watchdogOK_ = false;
  return true;
}

bool LinkSafety::markSensorWatchdogCommandsOK() {
  MutexLock lock(watchdogMu_);
  if (watchdogOK_) return false;
  watchdogOK_ = true;
  return true;
}

void LinkSafety::closeSensorWatchdogEpisode() {
  MutexLock lock(watchdogMu_);
  if (watchdogRecovering_) {
    // The recovery's own lines come first; it closes the episode as it ends.
    watchdogFrameDuringRecovery_ = true;
    return;
  }
  watchdogOpen_ = false;
  watchdogOK_ = false;
}

void LinkSafety::beginWatchdogRecovery() {
  MutexLock lock(watchdogMu_);
  watchdogRecovering_ = true;
  // Forgets frames from before this recovery; only one that arrives during it may close the
  // episode at its end.
  watchdogFrameDuringRecovery_ = false;
}

void LinkSafety::endWatchdogRecovery() {
  MutexLock lock(watchdogMu_);
  watchdogRecovering_ = false;
  // Without a frame the episode stays open, so the next recovery does not announce its restart
  // again.
  if (watchdogFrameDuringRecovery_) {
    watchdogOpen_ = false;
    watchdogOK_ = false;
  }
}

}  // namespace trundled
