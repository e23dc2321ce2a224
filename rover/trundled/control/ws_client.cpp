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
      sensor_frames_(deps.sensor_frames ? std::move(deps.sensor_frames)
                                        : std::make_shared<RawFrameQueue>(kRawFrameQueueCapacity)),
      events_(std::move(deps.events)),
      servo_(std::move(deps.servo)),
      headlight_(std::move(deps.headlight)),
      laser_(std::move(deps.laser)),
      peripherals_(std::move(deps.peripherals)),
      log_(deps.logger ? std::move(deps.logger)
                       : std::make_shared<Logger>("", [](std::string_view) {})),
      console_(deps.console),
      mixer_(cfg_.audio.mixer_card, opts_.mixer_timeout, log_),
      horn_(cfg_.horn.enabled ? std::make_unique<HornSynth>(cfg_.horn, log_, horn_options())
                              : nullptr),
      speech_(cfg_.audio.tts_enabled
                  ? std::make_unique<SpeechQueue>(cfg_.audio, opts_.tts_limit, opts_.voxhelm, log_,
                                                  [this](std::string name, Json data) {
                                                    publish_event(events_.get(), clock_,
                                                                  std::move(name), std::move(data));
                                                  })
                  : nullptr),
      dispatcher_(
          cfg_,
          CommandDispatchDeps{adapter_, servo_, headlight_, laser_, peripherals_, horn_.get(),
                              speech_.get(), &mixer_, [this] { forwarder_.refresh_state(); }},
          log_),
      safety_(LinkSafetyDeps{adapter_, events_, console_, log_, &clock_, &loop_, &dispatcher_},
              LinkSafetyOptions{opts_.dock_seek_delay, opts_.reboot_delay, opts_.sensor_idle,
                                opts_.recovery_spacing, opts_.recovery_pause}),
      forwarder_(SensorForwarderDeps{sensor_frames_, std::move(deps.sensor_reader), headlight_,
                                     laser_, &safety_, &loop_, &clock_, log_},
                 opts_.sensor_idle) {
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
  auto_charge_feed_.reset();
  horn_.reset();
}

std::shared_ptr<WSClient> new_ws_client(std::stop_token stop, const Config& config,
                                        WSClientDeps deps, WSClientOptions options) {
  return std::make_shared<WSClient>(std::move(stop), config, std::move(deps), options);
}

void WSClient::set_auto_charge(std::shared_ptr<AutoChargeController> auto_charge,
                               std::shared_ptr<SensorSampleQueue> samples) {
  auto_charge_feed_ = std::make_unique<AutoChargeFeed>(loop_, std::move(samples), auto_charge);
  dispatcher_.set_auto_charge(std::move(auto_charge));
}

Error WSClient::prepare_shutdown() {
  return dispatcher_.stop([this] { safety_.withdraw_timers(); });
}

void WSClient::resume_control() {
  dispatcher_.resume([this] { safety_.resume(); });
}

Json WSClient::hello_message() const {
  Json hello = {{"type", "hello"}, {"name", cfg_.name}};
  if (!cfg_.description.empty()) hello["description"] = cfg_.description;
  if (!cfg_.color.empty()) hello["color"] = cfg_.color;
  hello["battery"] = to_json(cfg_.battery);
  hello["maxWheelSpeed"] = cfg_.max_wheel_speed;
  // media_metadata keeps its members in ascending key order; carry that over.
  hello["media"] = Json::parse(cfg_.media_metadata().dump());
  hello["cameraServo"] = to_json(servo_ ? servo_->configuration() : CameraServoConfig{});
  hello["audio"] = to_json(cfg_.audio);
  hello["horn"] = to_json(cfg_.horn);
  hello["headlight"] = to_json(headlight_ ? headlight_->configuration() : GPIOToggleConfig{});
  hello["laser"] = to_json(laser_ ? laser_->configuration() : GPIOToggleConfig{});
  if (peripherals_) {
    Json list = Json::array();
    for (const auto& board : peripherals_->inventory()) list.push_back(board.to_json());
    if (!list.empty()) hello["peripherals"] = std::move(list);
  }
  hello["private"] = to_json(cfg_.private_settings);
  return hello;
}

