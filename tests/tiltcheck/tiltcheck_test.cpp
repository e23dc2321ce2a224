// The servo bench tool: its checks, its exact pulse sequence on an in-memory
// register block, and a real run on a machine without the Pi's registers.

#include "pi/trundled/cmd/tiltcheck/tiltcheck.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "rover/trundled/base/subprocess.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

struct Outcome {
  int status;
  std::vector<std::string> lines;  // without the time stamps
  std::string text;                // as written
  std::vector<int> pulses;         // channel writes
  std::vector<Duration> pauses;
  int opened = 0;
  int closed = 0;
};

// Runs the tool in this process with registers in memory, its log in a string and a sleep that
// notes the pause without waiting, so a sweep of several seconds takes no time.
Outcome tiltcheck(std::vector<std::string> args) {
  auto block = std::make_shared<InMemoryPwmBlock>();
  std::ostringstream err;
  Outcome run;
  TiltcheckEnv env;
  env.open = block->opener();
  env.err = &err;
  env.sleep = [&](Duration d) { run.pauses.push_back(d); };
  run.status = run_tiltcheck(args, env);
  run.text = err.str();
  // Lines that lack a time stamp, such as the usage text, are dropped from `lines` and remain in
  // `text`, which is where the option tests look.
  static const std::regex kStamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::istringstream in(run.text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kStamp)) run.lines.push_back(m[1]);
  }
  run.pulses = block->pulses();
  run.opened = block->opened;
  run.closed = block->closed;
  return run;
}

// The order is frequency and cycle, pulse range, step, pause, sweeps. Cases with two bad values
// fix it: a zero minimum is reported before a zero pause, and a zero step before negative sweeps.
// The registers must not be opened until every check has passed.
TEST(Tiltcheck, ChecksInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-freq", "0"}, "invalid freq (0) or cycle (20000)"},
      {{"-cycle=0", "-step=0"}, "invalid freq (50) or cycle (0)"},
      {{"-min", "2100", "-max", "900"}, "invalid min/max pulses (2100/900)"},
      {{"-min=1500", "-max=1500"}, "invalid min/max pulses (1500/1500)"},
      {{"-min", "0", "-pause", "0s"}, "invalid min/max pulses (0/2100)"},
      {{"-step", "0", "-sweeps", "-1"}, "step must be > 0 (got 0)"},
      {{"-pause", "0s"}, "pause must be > 0 (got 0s)"},
      {{"-pause=-1ms"}, "pause must be > 0 (got -1ms)"},
      {{"-sweeps", "-1"}, "sweeps must be >= 0 (got -1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome r = tiltcheck(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, std::vector<std::string>{c.message});
    EXPECT_EQ(r.opened, 0);
  }
}

// Options that cannot be parsed end with status 2, apart from the 1 of a value that fails a check;
// asking for help is a success.
TEST(Tiltcheck, BadOptionsAndHelp) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-bogus"}, {"-pin", "x"}}) {
    Outcome r = tiltcheck(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.text.find("Usage of tiltcheck:"), std::string::npos) << r.text;
    EXPECT_EQ(r.opened, 0);
  }
  Outcome help = tiltcheck({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.text.find("How many full min→max→min sweeps to perform"), std::string::npos);
}

// The pulses expected of one sweep. The way down starts one step below max, so the top is not set
// twice. It counts from max even if the way up never reached it: 900 to 2100 by 500 goes 900,
// 1400, 1900, then 1600, 1100. The step must be positive or the loops do not end.
std::vector<int> sweep(int min, int max, int step) {
  std::vector<int> p;
  for (int v = min; v <= max; v += step) p.push_back(v);
  for (int v = max - step; v >= min; v -= step) p.push_back(v);
  return p;
}

