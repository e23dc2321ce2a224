/*
 * Turns one payload into one utterance: checks it, fills gaps from the configuration, then either
 * runs flite or espeak as a child program or hands the text to the voxhelm daemon. speak_payload
 * does this on the caller's thread and reports refusals and engine failures alike as an Error. The
 * text is trimmed before it is cut, so surrounding blanks don't use up the code point limit.
 */
#include "rover/trundled/audio/speech.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "rover/trundled/base/subprocess.h"
#include "rover/trundled/base/text.h"

namespace trundled {

namespace {

enum class Engine { kFlite, kEspeak, kVoxhelm, kUnknown };

Engine engine_named(const std::string& name) {
  if (name == "flite" || name == "f") return Engine::kFlite;
  if (name == "espeak" || name == "e") return Engine::kEspeak;
  if (name == "voxhelm" || name == "gtts" || name == "google" || name == "googletts")
    return Engine::kVoxhelm;
  return Engine::kUnknown;
}

// Length of the UTF-8 sequence that starts with `lead`, or 1 for a byte
// that cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xc0 and 0xc1 could only start overlong forms, and bytes above 0xf4 would lead past U+10FFFF,
  // so neither counts as a lead byte.
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 1;
}

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

}  // namespace

// Advances by whole sequences, so the cut never splits a valid character. For the bytes 61 C3 A9
// 62 and a max of 2, `at` goes from 0 to 1 to 3 and the first three bytes are returned.
std::string cut_code_points(const std::string& text, std::size_t max) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < max && at < text.size(); ++count) {
    std::size_t len = sequence_length(static_cast<unsigned char>(text[at]));
    // A sequence cut short or broken counts its lead byte alone.
    bool whole = at + len <= text.size();
    for (std::size_t k = 1; whole && k < len; ++k)
      whole = is_continuation(static_cast<unsigned char>(text[at + k]));
    at += whole ? len : 1;
  }
  return text.substr(0, at);
}

Error speak_payload(std::stop_token stop, const TtsPayload* payload, const AudioConfig& audio,
                    VoxhelmDaemon* voxhelm, Duration limit) {
  if (payload == nullptr) return Error("tts payload required");
  if (!audio.tts_enabled) return Error("tts disabled on rover");
  // Checked after tts_enabled: with speech disabled, even a payload that asks for no sound gets
  // the error.
  if (!payload->speak) return {};

  std::string text(trim(payload->text));
  if (text.empty()) return Error("tts text required");
  text = cut_code_points(text, kMaxSpeechCodePoints);

  std::string engine = to_lower(trim(payload->engine));
  if (engine.empty()) engine = to_lower(trim(audio.default_engine));
  if (engine.empty()) engine = "flite";
  std::string voice(trim(payload->voice));
  if (voice.empty()) voice = std::string(trim(audio.default_voice));

  // The deadline covers the whole utterance, whichever engine speaks it.
  const auto deadline = std::chrono::steady_clock::now() + limit.chrono();
  ProcessSpec spec;
  switch (engine_named(engine)) {
    case Engine::kFlite:
      spec.argv = {"flite"};
      if (!voice.empty()) spec.argv.insert(spec.argv.end(), {"-voice", voice});
      spec.argv.insert(spec.argv.end(), {"-t", text});
      break;
    case Engine::kEspeak: {
      // Truncation comes first, so 0.6 becomes 0 and selects the default pitch, as do negative
      // values and NaN. Capping at 99 before the cast keeps a huge double from overflowing the
      // integer: 150 gives 99. A resulting pitch of 0 leaves out -p, and espeak uses its own.
      const double given = std::trunc(payload->pitch);
      int64_t pitch = given > 0 ? static_cast<int64_t>(std::min(given, 99.0)) : audio.default_pitch;
      pitch = std::clamp<int64_t>(pitch, 0, 99);
      spec.argv = {"espeak"};
      if (pitch > 0) spec.argv.insert(spec.argv.end(), {"-p", std::to_string(pitch)});
      // Behind the end of the options: a text starting with "-" is still text.
      spec.argv.insert(spec.argv.end(), {"--", text});
      break;
    }
    case Engine::kVoxhelm:
      if (voxhelm == nullptr) return Error("voxhelm unavailable");
      return voxhelm->speak(std::move(stop), deadline, text, voice, payload->pitch, payload->speed);
    case Engine::kUnknown:
      return Error("unsupported tts engine: " + engine);
  }
  RunOutput out = run_program(spec, limit, std::move(stop));
  if (out.exit.error) return Error::wrap("tts exec failed", program_error(out));
  return {};
}

}  // namespace trundled