Error WSClient::run(std::stop_token stop) {
  if (dispatcher_.stopping()) return Error("trundled is stopping");
  ChildStopSource conn_stop(stop);
  auto state = std::make_shared<Connection>(conn_stop.token());

  auto dialed = WebSocketSession::dial(
      cfg_.server.control,
      {opts_.dial_timeout, opts_.read_limit, opts_.ping_every, opts_.ping_timeout, "control-io"},
      state->errors, state->stop);
  if (!dialed) {
    safety_.mark_disconnected();
    return dialed.error();
  }
  std::unique_ptr<WebSocketSession> session = std::move(*dialed);
  WebSocketConnection* c = &session->connection();
  state->attach(c);
  safety_.mark_connected();

  std::vector<std::jthread> tasks;
  // Leaving Run, whichever way (an exception included): every task of the
  // connection ends before the connection goes.
  Logger* log = log_.get();
  SessionLeave leave(
      session, {stop, 1011, "closed", opts_.close_timeout}, log,
      [this, log] {
        // Waits for an utterance in progress (at most its deadline).
        teardown_step(log, "stop speech daemon", [&] {
          if (speech_) speech_->shutdown_daemon();
        });
        teardown_step(log, "mark disconnected", [&] { safety_.mark_disconnected(); });
      },
      [this, log, &conn_stop, &tasks, &state] {
        conn_stop.request_stop();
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

  forwarder_.refresh_state();
  const CameraServoConfig servo = servo_ ? servo_->configuration() : CameraServoConfig{};
  log_->logf("sending hello (camera servo enabled={} pin={})", servo.enabled, servo.pin);
  if (Error err = send_json(*c, hello_message())) return err;
  if (Error err = adapter_->start_sensor_stream(kSensorPackets))
    log_->logf("sensor stream init failed: {}", err.message());

  if (speech_) speech_->start(state->stop, tasks);
  // Everything else of the connection runs on its I/O thread.
  c->deliver_to([this, c, state](Result<std::string> message) {
    if (Error err = take_inbound(*c, state, std::move(message))) state->errors.try_push(err);
  });
  session->keep_alive();
  // Sensor frames and the state leave as they come; the watchdog wakes only
  // when the frames stop.
  forwarder_.attach(*c, state);

  std::optional<Error> first = await_first_error(stop, *session);
  if (!first || stop.stop_requested()) {
    // On the way to stopping the robot: a server that stopped reading gets
    // only a brief chance to answer.
    c->close(1000, "context done", opts_.stop_close_timeout).ignore();  // stopping either way
    return canceled_error();
  }
  return *first;
}

std::optional<Error> WSClient::await_first_error(std::stop_token stop, WebSocketSession& session) {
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

Error WSClient::take_inbound(WebSocketConnection& conn, const std::shared_ptr<Connection>& state,
                             Result<std::string> message) {
  state->io.check();
  if (!message) return message.error();
  std::optional<InboundMessage> command = decode_command(*message, *log_);
  if (!command || queue_for_loop(state, *command)) return {};
  return conn.send_text(execute_command(state->stop, *command));
}

namespace {

// Raw bytes past this many base64 characters (96 bytes, 8 ms at 115200
// bit/s) and mixer levels (three amixer runs) go to the client's loop.
constexpr std::size_t kInlineRawText = 128;

bool may_take_long(const InboundMessage& msg) {
  return msg.audio_levels.has_value() || msg.raw.size() > kInlineRawText;
}

}  // namespace

// The commands of one connection run one at a time in arrival order. Most are
// quick (a few bytes to the robot) and run on the connection's I/O thread as
// they arrive, without a thread hand-off. One that may take long (an outside
// program, a long write to the robot), and every command behind it until the
// queue is empty again, goes to the client's loop instead, so that pongs and
// sensor messages keep flowing meanwhile.
bool WSClient::queue_for_loop(const std::shared_ptr<Connection>& state, InboundMessage& msg) {
  {
    MutexLock lock(state->lane_mu);
    if (!state->queued && state->waiting.empty() && !may_take_long(msg)) return false;
    state->waiting.push_back(std::move(msg));
    if (std::exchange(state->queued, true)) return true;
  }
  loop_.post([this, state] { run_next_command(state); });
  return true;
}

void WSClient::run_next_command(const std::shared_ptr<Connection>& state) {
  assert(loop_.on_it());
  std::optional<InboundMessage> command;
  {
    MutexLock lock(state->lane_mu);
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
  if (Error sent = state->send(execute_command(state->stop, *command))) {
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

std::string WSClient::execute_command(std::stop_token stop, const InboundMessage& msg) {
  return ack_text(msg.id, dispatcher_.dispatch(std::move(stop), msg));
}

}  // namespace trundled
