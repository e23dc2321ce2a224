#pragma once
// Speech output: one utterance of the control channel's "tts" command,
// spoken by flite, espeak or the voxhelm speech daemon. The queue and the
// worker that call it belong to the control client.

#include <stop_token>
#include <string>

#include "rover/trundled/audio/voxhelm.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/config/config.h"

namespace trundled {

// The body of the control channel's "tts" command.
struct TtsPayload {
  std::string text;
  std::string engine;
  std::string voice;
  double pitch = 0;
  double speed = 0;
  bool speak = false;
};

// Texts are cut to this many code points.
inline constexpr std::size_t kMaxSpeechCodePoints = 512;

// Speaks one payload and waits until it has been spoken, for at most `limit`
// (the whole utterance, whichever engine) or until `stop`. nullptr is a
// missing payload; `voxhelm` may be null.
Error speak_payload(std::stop_token stop, const TtsPayload* payload, const AudioConfig& audio,
                    VoxhelmDaemon* voxhelm, Duration limit);

// The first `max` code points of UTF-8 text (an invalid byte counts as one).
std::string cut_code_points(const std::string& text, std::size_t max);

}  // namespace trundled
