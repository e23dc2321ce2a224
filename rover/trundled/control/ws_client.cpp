#include "rover/trundled/control/ws_client.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "rover/trundled/base/stop.h"
#include "rover/trundled/base/teardown.h"
#include "rover/trundled/platform/service_notify.h"
#include "rover/trundled/platform/websocket.h"

namespace trundled {

WSClient::WSClient(std::stop_token stop, const Config& config,
                   std::shared_ptr<SerialAdapter> adapter,
                   std::shared_ptr<RawFrameQueue> sensorFrames, std::shared_ptr<EventQueue> events,
                   MediaSupervisor* media, std::shared_ptr<CameraServoController> servo,
                   std::shared_ptr<ToggleController> headlight,
                   std::shared_ptr<ToggleController> laser,
                   std::shared_ptr<PeripheralManager> peripherals, std::shared_ptr<Logger> logger,
                   ConsoleNotifier* console, WSClientOptions options)
    : opts_(options),
      clock_(options.clock != nullptr ? *options.clock : system_clock()),
      cfg_(config),
      adapter_(std::move(adapter)),
      sensorFrames_(sensorFrames ? std::move(sensorFrames)
                                 : std::make_shared<RawFrameQueue>(kRawFrameQueueCapacity)),
      events_(std::move(events)),
      media_(media),
      servo_(std::move(servo)),
      headlight_(std::move(headlight)),
      laser_(std::move(laser)),
      peripherals_(std::move(peripherals)),
      log_(logger ? std::move(logger) : std::make_shared<Logger>("", [](std::string_view) {})),
      console_(console) {
  if (cfg_.Audio.TtsEnabled) {
    ttsQueue_ =
        std::make_unique<BoundedQueue<std::shared_ptr<const ttsPayload>>>(kTTSQueueCapacity);
    voxhelm_ = std::make_unique<voxhelmDaemon>(log_, opts_.voxhelm);
  }
  if (cfg_.Horn.Enabled) horn_ = std::make_unique<HornSynth>(cfg_.Horn, log_, opts_.horn);
  // The mixer controls start at the value for gain 1.
  applyAudioLevelsToMixer(std::move(stop), audioLevels_);
}

WSClient::~WSClient() {
  std::unique_ptr<OneShotTimer> seek, reboot;
  {
    std::lock_guard lock(connMu_);
    seek = std::move(disconnectT_);
    reboot = std::move(rebootT_);
  }
  // Destroyed here, outside connMu_: each waits for an action already running.
}

std::shared_ptr<WSClient> NewWSClient(
    std::stop_token stop, const Config& config, std::shared_ptr<SerialAdapter> adapter,
    std::shared_ptr<RawFrameQueue> sensorFrames, std::shared_ptr<EventQueue> events,
    MediaSupervisor* media, std::shared_ptr<CameraServoController> servo,
    std::shared_ptr<ToggleController> headlight, std::shared_ptr<ToggleController> laser,
    std::shared_ptr<PeripheralManager> peripherals, std::shared_ptr<Logger> logger,
    ConsoleNotifier* console, WSClientOptions options) {
  return std::make_shared<WSClient>(std::move(stop), config, std::move(adapter),
                                    std::move(sensorFrames), std::move(events), media,
                                    std::move(servo), std::move(headlight), std::move(laser),
                                    std::move(peripherals), std::move(logger), console, options);
}

void WSClient::setAutoCharge(std::shared_ptr<AutoChargeController> autoCharge) {
  std::lock_guard lock(commandMu_);
  autoCharge_ = std::move(autoCharge);
}

Json WSClient::helloMessage() const {
  Json hello = {{"type", "hello"}, {"name", cfg_.Name}};
  if (!cfg_.Description.empty()) hello["description"] = cfg_.Description;
  if (!cfg_.Color.empty()) hello["color"] = cfg_.Color;
  hello["battery"] = ToJSON(cfg_.Battery);
  hello["maxWheelSpeed"] = cfg_.MaxWheelSpeed;
  // MediaMetadata keeps its members in ascending key order; carry that over.
  hello["media"] = Json::parse(cfg_.MediaMetadata().dump());
  hello["cameraServo"] = ToJSON(servo_ ? servo_->Configuration() : CameraServoConfig{});
  hello["audio"] = ToJSON(cfg_.Audio);
  hello["horn"] = ToJSON(cfg_.Horn);
  hello["headlight"] = ToJSON(headlight_ ? headlight_->Configuration() : GPIOToggleConfig{});
  hello["laser"] = ToJSON(laser_ ? laser_->Configuration() : GPIOToggleConfig{});
  if (peripherals_) {
    Json list = Json::array();
    for (const auto& board : peripherals_->Inventory()) list.push_back(board.to_json());
    if (!list.empty()) hello["peripherals"] = std::move(list);
  }
  hello["private"] = ToJSON(cfg_.Private);
  return hello;
}

// The commands of one connection, executed one at a time in arrival order.
// Most are quick (a few bytes to the robot) and run on the connection's I/O
// thread as they arrive, without a thread hand-off. One that may take long
// (an outside program, a long write to the robot), and every command behind
// it until the queue is empty again, goes to the connection's command thread
// instead, so that pongs and sensor messages keep flowing meanwhile.
struct WSClient::CommandLane {
  std::mutex mu;
  std::condition_variable_any ready;
  std::deque<inboundMessage> waiting;  // for the command thread, in order
  bool busy = false;                   // the command thread is executing one

