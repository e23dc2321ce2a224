#pragma once
// The control channel: the daemon's WebSocket link to the control server.
// Each Run makes one connection (hello, sensor stream request, then command
// execution and sensor forwarding on the connection's I/O thread, a command
// thread for the few commands that may take long, keepalive, sensor watchdog
// and state forwarder until the first of them fails or the stop token is
// cancelled). The client lives for the whole hardware run;
// between connections its link-loss timers send the robot to its dock after a
// minute and reboot the board after six.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rover/trundled/actuators/controllers.h"
#include "rover/trundled/audio/horn.h"
#include "rover/trundled/audio/speech.h"
#include "rover/trundled/audio/voxhelm.h"
#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/event.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/queue.h"
#include "rover/trundled/base/timer.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/control/inbound_message.h"
#include "rover/trundled/firmata/peripheral_manager.h"
#include "rover/trundled/platform/console.h"
#include "rover/trundled/robot/sensor_stream.h"
#include "rover/trundled/robot/serial_adapter.h"

namespace trundled {

class MediaSupervisor;
class AutoChargeController;
class WebSocketConnection;

// Speech commands accepted beyond the one being spoken; more are refused
// with "tts busy".
inline constexpr std::size_t kTTSQueueCapacity = 2;

// Every delay of the client; the defaults are the daemon's.
struct WSClientOptions {
  Duration dialTimeout = std::chrono::seconds(10);
  Duration pingEvery = std::chrono::seconds(15);
  Duration pingTimeout = std::chrono::seconds(5);
  std::size_t readLimit = 32768;
  // How long a closing handshake waits for the server's close frame; on the
  // way to stopping the robot only briefly, since a server that stopped
  // reading never answers.
  Duration closeTimeout = std::chrono::seconds(5);
  Duration stopCloseTimeout = std::chrono::milliseconds(500);
  // How long one amixer run may take before it is killed.
  Duration mixerTimeout = std::chrono::seconds(2);
  Duration dockSeekDelay = std::chrono::seconds(60);
  Duration rebootDelay = std::chrono::seconds(360);
  Duration sensorIdle = std::chrono::seconds(5);
  Duration recoverySpacing = std::chrono::seconds(3);
  Duration recoveryPause = std::chrono::milliseconds(50);
  // How long one utterance may take, start of the speech daemon included.
  Duration ttsLimit = std::chrono::seconds(40);
  VoxhelmOptions voxhelm;
  HornOptions horn;
  const Clock* clock = &system_clock();
};

// Linear gains of the three software volume stages, each 0 to 4.
struct AudioLevels {
  double HornGain = 1;
  double TTSGain = 1;
  double ForwardGain = 1;
};

// The actuator state announced to the server; absent means no such output.
struct RoverState {
  std::optional<bool> headlightOn;
  std::optional<bool> laserOn;
  Json to_json() const;
};

class WSClient {
 public:
  // `stop` bounds the setting of the mixer at creation (the hardware stop token).
  WSClient(std::stop_token stop, const Config& config, std::shared_ptr<SerialAdapter> adapter,
           std::shared_ptr<RawFrameQueue> sensorFrames, std::shared_ptr<EventQueue> events,
           MediaSupervisor* media, std::shared_ptr<CameraServoController> servo,
           std::shared_ptr<ToggleController> headlight, std::shared_ptr<ToggleController> laser,
           std::shared_ptr<PeripheralManager> peripherals, std::shared_ptr<Logger> logger,
           ConsoleNotifier* console, WSClientOptions options = {});
  // Stops and joins the link-loss timers.
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // Paused while a system action is prepared, resumed by ResumeControl. May
  // stay unset.
  void setAutoCharge(std::shared_ptr<AutoChargeController> autoCharge);
  MediaSupervisor* media() const { return media_; }

  // One connection, until it fails (that error is returned) or `stop` is
  // cancelled ("context canceled").
  Error Run(std::stop_token stop);

