#pragma once
// Keeping the robot safe around the control link: the dock seek and the
// reboot after a long outage, and the sensor watchdog's recovery of the
// robot's sensor stream with its console episodes.
//
// Threading: thread-safe. The link-loss timers are delayed tasks on the
// control client's loop, and the recovery runs there too; what they send to
// the robot runs exclusively with the commands (CommandDispatcher::exclusive),
// and never while control is stopped for a system action.

#include <memory>
#include <optional>
#include <string>

#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/event.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/base/task_loop.h"
#include "rover/trundled/control/command_dispatch.h"
#include "rover/trundled/platform/console.h"
#include "rover/trundled/robot/serial_adapter.h"

namespace trundled {

struct LinkSafetyOptions {
  Duration dockSeekDelay = std::chrono::seconds(60);
  Duration rebootDelay = std::chrono::seconds(360);
  Duration sensorIdle = std::chrono::seconds(5);
  Duration recoverySpacing = std::chrono::seconds(3);
  Duration recoveryPause = std::chrono::milliseconds(50);
};

// Everything must outlive the link safety; `events` and `console` may be null.
struct LinkSafetyDeps {
  std::shared_ptr<SerialAdapter> adapter;
  std::shared_ptr<EventQueue> events;
  ConsoleNotifier* console = nullptr;
  std::shared_ptr<Logger> log;
  const Clock* clock = nullptr;
  TaskLoop* loop = nullptr;
  CommandDispatcher* commands = nullptr;
};

class LinkSafety {
 public:
  LinkSafety(LinkSafetyDeps deps, LinkSafetyOptions options);

  // The link is up: the timers are withdrawn and forgotten.
  void markConnected();
  // The link is down: the timers start unless they already did (or control
  // is stopped).
  void markDisconnected();
  // For a system action (under the command lock): the timers are withdrawn,
  // but not forgotten, so that none starts again until the link is back.
  void withdraw_timers();
  // Control resumes (under the command lock): a link that is down counts as
  // lost now.
  void resume();

  // On the client's loop, after an idle period of the sensor stream: a
  // recovery unless the last one was too recent.
  void sensorWatchdogStep(Clock::time_point lastFrame,
                          std::optional<Clock::time_point>& lastRecovery);
  // A frame was forwarded: it ends the watchdog's episode.
  void closeSensorWatchdogEpisode();

 private:
  void handleDisconnectTimeout();
  void handleRebootTimeout();
  void recoverSensorStream(Duration idle, Duration pause);
  void beginWatchdogRecovery();
  void endWatchdogRecovery();
  bool openSensorWatchdogEpisode();
  bool markSensorWatchdogCommandsOK();
  void emitEvent(std::string name, Json data);

  const LinkSafetyDeps deps_;
  const LinkSafetyOptions opts_;

  Mutex connMu_;
  bool connected_ GUARDED_BY(connMu_) = false;
  std::optional<TaskLoop::TaskId> disconnectT_ GUARDED_BY(connMu_);
  std::optional<TaskLoop::TaskId> rebootT_ GUARDED_BY(connMu_);
  bool seekIssued_ GUARDED_BY(connMu_) = false;
  bool rebootIssued_ GUARDED_BY(connMu_) = false;

  Mutex recoverMu_;
  bool recovering_ GUARDED_BY(recoverMu_) = false;

  Mutex watchdogMu_;
  bool watchdogOpen_ GUARDED_BY(watchdogMu_) = false;
  bool watchdogOK_ GUARDED_BY(watchdogMu_) = false;
  // A recovery is under way; a frame meanwhile closes the episode when the
  // recovery ends, so that its console lines stay together.
  bool watchdogRecovering_ GUARDED_BY(watchdogMu_) = false;
  bool watchdogFrameDuringRecovery_ GUARDED_BY(watchdogMu_) = false;
};

}  // namespace trundled
