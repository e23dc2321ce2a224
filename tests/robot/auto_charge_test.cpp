/*
 * Checks when the controller starts, clears and ends its wait on the base, by feeding it timed
 * samples and comparing the events it publishes and the bytes it writes to a fake serial port.
 * Most tests run on a manual clock: the fixture moves the clock to a sample's time, calls the
 * controller directly, then drains the event queue, so ten-second waits take no real time. The
 * last test goes through a sample queue and a feed on a task loop instead, and so has to wait on
 * real time for its events. Sample times must not go backwards within a fixture, because the clock
 * advances by the difference between them.
 */
#include "rover/trundled/robot/auto_charge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rover/trundled/base/task_loop.h"
#include "tests/robot/fake_serial_port.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::FakeSerialPort;

struct Step {
  // Counted from the fixture's start, not from the previous step.
  int at_ms;  // when the sample arrives
  uint8_t state;
  uint8_t sources;
};

// Samples every 50 ms from `from` to `to` inclusive, as the stream delivers them.
std::vector<Step> every_50ms(int from, int to, uint8_t state, uint8_t sources) {
  std::vector<Step> out;
  for (int t = from; t <= to; t += 50) out.push_back({t, state, sources});
  return out;
}

// Parts are appended without sorting, so callers pass them in time order.
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Members are initialised in declaration order, so the clock, port, events and log must stay above
// the controller that is built from them.
struct Fixture {
  ManualClock clock;
  std::shared_ptr<FakeSerialPort> port = std::make_shared<FakeSerialPort>();
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>(kEventQueueCapacity);
  testing::CapturedLog log;
  AutoChargeController controller{std::make_shared<SerialAdapter>(port, log.logger()), events,
                                  log.logger(), kAutoChargeWaitLimit, clock};
  int now_ms = 0;

  // now_ms persists between calls, so a later batch continues the timeline: a step at 5050 after
  // one at 5000 advances the clock by 50 ms.
  void feed(const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      clock.advance(std::chrono::milliseconds(s.at_ms - now_ms));
      now_ms = s.at_ms;
      controller.process_sample({clock.unix_millis(), s.state, s.sources});
    }
  }
  // "name data" per event, data compact.
  std::vector<std::string> published() {
    // Reading empties the queue, so a second call returns only what was published since the first.
    std::vector<std::string> out;
    while (auto e = events->try_pop()) out.push_back(e->event + " " + e->data.dump());
    return out;
  }
};