  // True when `msg` must queue for the command thread; then it is queued.
  bool queue_if_needed(inboundMessage& msg) {
    std::lock_guard lock(mu);
    if (!busy && waiting.empty() && !mayTakeLong(msg)) return false;
    waiting.push_back(std::move(msg));
    ready.notify_one();
    return true;
  }

  // Raw bytes past this many base64 characters (96 bytes, 8 ms at 115200
  // bit/s) and mixer levels (three amixer runs) go to the command thread.
  static constexpr std::size_t kInlineRawText = 128;
  static bool mayTakeLong(const inboundMessage& msg) {
    return msg.audioLevels.has_value() || msg.raw.size() > kInlineRawText;
  }
};

Error WSClient::Run(std::stop_token stop) {
  if (stopping_) return Error("trundled is stopping");
  ChildStopSource connStop(stop);
  const std::stop_token connToken = connStop.token();

  // Declared before the connection: its I/O thread uses them until the
  // connection is destroyed.
  BoundedQueue<Error> errors(2);
  SensorActivity sensors;
  CommandLane lane;
  auto dialed =
      WebSocketConnection::dial(cfg_.Server.Control, opts_.dialTimeout, opts_.readLimit, connToken);
  if (!dialed) {
    markDisconnected();
    return dialed.error();
  }
  std::unique_ptr<WebSocketConnection> conn = std::move(*dialed);
  markConnected();

  std::vector<std::jthread> tasks;
  // Leaving Run, whichever way (an exception included): every task of the
  // connection ends and is joined before the connection goes.
  struct Leave {
    WSClient& c;
    std::stop_token stop;
    ChildStopSource& connStop;
    std::unique_ptr<WebSocketConnection>& conn;
    std::vector<std::jthread>& tasks;
    ~Leave() {
      Logger* log = c.log_.get();
      // Waits for an utterance in progress (at most its deadline).
      teardown_step(log, "stop speech daemon", [&] {
        if (c.voxhelm_) c.voxhelm_->Shutdown();
      });
      teardown_step(log, "mark disconnected", [&] { c.markDisconnected(); });
      teardown_step(log, "close connection", [&] {
        // A stop meanwhile gives up on the server's answer.
        std::stop_callback giveUp(stop, [this] { conn->drop(); });
        conn->close(1011, "closed", c.opts_.closeTimeout).ignore();  // the link is left either way
      });
      connStop.request_stop();
      c.sensorFrames_->set_on_push(nullptr);
      tasks.clear();  // joins the connection's tasks before the connection goes
      // The worker may have started the speech daemon again after the
      // shutdown above; none outlives its connection.
      teardown_step(log, "stop speech daemon", [&] {
        if (c.voxhelm_) c.voxhelm_->Shutdown();
      });
      conn.reset();  // joins its I/O thread, the last user of the queues above
    }
  } leave{*this, stop, connStop, conn, tasks};

  refreshState();
  const CameraServoConfig servo = servo_ ? servo_->Configuration() : CameraServoConfig{};
  log_->logf("sending hello (camera servo enabled={} pin={})", servo.Enabled, servo.Pin);
  if (Error err = writeJSON(connToken, *conn, helloMessage())) return err;
  if (Error err = adapter_->StartSensorStream(kSensorPackets))
    log_->logf("sensor stream init failed: {}", err.message());

  startTTSWorker(connToken, tasks);
  warmVoxhelm(connToken, tasks);
  tasks.emplace_back([&] { runCommands(connToken, *conn, lane, errors); });
  conn->deliver_to([this, &errors, &lane, c = conn.get(), connToken](Result<std::string> message) {
    if (Error err = takeInbound(connToken, *c, lane, std::move(message))) errors.try_push(err);
  });
  tasks.emplace_back([&] {
    if (Error err = conn->keep_alive(connToken, opts_.pingEvery, opts_.pingTimeout))
      errors.try_push(err);
  });
  // Sensor frames leave from the I/O thread too, woken by the reader's push;
  // the watchdog has a thread of its own that wakes only when they stop.
  sensors.note(clock_.now());
  auto forward = [this, c = conn.get(), &sensors] { forwardSensorFrames(*c, sensors); };
  sensorFrames_->set_on_push([c = conn.get(), forward] { c->post(forward); });
  conn->post(forward);  // frames that queued before this connection
  tasks.emplace_back([&] { watchSensors(connToken, sensors); });
  tasks.emplace_back([&] { forwardState(connToken, *conn); });

  std::optional<Error> first = awaitFirstError(stop, *conn, errors);
  if (!first || stop.stop_requested()) {
    // On the way to stopping the robot: a server that stopped reading gets
    // only a brief chance to answer.
    conn->close(1000, "context done", opts_.stopCloseTimeout).ignore();  // stopping either way
    return canceled_error();
  }
  return *first;
}

std::optional<Error> WSClient::awaitFirstError(std::stop_token stop, WebSocketConnection& conn,
                                               BoundedQueue<Error>& errors) {
  const std::optional<Duration> period = service_watchdog_period();
  if (!period) return errors.pop(stop);
  // Under the service manager's watchdog this thread wakes once a period and
  // reports the daemon alive when the connection's I/O thread, which carries
  // the commands to the robot, ran the probe posted the round before.
  auto answered = std::make_shared<std::atomic<bool>>(true);
  while (!stop.stop_requested()) {
    if (answered->exchange(false)) service_alive();
    conn.post([answered] { *answered = true; });
    if (std::optional<Error> first = errors.pop_for(stop, period->chrono())) return first;
  }
  return std::nullopt;
}

Error WSClient::takeInbound(std::stop_token stop, WebSocketConnection& conn, CommandLane& lane,
                            Result<std::string> message) {
  if (!message) return message.error();
  std::optional<inboundMessage> command = decodeCommand(*message);
  if (!command || lane.queue_if_needed(*command)) return {};
  return conn.send_text(json_compact(executeCommand(stop, *command)));
}

void WSClient::runCommands(std::stop_token stop, WebSocketConnection& conn, CommandLane& lane,
                           BoundedQueue<Error>& errors) {
  std::unique_lock lock(lane.mu);
  while (lane.ready.wait(lock, stop, [&] { return !lane.waiting.empty(); }) &&
         !stop.stop_requested()) {
    inboundMessage command = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    lane.busy = true;
    lock.unlock();
    const Error sent = conn.send_text(json_compact(executeCommand(stop, command)));
    lock.lock();
    lane.busy = false;
    if (sent) {
      errors.try_push(sent);
      return;
    }
  }
  // The connection is ending: what still waits is dropped unanswered.
}

std::optional<inboundMessage> WSClient::decodeCommand(std::string_view text) {
  auto decoded = decodeInboundMessage(text);
  if (!decoded) {
    log_->logf("invalid command: {}", decoded.error().message());
    return std::nullopt;
  }
  if (decoded->id.empty()) return std::nullopt;
  return std::move(*decoded);
}

Json WSClient::executeCommand(std::stop_token stop, const inboundMessage& msg) {
  const Error err = dispatch(std::move(stop), msg);
  Json ack = {{"type", "ack"}, {"id", msg.id}, {"status", err ? "error" : "ok"}};
  if (!err.message().empty()) ack["error"] = err.message();
  return ack;
}

std::optional<Json> WSClient::handleInbound(std::stop_token stop, std::string_view text) {
  std::optional<inboundMessage> command = decodeCommand(text);
  if (!command) return std::nullopt;
  return executeCommand(std::move(stop), *command);
}

Error WSClient::writeJSON(std::stop_token stop, WebSocketConnection& conn, const Json& value) {
  return conn.write_text(stop, json_compact(value));
}

}  // namespace trundled
