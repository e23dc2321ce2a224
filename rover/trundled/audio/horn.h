#pragma once
// The horn: a chord of up to four tones, synthesized on the fly and played
// by aplay on rover_horn. "on" latches the chord until "off" or until the
// configured maximum duration, after which it fades out and stays silent
// until an "off" re-arms it. Each start owns one player on a thread of its
// own; the control channel only starts and stops, it never waits for sound.

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "rover/trundled/base/buffered_writer.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/executor.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/base/task_loop.h"
#include "rover/trundled/config/config.h"

namespace trundled {

class Subprocess;

// The body of the control channel's "horn" command.
struct HornPayload {
  std::string action;
  std::string waveform;
  std::vector<double> freqs;
};

inline constexpr int kHornBlockFrames = 512;
inline constexpr int kHornMaxTones = 4;
inline constexpr std::size_t kHornWriteBuffer = 32768;

// What the synthesis needs besides the tones.
struct HornVoice {
  std::string waveform;  // "sine" or "saw"
  int sample_rate = 48000;
  int channels = 1;
  double amplitude = 0.25;  // volume x gain
  double sine_gain = 1;
  double saw_gain = 0.7;
  int64_t max_frames = 0;  // 0: no limit
};

// sin(x) for 0 <= x < 4 pi, as the synthesis evaluates it.
double horn_sine(double x);

// Generates whole blocks of 512 frames of 16-bit little-endian samples into
// `out` until the fade-out after `release` being requested (checked at block
// boundaries) or after max_frames has ended, or until a write fails.
Error synth_loop(BufferedWriter& out, const HornVoice& voice, const std::vector<double>& freqs,
                 std::stop_token release);

struct HornOptions {
  // Beyond the maximum duration and the fade-out, how long a player may take
  // to finish before it is killed.
  Duration player_grace = std::chrono::seconds(5);
  // Where the overrun limit waits; it must outlive the synthesizer. Without
  // one, the synthesizer keeps a loop of its own.
  Executor* timers = nullptr;
};

class HornSynth {
 public:
  HornSynth(const HornConfig& cfg, std::shared_ptr<Logger> log, HornOptions options = {});
  // Silences the horn and waits for every player task, whose players are
  // killed.
  ~HornSynth();
  HornSynth(const HornSynth&) = delete;
  HornSynth& operator=(const HornSynth&) = delete;

  // One command; nullptr is a missing payload.
  Error handle_payload(const HornPayload* payload);
  // Starts the chord unless the horn is already active; returns at once.
  void start(const std::string& waveform, const std::vector<double>& freqs)
      EXCLUDES(mu_, tasks_mu_);
  // Cuts the sound: the player is killed. Never waits.
  void stop() EXCLUDES(mu_);

 private:
  struct Task;
  void run(std::string waveform, std::vector<double> freqs, std::stop_token release,
           std::stop_token shutdown) EXCLUDES(mu_);
  void join_finished_locked() REQUIRES(tasks_mu_);

  const HornConfig cfg_;
  std::shared_ptr<Logger> log_;
  const HornOptions opts_;

  Mutex mu_;  // taken before tasks_mu_ when both are held
  double gain_ GUARDED_BY(mu_) = 1;
  std::shared_ptr<std::stop_source> stop_ GUARDED_BY(mu_);
  bool active_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Subprocess> proc_ GUARDED_BY(mu_);

  Mutex tasks_mu_;
  std::vector<std::unique_ptr<Task>> tasks_ GUARDED_BY(tasks_mu_);

  std::unique_ptr<TaskLoop> own_timers_;  // when the options bring none
  Executor& timers_;
};

}  // namespace trundled
