#pragma once
// Messages from the control server, decoded leniently: unknown members are
// ignored and member names match without regard to letter case, but a member
// of the wrong JSON type fails the whole message. A null member reads as if it
// were absent. Integers must be JSON numbers without fraction or exponent in
// the signed 32-bit range.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rover/trundled/audio/horn.h"
#include "rover/trundled/audio/speech.h"
#include "rover/trundled/base/error.h"

namespace trundled {

struct DriveDirectPayload {
  int32_t left = 0;   // mm/s
  int32_t right = 0;  // mm/s
};

// Also the record of the server's last motor duties (`lastAux`).
struct MotorPWMPayload {
  int32_t main = 0;
  int32_t side = 0;
  int32_t vacuum = 0;
};

struct SensorStreamPayload {
  bool enable = false;
};

struct ServoPayload {
  std::optional<double> angle;
  std::optional<double> nudge;
  std::optional<int32_t> pulse_us;
};

struct TogglePayload {
  std::string action;
};

struct SongNotePayload {
  int32_t note = 0;
  int32_t duration = 0;  // 1/64 s
};

struct SongPayload {
  std::optional<int32_t> slot;
  std::vector<SongNotePayload> notes;
  bool loop = false;  // accepted, not used
};

// TtsPayload and HornPayload belong to speech and the horn.

struct AudioLevelsPayload {
  std::optional<double> horn_gain;
  std::optional<double> tts_gain;
  std::optional<double> forward_gain;
};

struct PeripheralPayload {
  std::string id;
  std::string control;
  std::string value;  // the JSON value as text; empty when absent
};

struct InboundMessage {
  std::string type;
  std::string id;
  std::optional<DriveDirectPayload> drive_direct;
  std::optional<MotorPWMPayload> motor_pwm;
  std::string raw;  // base64 text
  std::optional<SensorStreamPayload> sensor_stream;
  std::optional<ServoPayload> servo;
  std::optional<TtsPayload> tts;
  std::optional<HornPayload> horn;
  std::optional<AudioLevelsPayload> audio_levels;
  std::optional<TogglePayload> headlight;
  std::optional<TogglePayload> laser;
  std::optional<PeripheralPayload> peripheral;
  std::optional<SongPayload> song;
};

// Decodes one message text. Errors name the offending member, for example
// `"driveDirect.left" must be an integer`, or carry the JSON parser's message.
// The plain drive command is read without building a JSON tree
// (decode_plain_drive_command); every other text is read in full.
Result<InboundMessage> decode_inbound_message(std::string_view text);

// The form control servers send twenty times a second, read in one pass: one
// object whose members are exactly "type" and "id" (strings) and
// "driveDirect" (an object of exactly "left" and "right", integers), each at
// most once, in any order; strings of printable ASCII without escapes;
// integers without fraction or exponent, in the signed 32-bit range. Any other
// text gives nothing, also where the full reading accepts it (other letter
// case, escapes, null, duplicate members), so that whatever this reads decodes
// exactly as decode_inbound_message_in_full decodes it.
std::optional<InboundMessage> decode_plain_drive_command(std::string_view text);
// decode_inbound_message without the plain path.
Result<InboundMessage> decode_inbound_message_in_full(std::string_view text);

}  // namespace trundled