TEST(AutoChargeTest, SeeksDockAfterWaitingOnTheBase) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Error write_error;
    std::vector<std::string> events;
    int seeks;
  };
  const Error port_error("write /dev/ttyUSB0: input/output error");
  // Waits start when sources has the 2 bit, as in 2 or 3, and state is not charging. A seek ends
  // the wait, and the next sample opens another: after the seek at 10000 the new wait starts at
  // 10050 and is due at 20050, which is why that case runs 50 ms past 20000.
  const std::vector<Case> cases = {
      {"charging starts before the limit",
       join({every_50ms(0, 9850, 0, 2), {{9900, 2, 2}}}),
       {},
       {R"(autoCharge.timerStarted {"chargingState":0})",
        R"(autoCharge.timerCleared {"durationMs":9900})"},
       0},
      {"leaving the base clears the wait",
       join({every_50ms(0, 3000, 0, 2), {{3050, 0, 0}}}),
       {},
       {R"(autoCharge.timerStarted {"chargingState":0})",
        R"(autoCharge.timerCleared {"durationMs":3050})"},
       0},
      {"ten seconds on the base without charging",
       every_50ms(0, 10000, 0, 2),
       {},
       {R"(autoCharge.timerStarted {"chargingState":0})",
        R"(autoCharge.seekDockIssued {"waitingMs":10000})"},
       1},
      {"a charging fault counts as not charging",
       every_50ms(0, 10000, 5, 3),
       {},
       {R"(autoCharge.timerStarted {"chargingState":5})",
        R"(autoCharge.seekDockIssued {"waitingMs":10000})"},
       1},
      {"the wait restarts after a seek",
       every_50ms(0, 20050, 0, 2),
       {},
       {R"(autoCharge.timerStarted {"chargingState":0})",
        R"(autoCharge.seekDockIssued {"waitingMs":10000})",
        R"(autoCharge.timerStarted {"chargingState":0})",
        R"(autoCharge.seekDockIssued {"waitingMs":10000})"},
       2},
      {"a failed seek is reported and the wait starts again",
       every_50ms(0, 10050, 0, 2),
       port_error,
       {R"(autoCharge.timerStarted {"chargingState":0})",
        R"(autoCharge.seekDockError {"error":"write /dev/ttyUSB0: input/output error"})",
        R"(autoCharge.timerStarted {"chargingState":0})"},
       0},
      {"internal charger only starts nothing", every_50ms(0, 20000, 0, 1), {}, {}, 0},
      {"charging on the base starts nothing", every_50ms(0, 20000, 2, 2), {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.port->write_error = c.write_error;
    f.feed(c.steps);
    EXPECT_EQ(f.published(), c.events);
    // A write that fails leaves no record in the port, so the failed seek expects zero writes
    // although one was attempted.
    EXPECT_EQ(f.port->writes(), std::vector<std::string>(c.seeks, bytes({143})));
  }
}

// The pause drops the first wait without a timerCleared event. The fresh wait starts at 15050, so
// at 25000 it has lasted 9950 ms and nothing is written; the sample at 25050 completes it. Had the
// old wait survived, the seek would have come straight after resuming.
TEST(AutoChargeTest, PausedIgnoresSamplesAndResumingStartsAFreshWait) {
  Fixture f;
  f.feed(every_50ms(0, 5000, 0, 2));
  f.controller.set_paused(true);
  f.feed(every_50ms(5050, 15000, 0, 2));
  f.controller.set_paused(false);
  f.feed(every_50ms(15050, 25000, 0, 2));
  EXPECT_EQ(f.published(), (std::vector<std::string>{
                               R"(autoCharge.timerStarted {"chargingState":0})",
                               R"(autoCharge.timerStarted {"chargingState":0})",
                           }));
  EXPECT_TRUE(f.port->writes().empty());
  f.feed({{25050, 0, 2}});
  EXPECT_EQ(f.published(),
            std::vector<std::string>{R"(autoCharge.seekDockIssued {"waitingMs":10000})"});
}

TEST(AutoChargeTest, FeedHandsEverySampleOverOnTheLoopInOrder) {
  Fixture f;
  auto samples = std::make_shared<SensorSampleQueue>(kSensorSampleQueueCapacity);
  std::stop_source stop;
  TaskLoop loop("autocharge");
  samples->try_push({0, 0, 2});  // queued before the feed starts
  // An optional lets the test destroy the feed at a chosen point while the loop, queue and
  // controller live on.
  std::optional<AutoChargeFeed> feed;
  // The aliasing constructor with an empty owner gives a pointer that does not own the fixture's
  // controller, so the fixture must outlive the feed.
  feed.emplace(loop, samples,
               std::shared_ptr<AutoChargeController>(std::shared_ptr<void>(), &f.controller));
  // Waiting for this event proves the first sample was handled before more are pushed. Stop is
  // never requested, so only the timeout can end the wait early.
  auto e = f.events->pop_for(stop.get_token(), 5s);
  // Samples that queue while a batch is scheduled are all taken, in order.
  samples->try_push({0, 2, 2});
  samples->try_push({0, 0, 2});
  samples->try_push({0, 0, 0});
  std::vector<std::string> later;
  // Each of the three samples changes the wait and yields one event. A timeout breaks out, so a
  // lost sample fails the comparison below instead of hanging.
  while (later.size() < 3)
    if (auto next = f.events->pop_for(stop.get_token(), 5s))
      later.push_back(next->event);
    else
      break;
  std::this_thread::sleep_for(2 * kAutoChargeBatchRest);  // a batch still scheduled runs
  feed.reset();
  samples->try_push({0, 0, 2});  // no longer fed
  ASSERT_TRUE(e);
  EXPECT_EQ(e->event, "autoCharge.timerStarted");
  // The manual clock is never advanced in this test, so the event's timestamp still equals the
  // current reading.
  EXPECT_EQ(e->ts, f.clock.unix_millis());
  EXPECT_EQ(later, (std::vector<std::string>{"autoCharge.timerCleared", "autoCharge.timerStarted",
                                             "autoCharge.timerCleared"}));
  EXPECT_FALSE(f.events->pop_for(stop.get_token(), 2 * kAutoChargeBatchRest));
}

}  // namespace
}  // namespace trundled
