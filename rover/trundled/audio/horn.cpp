#include "rover/trundled/audio/horn.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <thread>

#include "rover/trundled/base/subprocess.h"
#include "rover/trundled/base/text.h"
#include "rover/trundled/base/thread_name.h"

namespace trundled {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr double kFullScale = 32767;
constexpr double kAttackSeconds = 0.020;
constexpr double kReleaseSeconds = 0.060;

int effective_sample_rate(const HornConfig& cfg) {
  return cfg.sample_rate < 1 ? 48000 : cfg.sample_rate;
}

}  // namespace

// sin(x) for the phases of the synthesis (0 to a little over 2 pi): the
// quarter turn nearest x is taken off in two parts, and the rest, within
// pi/4, goes through the minimax polynomials of sine and cosine. Within an
// ulp or two of std::sin, at a fraction of its cost: four tones take 192000
// sines per second of sound.
namespace {

inline double sine_of_phase(double x) {
  constexpr double kTwoOverPi = 6.36619772367581382433e-01;
  constexpr double kPiOver2Hi = 1.57079632673412561417e+00;  // 33 bits: k x hi is exact
  constexpr double kPiOver2Lo = 6.07710050650619224932e-11;
  const auto k = static_cast<int32_t>(x * kTwoOverPi + 0.5);
  const double kd = static_cast<double>(k);
  const double r = (x - kd * kPiOver2Hi) - kd * kPiOver2Lo;
  const double z = r * r;
  const double sin_r =
      r + r * z *
              (-1.66666666666666324348e-01 +
               z * (8.33333333332248946124e-03 +
                    z * (-1.98412698298579493134e-04 +
                         z * (2.75573137070700676789e-06 + z * (-2.50507602534068634195e-08 +
                                                                z * 1.58969099521155010221e-10)))));
  const double cos_r =
      1 - 0.5 * z +
      z * z *
          (4.16666666666666019037e-02 +
           z * (-1.38888888888741095749e-03 +
                z * (2.48015872894767294178e-05 +
                     z * (-2.75573143513906633035e-07 +
                          z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11)))));
  const double v = (k & 1) != 0 ? cos_r : sin_r;
  return (k & 2) != 0 ? -v : v;
}

}  // namespace

double horn_sine(double x) { return sine_of_phase(x); }

namespace {

// Adds each tone's value at its phase, frame after frame, to the block's
// sums; each phase advances by its increment and wraps once past 2 pi. The
// tones are added in their order, as a frame-by-frame sum would, and the
// values of one tone do not wait for each other.
template <bool Sine>
void add_tones(std::array<double, kHornBlockFrames>& sums, std::vector<double>& phase,
               const std::vector<double>& inc) {
  sums.fill(0);
  std::array<double, kHornBlockFrames> at;
  for (std::size_t k = 0; k < phase.size(); ++k) {
    double p = phase[k];
    for (double& a : at) {
      a = p;
      p += inc[k];
      if (p > kTwoPi) p -= kTwoPi;
    }
    phase[k] = p;
    for (std::size_t f = 0; f < at.size(); ++f) {
      if constexpr (Sine)
        sums[f] += sine_of_phase(at[f]);
      else
        sums[f] += 2 * at[f] / kTwoPi - 1;
    }
  }
}

template <bool Sine>
Error synth_blocks(BufferedWriter& out, const HornVoice& voice, const std::vector<double>& freqs,
                   std::stop_token release) {
  const double rate = voice.sample_rate;
  const std::size_t channels = static_cast<std::size_t>(std::max(voice.channels, 1));
  std::vector<double> inc, phase(freqs.size(), 0.0);
  // Within one turn, so that a phase never drifts past the single wrap per
  // frame, whatever the frequency.
  for (double f : freqs) {
    const double turn = std::fmod(kTwoPi * f / rate, kTwoPi);
    inc.push_back(std::isfinite(turn) ? turn : 0);
  }
  const auto attack = static_cast<int64_t>(kAttackSeconds * rate);
  const auto fade = static_cast<int64_t>(kReleaseSeconds * rate);
  const double wave_gain = Sine ? voice.sine_gain : voice.saw_gain;
  const double scale = wave_gain * (voice.amplitude / static_cast<double>(freqs.size()));

  std::string block(static_cast<std::size_t>(kHornBlockFrames) * channels * 2, '\0');
  std::array<double, kHornBlockFrames> sums;
  int64_t i = 0;
  bool releasing = false;
  int64_t released_at = 0;
  for (;;) {
    if (!releasing && release.stop_requested()) {
      releasing = true;
      released_at = i;
    }
    // Tones past the end of the synthesis are computed and never written.
    add_tones<Sine>(sums, phase, inc);
    char* at = block.data();
    for (int f = 0; f < kHornBlockFrames; ++f, ++i) {
      if (voice.max_frames > 0 && i >= voice.max_frames && !releasing) {
        releasing = true;
        released_at = i;
      }
      double envelope = 1;
      if (attack > 0 && i < attack) {
        envelope = static_cast<double>(i) / static_cast<double>(attack);
      } else if (releasing) {
        // Ending here drops the block being filled: the output is whole blocks.
        if (fade < 1 || i - released_at >= fade) return {};
        envelope = static_cast<double>(fade - (i - released_at)) / static_cast<double>(fade);
      }
      const double value =
          std::clamp(sums[static_cast<std::size_t>(f)] * (scale * envelope), -1.0, 1.0);
      const auto word = static_cast<uint16_t>(static_cast<int16_t>(kFullScale * value));
      for (std::size_t c = 0; c < channels; ++c) {
        *at++ = static_cast<char>(word & 0xff);
        *at++ = static_cast<char>(word >> 8);
      }
    }
    if (Error err = out.write(block)) return err;
  }
}

}  // namespace

