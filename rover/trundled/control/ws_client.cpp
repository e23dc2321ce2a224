#include "rover/trundled/control/ws_client.h"

#include <thread>
#include <vector>

#include "rover/trundled/base/stop.h"
#include "rover/trundled/platform/websocket.h"

namespace trundled {

namespace {

// What Run returns when its stop token was cancelled.
Error stopped_error() { return Error("context canceled"); }

}  // namespace

WSClient::WSClient(const Config& config, std::shared_ptr<SerialAdapter> adapter,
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
  // The mixer controls start at the value for gain 1.
  applyAudioLevelsToMixer(audioLevels_);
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

std::shared_ptr<WSClient> NewWSClient(const Config& config, std::shared_ptr<SerialAdapter> adapter,
                                      std::shared_ptr<RawFrameQueue> sensorFrames,
                                      std::shared_ptr<EventQueue> events, MediaSupervisor* media,
                                      std::shared_ptr<CameraServoController> servo,
                                      std::shared_ptr<ToggleController> headlight,
                                      std::shared_ptr<ToggleController> laser,
                                      std::shared_ptr<PeripheralManager> peripherals,
                                      std::shared_ptr<Logger> logger, ConsoleNotifier* console,
                                      WSClientOptions options) {
  return std::make_shared<WSClient>(config, std::move(adapter), std::move(sensorFrames),
                                    std::move(events), media, std::move(servo),
                                    std::move(headlight), std::move(laser), std::move(peripherals),
                                    std::move(logger), console, options);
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

Error WSClient::Run(std::stop_token stop) {
  if (stopping_) return Error("trundled is stopping");
  ChildStopSource connStop(stop);
  const std::stop_token connToken = connStop.token();

  // Declared before the connection: its I/O thread uses them until the
  // connection is destroyed.
  BoundedQueue<Error> errors(2);
  SensorActivity sensors;
  auto dialed =
      WebSocketConnection::dial(cfg_.ServerURL, opts_.dialTimeout, opts_.readLimit, connToken);
  if (!dialed) {
    markDisconnected();
    return dialed.error();
  }
  std::unique_ptr<WebSocketConnection> conn = std::move(*dialed);
  markConnected();

  std::vector<std::jthread> tasks;
  Error result = [&]() -> Error {
    refreshState();
    const CameraServoConfig servo = servo_ ? servo_->Configuration() : CameraServoConfig{};
    log_->logf("sending hello (camera servo enabled={} pin={})", servo.Enabled, servo.Pin);
    if (Error err = writeJSON(connToken, *conn, helloMessage())) return err;
    if (Error err = adapter_->StartSensorStream(kSensorPackets))
      log_->logf("sensor stream init failed: {}", err.message());

    // Commands run on the connection's I/O thread as they arrive, one after
    // another, and their acknowledgements leave from there: no thread
    // hand-off per command.
    conn->deliver_to([this, &errors, c = conn.get(), connToken](Result<std::string> message) {
      if (Error err = takeInbound(connToken, *c, std::move(message))) errors.try_push(err);
    });
    tasks.emplace_back([&] {
      if (Error err = keepalive(connToken, *conn)) errors.try_push(err);
    });
    // Sensor frames leave from the I/O thread too, woken by the reader's push;
    // the watchdog has a thread of its own that wakes only when they stop.
    sensors.note(clock_.now());
    auto forward = [this, c = conn.get(), &sensors] { forwardSensorFrames(*c, sensors); };
    sensorFrames_->set_on_push([c = conn.get(), forward] { c->post(forward); });
    conn->post(forward);  // frames that queued before this connection
    tasks.emplace_back([&] { watchSensors(connToken, sensors); });
    tasks.emplace_back([&] { forwardState(connToken, *conn); });

    std::optional<Error> first = errors.pop(stop);
    if (!first || stop.stop_requested()) {
      conn->close(1000, "context done", opts_.closeTimeout);
      return stopped_error();
    }
    return *first;
  }();

  markDisconnected();
  conn->close(1011, "closed", opts_.closeTimeout);
  connStop.request_stop();
  sensorFrames_->set_on_push(nullptr);
  tasks.clear();  // joins the connection's tasks before the connection goes
  conn.reset();   // joins its I/O thread, the last user of `errors`
  return result;
}

Error WSClient::takeInbound(std::stop_token stop, WebSocketConnection& conn,
                            Result<std::string> message) {
  if (!message) return message.error();
  if (auto ack = handleInbound(stop, *message)) return conn.send_text(json_compact(*ack));
  return {};
}

std::optional<Json> WSClient::handleInbound(std::stop_token stop, std::string_view text) {
  auto decoded = decodeInboundMessage(text);
  if (!decoded) {
    log_->logf("invalid command: {}", decoded.error().message());
    return std::nullopt;
  }
  if (decoded->id.empty()) return std::nullopt;
  const Error err = dispatch(stop, *decoded);
  Json ack = {{"type", "ack"}, {"id", decoded->id}, {"status", err ? "error" : "ok"}};
  if (!err.message().empty()) ack["error"] = err.message();
  return ack;
}

Error WSClient::keepalive(std::stop_token stop, WebSocketConnection& conn) {
  while (sleep_for(stop, opts_.pingEvery.chrono())) {
    if (Error err = conn.ping(opts_.pingTimeout)) return err;
  }
  return stopped_error();
}

Error WSClient::writeJSON(std::stop_token stop, WebSocketConnection& conn, const Json& value) {
  return conn.write_text(stop, json_compact(value));
}

}  // namespace trundled
