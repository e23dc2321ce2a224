/*
 * Turns command-line options into a sawtooth chord and streams it as raw 16-bit samples into the
 * standard input of an aplay child process. The numeric options are checked before the player
 * starts, so a refused value leaves no process behind. Samples pass from synth_chord through a
 * BufferedWriter into the child's pipe; the writer must then be flushed, the pipe closed and the
 * child waited for, in that order. The exit status is 0 after playback or a help request, 1 after
 * a failed check or playback, and 2 for options that do not parse.
 */
#include "pi/trundled/cmd/klaxcheck/klaxcheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <optional>

#include "rover/trundled/base/flags.h"
#include "rover/trundled/base/subprocess.h"
#include "rover/trundled/base/text.h"

namespace klaxcheck {

namespace {

using namespace trundled;

constexpr int kBlockFrames = 512;
constexpr std::size_t kWriteBuffer = 32768;
constexpr double kFullScale = 32767;
constexpr double kTwoPi = 2 * std::numbers::pi;
// After its input has ended, how long the player may take to finish.
constexpr auto kPlayerGrace = std::chrono::minutes(1);

// The number must fill the whole text: "440Hz" stops strtod at the H, so the end check refuses it.
// The parenthesis test keeps out the "nan(...)" spelling that strtod would accept.
std::optional<double> read_real(const std::string& text) {
  if (text.empty() || text.find('(') != std::string::npos) return std::nullopt;
  // strtod sets errno on a range error but never clears it, so an ERANGE left by an earlier call
  // would reject a good number.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  return v;
}

}  // namespace

Result<std::vector<double>> parse_freqs(std::string_view text) {
  std::vector<double> freqs;
  std::string_view rest = trim(text);
  while (!rest.empty()) {
    // Without a comma, substr takes all that is left and rest becomes empty, which ends the loop.
    // A trailing comma, as in "440,", ends it the same way and adds no entry.
    const auto comma = rest.find(',');
    const std::string part(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (part.empty()) continue;
    const std::optional<double> f = read_real(part);
    if (!f) return Error("invalid freq " + quote(part));
    if (*f <= 0) return Error(fmt::format("freq must be > 0 (got {:.3f})", *f));
    freqs.push_back(*f);
  }
  return freqs;
}

Error synth_chord(BufferedWriter& out, const std::vector<double>& freqs, int rate, int channels,
                  Duration duration, double volume, Duration attack, Duration release) {
  // The frame count is cut to a whole number: 2 s at 48000 Hz gives 96000 frames, while 10 µs
  // gives 0.48, so 0, and is refused.
  const auto total = static_cast<int64_t>(static_cast<double>(rate) * duration.seconds());
  if (total < 1) return Error("duration too short");
  std::vector<double> inc, phase(freqs.size(), 0.0);
  // Phase step per frame in radians: 440 Hz at 48000 Hz gives about 0.0576, one turn in about 109
  // frames.
  for (double f : freqs) inc.push_back(kTwoPi * f / rate);
  const auto rise = static_cast<int64_t>(attack.seconds() * rate);
  const auto fall = static_cast<int64_t>(release.seconds() * rate);
  // Each tone swings between -1 and 1, so sharing the volume among them keeps the sum within the
  // volume. Three tones at 0.25 get about 0.083 each. The list must not be empty here; run refuses
  // an empty one.
  const double scale = volume / static_cast<double>(freqs.size());
  const auto width = static_cast<std::size_t>(channels);

  std::string block;
  block.reserve(kBlockFrames * width * 2);
  for (int64_t i = 0; i < total; ++i) {
    double envelope = 1;
    // A 20 ms attack at 48000 Hz climbs from 0 to 959/960 over 960 frames. A 60 ms release covers
    // the last 2880 frames, falling from 1 to 1/2880. A ramp shorter than one frame is skipped,
    // which also avoids a division by zero.
    if (rise > 0 && i < rise)
      envelope = static_cast<double>(i) / static_cast<double>(rise);
    else if (fall >= 1 && i >= total - fall)
      envelope = static_cast<double>(total - i) / static_cast<double>(fall);
    double sum = 0;
    for (std::size_t k = 0; k < phase.size(); ++k) {
      sum += 2 * phase[k] / kTwoPi - 1;
      phase[k] += inc[k];
      // Subtracting a turn instead of resetting to zero keeps the overshoot, so the pitch does not
      // drift.
      if (phase[k] > kTwoPi) phase[k] -= kTwoPi;
    }
    const double value = std::clamp(sum * (scale * envelope), -1.0, 1.0);
    // The clamp above keeps the product inside the int16_t range. The fraction is dropped, so 0.25
    // becomes 8191, and the unsigned copy gives the two's complement bits to split into bytes.
    const auto word = static_cast<uint16_t>(static_cast<int16_t>(kFullScale * value));
    for (std::size_t c = 0; c < width; ++c) {
      block.push_back(static_cast<char>(word & 0xff));
      block.push_back(static_cast<char>(word >> 8));
    }
    // The last frame also forces a write, since the total is seldom a multiple of 512: 96000
    // frames make 187 full blocks and one of 256.
    if (block.size() == kBlockFrames * width * 2 || i == total - 1) {
      if (Error err = out.write(block)) return err;
      block.clear();
    }
  }
  return {};
}

int run(const std::vector<std::string>& args, const std::function<void(std::string_view)>& log,
        std::ostream& usage) {
  FlagSet flags("klaxcheck");
  const std::string* device = flags.add_string("device", "", "ALSA device (empty = default)");
  const int* rate = flags.add_int("rate", 48000, "Sample rate in Hz");
  const int* channels = flags.add_int("channels", 1, "Number of audio channels");
  const Duration* duration =
      flags.add_duration("duration", std::chrono::seconds(2), "Total horn duration");
  const std::string* freq_text =
      flags.add_string("freqs", "440,550,660", "Comma-separated frequencies in Hz");
  const double* volume = flags.add_double("volume", 0.25, "Output volume 0.0-1.0");
  const Duration* attack =
      flags.add_duration("attack", std::chrono::milliseconds(20), "Attack time");
  const Duration* release =
      flags.add_duration("release", std::chrono::milliseconds(60), "Release time");
  const FlagSet::ParseResult parsed = flags.parse(args);
  if (parsed.outcome == FlagSet::Outcome::kHelp) {
    usage << flags.usage() << std::flush;
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::kError) {
    usage << parsed.error << "\n" << flags.usage() << std::flush;
    return 2;
  }
  auto fail = [&log](const std::string& message) {
    log(message);
    return 1;
  };

  if (*rate < 1) return fail(fmt::format("rate must be > 0 (got {})", *rate));
  if (*channels < 1) return fail(fmt::format("channels must be > 0 (got {})", *channels));
  if (*duration <= Duration())
    return fail(fmt::format("duration must be > 0 (got {})", format_duration(*duration)));
  if (*volume <= 0 || *volume > 1)
    return fail(fmt::format("volume must be within (0,1] (got {:.3f})", *volume));
  if (*attack < Duration() || *release < Duration()) return fail("attack/release must be >= 0");
  auto freqs = parse_freqs(*freq_text);
  if (!freqs) return fail("parse freqs: " + freqs.error().message());
  if (freqs->empty()) return fail("no frequencies provided");
  // Both ramps must fit into the sound, so that the release starts no earlier than the attack
  // ends.
  if (attack->ns + release->ns > duration->ns)
    return fail(fmt::format("attack+release must be <= duration ({} + {} > {})",
                            format_duration(*attack), format_duration(*release),
                            format_duration(*duration)));

  ProcessSpec spec;
  // Raw data carries no header, so the format, channel count and rate given here must match what
  // synth_chord writes.
  spec.argv = {
      "aplay", "-q", "-f", "S16_LE", "-c", std::to_string(*channels), "-r", std::to_string(*rate),
      "-t",    "raw"};
  if (!device->empty()) spec.argv.insert(spec.argv.end(), {"-D", *device});
  Subprocess::Pipes pipes;
  pipes.stdin_pipe = true;
  auto started = Subprocess::start(spec, pipes);
  if (!started) return fail("start aplay: " + started.error().message());
  Subprocess& player = *started;
  BufferedWriter out(
      [fd = player.stdin_fd()](std::string_view data) { return write_to_child(fd, data); },
      kWriteBuffer);
  // The wait is bounded by the sound's length plus the grace, 62 s for the default 2 s. The empty
  // stop token never cuts it short.
  auto finish = [&] {
    return player.wait(Duration(duration->ns + Duration(kPlayerGrace).ns), std::stop_token());
  };

  if (Error err =
          synth_chord(out, *freqs, *rate, *channels, *duration, *volume, *attack, *release)) {
    // The player is still given its end of input and waited for, but the synthesis error is the
    // one reported.
    player.close_stdin();
    finish();
    return fail("synth: " + err.message());
  }
  // The end of the chord may still sit in the buffer and would be lost if the pipe were closed
  // first.
  if (Error err = out.flush()) {
    player.close_stdin();
    finish();
    return fail("flush: " + err.message());
  }
  // Closing the pipe tells aplay that the sound is complete; without it, aplay would keep waiting
  // for more input.
  player.close_stdin();
  if (ProcessExit exit = finish(); exit.error) return fail("aplay failed: " + exit.error.message());
  log("Horn verification complete");
  return 0;
}

}  // namespace klaxcheck
