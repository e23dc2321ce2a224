// The camera servo on a PWM pin: its motion rules with a test clock, and the
// pulses it writes to an in-memory register block.

#include "rover/trundled/actuators/camera_servo.h"

#include <gtest/gtest.h>

#include <cmath>

#include "rover/trundled/config/config.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;

// Without repeats: a tick with no time credited writes the same pulse again.
std::vector<int> distinct(const std::vector<int>& pulses) {
  // Drops only neighbouring repeats: 1300, 1300, 1332, 1300 gives 1300, 1332, 1300, so a move back
  // would still show.
  std::vector<int> out;
  for (int p : pulses)
    if (out.empty() || out.back() != p) out.push_back(p);
  return out;
}

CameraServoConfig servo_config() {
  CameraServoConfig c = default_config().pi_gpio.camera_servo;
  // The default configuration leaves the servo disabled, and construction would refuse it.
  c.enabled = true;
  return c;
}

// A servo on an in-memory block, with a clock that moves only when told and
// motion ticks every millisecond.
struct Rig {
  std::shared_ptr<InMemoryPwmBlock> block = std::make_shared<InMemoryPwmBlock>();
  ManualClock clock;
  testing::CapturedLog log;
  // Declared last so that it is destroyed first: the servo's options hold plain pointers to the
  // clock, and its motion may still be reading it. Stays null when construction fails.
  std::shared_ptr<CameraServo> servo;

  explicit Rig(CameraServoConfig cfg = servo_config()) {
    auto made = new_camera_servo(cfg, log.logger(), options());
    EXPECT_TRUE(made) << made.error().message();
    if (made) servo = *made;
  }
  CameraServoOptions options() {
    CameraServoOptions o;
    o.clock = &clock;
    o.step_period = 1ms;
    o.open_registers = block->opener();
    return o;
  }
  // Credits one 20 ms step at a time until the servo rests on its target;
  // gives the number of steps.
  int settle() {
    int steps = 0;
    // The 0.01 degrees match the tolerance within which the servo starts no motion. The limit of
    // 200 steps is 240 degrees of travel, far more than the 45 degree range, so it only ends a
    // loop that makes no progress.
    while (std::abs(servo->current_angle() - servo->motion().desired_angle()) > 0.01 &&
           steps < 200) {
      // Read before the clock moves: a motion tick may run right after the advance, and a value
      // read then could already include the step, leaving the wait below with no change to see.
      const double before = servo->current_angle();
      clock.advance(20ms);
      ++steps;
      // Lets a tick use up this advance before the next one. Two advances falling into one tick
      // would spoil the count of steps.
      EXPECT_TRUE(testing::eventually([&] { return servo->current_angle() != before; }));
    }
    return steps;
  }
};

TEST(CameraServo, StartsAtTheHomePulseOnAOneMegahertzClock) {
  Rig rig;
  ASSERT_TRUE(rig.servo);
  // Home is 0 degrees. The range of 45 degrees spans 1200 us, so 0 lies 15 / 45 * 1200 = 400 us
  // above 900. Comparing the whole list also shows that construction writes just one pulse.
  EXPECT_EQ(rig.block->pulses(), std::vector<int>{1300});
  EXPECT_EQ(rig.block->function(12), bcm::kFunctionAlt0);
  EXPECT_EQ(rig.block->divisor_integer(), 19u);
  // At one megahertz a count lasts 1 us, so the range gives a 20 ms frame and pulse widths are
  // plain microseconds.
  EXPECT_EQ(rig.block->pwm[bcm::kPwmRng1], 20000u);
  EXPECT_EQ(rig.block->pwm[bcm::kPwmCtl], bcm::kPwen1 | bcm::kMsen1);
  // The servo already rests on its target, so there is nothing to move.
  EXPECT_EQ(rig.servo->motion().tasks_started(), 0);
  EXPECT_TRUE(
      rig.log.contains("camera servo initialized on GPIO 12 (-15.0..30.0 deg, 900..2100 us, "
                       "invert=false)"));
  EXPECT_EQ(rig.servo->backend_description(), "native GPIO");
}

