#pragma once
// The control channel: the daemon's WebSocket link to the control server.
// Each Run makes one connection (hello, sensor stream request, then, on the
// connection's I/O thread, command execution, sensor forwarding, keepalive,
// sensor watchdog and state forwarding until the first of them fails or the
// stop token is cancelled). The client lives for the whole hardware run; its
// own loop (one thread) runs the few commands that may take long, the sensor
// stream's recovery and, between connections, the link-loss timers that send
// the robot to its dock after a minute and reboot the board after six.
//
// The client wires its collaborators, each with its own state and lock:
// CommandDispatcher (command_dispatch.h), LinkSafety (link_safety.h),
// SensorForwarder (sensor_forwarder.h), SpeechQueue (speech_queue.h) and
// MixerLevels (mixer_levels.h); it keeps the command lane, which decides
// where each command runs.
//
// Threading: Run on one thread at a time (the control loop's); the other
// public methods are thread-safe.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rover/trundled/actuators/controllers.h"
#include "rover/trundled/audio/horn.h"
#include "rover/trundled/audio/voxhelm.h"
#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/event.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/base/task_loop.h"
#include "rover/trundled/base/thread_checker.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/control/command_dispatch.h"
#include "rover/trundled/control/connection_record.h"
#include "rover/trundled/control/inbound_message.h"
#include "rover/trundled/control/link_safety.h"
#include "rover/trundled/control/mixer_levels.h"
#include "rover/trundled/control/sensor_forwarder.h"
#include "rover/trundled/control/speech_queue.h"
#include "rover/trundled/firmata/peripheral_manager.h"
#include "rover/trundled/platform/console.h"
#include "rover/trundled/robot/sensor_stream.h"
#include "rover/trundled/robot/serial_adapter.h"

namespace trundled {

class MediaSupervisor;  // for the daemon's hardware record, which includes this header
class AutoChargeController;
class AutoChargeFeed;
class WebSocketConnection;
class WebSocketSession;

// Every delay of the client; the defaults are the daemon's.
struct WSClientOptions {
  Duration dial_timeout = std::chrono::seconds(10);
  Duration ping_every = std::chrono::seconds(15);
  Duration ping_timeout = std::chrono::seconds(5);
  std::size_t read_limit = 32768;
  // How long a closing handshake waits for the server's close frame; on the
  // way to stopping the robot only briefly, since a server that stopped
  // reading never answers.
  Duration close_timeout = std::chrono::seconds(5);
  Duration stop_close_timeout = std::chrono::milliseconds(500);
  // How long one amixer run may take before it is killed.
  Duration mixer_timeout = std::chrono::seconds(2);
  Duration dock_seek_delay = std::chrono::seconds(60);
  Duration reboot_delay = std::chrono::seconds(360);
  Duration sensor_idle = std::chrono::seconds(5);
  Duration recovery_spacing = std::chrono::seconds(3);
  Duration recovery_pause = std::chrono::milliseconds(50);
  // How long one utterance may take, start of the speech daemon included.
  Duration tts_limit = std::chrono::seconds(40);
  VoxhelmOptions voxhelm;
  HornOptions horn;
  const Clock* clock = &system_clock();
};

// What the client works with besides the configuration. All but the adapter
// may be null: a missing frame queue is replaced by one of the client's own,
// a missing logger by one that drops everything, and a missing servo, toggle,
// peripheral manager or console means no such part.
struct WSClientDeps {
  std::shared_ptr<SerialAdapter> adapter;
  std::shared_ptr<RawFrameQueue> sensor_frames;
  // Lends the robot's port to each connection's I/O thread; may be null.
  std::shared_ptr<SensorStreamer> sensor_reader;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<CameraServoController> servo;
  std::shared_ptr<ToggleController> headlight;
  std::shared_ptr<ToggleController> laser;
  std::shared_ptr<PeripheralManager> peripherals;
  std::shared_ptr<Logger> logger;
  ConsoleNotifier* console = nullptr;
};

class WSClient {
 public:
  // `stop` bounds the setting of the mixer at creation (the hardware stop token);
  // `config` must outlive the client, which keeps it by reference.
  WSClient(std::stop_token stop, const Config& config, WSClientDeps deps,
           WSClientOptions options = {});
  // Silences the horn and stops the client's loop, waiting for a task that
  // runs there.
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // Paused while a system action is prepared, resumed by resume_control, and
  // fed the robot's samples on the client's loop. May stay unset; set once,
  // before Run.
  void set_auto_charge(std::shared_ptr<AutoChargeController> auto_charge,
                       std::shared_ptr<SensorSampleQueue> samples);

