#include "rover/trundled/control/command_dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "rover/trundled/base/encoding.h"
#include "rover/trundled/base/text.h"
#include "rover/trundled/robot/auto_charge.h"

namespace trundled {

namespace {

// Compares in 64 bits before narrowing, so a huge request such as 5000000000 ends at the limit
// instead of wrapping.
int clamp_int(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<int>(std::max(lo, std::min(hi, v)));
}

// Raw commands that reset the robot's OI mode stop its sensor stream.
bool restarts_stream(uint8_t opcode) { return opcode == 128 || opcode == 131 || opcode == 132; }

}  // namespace

CommandDispatcher::CommandDispatcher(const Config& config, CommandDispatchDeps deps,
                                     std::shared_ptr<Logger> log)
    : cfg_(config), deps_(std::move(deps)), log_(std::move(log)) {}

void CommandDispatcher::set_auto_charge(std::shared_ptr<AutoChargeController> auto_charge) {
  MutexLock lock(mu_);
  auto_charge_ = std::move(auto_charge);
}

// stopping_ is tested under the lock, so stop cannot begin until a running `fn` has returned. `fn`
// must not call a method that takes mu_ itself.
bool CommandDispatcher::exclusive(const std::function<void()>& fn) {
  MutexLock lock(mu_);
  if (stopping_) return false;
  fn();
  return true;
}

Error CommandDispatcher::stop(const std::function<void()>& also_locked) {
  MutexLock lock(mu_);
  stopping_ = true;
  if (auto_charge_) auto_charge_->set_paused(true);
  also_locked();
  if (deps_.horn != nullptr) {
    HornPayload stop;
    stop.action = "stop";
    deps_.horn->handle_payload(&stop).ignore();  // "stop" always succeeds
  }
  return stop_motion("management action");
}

void CommandDispatcher::resume(const std::function<void()>& also_locked) {
  MutexLock lock(mu_);
  if (auto_charge_) auto_charge_->set_paused(false);
  stopping_ = false;
  also_locked();
}

Error CommandDispatcher::stop_motion(std::string_view reason) {
  if (Error err = deps_.adapter->drive_direct(0, 0))
    return Error::wrap(fmt::format("stop drive before {}", reason), err);
  if (Error err = write_motors(MotorPWMPayload{}))
    return Error::wrap(fmt::format("stop aux motors before {}", reason), err);
  if (Error err = deps_.adapter->start_oi())
    return Error::wrap(fmt::format("enter passive mode before {}", reason), err);
  return {};
}

Error CommandDispatcher::dispatch(std::stop_token stop, const InboundMessage& msg) {
  MutexLock lock(mu_);
  if (stopping_) return Error("trundled is stopping");

  if (msg.drive_direct) {
    const int64_t limit = cfg_.max_wheel_speed;
    const int left = clamp_int(msg.drive_direct->left, -limit, limit);
    const int right = clamp_int(msg.drive_direct->right, -limit, limit);
    if (Error err =
            deps_.adapter->drive_direct(static_cast<int16_t>(left), static_cast<int16_t>(right)))
      return err;
    apply_auto_side_brush(left, right);
    return {};
  }
  if (msg.motor_pwm) {
    last_aux_ = MotorPWMPayload{clamp_int(msg.motor_pwm->main, -127, 127),
                                clamp_int(msg.motor_pwm->side, -127, 127),
                                clamp_int(msg.motor_pwm->vacuum, 0, 127)};
    auto_side_on_ = false;
    return write_motors(last_aux_);
  }
  if (msg.sensor_stream) {
    if (msg.sensor_stream->enable) return deps_.adapter->start_sensor_stream(kSensorPackets);
    return {};
  }
  if (!msg.raw.empty()) {
    auto bytes = base64_decode(msg.raw);
    if (!bytes) return Error::wrap("raw decode", bytes.error());
    if (Error err = deps_.adapter->send_raw(*bytes)) return err;
    if (!bytes->empty() && restarts_stream(static_cast<uint8_t>(bytes->front())))
      return deps_.adapter->start_sensor_stream(kSensorPackets);
    return {};
  }
  if (msg.servo) {
    if (!deps_.servo) return Error("camera servo disabled");
    return handle_servo_command(*msg.servo);
  }
  if (msg.tts) {
    if (deps_.speech == nullptr) return Error("tts disabled");
    return deps_.speech->enqueue(*msg.tts);
  }
  if (msg.horn) {
    if (deps_.horn == nullptr) return Error("horn disabled");
    return deps_.horn->handle_payload(&*msg.horn);
  }
  if (msg.audio_levels) return deps_.mixer->apply(stop, *msg.audio_levels);
  if (msg.headlight)
    return handle_toggle_command("headlight", deps_.headlight.get(), *msg.headlight);
  if (msg.laser) return handle_toggle_command("laser", deps_.laser.get(), *msg.laser);
  if (msg.peripheral) {
    if (!deps_.peripherals) return Error("rover peripherals disabled");
    return deps_.peripherals->set_control(msg.peripheral->id, msg.peripheral->control,
                                          msg.peripheral->value);
  }
  if (msg.song) {
    const int slot = clamp_int(msg.song->slot.value_or(0), 0, 4);
    std::vector<SongNote> notes;
    notes.reserve(msg.song->notes.size());
    for (const SongNotePayload& n : msg.song->notes) notes.push_back(SongNote{n.note, n.duration});
    return deps_.adapter->play_song(slot, notes);
  }
  return Error(fmt::format("unsupported command type: {}", msg.type));
}

Error CommandDispatcher::handle_servo_command(const ServoPayload& payload) {
  if (payload.angle) return deps_.servo->set_angle(*payload.angle);
  if (payload.nudge) return deps_.servo->nudge(*payload.nudge);
  if (payload.pulse_us) return deps_.servo->set_pulse_width(*payload.pulse_us);
  return Error("servo command requires angle, nudge, or pulseUs");
}

Error CommandDispatcher::handle_toggle_command(std::string_view name, ToggleController* controller,
                                               const TogglePayload& payload) {
  if (controller == nullptr) return Error(fmt::format("{} disabled", name));
  if (Error err = controller->handle_action(payload.action)) return err;
  if (deps_.state_changed) deps_.state_changed();
  return {};
}

// PWM Motors: 144, main, side, vacuum, each one byte in two's complement.
Error CommandDispatcher::write_motors(const MotorPWMPayload& duties) {
  const char bytes[] = {static_cast<char>(oi::kPwmMotors), static_cast<char>(duties.main),
                        static_cast<char>(duties.side), static_cast<char>(duties.vacuum)};
  return deps_.adapter->write(std::string_view(bytes, sizeof bytes));
}

void CommandDispatcher::apply_auto_side_brush(int left, int right) {
  auto restore = [this]() REQUIRES(mu_) {
    auto_side_on_ = false;
    if (Error err = write_motors(last_aux_))
      log_->logf("auto side brush stop failed: {}", err.message());
  };
  if (!cfg_.auto_side_brush.enabled) {
    if (auto_side_on_) restore();
    return;
  }
  if (left != 0 || right != 0) {
    const int speed = std::clamp(cfg_.auto_side_brush.speed, -127, 127);
    if (last_aux_.side != 0 || speed == 0) {
      auto_side_on_ = false;
      return;
    }
    if (auto_side_on_) return;
    if (Error err = write_motors(MotorPWMPayload{last_aux_.main, speed, last_aux_.vacuum}))
      log_->logf("auto side brush start failed: {}", err.message());
    else
      auto_side_on_ = true;
    return;
  }
  if (auto_side_on_) restore();
}

std::optional<InboundMessage> decode_command(std::string_view text, Logger& log) {
  auto decoded = decode_inbound_message(text);
  if (!decoded) {
    log.logf("invalid command: {}", decoded.error().message());
    return std::nullopt;
  }
  if (decoded->id.empty()) return std::nullopt;
  return std::move(*decoded);
}

namespace {

// True when the text goes into a JSON string unchanged, as the JSON writer
// would write it: printable ASCII other than the quote and the backslash.
bool plain_json_text(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

}  // namespace

std::string ack_text(const std::string& id, const Error& err) {
  const std::string& error = err.message();
  if (plain_json_text(id) && plain_json_text(error)) {
    // Nearly always: the same bytes as the JSON writer's, without a JSON value.
    std::string ack = R"({"type":"ack","id":")";
    ack += id;
    ack += err ? R"(","status":"error")" : R"(","status":"ok")";
    if (!error.empty()) ack.append(R"(,"error":")").append(error).append("\"");
    return ack += '}';
  }
  Json ack = {{"type", "ack"}, {"id", id}, {"status", err ? "error" : "ok"}};
  if (!error.empty()) ack["error"] = error;
  return json_compact(ack);
}

}  // namespace trundled