Error synth_loop(BufferedWriter& out, const HornVoice& voice, const std::vector<double>& freqs,
                 std::stop_token release) {
  if (freqs.empty()) return {};
  if (voice.waveform == "sine") return synth_blocks<true>(out, voice, freqs, std::move(release));
  return synth_blocks<false>(out, voice, freqs, std::move(release));
}

// One start's player thread; `done` is set as its last step.
struct HornSynth::Task {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

HornSynth::HornSynth(const HornConfig& cfg, std::shared_ptr<Logger> log, HornOptions options)
    : cfg_(cfg),
      log_(log ? std::move(log) : std::make_shared<Logger>("", [](std::string_view) {})),
      opts_(options),
      own_timers_(options.timers != nullptr ? nullptr : std::make_unique<TaskLoop>("horn-limit")),
      timers_(options.timers != nullptr ? *options.timers : *own_timers_) {}

HornSynth::~HornSynth() {
  stop();
  std::vector<std::unique_ptr<Task>> tasks;
  {
    MutexLock lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  // Each thread's stop kills its player, so the joins are prompt.
  tasks.clear();
}

Error HornSynth::handle_payload(const HornPayload* payload) {
  if (payload == nullptr) return Error("horn payload required");
  const std::string action = to_lower(trim(payload->action));
  if (action == "off" || action == "stop") {
    stop();
    return {};
  }
  if (action == "on" || action == "start" || action == "honk") {
    std::string waveform = to_lower(trim(payload->waveform));
    if (waveform != "sine") waveform = "saw";
    // A tone at or above half the sample rate cannot be played (it would
    // sound as some other, lower tone): like a tone of 0 Hz it is left out.
    const double nyquist = effective_sample_rate(cfg_) / 2.0;
    std::vector<double> freqs;
    for (double f : payload->freqs) {
      if (f <= 0) continue;
      if (f >= nyquist) {
        log_->logf("horn: {} Hz left out: not below half the sample rate ({} Hz)", f, nyquist);
        continue;
      }
      freqs.push_back(f);
      if (freqs.size() == kHornMaxTones) break;
    }
    if (freqs.empty()) {
      stop();
      return {};
    }
    start(waveform, freqs);
    return {};
  }
  return Error("unsupported horn action: " + payload->action);
}

void HornSynth::start(const std::string& waveform, const std::vector<double>& freqs) {
  MutexLock lock(mu_);
  if (active_) return;
  auto stop = std::make_shared<std::stop_source>();
  stop_ = stop;
  active_ = true;
  auto task = std::make_unique<Task>();
  task->thread = std::jthread([this, waveform, freqs, release = stop->get_token(),
                               done = task->done](std::stop_token shutdown) {
    name_this_thread("horn");
    run(waveform, freqs, release, shutdown);
    done->store(true);
  });
  MutexLock tasks(tasks_mu_);
  join_finished_locked();
  tasks_.push_back(std::move(task));
}

// Threads that have set `done` are about to return: joining them is immediate.
void HornSynth::join_finished_locked() {
  std::erase_if(tasks_, [](const std::unique_ptr<Task>& t) { return t->done->load(); });
}

void HornSynth::stop() {
  std::shared_ptr<std::stop_source> stop;
  std::shared_ptr<Subprocess> proc;
  {
    MutexLock lock(mu_);
    if (!active_) return;
    stop = std::move(stop_);
    proc = std::move(proc_);
    active_ = false;
  }
  if (stop) stop->request_stop();
  if (proc) proc->kill();
}

void HornSynth::run(std::string waveform, std::vector<double> freqs, std::stop_token release,
                    std::stop_token shutdown) {
  HornVoice voice;
  voice.waveform = std::move(waveform);
  voice.sample_rate = effective_sample_rate(cfg_);
  voice.channels = cfg_.channels < 1 ? 1 : cfg_.channels;
  const double volume = cfg_.volume <= 0 ? 0.25 : std::min(cfg_.volume, 1.0);
  double gain = 1;
  {
    MutexLock lock(mu_);
    gain = gain_;
  }
  voice.amplitude = volume * gain;
  voice.sine_gain = cfg_.sine_gain;
  voice.saw_gain = cfg_.saw_gain;
  if (cfg_.max_duration > Duration())
    voice.max_frames =
        static_cast<int64_t>(static_cast<double>(voice.sample_rate) * cfg_.max_duration.seconds());

  ProcessSpec spec;
  spec.argv = {"aplay", "-q",
               "-D",    "rover_horn",
               "-f",    "S16_LE",
               "-c",    std::to_string(voice.channels),
               "-r",    std::to_string(voice.sample_rate),
               "-t",    "raw"};
  spec.new_process_group = true;  // kept out of the daemon's terminal signals
  Subprocess::Pipes pipes;
  pipes.stdin_pipe = true;
  auto started = Subprocess::start(spec, pipes);
  if (!started) {
    log_->logf("horn: aplay start failed: {}", started.error().message());
    return;
  }
  auto proc = std::make_shared<Subprocess>(std::move(*started));
  {
    MutexLock lock(mu_);
    // "off" may have come while the player started: Stop did not see it, so
    // it ends here (it would otherwise live on until the player's grace after
    // its input closes, and a later start could take it for its own).
    if (active_ && !release.stop_requested()) proc_ = proc;
  }
  if (release.stop_requested()) proc->kill();
  // The player dies with the synthesizer, and when it overruns the maximum
  // duration (a player that stopped reading would otherwise hold this thread).
  std::stop_callback on_shutdown(shutdown, [&proc] { proc->kill(); });
  // Withdrawn as this run ends; the player is held weakly, since a withdrawn
  // task stays queued until its time.
  Timer limit;
  if (voice.max_frames > 0)
    limit = timers_.post_after(Duration(cfg_.max_duration.ns + opts_.player_grace.ns +
                                        Duration(std::chrono::milliseconds(60)).ns),
                               [weak = std::weak_ptr<Subprocess>(proc)] {
                                 if (auto p = weak.lock()) p->kill();
                               });

  BufferedWriter out(
      [fd = proc->stdin_fd()](std::string_view data) { return write_to_child(fd, data); },
      kHornWriteBuffer);
  if (Error err = synth_loop(out, voice, freqs, release))
    log_->logf("horn: synth failed: {}", err.message());
  // A player that stopped taking input shows in its exit, logged below.
  out.flush().ignore();
  proc->close_stdin();
  ProcessExit exit = proc->wait(opts_.player_grace, shutdown);
  if (exit.error) log_->logf("horn: aplay exit: {}", exit.error.message());
  MutexLock lock(mu_);
  if (proc_ == proc) proc_.reset();
}

}  // namespace trundled
