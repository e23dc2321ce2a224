/*
 * Keeps three gains in memory and brings the sound card to them by running amixer once per
 * control. New gains are clamped and stored under the lock first, and the lock is released before
 * amixer starts, so readers never wait for a process. A failed run is only logged and the stored
 * gains stay, so set_mixer can send them again later.
 */
#include "rover/trundled/control/mixer_levels.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "rover/trundled/base/subprocess.h"

namespace trundled {

namespace {

constexpr double kMaxGain = 4;
// The volume stages span -60 dB to +12 dB.
constexpr double kMinDB = -60;
constexpr double kMaxDB = 12;

double clamp_gain(double g) { return std::clamp(g, 0.0, kMaxGain); }

}  // namespace

MixerLevels::MixerLevels(std::string card, Duration timeout, std::shared_ptr<Logger> log)
    : card_(std::move(card)), timeout_(timeout), log_(std::move(log)) {}

AudioLevels MixerLevels::get() const {
  ReaderLock lock(mu_);
  return levels_;
}

void MixerLevels::set(std::stop_token stop, AudioLevels levels) {
  levels.horn_gain = clamp_gain(levels.horn_gain);
  levels.tts_gain = clamp_gain(levels.tts_gain);
  levels.forward_gain = clamp_gain(levels.forward_gain);
  {
    MutexLock lock(mu_);
    levels_ = levels;
  }
  apply_to_mixer(std::move(stop), levels);
}

Error MixerLevels::apply(std::stop_token stop, const AudioLevelsPayload& payload) {
  AudioLevels levels = get();
  if (payload.horn_gain) levels.horn_gain = clamp_gain(*payload.horn_gain);
  if (payload.tts_gain) levels.tts_gain = clamp_gain(*payload.tts_gain);
  if (payload.forward_gain) levels.forward_gain = clamp_gain(*payload.forward_gain);
  set(std::move(stop), levels);
  // Success is returned whatever amixer did; failed runs show only in the log.
  return {};
}

void MixerLevels::set_mixer(std::stop_token stop) { apply_to_mixer(std::move(stop), get()); }

void MixerLevels::apply_to_mixer(std::stop_token stop, const AudioLevels& levels) {
  // A failure of one control does not keep the others from being set.
  apply_gain(stop, "HornMaster", levels.horn_gain);
  apply_gain(stop, "TTSMaster", levels.tts_gain);
  apply_gain(stop, "ForwardMaster", levels.forward_gain);
}

void MixerLevels::apply_gain(std::stop_token stop, std::string_view control, double gain) {
  const double g = clamp_gain(gain);
  // Zero has no finite logarithm, so it is sent as 0% directly.
  if (g == 0) {
    if (Error err = set_control(stop, control, "0%"))
      log_->logf("audio-levels: amixer mute {} failed: {}", control, err.message());
    return;
  }
  // Gain 1 is 0 dB, which is 60/72 of the span and gives 83%. Gain 4 is about 12.04 dB, cut to 12
  // and so 100%; gains of 0.001 or less all end at 0%.
  const double db = std::clamp(20 * std::log10(g), kMinDB, kMaxDB);
  const long percent = std::clamp(std::lround((db - kMinDB) / (kMaxDB - kMinDB) * 100), 0L, 100L);
  const std::string value = fmt::format("{}%", percent);
  if (Error err = set_control(stop, control, value))
    log_->logf("audio-levels: amixer set {}={} failed: {}", control, value, err.message());
}

// A wedged sound card can hang amixer: the run is bounded and ends with the
// connection.
Error MixerLevels::set_control(std::stop_token stop, std::string_view control,
                               std::string_view value) {
  ProcessSpec spec;
  spec.argv = {"amixer", "-q", "-c", card_, "sset", std::string(control), std::string(value)};
  RunOutput out = run_program(spec, timeout_, std::move(stop));
  if (out.exit.error) return program_error(out);
  return {};
}

}  // namespace trundled