TEST(Tiltcheck, DefaultSweep) {
  Outcome r = tiltcheck({});
  EXPECT_EQ(r.status, 0) << r.text;
  std::vector<int> want = {1500};
  std::vector<std::string> lines = {
      "Configured PWM pin 19 at 50 Hz (clock=1000000 Hz, cycle=20000)", "pulse -> 1500µs"};
  for (int n = 1; n <= 2; ++n) {
    lines.push_back("Sweep " + std::to_string(n) + "/2");
    for (int p : sweep(900, 2100, 100)) {
      want.push_back(p);
      lines.push_back("pulse -> " + std::to_string(p) + "µs");
    }
  }
  want.push_back(1500);
  lines.insert(lines.end(),
               {"pulse -> 1500µs", "Holding at 1500µs", "Servo verification complete"});
  EXPECT_EQ(r.pulses, want);
  EXPECT_EQ(r.lines, lines);
  // One midpoint, two sweeps of 13 pulses up and 12 down, and the final hold: 52 writes.
  EXPECT_EQ(want.size(), 1 + 2 * (13 + 12) + 1u);
  // 50 pauses of 150 ms: about 7.5 seconds, none after the midpoint or the hold.
  EXPECT_EQ(r.pauses, std::vector<Duration>(50, std::chrono::milliseconds(150)));
  // The register block must be closed again after a successful run.
  EXPECT_EQ(r.closed, 1);
}

// A hold above the range is limited to max, so 5000 becomes 2100, but a negative one means the
// midpoint and not min. The midpoint is rounded down: 901 and 1000 give 950. With no sweeps, the
// midpoint and the hold are still written, even when they are equal.
TEST(Tiltcheck, SweepsAndHolds) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> pulses;
    std::string held;
  };
  const Case cases[] = {
      {{"-min", "900", "-max", "2100", "-step", "500", "-sweeps", "1"},
       {1500, 900, 1400, 1900, 1600, 1100, 1500},
       "Holding at 1500µs"},
      {{"-sweeps", "0"}, {1500, 1500}, "Holding at 1500µs"},
      {{"-sweeps=0", "-hold", "5000"}, {1500, 2100}, "Holding at 2100µs"},
      {{"-sweeps=0", "-hold", "-3"}, {1500, 1500}, "Holding at 1500µs"},
      {{"-sweeps=0", "-min=901", "-max=1000"}, {950, 950}, "Holding at 950µs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    Outcome r = tiltcheck(c.args);
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.pulses, c.pulses);
    ASSERT_GE(r.lines.size(), 2u);
    // The completion message comes last, so the hold is the line before it.
    EXPECT_EQ(r.lines[r.lines.size() - 2], c.held);
  }
  // Two sweeps at step 500 set the same five pulses each time.
  Outcome two = tiltcheck({"-step", "500"});
  EXPECT_EQ(two.pulses, (std::vector<int>{1500, 900, 1400, 1900, 1600, 1100, 900, 1400, 1900, 1600,
                                          1100, 1500}));
}

// Looks at the registers after the tool has returned: the channel must still be enabled, or the
// servo would lose its position. At the 1 MHz clock one count is a microsecond, so the data
// register holds the 1200 asked for, within a range of 20000.
TEST(Tiltcheck, RegistersEndHoldingThePulse) {
  auto block = std::make_shared<InMemoryPwmBlock>();
  TiltcheckEnv env;
  env.open = block->opener();
  std::ostringstream err;
  env.err = &err;
  env.sleep = [](Duration) {};
  ASSERT_EQ(run_tiltcheck({"-pin", "12", "-sweeps", "0", "-hold", "1200"}, env), 0);
  EXPECT_EQ(block->function(12), bcm::kFunctionAlt0);
  EXPECT_EQ(block->divisor_integer(), 19u);
  EXPECT_EQ(block->pwm[bcm::kPwmRng1], 20000u);
  EXPECT_EQ(block->pwm[bcm::kPwmDat1], 1200u);
  EXPECT_EQ(block->pwm[bcm::kPwmCtl], bcm::kPwen1 | bcm::kMsen1);
}

// The real program on this machine, which has no Pi peripheral registers.
TEST(Tiltcheck, RealRunWithoutTheRegistersFails) {
  const std::string program = TRUNDLED_BINARY_DIR "/pi/trundled/cmd/tiltcheck/tiltcheck";
  RunOutput r =
      run_program(ProcessSpec{{program, "-sweeps", "0"}}, Duration(std::chrono::seconds(20)), {});
  // Status 1 and the message show that the program got past its options and failed on opening the
  // registers. The space before "open" is the one after the time stamp.
  EXPECT_EQ(r.exit.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find(" open gpio: "), std::string::npos) << r.output;
}

}  // namespace
}  // namespace trundled
