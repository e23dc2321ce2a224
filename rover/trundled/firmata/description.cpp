/*
 * Fills a PeripheralDescription from a board's JSON and, as a separate step, checks that its
 * contents make sense. Parsing does not apply the rules on pins, ranges and ids; validate() does,
 * so it has to run before the values are relied on. Optional members carry the difference between
 * a missing value and a zero from one step to the other.
 */
#include "rover/trundled/firmata/description.h"

#include <fmt/format.h>

#include <set>

#include "rover/trundled/base/json.h"
#include "rover/trundled/base/json_reader.h"
#include "rover/trundled/base/text.h"

namespace trundled {

namespace {

void read_description(ObjectReader& r, PeripheralDescription& d) {
  r.text("name", d.name);
  // The reader fills an optional, but rover_controls is a plain member. The local leaves that
  // member at its defaults when the object is missing; `out` below does the same for a control's
  // output.
  std::optional<PeripheralRoverControls> roles;
  r.object("roverControls", roles, [](ObjectReader& rc, PeripheralRoverControls& v) {
    rc.object("cameraServo", v.camera_servo, [](ObjectReader& s, PeripheralCameraServo& c) {
      s.integer("pin", c.pin);
      s.number("minimumAngleDegrees", c.minimum_angle_degrees);
      s.number("maximumAngleDegrees", c.maximum_angle_degrees);
      s.number("homeAngleDegrees", c.home_angle_degrees);
      s.number("nudgeDegrees", c.nudge_degrees);
      s.integer("minimumPulseMicroseconds", c.minimum_pulse_microseconds);
      s.integer("maximumPulseMicroseconds", c.maximum_pulse_microseconds);
      s.flag("allowRawPulse", c.allow_raw_pulse);
      s.flag("inverted", c.inverted);
    });
    // Headlight and laser have the same shape and share this reader.
    auto digital = [](ObjectReader& o, PeripheralDigitalRole& role) {
      o.integer("pin", role.pin);
      o.flag("activeLow", role.active_low);
      o.flag("initiallyOn", role.initially_on);
    };
    rc.object("headlight", v.headlight, digital);
    rc.object("laser", v.laser, digital);
  });
  if (roles) d.rover_controls = std::move(*roles);
  r.objects("controls", d.controls, ObjectReader::NullElement::kRefused,
            [](ObjectReader& o, PeripheralControl& c) {
              o.text("id", c.id);
              o.text("type", c.type);
              o.text("name", c.name);
              o.text("mode", c.mode);
              // These three are optionals, so that validate() can refuse a missing limit yet
              // accept a limit of 0.
              o.integer("min", c.minimum);
              o.integer("max", c.maximum);
              o.integer("maxLength", c.maximum_length);
              std::optional<PeripheralOutput> out;
              o.object("output", out, [](ObjectReader& w, PeripheralOutput& v) {
                w.text("type", v.type);
                w.integer("pin", v.pin);
                w.flag("activeLow", v.active_low);
              });
              if (out) c.output = std::move(*out);
            });
}

}  // namespace

Result<PeripheralDescription> parse_peripheral_description(std::string_view json) {
  return decode_message<PeripheralDescription>(json, read_description, "peripheral description");
}

Error validate_firmata_pin(std::string_view label, int pin) {
  // A pin is sent as a single 7-bit data byte, which ends at 127.
  if (pin < 0 || pin > 127) return Error(fmt::format("{} pin must be between 0 and 127", label));
  return {};
}

// Stops at the first broken rule. The camera servo, headlight and laser are checked only when
// present, and an empty list of controls is fine.
Error PeripheralDescription::validate() const {
  if (name.empty()) return Error("peripheral description requires a name");
  if (const auto& s = rover_controls.camera_servo) {
    if (Error err = validate_firmata_pin("cameraServo", s->pin)) return err;
    // Equal bounds are refused too: 90 to 90 is not a range. The home angle may lie on either
    // bound.
    if (!(s->minimum_angle_degrees < s->maximum_angle_degrees))
      return Error("cameraServo angle range must be increasing");
    if (s->home_angle_degrees < s->minimum_angle_degrees ||
        s->home_angle_degrees > s->maximum_angle_degrees)
      return Error("cameraServo home angle must be inside its angle range");
    if (!(s->nudge_degrees > 0)) return Error("cameraServo nudge must be positive");
    // The same rule as in FirmataClient::configure_servo(), so a range accepted here is not
    // refused there: 1000 to 2000 passes, 0 to 2000 and 1500 to 1500 do not.
    if (s->minimum_pulse_microseconds < 1 ||
        s->minimum_pulse_microseconds >= s->maximum_pulse_microseconds)
      return Error("cameraServo pulse range must be positive and increasing");
  }
  if (rover_controls.headlight)
    if (Error err = validate_firmata_pin("headlight", rover_controls.headlight->pin)) return err;
  if (rover_controls.laser)
    if (Error err = validate_firmata_pin("laser", rover_controls.laser->pin)) return err;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const PeripheralControl& c = controls[i];
    // The message gives the position, counted from 0, because the id may be the very thing
    // missing.
    if (c.id.empty() || c.name.empty())
      return Error(fmt::format("control {} requires both id and name", i));
    // insert() reports false for an id already seen. Ids have to be unique because
    // send_peripheral_control() names its target by id alone.
    if (!seen.insert(c.id).second)
      return Error(fmt::format("control id {} is duplicated", quote(c.id)));
    if (c.type == "text") {
      if (!c.maximum_length || *c.maximum_length <= 0)
        return Error(fmt::format("text control {} requires a positive maxLength", quote(c.id)));
    } else if (c.type == "button") {
      if (c.mode != "toggle" && c.mode != "momentary")
        return Error(fmt::format("button {} requires toggle or momentary mode", quote(c.id)));
    } else if (c.type == "number" || c.type == "slider") {
      // Equal limits are allowed: 5 to 5 passes, 10 to 5 does not. The presence tests come first,
      // since the comparison reads both values.
      if (!c.minimum || !c.maximum || *c.maximum < *c.minimum)
        return Error(fmt::format("control {} requires a valid min and max", quote(c.id)));
    } else {
      return Error(fmt::format("control {} has unsupported type {}", quote(c.id), quote(c.type)));
    }
    // A control without an output object has an empty type here and ends at the unsupported output
    // error, so an output is required in practice.
    const std::string& out = c.output.type;
    // Custom outputs need no pin. Text controls can use no other kind: digital demands a button,
    // pwm and servo a slider or number.
    if (out == "custom") continue;
    if (out == "digital" || out == "pwm" || out == "servo") {
      if (!c.output.pin)
        return Error(fmt::format("control {} output {} requires a pin", quote(c.id), quote(out)));
      if (Error err = validate_firmata_pin("control " + c.id, *c.output.pin)) return err;
      if (out == "digital" && c.type != "button")
        return Error(fmt::format("digital output control {} must be a button", quote(c.id)));
      if (out != "digital" && c.type != "slider" && c.type != "number")
        return Error(
            fmt::format("{} output control {} must be a slider or number", out, quote(c.id)));
      continue;
    }
    return Error(fmt::format("control {} has unsupported output {}", quote(c.id), quote(out)));
  }
  return {};
}

}  // namespace trundled
