/*
 * Moves a servo to its midpoint, through the requested sweeps and on to a final held pulse,
 * logging each width it writes. Options are parsed and checked before the registers are opened, so
 * a refused value never reaches the hardware. Output, pauses and register access come through
 * TiltcheckEnv, with standard error and a real sleep as fallbacks. The pin's function and clock
 * are set before the first pulse.
 */
#include "pi/trundled/cmd/tiltcheck/tiltcheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <thread>

#include "rover/trundled/base/flags.h"

namespace trundled {

namespace {

// Log lines start with the local date and time to the second.
void log_line(std::ostream& out, std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  out << stamp << ' ' << message << '\n' << std::flush;
}

struct Options {
  int pin, freq, cycle, min, max, step, sweeps, hold;
  Duration pause;
};

// The first failed check, in the order the tool checks them.
std::string check(const Options& o) {
  if (o.freq < 1 || o.cycle < 1)
    return fmt::format("invalid freq ({}) or cycle ({})", o.freq, o.cycle);
  if (o.min < 1 || o.max < 1 || o.min >= o.max)
    return fmt::format("invalid min/max pulses ({}/{})", o.min, o.max);
  // A step of zero would leave the upward sweep at the same pulse forever.
  if (o.step < 1) return fmt::format("step must be > 0 (got {})", o.step);
  if (o.pause <= Duration())
    return fmt::format("pause must be > 0 (got {})", format_duration(o.pause));
  if (o.sweeps < 0) return fmt::format("sweeps must be >= 0 (got {})", o.sweeps);
  return {};
}

}  // namespace

int run_tiltcheck(const std::vector<std::string>& args, TiltcheckEnv env) {
  std::ostream& err = env.err != nullptr ? *env.err : std::cerr;
  if (!env.sleep) env.sleep = [](Duration d) { std::this_thread::sleep_for(d.chrono()); };

  FlagSet flags("tiltcheck");
  int* pin = flags.add_int("pin", 19, "BCM pin connected to the servo signal line");
  int* freq = flags.add_int("freq", 50, "Servo PWM frequency in Hz");
  int* cycle = flags.add_int("cycle", 20000, "PWM cycle length (counts per period)");
  int* min = flags.add_int("min", 900, "Minimum pulse width in microseconds");
  int* max = flags.add_int("max", 2100, "Maximum pulse width in microseconds");
  int* step = flags.add_int("step", 100, "Pulse width increment in microseconds when sweeping");
  int* sweeps = flags.add_int("sweeps", 2, "How many full min→max→min sweeps to perform");
  Duration* pause = flags.add_duration("pause", std::chrono::milliseconds(150),
                                       "Delay between pulse adjustments");
  int* hold =
      flags.add_int("hold", 0, "Pulse width to hold before exiting (0 = midpoint of min/max)");
  const FlagSet::ParseResult parsed = flags.parse(args);
  if (parsed.outcome == FlagSet::Outcome::kHelp) {
    err << flags.usage() << std::flush;
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::kError) {
    err << parsed.error << "\n" << flags.usage() << std::flush;
    return 2;
  }

  const Options o{*pin, *freq, *cycle, *min, *max, *step, *sweeps, *hold, *pause};
  if (std::string failure = check(o); !failure.empty()) {
    log_line(err, failure);
    return 1;
  }

  auto regs = env.open();
  if (!regs) {
    log_line(err, "open gpio: " + regs.error().message());
    return 1;
  }
  PwmRegisters& pwm = **regs;
  // Widened before multiplying, as two large ints could overflow. The defaults give 50 x 20000 =
  // 1000000 counts per second, so one count lasts 1 µs and a pulse width can be written as a count
  // unchanged.
  const int64_t clock = static_cast<int64_t>(o.freq) * o.cycle;
  pwm.set_pwm_function(o.pin);
  pwm.set_clock(o.pin, clock);
  log_line(err, fmt::format("Configured PWM pin {} at {} Hz (clock={} Hz, cycle={})", o.pin, o.freq,
                            clock, o.cycle));

  // Every pulse goes through here, so none leaves min..max. The clamped value is returned because
  // it can differ from the one asked for.
  auto set_pulse = [&](int64_t p) {
    const auto clamped = std::clamp<int64_t>(p, o.min, o.max);
    pwm.write(o.pin, static_cast<uint32_t>(clamped), static_cast<uint32_t>(o.cycle), true);
    log_line(err, fmt::format("pulse -> {}µs", clamped));
    return clamped;
  };

  const int midpoint = (o.min + o.max) / 2;
  set_pulse(midpoint);
  for (int n = 1; n <= o.sweeps; ++n) {
    log_line(err, fmt::format("Sweep {}/{}", n, o.sweeps));
    // The 64-bit counter lets the last increment pass a max near the top of int without
    // overflowing. The defaults write 13 pulses, 900 to 2100. When the step does not divide the
    // range, max itself is not reached: a step of 500 gives 900, 1400, 1900.
    for (int64_t p = o.min; p <= o.max; p += o.step) {
      set_pulse(p);
      env.sleep(o.pause);
    }
    // Starting one step below max avoids writing the top pulse twice; the defaults give 12 pulses,
    // 2000 down to 900. With a step of 500 the way down is 1600, 1100.
    for (int64_t p = static_cast<int64_t>(o.max) - o.step; p >= o.min; p -= o.step) {
      set_pulse(p);
      env.sleep(o.pause);
    }
  }
  // A hold below 1 selects the midpoint, 1500 for the defaults. Others are clamped, so 2500 is
  // held, and logged, as 2100.
  const int64_t held = set_pulse(o.hold < 1 ? midpoint : o.hold);
  log_line(err, fmt::format("Holding at {}µs", held));
  log_line(err, "Servo verification complete");
  pwm.close();  // the hardware keeps producing the held pulse
  return 0;
}

}  // namespace trundled
