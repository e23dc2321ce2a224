#include "rover/trundled/firmata/description.h"

#include <fmt/format.h>

#include <set>

#include "rover/trundled/base/json.h"
#include "rover/trundled/base/json_reader.h"
#include "rover/trundled/base/text.h"

namespace trundled {

namespace {

void read_description(ObjectReader& r, PeripheralDescription& d) {
  r.text("name", d.Name);
  std::optional<PeripheralRoverControls> roles;
  r.object("roverControls", roles, [](ObjectReader& rc, PeripheralRoverControls& v) {
    rc.object("cameraServo", v.CameraServo, [](ObjectReader& s, PeripheralCameraServo& c) {
      s.integer("pin", c.Pin);
      s.number("minimumAngleDegrees", c.MinimumAngleDegrees);
      s.number("maximumAngleDegrees", c.MaximumAngleDegrees);
      s.number("homeAngleDegrees", c.HomeAngleDegrees);
      s.number("nudgeDegrees", c.NudgeDegrees);
      s.integer("minimumPulseMicroseconds", c.MinimumPulseMicroseconds);
      s.integer("maximumPulseMicroseconds", c.MaximumPulseMicroseconds);
      s.flag("allowRawPulse", c.AllowRawPulse);
      s.flag("inverted", c.Inverted);
    });
    auto digital = [](ObjectReader& o, PeripheralDigitalRole& role) {
      o.integer("pin", role.Pin);
      o.flag("activeLow", role.ActiveLow);
      o.flag("initiallyOn", role.InitiallyOn);
    };
    rc.object("headlight", v.Headlight, digital);
    rc.object("laser", v.Laser, digital);
  });
  if (roles) d.RoverControls = std::move(*roles);
  r.objects("controls", d.Controls, ObjectReader::NullElement::kRefused,
            [](ObjectReader& o, PeripheralControl& c) {
              o.text("id", c.ID);
              o.text("type", c.Type);
              o.text("name", c.Name);
              o.text("mode", c.Mode);
              o.integer("min", c.Minimum);
              o.integer("max", c.Maximum);
              o.integer("maxLength", c.MaximumLength);
              std::optional<PeripheralOutput> out;
              o.object("output", out, [](ObjectReader& w, PeripheralOutput& v) {
                w.text("type", v.Type);
                w.integer("pin", v.Pin);
                w.flag("activeLow", v.ActiveLow);
              });
              if (out) c.Output = std::move(*out);
            });
}

}  // namespace

Result<PeripheralDescription> ParsePeripheralDescription(std::string_view json) {
  return decode_message<PeripheralDescription>(json, read_description, "peripheral description");
}

Error validateFirmataPin(std::string_view label, int pin) {
  if (pin < 0 || pin > 127) return Error(fmt::format("{} pin must be between 0 and 127", label));
  return {};
}

Error PeripheralDescription::Validate() const {
  if (Name.empty()) return Error("peripheral description requires a name");
  if (const auto& s = RoverControls.CameraServo) {
    if (Error err = validateFirmataPin("cameraServo", s->Pin)) return err;
    if (!(s->MinimumAngleDegrees < s->MaximumAngleDegrees))
      return Error("cameraServo angle range must be increasing");
    if (s->HomeAngleDegrees < s->MinimumAngleDegrees ||
        s->HomeAngleDegrees > s->MaximumAngleDegrees)
      return Error("cameraServo home angle must be inside its angle range");
    if (!(s->NudgeDegrees > 0)) return Error("cameraServo nudge must be positive");
    if (s->MinimumPulseMicroseconds < 1 ||
        s->MinimumPulseMicroseconds >= s->MaximumPulseMicroseconds)
      return Error("cameraServo pulse range must be positive and increasing");
  }
  if (RoverControls.Headlight)
    if (Error err = validateFirmataPin("headlight", RoverControls.Headlight->Pin)) return err;
  if (RoverControls.Laser)
    if (Error err = validateFirmataPin("laser", RoverControls.Laser->Pin)) return err;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < Controls.size(); ++i) {
    const PeripheralControl& c = Controls[i];
    if (c.ID.empty() || c.Name.empty())
      return Error(fmt::format("control {} requires both id and name", i));
    if (!seen.insert(c.ID).second)
      return Error(fmt::format("control id {} is duplicated", quote(c.ID)));
    if (c.Type == "text") {
      if (!c.MaximumLength || *c.MaximumLength <= 0)
        return Error(fmt::format("text control {} requires a positive maxLength", quote(c.ID)));
    } else if (c.Type == "button") {
      if (c.Mode != "toggle" && c.Mode != "momentary")
        return Error(fmt::format("button {} requires toggle or momentary mode", quote(c.ID)));
    } else if (c.Type == "number" || c.Type == "slider") {
      if (!c.Minimum || !c.Maximum || *c.Maximum < *c.Minimum)
        return Error(fmt::format("control {} requires a valid min and max", quote(c.ID)));
    } else {
      return Error(fmt::format("control {} has unsupported type {}", quote(c.ID), quote(c.Type)));
    }
    const std::string& out = c.Output.Type;
    if (out == "custom") continue;
    if (out == "digital" || out == "pwm" || out == "servo") {
      if (!c.Output.Pin)
        return Error(fmt::format("control {} output {} requires a pin", quote(c.ID), quote(out)));
      if (Error err = validateFirmataPin("control " + c.ID, *c.Output.Pin)) return err;
      if (out == "digital" && c.Type != "button")
        return Error(fmt::format("digital output control {} must be a button", quote(c.ID)));
      if (out != "digital" && c.Type != "slider" && c.Type != "number")
        return Error(
            fmt::format("{} output control {} must be a slider or number", out, quote(c.ID)));
      continue;
    }
    return Error(fmt::format("control {} has unsupported output {}", quote(c.ID), quote(out)));
  }
  return {};
}

}  // namespace trundled