TEST(CameraServo, MovesAtSixtyDegreesPerSecond) {
  Rig rig;
  // The pause must not be credited in full: at 60 degrees per second 10 s would cover the whole
  // range in one jump. Only 20 ms count, which is 1.2 degrees or 32 us.
  rig.clock.advance(10s);  // a long pause
  ASSERT_FALSE(rig.servo->set_angle(30));
  EXPECT_EQ(rig.block->pulses().back(), 1332);  // 1.2 degrees at once
  // 30 degrees take 25 steps of 1.2, and set_angle has already made the first.
  const int steps = rig.settle();
  EXPECT_NEAR(steps, 24, 1);  // about 25 steps of 1.2 degrees in all, half a second
  std::vector<int> want = {1300};
  // The expected pulses go through the same mapping as the servo's, so both sides round alike. The
  // last step, 1.2 * 25, is the maximum angle.
  for (int k = 1; k <= 25; ++k) want.push_back(angle_to_pulse(servo_config(), 1.2 * k));
  EXPECT_EQ(distinct(rig.block->pulses()), want);
  EXPECT_EQ(want.back(), 2100);
}

TEST(CameraServo, TargetsOfCommands) {
  struct Case {
    const char* name;
    double from;
    std::function<Error(CameraServo&)> command;
    double target;
  };
  // Targets are clamped to -15..30: a nudge of -5 from -13 would be -18 and stops at -15. Raw
  // pulses are clamped and turned into angles: 1500 us is 600 of the 1200 us span, so 22.5 degrees
  // above -15, or 7.5.
  const Case cases[] = {
      {"above the maximum", 0, [](CameraServo& s) { return s.set_angle(100); }, 30},
      {"below the minimum", 0, [](CameraServo& s) { return s.set_angle(-100); }, -15},
      {"nudge of 0 is one step", 10, [](CameraServo& s) { return s.nudge(0); }, 12},
      {"nudge past the minimum", -13, [](CameraServo& s) { return s.nudge(-5); }, -15},
      {"raw pulse", 0, [](CameraServo& s) { return s.set_pulse_width(1500); }, 7.5},
      {"raw pulse past the maximum", 0, [](CameraServo& s) { return s.set_pulse_width(5000); }, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraServoConfig cfg = servo_config();
    cfg.allow_raw_pulse = true;
    Rig rig(cfg);
    ASSERT_FALSE(rig.servo->set_angle(c.from));
    rig.settle();
    // Exact on purpose: the last step has to land on the target itself. 10 degrees are eight full
    // steps and a shorter ninth, and a mere sum of steps could be off by rounding.
    ASSERT_EQ(rig.servo->current_angle(), c.from);
    ASSERT_FALSE(c.command(*rig.servo));
    // The target is clamped when the command is taken, so it is checked before any further motion.
    EXPECT_DOUBLE_EQ(rig.servo->motion().desired_angle(), c.target);
    rig.settle();
    EXPECT_DOUBLE_EQ(rig.servo->current_angle(), c.target);
    EXPECT_EQ(rig.block->pulses().back(), angle_to_pulse(cfg, c.target));
  }
}

TEST(CameraServo, RawPulseRefusals) {
  CameraServoConfig cfg = servo_config();
  cfg.allow_raw_pulse = true;
  Rig allowed(cfg);
  EXPECT_EQ(allowed.servo->set_pulse_width(0).message(), "pulse width must be > 0");
  Rig refused;
  // Even a width of 0 gets the "disabled" answer, so permission is checked before the value.
  for (int pulse : {0, 1500})
    EXPECT_EQ(refused.servo->set_pulse_width(pulse).message(), "raw pulse commands disabled");
  EXPECT_EQ(refused.block->pulses(), std::vector<int>{1300});
}

TEST(CameraServo, AngleAndPulseMappings) {
  CameraServoConfig cfg = servo_config();
  EXPECT_EQ(angle_to_pulse(cfg, 1.2), 1332);
  // Inverting swaps the pulse ends, so the smallest angle gets the longest pulse; pulse_to_angle
  // has to undo the same swap.
  cfg.invert = true;
  EXPECT_EQ(angle_to_pulse(cfg, -15), 2100);
  EXPECT_EQ(angle_to_pulse(cfg, 30), 900);
  EXPECT_DOUBLE_EQ(pulse_to_angle(cfg, 900), 30);
  // A range of zero width would mean dividing by zero. Each mapping then answers with the lower
  // end of its output, whatever the input: 900 us for an angle, -15 degrees for a pulse.
  CameraServoConfig flat = servo_config();
  flat.min_angle = flat.max_angle = 10;
  for (double a : {-100.0, 10.0, 100.0}) EXPECT_EQ(angle_to_pulse(flat, a), 900);
  flat = servo_config();
  flat.min_pulse_us = flat.max_pulse_us = 1500;
  for (int p : {1, 1500, 9000}) EXPECT_EQ(pulse_to_angle(flat, p), -15);
}

TEST(CameraServo, OneMotionTaskFollowsTheLatestTarget) {
  Rig rig;
  ASSERT_FALSE(rig.servo->set_angle(0.005));  // within the tolerance: no task
  EXPECT_EQ(rig.servo->motion().tasks_started(), 0);
  // Gives the first move time to be credited, so it really starts before the target changes.
  rig.clock.advance(1s);
  ASSERT_FALSE(rig.servo->set_angle(30));
  ASSERT_FALSE(rig.servo->set_angle(-15));  // while the first move runs
  // The second command only replaces the target of the running task. A second task would have two
  // writers stepping the same pulse.
  EXPECT_EQ(rig.servo->motion().tasks_started(), 1);
  rig.settle();
  EXPECT_EQ(rig.servo->current_angle(), -15);
  EXPECT_EQ(rig.servo->motion().tasks_started(), 1);
}

TEST(CameraServo, HomeElsewhereWalksThereFromZero) {
  CameraServoConfig cfg = servo_config();
  cfg.home_angle = 6;
  Rig rig(cfg);
  EXPECT_EQ(rig.block->pulses().front(), 1300);
  // The first pulse stands for 0 degrees whatever the home angle is. The walk from there to 6
  // degrees is 6 / 1.2 = 5 steps.
  EXPECT_NEAR(rig.settle(), 5, 1);
  EXPECT_EQ(rig.block->pulses().back(), angle_to_pulse(cfg, 6));
}

TEST(CameraServo, CloseGoesHomeAtOnceAndRefusesLaterMoves) {
  Rig rig;
  rig.clock.advance(1s);
  ASSERT_FALSE(rig.servo->set_angle(30));  // a move is under way
  rig.servo->close();
  // Close writes the home pulse in one go, without stepping through the angles between.
  EXPECT_EQ(rig.block->pulses().back(), 1300);
  EXPECT_EQ(rig.block->closed, 1);
  EXPECT_NEAR(rig.servo->current_angle(), 1.2, 1e-9);  // the applied angle stays
  // Taken after close, so the comparison below catches a pulse written by a refused command, a
  // motion still running or the second close.
  const std::size_t written = rig.block->pulses().size();
  // New time on the clock would let a motion that outlived close take another step and show
  // itself.
  rig.clock.advance(1s);
  EXPECT_EQ(rig.servo->set_angle(10).message(), "servo closed");
  EXPECT_EQ(rig.servo->nudge(0).message(), "servo closed");
  EXPECT_EQ(rig.servo->set_pulse_width(1500).message(), "servo closed");
  rig.servo->close();
  EXPECT_EQ(rig.block->pulses().size(), written);
  EXPECT_EQ(rig.block->closed, 1);
}

TEST(CameraServo, ConstructionFailures) {
  testing::CapturedLog log;
  // No register opener is given, yet the answer is "disabled": that check comes before the
  // registers are opened.
  EXPECT_EQ(new_camera_servo(default_config().pi_gpio.camera_servo, log.logger()).error().message(),
            "camera servo disabled");
  CameraServoOptions o;
  // An opener that fails: its message has to come back whole, with "open gpio: " in front.
  o.open_registers = []() -> Result<std::unique_ptr<PwmRegisters>> {
    return Error("open /dev/mem: permission denied");
  };
  EXPECT_EQ(new_camera_servo(servo_config(), log.logger(), o).error().message(),
            "open gpio: open /dev/mem: permission denied");
  // This machine has no Pi peripherals.
  EXPECT_EQ(
      new_camera_servo(servo_config(), log.logger()).error().message().rfind("open gpio: ", 0), 0u);
}

}  // namespace
}  // namespace trundled
