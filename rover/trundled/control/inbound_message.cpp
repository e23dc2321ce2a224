#include "rover/trundled/control/inbound_message.h"

#include <fmt/format.h>

#include <limits>

#include "rover/trundled/base/json.h"

namespace trundled {

namespace {

// Walks one JSON object; the first type mismatch is kept and every later read
// does nothing, so a decoder can read all members and check once at the end.
class ObjectReader {
 public:
  ObjectReader(const Json& object, std::string path, Error* failure)
      : object_(object), path_(std::move(path)), failure_(failure) {}

  const Json& self() const { return object_; }

  // The member, or nullptr when it is absent or null.
  const Json* member(std::string_view key) const {
    if (*failure_) return nullptr;
    const Json* v = find_member_ci(object_, key);
    return v != nullptr && !v->is_null() ? v : nullptr;
  }

  void text(std::string_view key, std::string& out) {
    if (const Json* v = member(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        fail(key, "a string");
    }
  }

  void flag(std::string_view key, bool& out) {
    if (const Json* v = member(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        fail(key, "true or false");
    }
  }

  void integer(std::string_view key, int32_t& out) {
    if (const Json* v = member(key)) {
      if (auto n = as_int32(*v))
        out = *n;
      else
        fail(key, "an integer");
    }
  }

  void integer(std::string_view key, std::optional<int32_t>& out) {
    int32_t n = 0;
    if (member(key) == nullptr) return;
    integer(key, n);
    if (!*failure_) out = n;
  }

  void number(std::string_view key, double& out) {
    if (const Json* v = member(key)) {
      if (v->is_number())
        out = v->get<double>();
      else
        fail(key, "a number");
    }
  }

  void number(std::string_view key, std::optional<double>& out) {
    double n = 0;
    if (member(key) == nullptr) return;
    number(key, n);
    if (!*failure_) out = n;
  }

  // A nested object member; `decode` receives a reader for it.
  template <class T, class F>
  void object(std::string_view key, std::optional<T>& out, F decode) {
    const Json* v = member(key);
    if (v == nullptr) return;
    if (!v->is_object()) return fail(key, "an object");
    T value;
    ObjectReader inner(*v, path_of(key), failure_);
    decode(inner, value);
    if (!*failure_) out = std::move(value);
  }

  // An array member whose elements are read by `element` (given the element
  // and its path); absent or null reads as empty.
  template <class T, class F>
  void array(std::string_view key, std::vector<T>& out, F element) {
    const Json* v = member(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(key, "an array");
    std::vector<T> list;
    for (std::size_t i = 0; i < v->size() && !*failure_; ++i) {
      T item{};
      element((*v)[i], fmt::format("{}[{}]", path_of(key), i), item);
      list.push_back(std::move(item));
    }
    if (!*failure_) out = std::move(list);
  }

  void fail(std::string_view key, std::string_view expected) {
    if (!*failure_) *failure_ = Error(fmt::format("\"{}\" must be {}", path_of(key), expected));
  }

  static std::optional<int32_t> as_int32(const Json& v) {
    if (v.is_number_unsigned()) {
      auto n = v.get<uint64_t>();
      if (n <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return static_cast<int32_t>(n);
    } else if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max())
        return static_cast<int32_t>(n);
    }
    return std::nullopt;
  }

 private:
  std::string path_of(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  const Json& object_;
  std::string path_;
  Error* failure_;
};

void decode_note(const Json& v, const std::string& path, songNote& note, Error* failure) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    if (!*failure) *failure = Error(fmt::format("\"{}\" must be an object", path));
    return;
  }
  ObjectReader r(v, path, failure);
  r.integer("note", note.note);
  r.integer("duration", note.duration);
}

}  // namespace

Result<inboundMessage> decodeInboundMessage(std::string_view text) {
  auto parsed = json_parse(text);
  if (!parsed) return parsed.error();
  const Json& j = *parsed;
  if (!j.is_object()) return Error("message must be a JSON object");

  Error failure;
  inboundMessage m;
  ObjectReader r(j, "", &failure);
  r.text("type", m.type);
  r.text("id", m.id);
  r.object("driveDirect", m.driveDirect, [](ObjectReader& p, driveDirectPayload& v) {
    p.integer("left", v.left);
    p.integer("right", v.right);
  });
  r.object("motorPwm", m.motorPwm, [](ObjectReader& p, motorPWMPayload& v) {
    p.integer("main", v.main);
    p.integer("side", v.side);
    p.integer("vacuum", v.vacuum);
  });
  r.text("raw", m.raw);
  r.object("sensorStream", m.sensorStream,
           [](ObjectReader& p, sensorStreamPayload& v) { p.flag("enable", v.enable); });
  r.object("servo", m.servo, [](ObjectReader& p, servoPayload& v) {
    p.number("angle", v.angle);
    p.number("nudge", v.nudge);
    p.integer("pulseUs", v.pulseUs);
  });
  r.object("tts", m.tts, [](ObjectReader& p, ttsPayload& v) {
    p.text("text", v.text);
    p.text("engine", v.engine);
    p.text("voice", v.voice);
    p.number("pitch", v.pitch);
    p.number("speed", v.speed);
    p.flag("speak", v.speak);
  });
  r.object("horn", m.horn, [&failure](ObjectReader& p, hornPayload& v) {
    p.text("action", v.action);
    p.text("waveform", v.waveform);
    p.array("freqs", v.freqs, [&failure](const Json& e, const std::string& path, double& out) {
      if (e.is_number())
        out = e.get<double>();
      else if (!e.is_null() && !failure)
        failure = Error(fmt::format("\"{}\" must be a number", path));
    });
  });
  r.object("audioLevels", m.audioLevels, [](ObjectReader& p, audioLevelsPayload& v) {
    p.number("hornGain", v.hornGain);
    p.number("ttsGain", v.ttsGain);
    p.number("forwardGain", v.forwardGain);
  });
  auto toggle = [](ObjectReader& p, togglePayload& v) { p.text("action", v.action); };
  r.object("headlight", m.headlight, toggle);
  r.object("laser", m.laser, toggle);
  r.object("peripheral", m.peripheral, [](ObjectReader& p, peripheralPayload& v) {
    p.text("id", v.id);
    p.text("control", v.control);
    // Any JSON value is kept as its text, null included; only absence is empty.
    if (const Json* value = find_member_ci(p.self(), "value")) v.value = value->dump();
  });
  r.object("song", m.song, [&failure](ObjectReader& p, songPayload& v) {
    p.integer("slot", v.slot);
    p.array("notes", v.notes, [&failure](const Json& e, const std::string& path, songNote& out) {
      decode_note(e, path, out, &failure);
    });
    p.flag("loop", v.loop);
  });
  if (failure) return failure;
  return m;
}

}  // namespace trundled
