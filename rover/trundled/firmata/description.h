#pragma once
// The self-description an accessory board sends when asked: which of its pins
// carry the rover's camera servo, headlight and laser, and which further
// generic controls (buttons, sliders, numbers, texts) it offers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rover/trundled/base/error.h"

namespace trundled {

struct PeripheralCameraServo {
  int pin = 0;
  double minimum_angle_degrees = 0;
  double maximum_angle_degrees = 0;
  double home_angle_degrees = 0;
  double nudge_degrees = 0;
  int minimum_pulse_microseconds = 0;
  int maximum_pulse_microseconds = 0;
  bool allow_raw_pulse = false;
  bool inverted = false;
};

struct PeripheralDigitalRole {
  int pin = 0;
  bool active_low = false;
  bool initially_on = false;
};

struct PeripheralRoverControls {
  std::optional<PeripheralCameraServo> camera_servo;
  std::optional<PeripheralDigitalRole> headlight;
  std::optional<PeripheralDigitalRole> laser;
};

struct PeripheralOutput {
  std::string type;  // "digital", "pwm", "servo" or "custom"
  std::optional<int> pin;
  bool active_low = false;
};

struct PeripheralControl {
  std::string id;
  std::string type;  // "button", "slider", "number" or "text"
  std::string name;
  std::string mode;  // buttons: "toggle" or "momentary"
  std::optional<int> minimum;
  std::optional<int> maximum;
  std::optional<int> maximum_length;
  PeripheralOutput output;
};

struct PeripheralDescription {
  std::string name;
  PeripheralRoverControls rover_controls;
  std::vector<PeripheralControl> controls;

  // The first rule the description breaks, or no error.
  Error validate() const;
};

// Reads the JSON document. Keys are matched without regard to letter case
// (an exact match wins); others are ignored; a
// missing key leaves its field empty. Integer fields take JSON integers.
Result<PeripheralDescription> parse_peripheral_description(std::string_view json);

// "<label> pin must be between 0 and 127".
Error validate_firmata_pin(std::string_view label, int pin);

}  // namespace trundled