  // Stops the robot and refuses commands and connections until ResumeControl.
  Error PrepareShutdown();
  void ResumeControl();

  // One inbound message as the read loop handles it: decoded and executed.
  // Returns the acknowledgement to send, or nothing when the message is
  // skipped (not decodable, or without "id").
  std::optional<Json> handleInbound(std::stop_token stop, std::string_view text);

  AudioLevels getAudioLevels() const;
  // Stores the levels and sets the mixer; `stop` ends a slow amixer early.
  void setAudioLevels(std::stop_token stop, AudioLevels levels);

  RoverState roverState() const;
  // The hello as the next connection would send it.
  Json helloMessage() const;

 private:
  // Connection.
  // The commands of one connection, in arrival order (ws_client.cpp).
  struct CommandLane;
  // The first failure of a connection's tasks, or none once `stop` is
  // requested; reports liveness to the service manager meanwhile.
  std::optional<Error> awaitFirstError(std::stop_token stop, WebSocketConnection& conn,
                                       BoundedQueue<Error>& errors);
  // One received message (or the connection's end, returned): executed and
  // acknowledged on the I/O thread, or handed to the command thread.
  Error takeInbound(std::stop_token stop, WebSocketConnection& conn, CommandLane& lane,
                    Result<std::string> message);
  // The command thread: executes and acknowledges what the lane holds.
  void runCommands(std::stop_token stop, WebSocketConnection& conn, CommandLane& lane,
                   BoundedQueue<Error>& errors);
  // The command of a message, or nothing when it is skipped (logged when it
  // cannot be decoded).
  std::optional<inboundMessage> decodeCommand(std::string_view text);
  // Executes a command and returns its acknowledgement.
  Json executeCommand(std::stop_token stop, const inboundMessage& msg);
  Error writeJSON(std::stop_token stop, WebSocketConnection& conn, const Json& value);

  // Commands.
  Error dispatch(std::stop_token stop, const inboundMessage& msg);
  Error handleServoCommand(const servoPayload& payload);
  Error handleToggleCommand(std::string_view name, ToggleController* controller,
                            const togglePayload& payload);
  Error writeMotors(const motorPWMPayload& duties);
  Error handleAudioLevels(std::stop_token stop, const audioLevelsPayload& payload);

  // Speech. Dispatch only queues; one worker per connection speaks, so that
  // utterances never overlap and the connection never waits for one.
  Error enqueueTTS(const ttsPayload& payload);
  // Adds the connection's speech worker and speech daemon warm-up to `tasks`.
  void startTTSWorker(std::stop_token stop, std::vector<std::jthread>& tasks);
  void warmVoxhelm(std::stop_token stop, std::vector<std::jthread>& tasks);
  Error handleTTSPayload(std::stop_token stop, const ttsPayload* payload);

  // Telemetry.
  void emitEvent(std::string name, Json data = {});
  void refreshState();
  // When the sensor forwarder last sent a frame, for the watchdog; the start
  // of the connection counts as one.
  struct SensorActivity {
    std::mutex mu;
    std::chrono::steady_clock::time_point lastSteady;
    Clock::time_point lastFrame;
    bool sendFailed = false;  // I/O thread only
    // A frame now: `at` is the client's clock for the idle time reported.
    void note(Clock::time_point at) {
      std::lock_guard lock(mu);
      lastSteady = std::chrono::steady_clock::now();
      lastFrame = at;
    }
  };
  // Sends the queued sensor frames; runs on the connection's I/O thread
  // whenever the sensor reader queues one.
  void forwardSensorFrames(WebSocketConnection& conn, SensorActivity& activity);
  // The sensor watchdog: a recovery step after each period without frames.
  void watchSensors(std::stop_token stop, SensorActivity& activity);
  void forwardState(std::stop_token stop, WebSocketConnection& conn);

