#pragma once
// The three sound levels (horn, speech, forwarded audio), set through the
// mixer controls of the software volume stages with amixer.
//
// Threading: thread-safe. Setting runs amixer three times (each run bounded by
// the mixer limit and the caller's stop token), so the control client calls
// it on its own loop, never on the connection's I/O thread.

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/control/inbound_message.h"

namespace trundled {

// Linear gains of the three software volume stages, each 0 to 4.
struct AudioLevels {
  double horn_gain = 1;
  double tts_gain = 1;
  double forward_gain = 1;
};

class MixerLevels {
 public:
  // `card` is the ALSA card amixer sets; `timeout` bounds each amixer run.
  MixerLevels(std::string card, Duration timeout, std::shared_ptr<Logger> log);

  AudioLevels get() const;
  // Clamps, stores and sets the levels; a failed amixer run is logged.
  void set(std::stop_token stop, AudioLevels levels);
  // The "audioLevels" command: the gains it names change, the others stay.
  Error apply(std::stop_token stop, const AudioLevelsPayload& payload);
  // Sets the mixer to the stored levels without changing them.
  void set_mixer(std::stop_token stop);

 private:
  void apply_to_mixer(std::stop_token stop, const AudioLevels& levels);
  void apply_gain(std::stop_token stop, std::string_view control, double gain);
  Error set_control(std::stop_token stop, std::string_view control, std::string_view value);

  const std::string card_;
  const Duration timeout_;
  std::shared_ptr<Logger> log_;
  mutable SharedMutex mu_;
  AudioLevels levels_ GUARDED_BY(mu_);
};

}  // namespace trundled
