/*
 * Turns loss of the control link and silence of the sensor stream into timed commands to the
 * robot. Calls from other threads are posted to one loop, which alone touches the plain flags and
 * timers, so these need no lock; only the episode hint is atomic. A lost link starts two timers
 * whose handlers recheck the flags under the command lock before they act. A sensor recovery sends
 * Start, waits as a delayed task and then requests the stream; its callback runs whether or not
 * the commands succeed.
 */
#include "rover/trundled/control/link_safety.h"

#include <fmt/format.h>

#include <cassert>

#include "rover/trundled/base/subprocess.h"

namespace trundled {

LinkSafety::LinkSafety(LinkSafetyDeps deps, LinkSafetyOptions options)
    : deps_(std::move(deps)), opts_(options) {}

void LinkSafety::on_loop_only() const {
  assert(deps_.loop->on_it() && "link safety state is the control loop's");
}

void LinkSafety::emit_event(std::string name, Json data) {
  publish_event(deps_.events.get(), *deps_.clock, std::move(name), std::move(data));
}

void LinkSafety::mark_connected() {
  deps_.loop->post([this] { link_up(); });
}

// Whether control is stopped counts as of the call, not as of the task: a
// loss reported before a stop starts the timers that the stop's withdrawal,
// queued behind it, withdraws.
void LinkSafety::mark_disconnected() {
  deps_.loop->post([this, stopped = deps_.commands->stopping()] { link_down(stopped); });
}

void LinkSafety::withdraw_timers() {
  deps_.loop->post([this] {
    on_loop_only();
    seek_timer_.cancel();
    reboot_timer_.cancel();
  });
}

void LinkSafety::resume() {
  deps_.loop->post([this, stopped = deps_.commands->stopping()] {
    on_loop_only();
    // A link that has never been up also gets here: its timers start, but with neither connected_
    // nor loss_unannounced_ set no alert is printed.
    if (!connected_) link_down(stopped);
  });
}

void LinkSafety::link_up() {
  on_loop_only();
  const bool was_down = !connected_;
  connected_ = true;
  loss_unannounced_ = false;
  seek_issued_ = false;
  reboot_issued_ = false;
  timers_started_ = false;
  seek_timer_.cancel();
  reboot_timer_.cancel();
  if (was_down) notify(deps_.console, "Control server connected.");
}

void LinkSafety::link_down(bool stopped) {
  on_loop_only();
  // A loss noted while control was stopped has already cleared connected_, so the second flag
  // carries the alert over: up, stop, loss, resume gives one alert, at the resume.
  const bool was_up = connected_ || loss_unannounced_;
  connected_ = false;
  if (stopped) {
    // Control resumes with this loss (resume()).
    loss_unannounced_ = was_up;
    return;
  }
  loss_unannounced_ = false;
  // A repeated loss report does not push the deadlines back. Both delays count from the same
  // moment, so with the defaults the reboot comes 300 seconds after the dock seek.
  if (!timers_started_) {
    timers_started_ = true;
    seek_timer_ =
        deps_.loop->post_after(opts_.dock_seek_delay, [this] { handle_disconnect_timeout(); });
    reboot_timer_ = deps_.loop->post_after(opts_.reboot_delay, [this] { handle_reboot_timeout(); });
  }
  if (was_up)
    notify(deps_.console,
           "Control server connection lost. Automatic dock seek in 1 minute; rover reboot in 6 "
           "minutes if the connection is not restored.");
}

void LinkSafety::handle_disconnect_timeout() {
  on_loop_only();
  deps_.commands->exclusive([this] {
    if (connected_ || seek_issued_) return;
    // Set before the command goes out: a failed seek is logged and not tried again until link_up
    // clears the flag, while the reboot timer runs on.
    seek_issued_ = true;
    notify(deps_.console,
           "Control server has been disconnected for 1 minute. Seeking the dock now.");
    if (Error err = deps_.adapter->seek_dock())
      deps_.log->logf("seek dock on disconnect failed: {}", err.message());
    else
      deps_.log->log("seek dock issued after websocket disconnect");
  });
}

// Under the command lock like the dock seek: once a stop has returned, no
// reboot starts.
void LinkSafety::handle_reboot_timeout() {
  on_loop_only();
  deps_.commands->exclusive([this] {
    if (connected_ || reboot_issued_) return;
    reboot_issued_ = true;
    notify(deps_.console,
           "Control server has been disconnected for 6 minutes. Rebooting the rover now.");
    deps_.log->log("rebooting rover after prolonged websocket disconnect");
    if (Error err = start_detached_reaped(ProcessSpec{{"systemctl", "reboot"}}))
      deps_.log->logf("reboot command failed: {}", err.message());
  });
}

void LinkSafety::sensor_watchdog_step(Clock::TimePoint last_frame,
                                      std::optional<Clock::TimePoint> last_recovery,
                                      std::function<void(std::optional<Clock::TimePoint>)> done) {
  on_loop_only();
  const Clock::TimePoint now = deps_.clock->now();
  if (last_recovery && now - *last_recovery < opts_.recovery_spacing.chrono()) return done({});
  Duration idle = now - last_frame;
  // The clock can step backwards and make the silence negative; the configured idle period then
  // stands in for it in the event and the console line.
  if (idle.ns < 0) idle = opts_.sensor_idle;
  // The end time is taken when the callback runs and is reported after a failed recovery too, so
  // failed attempts are also spaced by recovery_spacing.
  recover_sensor_stream(idle, opts_.recovery_pause,
                        [this, done = std::move(done)] { done(deps_.clock->now()); });
}

void LinkSafety::recovery_failed(std::string_view step, std::string_view during, const Error& err) {
  deps_.log->logf("watchdog {} failed: {}", step, err.message());
  emit_event("sensorWatchdog.error", Json{{"error", err.message()}});
  notify(deps_.console,
         fmt::format("Sensor watchdog recovery failed while {}: {}", during, err.message()));
}

void LinkSafety::recover_sensor_stream(Duration idle, Duration pause, std::function<void()> done) {
  if (recovering_) return done();
  const int64_t idle_ms = idle.milliseconds();
  bool paused = false;
  deps_.commands->exclusive([&] {
    recovering_ = true;
    watchdog_frame_during_recovery_ = false;
    // Raised before any command goes out, so that a frame arriving from now on is handed to the
    // loop and noted.
    update_episode_hint();
    emit_event("sensorWatchdog.restart", Json{{"idleMs", idle_ms}});
    if (open_sensor_watchdog_episode())
      notify(deps_.console,
             fmt::format("Sensor watchdog is restarting the Roomba sensor stream after "
                         "{:.1f} seconds without data.",
                         idle.seconds()));
    if (Error err = deps_.adapter->start_oi())
      return recovery_failed("start OI", "starting the Roomba OI", err);
    paused = true;
  });
  if (!paused) {
    // Still false when exclusive ran nothing because control is stopped; set when Start was tried
    // and failed, and then the recovery must be ended here.
    if (recovering_) end_recovery();
    return done();
  }
  // The robot needs the pause between Start and the stream request; commands
  // go on meanwhile.
  pause_timer_ = deps_.loop->post_after(pause, [this, idle_ms, done = std::move(done)] {
    finish_recovery_half(idle_ms);
    done();
  });
}

void LinkSafety::finish_recovery_half(int64_t idle_ms) {
  on_loop_only();
  deps_.commands->exclusive([&] {
    if (Error err = deps_.adapter->start_sensor_stream(kSensorPackets))
      return recovery_failed("start stream", "starting the sensor stream", err);
    emit_event("sensorWatchdog.ok", Json{{"idleMs", idle_ms}});
    if (mark_sensor_watchdog_commands_ok())
      notify(deps_.console,
             "Sensor watchdog successfully sent the sensor-stream restart commands.");
  });
  // Reached also when the request failed or control was stopped during the pause; otherwise
  // recovering_ would stay set and each later recovery would return at once.
  end_recovery();
}

void LinkSafety::end_recovery() {
  recovering_ = false;
  // Without a frame the episode stays open, so the next recovery in the same silence sends its
  // events but prints no second restart line.
  if (watchdog_frame_during_recovery_) {
    watchdog_open_ = false;
    watchdog_ok_ = false;
  }
  update_episode_hint();
}

bool LinkSafety::open_sensor_watchdog_episode() {
  if (watchdog_open_) return false;
  watchdog_open_ = true;
  watchdog_ok_ = false;
  update_episode_hint();
  return true;
}

bool LinkSafety::mark_sensor_watchdog_commands_ok() {
  if (watchdog_ok_) return false;
  watchdog_ok_ = true;
  return true;
}

void LinkSafety::update_episode_hint() {
  // Must follow every change of the two flags: with a hint left false, the I/O thread would skip
  // the close.
  episode_hint_.store(watchdog_open_ || recovering_, std::memory_order_release);
}

// Per frame on the I/O thread: while no episode is open, nothing to do and no
// hand-off.
void LinkSafety::close_sensor_watchdog_episode() {
  if (!episode_hint_.load(std::memory_order_acquire)) return;
  deps_.loop->post([this] { close_episode(); });
}

void LinkSafety::close_episode() {
  on_loop_only();
  if (recovering_) {
    // The recovery's own lines come first; it closes the episode as it ends.
    watchdog_frame_during_recovery_ = true;
    return;
  }
  watchdog_open_ = false;
  watchdog_ok_ = false;
  update_episode_hint();
}

}  // namespace trundled
