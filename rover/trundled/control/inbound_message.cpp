#include "rover/trundled/control/inbound_message.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <utility>

#include "rover/trundled/base/json.h"
#include "rover/trundled/base/json_reader.h"

namespace trundled {

namespace {

// One pass over the plain drive command (see decode_plain_drive_command); the
// first character outside that form ends the read with nothing.
class PlainDriveReader {
 public:
  explicit PlainDriveReader(std::string_view text) : s_(text) {}

  std::optional<InboundMessage> read() {
    InboundMessage m;
    bool type = false, id = false, drive = false;
    const bool ok = members([&](std::string_view key) {
      if (key == "type" && !std::exchange(type, true)) return text(m.type);
      if (key == "id" && !std::exchange(id, true)) return text(m.id);
      if (key == "driveDirect" && !std::exchange(drive, true)) {
        DriveDirectPayload& p = m.drive_direct.emplace();
        bool left = false, right = false;
        return members([&](std::string_view wheel) {
          if (wheel == "left" && !std::exchange(left, true)) return integer(p.left);
          if (wheel == "right" && !std::exchange(right, true)) return integer(p.right);
          return false;
        });
      }
      return false;
    });
    skip_blanks();
    if (!ok || at_ != s_.size()) return std::nullopt;
    return m;
  }

 private:
  void skip_blanks() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
  }

  bool take(char c) {
    skip_blanks();
    if (at_ == s_.size() || s_[at_] != c) return false;
    ++at_;
    return true;
  }

  // An object; `member` (given the name) reads each value.
  template <class F>
  bool members(F member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    // The callback must leave at_ just behind the value it read, because a ',' or '}' is looked
    // for next. After a comma another name has to follow, so {"left":1,} fails when plain_string
    // meets the brace.
    do {
      std::string_view key;
      if (!plain_string(key) || !take(':') || !member(key)) return false;
    } while (take(','));
    return take('}');
  }

  bool plain_string(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t begin = at_;
    for (; at_ < s_.size(); ++at_) {
      // Compared as unsigned, since a plain char may be signed and bytes from 0x80 up would then
      // be negative. Refusing those bytes and backslashes means the text between the quotes is
      // already the value, with nothing to decode.
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        // The length is taken from the position of the closing quote before at_ steps past it: for
        // "ab" at position 0, begin is 1, the quote is at 3, the length is 2 and at_ ends at 4.
        out = s_.substr(begin, at_++ - begin);
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  }

  bool text(std::string& out) {
    std::string_view v;
    if (!plain_string(v)) return false;
    out.assign(v);
    return true;
  }

  // -?(0|[1-9][0-9]*) in the signed 32-bit range; what follows is left to the
  // caller, which accepts only a blank, ',' or '}'.
  bool integer(int32_t& out) {
    skip_blanks();
    const bool negative = at_ < s_.size() && s_[at_] == '-';
    if (negative) ++at_;
    const std::size_t begin = at_;
    int64_t value = 0;
    // Stops after eleven digits, which int64_t holds without overflow. One more than the ten
    // allowed is enough for the check below to see that the number is too long.
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9' && at_ - begin < 11)
      value = value * 10 + (s_[at_++] - '0');
    const std::size_t digits = at_ - begin;
    if (digits == 0 || digits > 10 || (digits > 1 && s_[begin] == '0')) return false;
    // Negated while still 64 bits wide, so -2147483648 passes the range check although 2147483648
    // without the sign does not.
    if (negative) value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
      return false;
    out = static_cast<int32_t>(value);
    return true;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<InboundMessage> decode_plain_drive_command(std::string_view text) {
  return PlainDriveReader(text).read();
}

Result<InboundMessage> decode_inbound_message(std::string_view text) {
  if (std::optional<InboundMessage> plain = decode_plain_drive_command(text))
    return std::move(*plain);
  return decode_inbound_message_in_full(text);
}

Result<InboundMessage> decode_inbound_message_in_full(std::string_view text) {
  return decode_message<InboundMessage>(text, [](ObjectReader& r, InboundMessage& m) {
    Error& failure = r.failure();
    r.text("type", m.type);
    r.text("id", m.id);
    r.object("driveDirect", m.drive_direct, [](ObjectReader& p, DriveDirectPayload& v) {
      p.integer("left", v.left);
      p.integer("right", v.right);
    });
    r.object("motorPwm", m.motor_pwm, [](ObjectReader& p, MotorPWMPayload& v) {
      p.integer("main", v.main);
      p.integer("side", v.side);
      p.integer("vacuum", v.vacuum);
    });
    r.text("raw", m.raw);
    r.object("sensorStream", m.sensor_stream,
             [](ObjectReader& p, SensorStreamPayload& v) { p.flag("enable", v.enable); });
    r.object("servo", m.servo, [](ObjectReader& p, ServoPayload& v) {
      p.number("angle", v.angle);
      p.number("nudge", v.nudge);
      p.integer("pulseUs", v.pulse_us);
    });
    r.object("tts", m.tts, [](ObjectReader& p, TtsPayload& v) {
      p.text("text", v.text);
      p.text("engine", v.engine);
      p.text("voice", v.voice);
      p.number("pitch", v.pitch);
      p.number("speed", v.speed);
      p.flag("speak", v.speak);
    });
    r.object("horn", m.horn, [&failure](ObjectReader& p, HornPayload& v) {
      p.text("action", v.action);
      p.text("waveform", v.waveform);
      p.array("freqs", v.freqs, [&failure](const Json& e, const std::string& path, double& out) {
        if (e.is_number())
          out = e.get<double>();
        else if (!e.is_null() && !failure)
          failure = Error(fmt::format("\"{}\" must be a number", path));
      });
    });
    r.object("audioLevels", m.audio_levels, [](ObjectReader& p, AudioLevelsPayload& v) {
      p.number("hornGain", v.horn_gain);
      p.number("ttsGain", v.tts_gain);
      p.number("forwardGain", v.forward_gain);
    });
    auto toggle = [](ObjectReader& p, TogglePayload& v) { p.text("action", v.action); };
    r.object("headlight", m.headlight, toggle);
    r.object("laser", m.laser, toggle);
    r.object("peripheral", m.peripheral, [](ObjectReader& p, PeripheralPayload& v) {
      p.text("id", v.id);
      p.text("control", v.control);
      // Any JSON value is kept as its text, null included; only absence is empty.
      if (const Json* value = find_member_ci(p.self(), "value")) v.value = value->dump();
    });
    r.object("song", m.song, [](ObjectReader& p, SongPayload& v) {
      p.integer("slot", v.slot);
      p.objects("notes", v.notes, ObjectReader::NullElement::kDefault,
                [](ObjectReader& n, SongNotePayload& note) {
                  n.integer("note", note.note);
                  n.integer("duration", note.duration);
                });
      p.flag("loop", v.loop);
    });
  });
}

}  // namespace trundled
