#include "rover/trundled/control/inbound_message.h"

#include <fmt/format.h>

#include <limits>

#include "rover/trundled/base/json.h"
#include "rover/trundled/base/json_reader.h"

namespace trundled {

Result<inboundMessage> decodeInboundMessage(std::string_view text) {
  return decode_message<inboundMessage>(text, [](ObjectReader& r, inboundMessage& m) {
    Error& failure = r.failure();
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
    r.object("song", m.song, [](ObjectReader& p, songPayload& v) {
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