  // One connection, until it fails (that error is returned) or `stop` is
  // cancelled ("context canceled").
  Error run(std::stop_token stop);

  // Stops the robot and refuses commands and connections until resume_control.
  Error prepare_shutdown();
  void resume_control();

 private:
  // The hello as the next connection sends it.
  Json hello_message() const;
  // One connection's record, and its command lane: the commands waiting for
  // the client's loop, in arrival order.
  struct Connection : ConnectionRecord {
    using ConnectionRecord::ConnectionRecord;
    Mutex lane_mu;
    std::deque<InboundMessage> waiting GUARDED_BY(lane_mu);
    bool queued GUARDED_BY(lane_mu) = false;  // the loop works through `waiting`
    ThreadChecker io;                         // the connection's I/O thread
  };
  // The first failure of a connection's tasks, or none once `stop` is
  // requested; reports liveness to the service manager meanwhile.
  std::optional<Error> await_first_error(std::stop_token stop, WebSocketSession& session);
  // One received message (or the connection's end, returned), on the I/O
  // thread: executed and acknowledged there, or queued for the client's loop.
  Error take_inbound(WebSocketConnection& conn, const std::shared_ptr<Connection>& state,
                     Result<std::string> message);
  // True when `msg` must wait for the client's loop; then it is queued there.
  bool queue_for_loop(const std::shared_ptr<Connection>& state, InboundMessage& msg);
  // On the client's loop: executes and acknowledges the next queued command.
  void run_next_command(const std::shared_ptr<Connection>& state);
  // Waits until the client's loop has run what was posted to it before.
  void drain_loop();
  // Executes a command and returns the text of its acknowledgement.
  std::string execute_command(std::stop_token stop, const InboundMessage& msg);
  HornOptions horn_options();

  const WSClientOptions opts_;
  const Clock& clock_;
  const Config& cfg_;  // the daemon's, which outlives the client
  std::shared_ptr<SerialAdapter> adapter_;
  std::shared_ptr<RawFrameQueue> sensor_frames_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<CameraServoController> servo_;
  std::shared_ptr<ToggleController> headlight_;
  std::shared_ptr<ToggleController> laser_;
  std::shared_ptr<PeripheralManager> peripherals_;
  std::shared_ptr<Logger> log_;
  ConsoleNotifier* console_;

  MixerLevels mixer_;
  std::unique_ptr<HornSynth> horn_;      // absent when the horn is disabled
  std::unique_ptr<SpeechQueue> speech_;  // absent when speech is disabled
  CommandDispatcher dispatcher_;
  LinkSafety safety_;
  SensorForwarder forwarder_;
  std::unique_ptr<AutoChargeFeed> auto_charge_feed_;  // ends before loop_

  // Last: stopped first, while everything its tasks use is still there.
  TaskLoop loop_{"control-loop"};
};

// Builds the client and sets the three mixer controls to gain 1 (each amixer
// run bounded by the options' limit and by `stop`).
std::shared_ptr<WSClient> new_ws_client(std::stop_token stop, const Config& config,
                                        WSClientDeps deps, WSClientOptions options = {});

}  // namespace trundled
