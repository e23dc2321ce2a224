// Executes the server's commands, one at a time under commandMu_.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "rover/trundled/base/encoding.h"
#include "rover/trundled/base/text.h"
#include "rover/trundled/control/ws_client.h"

namespace trundled {

namespace {

// Limits the value while it is still 64 bits wide; narrowing first could turn an oversized request
// into an unrelated small number.
int clamp_int(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<int>(std::max(lo, std::min(hi, v)));
}

// Raw commands that reset the robot's OI mode stop its sensor stream.
bool restarts_stream(uint8_t opcode) { return opcode == 128 || opcode == 131 || opcode == 132; }

}  // namespace

// At most one part of a message is executed, the first found in the order below. The lock is held
// until that command returns.
Error WSClient::dispatch(std::stop_token stop, const inboundMessage& msg) {
  std::lock_guard lock(commandMu_);
  // Checked after taking the lock, so a command that waited while control was being stopped is
  // refused.
  if (stopping_) return Error("trundled is stopping");

  if (msg.driveDirect) {
    const int64_t limit = cfg_.MaxWheelSpeed;
    // With a limit of 200, -350 becomes -200. The limited values therefore fit the int16_t casts
    // below when the configuration has passed validation.
    const int left = clamp_int(msg.driveDirect->left, -limit, limit);
    const int right = clamp_int(msg.driveDirect->right, -limit, limit);
    if (Error err = adapter_->DriveDirect(static_cast<int16_t>(left), static_cast<int16_t>(right)))
      return err;
    // Follows a successful drive command and sees the speeds actually sent, not those requested.
    applyAutoSideBrush(left, right);
    return {};
  }
  if (msg.motorPwm) {
    // Replaces all three remembered duties at once. A negative vacuum duty becomes 0, while the
    // other two keep their sign down to -127.
    lastAux_ = motorPWMPayload{clamp_int(msg.motorPwm->main, -127, 127),
                               clamp_int(msg.motorPwm->side, -127, 127),
                               clamp_int(msg.motorPwm->vacuum, 0, 127)};
    autoSideOn_ = false;
    return writeMotors(lastAux_);
  }
  if (msg.sensorStream) {
    if (msg.sensorStream->enable) return adapter_->StartSensorStream(kSensorPackets);
    return {};
  }
  if (!msg.raw.empty()) {
    auto bytes = base64_decode(msg.raw);
    if (!bytes) return Error::wrap("raw decode", bytes.error());
    if (Error err = adapter_->SendRaw(*bytes)) return err;
    // The emptiness test guards front(), which is undefined on an empty container.
    if (!bytes->empty() && restarts_stream(static_cast<uint8_t>(bytes->front())))
      return adapter_->StartSensorStream(kSensorPackets);
    return {};
  }
  if (msg.servo) {
    if (!servo_) return Error("camera servo disabled");
    return handleServoCommand(*msg.servo);
  }
  if (msg.tts) return enqueueTTS(*msg.tts);
  if (msg.horn) {
    if (!horn_) return Error("horn disabled");
    return horn_->HandlePayload(&*msg.horn);
  }
  // May run amixer three times under commandMu_, each run bounded by the mixer timeout, so a slow
  // sound card delays the commands behind it.
  if (msg.audioLevels) return handleAudioLevels(stop, *msg.audioLevels);
  if (msg.headlight) return handleToggleCommand("headlight", headlight_.get(), *msg.headlight);
  if (msg.laser) return handleToggleCommand("laser", laser_.get(), *msg.laser);
  if (msg.peripheral) {
    if (!peripherals_) return Error("rover peripherals disabled");
    return peripherals_->SetControl(msg.peripheral->id, msg.peripheral->control,
                                    msg.peripheral->value);
  }
  if (msg.song) {
    // An absent slot selects 0, and values outside 0 to 4 move to the nearer end.
    const int slot = clamp_int(msg.song->slot.value_or(0), 0, 4);
    std::vector<SongNote> notes;
    notes.reserve(msg.song->notes.size());
    for (const songNote& n : msg.song->notes) notes.push_back(SongNote{n.note, n.duration});
    return adapter_->PlaySong(slot, notes);
  }
  return Error(fmt::format("unsupported command type: {}", msg.type));
}

// Uses servo_ without a check, so the caller must have ruled out null. The first field present
// decides, and a payload with none of the three is an error.
Error WSClient::handleServoCommand(const servoPayload& payload) {
  if (payload.angle) return servo_->SetAngle(*payload.angle);
  if (payload.nudge) return servo_->Nudge(*payload.nudge);
  if (payload.pulseUs) return servo_->SetPulseWidth(*payload.pulseUs);
  return Error("servo command requires angle, nudge, or pulseUs");
}

// A null controller stands for a part that is not there, and `name` serves only to say which one
// in the error.
Error WSClient::handleToggleCommand(std::string_view name, ToggleController* controller,
                                    const togglePayload& payload) {
  if (controller == nullptr) return Error(fmt::format("{} disabled", name));
  if (Error err = controller->HandleAction(payload.action)) return err;
  // Comes after the action has succeeded, so a rejected one does not trigger a refresh.
  refreshState();
  return {};
}

// PWM Motors: 144, main, side, vacuum, each one byte in two's complement.
Error WSClient::writeMotors(const motorPWMPayload& duties) {
  // Narrowing to char gives the two's complement byte, so -1 goes out as 255. Callers must keep
  // the duties within one signed byte.
  const char bytes[] = {static_cast<char>(oi::kPwmMotors), static_cast<char>(duties.main),
                        static_cast<char>(duties.side), static_cast<char>(duties.vacuum)};
  // Stating the size keeps zero duties in the message; a view made from the pointer alone would
  // stop at the first one.
  return adapter_->write(std::string_view(bytes, sizeof bytes));
}

}  // namespace trundled
