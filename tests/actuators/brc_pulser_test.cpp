// The BRC wake pulse on a gpiochip line double, with a test clock whose waits
// pass at once, and with real waits for cancellation.

#include "rover/trundled/actuators/brc_pulser.h"

#include <gtest/gtest.h>

#include "rover/trundled/config/config.h"
#include "tests/actuators/fake_gpio.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;
using testing::FakeGpio;
using Level = FakeGpio::Level;

// Runs a pulser whose waits move the test clock instead of waiting, until
// the clock would pass `horizon`; gives the levels it set, in clock time.
std::vector<Level> timeline(BRCConfig cfg, std::chrono::milliseconds horizon) {
  ManualClock clock(0);
  auto gpio = std::make_shared<FakeGpio>(&clock);
  // Deadlines reach the wait hook as absolute time points, so the horizon is measured from this
  // start.
  const Clock::TimePoint start = clock.now();
  std::stop_source stop;
  BRCPulserOptions o;
  o.request = gpio->requester();
  o.clock = &clock;
  // Takes the place of the pulser's real waiting. The first wait past the horizon asks for the
  // stop itself and reports false, so the run ends at a fixed clock time. With a 125 s horizon the
  // wait for the low at 180 s is the one refused, and the clock stays at 121 s.
  o.wait_until = [&](std::stop_token token, Clock::TimePoint until) {
    if (token.stop_requested() || until - start > horizon) {
      stop.request_stop();
      return false;
    }
    // A deadline already behind the clock passes without moving it: with a 90 s pulse, the low due
    // at 60 s is set at 90 s.
    if (until > clock.now()) clock.advance(until - clock.now());
    return true;
  };
  testing::CapturedLog log;
  auto pulser = new_brc_pulser(cfg, log.logger(), o);
  EXPECT_TRUE(pulser);
  (*pulser)->start(stop.get_token());
  // The pulser runs in the background, and closing it before the horizon is reached would cut the
  // timeline short.
  EXPECT_TRUE(testing::eventually([&] { return stop.stop_requested(); }));
  (*pulser)->close();
  EXPECT_TRUE(gpio->released());
  const auto req = gpio->requests().at(0);
  // An initial level of 1 keeps the line high from the request until the first pulse.
  EXPECT_EQ(req.chip + " " + std::to_string(req.offset) + " " + std::to_string(req.initial) + " " +
                req.consumer,
            "gpiochip0 4 1 trundled-brc");
  return gpio->levels();
}

TEST(BRCPulser, Timelines) {
  struct Case {
    const char* name;
    Duration width;
    std::chrono::milliseconds horizon;  // the test stops the pulser at its first wait past this
    std::vector<Level> levels;          // the last one is Close's
  };
  const Case cases[] = {
      {"defaults: a second low every minute",
       1s,
       125s,
       {{0ms, 0}, {1s, 1}, {60s, 0}, {61s, 1}, {120s, 0}, {121s, 1}, {121s, 1}}},
      {"a pulse not shorter than the period is followed at once",
       90s,
       200s,
       {{0ms, 0}, {90s, 1}, {90s, 0}, {180s, 1}, {180s, 0}, {180s, 1}, {180s, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BRCConfig cfg = default_config().pi_gpio.brc;
    // An empty chip name has to become gpiochip0, which timeline checks in the recorded request.
    cfg.gpio_chip = "";
    cfg.pulse_width = c.width;
    EXPECT_EQ(timeline(cfg, c.horizon), c.levels);
  }
}

TEST(BRCPulser, CancellingMidPulseEndsItHighAndCloseIsPrompt) {
  BRCConfig cfg = default_config().pi_gpio.brc;
  // With an hour for both pulse and period, no level but the first low can come from the schedule
  // while the test runs.
  cfg.pulse_every = 1h;
  cfg.pulse_width = 1h;
  auto gpio = std::make_shared<FakeGpio>();
  testing::CapturedLog log;
  BRCPulserOptions o;
  o.request = gpio->requester();
  auto pulser = new_brc_pulser(cfg, log.logger(), o);
  ASSERT_TRUE(pulser);
  std::stop_source stop;
  (*pulser)->start(stop.get_token());
  // Once the first low is recorded, the stop is sure to land inside the pulse.
  ASSERT_TRUE(gpio->wait_levels(1));
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  // This second level is the high that cancelling sets on its own, before close adds the third.
  ASSERT_TRUE(gpio->wait_levels(2));
  (*pulser)->close();
  EXPECT_LT(testing::seconds_since(start), 1.0);
  EXPECT_EQ(gpio->values(), (std::vector<int>{0, 1, 1}));
  EXPECT_TRUE(gpio->released());
}

TEST(BRCPulser, CloseWithoutCancellingOrStartingNeverHangs) {
  BRCConfig cfg = default_config().pi_gpio.brc;
  for (bool started : {true, false}) {
    SCOPED_TRACE(started);
    auto gpio = std::make_shared<FakeGpio>();
    BRCPulserOptions o;
    o.request = gpio->requester();
    auto pulser = new_brc_pulser(cfg, nullptr, o);
    ASSERT_TRUE(pulser);
    // A default stop_token can never report a stop, so after this start close alone has to end the
    // run.
    if (started) {
      (*pulser)->start({});
      ASSERT_TRUE(gpio->wait_levels(1));
    }
    const auto start = std::chrono::steady_clock::now();
    (*pulser)->close();
    EXPECT_LT(testing::seconds_since(start), 1.0);
    // Without a start, the level read here is the high that close sets.
    EXPECT_EQ(gpio->values().back(), 1);
    EXPECT_TRUE(gpio->released());
  }
}

TEST(BRCPulser, FailuresAreLoggedOrReturnedAsTheyAre) {
  auto gpio = std::make_shared<FakeGpio>();
  // The line is requested during construction, so this error comes straight out of new_brc_pulser,
  // with nothing added.
  gpio->fail_requests("open /dev/gpiochip0: no such file or directory");
  BRCPulserOptions o;
  o.request = gpio->requester();
  EXPECT_EQ(new_brc_pulser(default_config().pi_gpio.brc, nullptr, o).error().message(),
            "open /dev/gpiochip0: no such file or directory");

  // The requester looks up the error at each call, so the same options work again once it is
  // cleared.
  gpio->fail_requests(std::nullopt);
  gpio->fail_sets("set: input/output error");
  testing::CapturedLog log;
  auto pulser = new_brc_pulser(default_config().pi_gpio.brc, log.logger(), o);
  ASSERT_TRUE(pulser);
  std::stop_source stop;
  (*pulser)->start(stop.get_token());
  // A failed set records no level, so the test waits for the log entry instead of using
  // wait_levels.
  EXPECT_TRUE(
      testing::eventually([&] { return log.contains("brc pulse low: set: input/output error"); }));
  stop.request_stop();
  (*pulser)->close();
}

}  // namespace
}  // namespace trundled
