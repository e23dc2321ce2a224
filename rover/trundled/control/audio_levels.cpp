// The three sound levels (horn, speech, forwarded audio), set through the
// mixer controls of the software volume stages with amixer.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "rover/trundled/base/subprocess.h"
#include "rover/trundled/control/ws_client.h"

namespace trundled {

namespace {

// A gain of 4 is about 12.04 dB, just over the top of the mixer range, so the decibel value is
// clamped as well.
constexpr double kMaxGain = 4;
// The volume stages span -60 dB to +12 dB.
constexpr double kMinDB = -60;
constexpr double kMaxDB = 12;

double clamp_gain(double g) { return std::clamp(g, 0.0, kMaxGain); }

}  // namespace

AudioLevels WSClient::getAudioLevels() const {
  std::shared_lock lock(audioMu_);
  return audioLevels_;
}

// The levels are stored before the mixer is touched, and they stay stored if amixer fails.
void WSClient::setAudioLevels(std::stop_token stop, AudioLevels levels) {
  levels.HornGain = clamp_gain(levels.HornGain);
  levels.TTSGain = clamp_gain(levels.TTSGain);
  levels.ForwardGain = clamp_gain(levels.ForwardGain);
  {
    // The inner scope releases the lock before amixer runs, so a slow sound card does not block
    // getAudioLevels.
    std::unique_lock lock(audioMu_);
    audioLevels_ = levels;
  }
  applyAudioLevelsToMixer(stop, levels);
}

// A partial update: gains absent from the payload keep their current value. Reading and storing
// lock audioMu_ separately, and commandMu_, held by dispatch, keeps two such commands from
// overwriting each other. Mixer failures are logged and not returned.
Error WSClient::handleAudioLevels(std::stop_token stop, const audioLevelsPayload& payload) {
  AudioLevels levels = getAudioLevels();
  if (payload.hornGain) levels.HornGain = clamp_gain(*payload.hornGain);
  if (payload.ttsGain) levels.TTSGain = clamp_gain(*payload.ttsGain);
  if (payload.forwardGain) levels.ForwardGain = clamp_gain(*payload.forwardGain);
  setAudioLevels(stop, levels);
  return {};
}

void WSClient::applyAudioLevelsToMixer(std::stop_token stop, const AudioLevels& levels) {
  applyMixerGain(stop, "HornMaster", levels.HornGain);
  applyMixerGain(stop, "TTSMaster", levels.TTSGain);
  applyMixerGain(stop, "ForwardMaster", levels.ForwardGain);
}

void WSClient::applyMixerGain(std::stop_token stop, std::string_view control, double gain) {
  const double g = clamp_gain(gain);
  // Zero needs its own branch because its logarithm is minus infinity.
  if (g == 0) {
    if (Error err = trySetMixerControl(stop, control, "0%"))
      log_->logf("audio-levels: amixer mute {} failed: {}", control, err.message());
    return;
  }
  const double db = std::clamp(20 * std::log10(g), kMinDB, kMaxDB);
  // Maps the 72 dB span linearly to percent. Gain 1 is 0 dB, 60/72 of the span, so 83%; gain 0.5
  // is about -6 dB, so 75%; gain 4 gives 100%.
  const long percent = std::clamp(std::lround((db - kMinDB) / (kMaxDB - kMinDB) * 100), 0L, 100L);
  const std::string value = fmt::format("{}%", percent);
  if (Error err = trySetMixerControl(stop, control, value))
    log_->logf("audio-levels: amixer set {}={} failed: {}", control, value, err.message());
}

// A wedged sound card can hang amixer: the run is bounded and ends with the
// connection.
Error WSClient::trySetMixerControl(std::stop_token stop, std::string_view control,
                                   std::string_view value) {
  ProcessSpec spec;
  spec.argv = {"amixer",          "-q", "-c", cfg_.Audio.MixerCard, "sset", std::string(control),
               std::string(value)};
  RunOutput out = run_program(spec, opts_.mixerTimeout, std::move(stop));
  if (out.exit.error) return program_error(out);
  return {};
}

}  // namespace trundled
