#pragma once
// The rules a configuration must meet beyond its schema. They run on a freshly
// decoded record, in a fixed order, and change it in place: normalised colour,
// defaults for values left at zero, derived media URLs.

#include "rover/trundled/base/error.h"
#include "rover/trundled/config/config.h"

namespace trundled {

// The first failing rule ends validation with its error.
Error validate_config(Config& config);

// Checks an enabled camera servo; swaps reversed pulse limits (flipping
// "invert"), clamps the home angle and fills in the nudge step.
Error validate_servo_config(CameraServoConfig& servo);

// The ALSA routing embeds inputDevice, outputDevice and mixerCard: each must
// be a non-empty single line ("audio.<key> must be a nonempty single-line ALSA
// identifier").
Error validate_audio_routing(const AudioConfig& audio);

}  // namespace trundled
