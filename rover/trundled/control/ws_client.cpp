#include "rover/trundled/control/ws_client.h"

#include <cassert>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "rover/trundled/base/stop.h"
#include "rover/trundled/base/teardown.h"
#include "rover/trundled/base/thread_name.h"
#include "rover/trundled/platform/service_notify.h"
#include "rover/trundled/platform/websocket_session.h"
#include "rover/trundled/robot/auto_charge.h"

namespace trundled {

WSClient::WSClient(std::stop_token stop, const Config& config, WSClientDeps deps,
                   WSClientOptions options)
    : opts_(options),
      clock_(options.clock != nullptr ? *options.clock : system_clock()),
      cfg_(config),
      adapter_(std::move(deps.adapter)),
      sensorFrames_(deps.sensorFrames ? std::move(deps.sensorFrames)
                                      : std::make_shared<RawFrameQueue>(kRawFrameQueueCapacity)),
      events_(std::move(deps.events)),
      servo_(std::move(deps.servo)),
      headlight_(std::move(deps.headlight)),
      laser_(std::move(deps.laser)),
      peripherals_(std::move(deps.peripherals)),
      log_(deps.logger ? std::move(deps.logger)
                       : std::make_shared<Logger>("", [](std::string_view) {})),
      console_(deps.console),
      mixer_(cfg_.Audio.MixerCard, opts_.mixerTimeout, log_),
      horn_(cfg_.Horn.Enabled ? std::make_unique<HornSynth>(cfg_.Horn, log_, horn_options())
                              : nullptr),
      speech_(cfg_.Audio.TtsEnabled
                  ? std::make_unique<SpeechQueue>(cfg_.Audio, opts_.ttsLimit, opts_.voxhelm, log_,
                                                  [this](std::string name, Json data) {
                                                    publish_event(events_.get(), clock_,
                                                                  std::move(name), std::move(data));
                                                  })
                  : nullptr),
      dispatcher_(
          cfg_,
          CommandDispatchDeps{adapter_, servo_, headlight_, laser_, peripherals_, horn_.get(),
                              speech_.get(), &mixer_, [this] { forwarder_.refreshState(); }},
          log_),
      safety_(LinkSafetyDeps{adapter_, events_, console_, log_, &clock_, &loop_, &dispatcher_},
              LinkSafetyOptions{opts_.dockSeekDelay, opts_.rebootDelay, opts_.sensorIdle,
                                opts_.recoverySpacing, opts_.recoveryPause}),
      forwarder_(SensorForwarderDeps{sensorFrames_, std::move(deps.sensorReader), headlight_,
                                     laser_, &safety_, &loop_, &clock_, log_},
                 opts_.sensorIdle) {
  // The mixer controls start at the value for gain 1.
  mixer_.set_mixer(std::move(stop));
}

// The horn's overrun limit waits on the client's loop unless the options
// bring a loop of their own. The loop is only remembered here, not used.
HornOptions WSClient::horn_options() {
  HornOptions horn = opts_.horn;
  if (horn.timers == nullptr) horn.timers = &loop_;
  return horn;
}

WSClient::~WSClient() {
  // The horn's overrun limit and the auto-charge batches wait on loop_, which
  // goes first of the members.
  autoChargeFeed_.reset();
  horn_.reset();
}

std::shared_ptr<WSClient> NewWSClient(std::stop_token stop, const Config& config, WSClientDeps deps,
                                      WSClientOptions options) {
  return std::make_shared<WSClient>(std::move(stop), config, std::move(deps), options);
}

void WSClient::setAutoCharge(std::shared_ptr<AutoChargeController> autoCharge,
                             std::shared_ptr<SensorSampleQueue> samples) {
  autoChargeFeed_ = std::make_unique<AutoChargeFeed>(loop_, std::move(samples), autoCharge);
  dispatcher_.setAutoCharge(std::move(autoCharge));
}

Error WSClient::PrepareShutdown() {
  return dispatcher_.stop([this] { safety_.withdraw_timers(); });
}

void WSClient::ResumeControl() {
  dispatcher_.resume([this] { safety_.resume(); });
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
  if (dispatcher_.stopping()) return Error("trundled is stopping");
  ChildStopSource connStop(stop);
  auto state = std::make_shared<Connection>(connStop.token());

  auto dialed = WebSocketSession::dial(
      cfg_.Server.Control,
      {opts_.dialTimeout, opts_.readLimit, opts_.pingEvery, opts_.pingTimeout, "control-io"},
      state->errors, state->stop);
  if (!dialed) {
    safety_.markDisconnected();
    return dialed.error();
  }
  std::unique_ptr<WebSocketSession> session = std::move(*dialed);
  WebSocketConnection* c = &session->connection();
  state->attach(c);
  safety_.markConnected();

  std::vector<std::jthread> tasks;
  // Leaving Run, whichever way (an exception included): every task of the
  // connection ends before the connection goes.
  Logger* log = log_.get();
  SessionLeave leave(
      session, {stop, 1011, "closed", opts_.closeTimeout}, log,
      [this, log] {
        // Waits for an utterance in progress (at most its deadline).
        teardown_step(log, "stop speech daemon", [&] {
          if (speech_) speech_->shutdown_daemon();
        });
        teardown_step(log, "mark disconnected", [&] { safety_.markDisconnected(); });
      },
      [this, log, &connStop, &tasks, &state] {
        connStop.request_stop();
        forwarder_.detach();
        tasks.clear();  // joins the speech tasks
        state->detach();
        // A command or recovery of this connection that runs on the client's
        // loop ends with the stopped token; what still waits there is dropped.
        teardown_step(log, "finish commands", [&] { drain_loop(); });
        // The worker may have started the speech daemon again after the
        // shutdown above; none outlives its connection.
        teardown_step(log, "stop speech daemon", [&] {
          if (speech_) speech_->shutdown_daemon();
        });
      });

  forwarder_.refreshState();
  const CameraServoConfig servo = servo_ ? servo_->Configuration() : CameraServoConfig{};
  log_->logf("sending hello (camera servo enabled={} pin={})", servo.Enabled, servo.Pin);
  if (Error err = send_json(*c, helloMessage())) return err;
  if (Error err = adapter_->StartSensorStream(kSensorPackets))
    log_->logf("sensor stream init failed: {}", err.message());

  if (speech_) speech_->start(state->stop, tasks);
  // Everything else of the connection runs on its I/O thread.
  c->deliver_to([this, c, state](Result<std::string> message) {
    if (Error err = takeInbound(*c, state, std::move(message))) state->errors.try_push(err);
  });
  session->keep_alive();
  // Sensor frames and the state leave as they come; the watchdog wakes only
  // when the frames stop.
  forwarder_.attach(*c, state);

  std::optional<Error> first = awaitFirstError(stop, *session);
  if (!first || stop.stop_requested()) {
    // On the way to stopping the robot: a server that stopped reading gets
    // only a brief chance to answer.
    c->close(1000, "context done", opts_.stopCloseTimeout).ignore();  // stopping either way
    return canceled_error();
  }
  return *first;
}

std::optional<Error> WSClient::awaitFirstError(std::stop_token stop, WebSocketSession& session) {
  const std::optional<Duration> period = service_watchdog_period();
  if (!period) return session.await_first_error(stop);
  // Under the service manager's watchdog this thread wakes once a period and
  // reports the daemon alive when the connection's I/O thread, which carries
  // the commands to the robot, ran the probe posted the round before.
  auto answered = std::make_shared<std::atomic<bool>>(true);
  return session.await_first_error(stop, [&]() -> std::optional<Duration> {
    if (answered->exchange(false)) service_alive();
    session.connection().post([answered] { *answered = true; });
    return period;
  });
}

Error WSClient::takeInbound(WebSocketConnection& conn, const std::shared_ptr<Connection>& state,
                            Result<std::string> message) {
  state->io.check();
  if (!message) return message.error();
  std::optional<inboundMessage> command = decodeCommand(*message);
  if (!command || queue_for_loop(state, *command)) return {};
  return conn.send_text(executeCommand(state->stop, *command));
}

namespace {

// Raw bytes past this many base64 characters (96 bytes, 8 ms at 115200
// bit/s) and mixer levels (three amixer runs) go to the client's loop.
constexpr std::size_t kInlineRawText = 128;

bool may_take_long(const inboundMessage& msg) {
  return msg.audioLevels.has_value() || msg.raw.size() > kInlineRawText;
}

}  // namespace

// The commands of one connection run one at a time in arrival order. Most are
// quick (a few bytes to the robot) and run on the connection's I/O thread as
// they arrive, without a thread hand-off. One that may take long (an outside
// program, a long write to the robot), and every command behind it until the
// queue is empty again, goes to the client's loop instead, so that pongs and
// sensor messages keep flowing meanwhile.
bool WSClient::queue_for_loop(const std::shared_ptr<Connection>& state, inboundMessage& msg) {
  {
    MutexLock lock(state->laneMu);
    if (!state->queued && state->waiting.empty() && !may_take_long(msg)) return false;
    state->waiting.push_back(std::move(msg));
    if (std::exchange(state->queued, true)) return true;
  }
  loop_.post([this, state] { run_next_command(state); });
  return true;
}

void WSClient::run_next_command(const std::shared_ptr<Connection>& state) {
  assert(loop_.on_it());
  std::optional<inboundMessage> command;
  {
    MutexLock lock(state->laneMu);
    if (state->waiting.empty() || state->stop.stop_requested()) {
      // Done, or the connection is ending: what still waits is dropped
      // unanswered.
      state->waiting.clear();
      state->queued = false;
      return;
    }
    command = std::move(state->waiting.front());
    state->waiting.pop_front();
  }
  if (Error sent = state->send(executeCommand(state->stop, *command))) {
    state->errors.try_push(sent);
    return;
  }
  // One command per turn, so that the loop's timers run between them.
  loop_.post([this, state] { run_next_command(state); });
}

void WSClient::drain_loop() {
  std::promise<void> done;
  loop_.post([&done] { done.set_value(); });
  done.get_future().wait();
}

std::optional<inboundMessage> WSClient::decodeCommand(std::string_view text) {
  return decode_command(text, *log_);
}

std::string WSClient::executeCommand(std::stop_token stop, const inboundMessage& msg) {
  return ack_text(msg.id, dispatcher_.dispatch(std::move(stop), msg));
}

}  // namespace trundled
