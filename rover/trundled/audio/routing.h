#pragma once
// The ALSA routing that every sound of the rover shares: rover_tts,
// rover_horn and rover_forward each behind a software volume stage
// (TTSMaster, HornMaster, ForwardMaster) mixed into the output device, and
// rover_capture recording from the input device. The values it embeds are
// checked with the rest of the configuration (validate_audio_routing).

#include <string>

#include "rover/trundled/base/error.h"
#include "rover/trundled/config/config.h"

namespace trundled {

inline constexpr const char* kAudioConfigDir = "/var/lib/trundled";
inline constexpr const char* kAudioConfigFile = "/var/lib/trundled/asound.conf";

// The complete text of the ALSA configuration (34 lines, each ending "\n").
std::string audio_configuration(const AudioConfig& audio);

// Writes the text to <dir>/asound.conf (dir created 0755, file 0600) and sets
// ALSA_CONFIG_PATH to it for every program started afterwards.
Error configure_audio(const AudioConfig& audio, const std::string& dir = kAudioConfigDir);

}  // namespace trundled