  // Link safety.
  void markConnected();
  void markDisconnected();
  void handleDisconnectTimeout();
  void handleRebootTimeout();
  void sensorWatchdogStep(Clock::time_point lastFrame,
                          std::optional<Clock::time_point>& lastRecovery);
  void recoverSensorStream(Duration idle, Duration pause);
  void beginWatchdogRecovery();
  void endWatchdogRecovery();
  bool openSensorWatchdogEpisode();
  bool markSensorWatchdogCommandsOK();
  void closeSensorWatchdogEpisode();
  Error stopMotionForSystemCommand(std::string_view reason);
  void applyAutoSideBrush(int left, int right);

  // Mixer.
  void applyAudioLevelsToMixer(std::stop_token stop, const AudioLevels& levels);
  void applyMixerGain(std::stop_token stop, std::string_view control, double gain);
  Error trySetMixerControl(std::stop_token stop, std::string_view control, std::string_view value);

  WSClientOptions opts_;
  const Clock& clock_;

  std::shared_ptr<AutoChargeController> autoCharge_;  // under commandMu_
  std::mutex commandMu_;
  std::atomic<bool> stopping_{false};
  BoundedQueue<bool> stateChanged_{1};
  mutable std::mutex stateMu_;
  RoverState roverState_;
  const Config cfg_;
  std::shared_ptr<SerialAdapter> adapter_;
  std::shared_ptr<RawFrameQueue> sensorFrames_;
  std::shared_ptr<EventQueue> events_;
  MediaSupervisor* media_;
  std::shared_ptr<CameraServoController> servo_;
  std::shared_ptr<ToggleController> headlight_;
  std::shared_ptr<ToggleController> laser_;
  std::shared_ptr<PeripheralManager> peripherals_;
  std::shared_ptr<Logger> log_;
  ConsoleNotifier* console_;

  std::mutex recoverMu_;
  bool recovering_ = false;
  std::mutex watchdogMu_;
  bool watchdogOpen_ = false;
  bool watchdogOK_ = false;
  // A recovery is under way; a frame meanwhile closes the episode when the
  // recovery ends, so that its console lines stay together.
  bool watchdogRecovering_ = false;
  bool watchdogFrameDuringRecovery_ = false;

  motorPWMPayload lastAux_;  // under commandMu_
  bool autoSideOn_ = false;  // under commandMu_

  std::mutex connMu_;
  bool connected_ = false;
  std::unique_ptr<OneShotTimer> disconnectT_;
  std::unique_ptr<OneShotTimer> rebootT_;
  bool seekIssued_ = false;
  bool rebootIssued_ = false;

  AudioLevels audioLevels_;
  mutable std::shared_mutex audioMu_;

  // Absent when the horn is disabled.
  std::unique_ptr<HornSynth> horn_;
  // Both absent when speech is disabled. Payloads wait here across
  // reconnections.
  std::unique_ptr<BoundedQueue<std::shared_ptr<const ttsPayload>>> ttsQueue_;
  std::unique_ptr<voxhelmDaemon> voxhelm_;
};

// Builds the client and sets the three mixer controls to gain 1 (each amixer
// run bounded by the options' limit and by `stop`). `media`, `servo`,
// `headlight`, `laser`, `peripherals` and `console` may be null.
std::shared_ptr<WSClient> NewWSClient(
    std::stop_token stop, const Config& config, std::shared_ptr<SerialAdapter> adapter,
    std::shared_ptr<RawFrameQueue> sensorFrames, std::shared_ptr<EventQueue> events,
    MediaSupervisor* media, std::shared_ptr<CameraServoController> servo,
    std::shared_ptr<ToggleController> headlight, std::shared_ptr<ToggleController> laser,
    std::shared_ptr<PeripheralManager> peripherals, std::shared_ptr<Logger> logger,
    ConsoleNotifier* console, WSClientOptions options = {});

}  // namespace trundled
