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
  int Pin = 0;
  double MinimumAngleDegrees = 0;
  double MaximumAngleDegrees = 0;
  double HomeAngleDegrees = 0;
  double NudgeDegrees = 0;
  int MinimumPulseMicroseconds = 0;
  int MaximumPulseMicroseconds = 0;
  bool AllowRawPulse = false;
  bool Inverted = false;
};

struct PeripheralDigitalRole {
  int Pin = 0;
  bool ActiveLow = false;
  bool InitiallyOn = false;
};

struct PeripheralRoverControls {
  std::optional<PeripheralCameraServo> CameraServo;
  std::optional<PeripheralDigitalRole> Headlight;
  std::optional<PeripheralDigitalRole> Laser;
};

struct PeripheralOutput {
  std::string Type;  // "digital", "pwm", "servo" or "custom"
  std::optional<int> Pin;
  bool ActiveLow = false;
};

struct PeripheralControl {
  std::string ID;
  std::string Type;  // "button", "slider", "number" or "text"
  std::string Name;
  std::string Mode;  // buttons: "toggle" or "momentary"
  std::optional<int> Minimum;
  std::optional<int> Maximum;
  std::optional<int> MaximumLength;
  PeripheralOutput Output;
};

struct PeripheralDescription {
  std::string Name;
  PeripheralRoverControls RoverControls;
  std::vector<PeripheralControl> Controls;

  // The first rule the description breaks, or no error.
  Error Validate() const;
};

// Reads the JSON document. Keys are matched without regard to letter case
// (an exact match wins); others are ignored; a
// missing key leaves its field empty. Integer fields take JSON integers.
Result<PeripheralDescription> ParsePeripheralDescription(std::string_view json);

// "<label> pin must be between 0 and 127".
Error validateFirmataPin(std::string_view label, int pin);

}  // namespace trundled
