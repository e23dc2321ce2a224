#pragma once
// Keeping the robot safe around the control link: the dock seek and the
// reboot after a long outage, and the sensor watchdog's recovery of the
// robot's sensor stream with its console episodes.
//
// Threading: the state lives on the control client's loop. The link's ends,
// the withdrawal and the resumption may be called from any thread (they post
// their work there, in the order called); the watchdog step runs on the loop
// only; close_sensor_watchdog_episode is called per forwarded frame on the
// connection's I/O thread and hands work to the loop only while an episode or
// a recovery is open. What the timers and the recovery send to the robot runs
// exclusively with the commands (CommandDispatcher::exclusive), and never
// while control is stopped for a system action; the recovery's pause between
// its two commands is a delayed task, so the command lock is not held through
// it.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/event.h"
#include "rover/trundled/base/executor.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/control/command_dispatch.h"
#include "rover/trundled/platform/console.h"
#include "rover/trundled/robot/serial_adapter.h"

namespace trundled {

struct LinkSafetyOptions {
  Duration dock_seek_delay = std::chrono::seconds(60);
  Duration reboot_delay = std::chrono::seconds(360);
  Duration sensor_idle = std::chrono::seconds(5);
  Duration recovery_spacing = std::chrono::seconds(3);
  Duration recovery_pause = std::chrono::milliseconds(50);
};

// Everything must outlive the link safety; `events` and `console` may be null.
struct LinkSafetyDeps {
  std::shared_ptr<SerialAdapter> adapter;
  std::shared_ptr<EventQueue> events;
  ConsoleNotifier* console = nullptr;
  std::shared_ptr<Logger> log;
  const Clock* clock = nullptr;
  Executor* loop = nullptr;
  CommandDispatcher* commands = nullptr;
};

class LinkSafety {
 public:
  LinkSafety(LinkSafetyDeps deps, LinkSafetyOptions options);

  // The link is up: the timers are withdrawn and forgotten.
  void mark_connected();
  // The link is down: the timers start unless they already did. While
  // control is stopped only the loss is noted (resume() acts on it).
  void mark_disconnected();
  // For a system action (under the command lock): the timers are withdrawn,
  // but not forgotten, so that none starts again until the link is back. A
  // timer that comes due before the withdrawal reaches the loop acts on
  // nothing, because control is stopped already (see exclusive()).
  void withdraw_timers();
  // Control resumes (under the command lock): a link that is down counts as
  // lost now.
  void resume();

  // On the client's loop, after an idle period of the sensor stream: a
  // recovery unless the last one (ended at `last_recovery`) was too recent.
  // `done` runs on the loop once the step is over, with the time a recovery
  // ended (nothing when none was due).
  void sensor_watchdog_step(Clock::TimePoint last_frame,
                            std::optional<Clock::TimePoint> last_recovery,
                            std::function<void(std::optional<Clock::TimePoint>)> done);
  // A frame was forwarded: it ends the watchdog's episode.
  void close_sensor_watchdog_episode();

 private:
  void link_up();
  // `stopped`: control was stopped when the loss was reported.
  void link_down(bool stopped);
  void handle_disconnect_timeout();
  void handle_reboot_timeout();
  // The recovery's first half (Start) runs now, its second (the stream
  // request) after `pause`; then `done`.
  void recover_sensor_stream(Duration idle, Duration pause, std::function<void()> done);
  void finish_recovery_half(int64_t idle_ms);
  void end_recovery();
  bool open_sensor_watchdog_episode();
  bool mark_sensor_watchdog_commands_ok();
  void close_episode();
  void update_episode_hint();
  void recovery_failed(std::string_view step, std::string_view during, const Error& err);
  void emit_event(std::string name, Json data);
  // Asserts the loop's rule (in builds with assertions).
  void on_loop_only() const;

  const LinkSafetyDeps deps_;
  const LinkSafetyOptions opts_;

  // The loop's only.
  bool connected_ = false;
  // The link went down while control was stopped, with no alert yet.
  bool loss_unannounced_ = false;
  // Started since the link was last up (withdrawn ones included).
  bool timers_started_ = false;
  Timer seek_timer_;
  Timer reboot_timer_;
  bool seek_issued_ = false;
  bool reboot_issued_ = false;

  bool recovering_ = false;
  Timer pause_timer_;  // the recovery's second half
  bool watchdog_open_ = false;
  bool watchdog_ok_ = false;
  // A recovery is under way; a frame meanwhile closes the episode when the
  // recovery ends, so that its console lines stay together.
  bool watchdog_frame_during_recovery_ = false;
  // Written on the loop, read on the I/O thread: true while an episode is
  // open or a recovery is under way, when a frame has something to close.
  std::atomic<bool> episode_hint_{false};
};

}  // namespace trundled
