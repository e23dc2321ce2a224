// Link safety on its own, bound to a loop the test runs (a manual executor
// and its clock): the link-loss timers around a stop and a resume, and the
// sensor recovery split around its pause. The sensor forwarder's state.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rover/trundled/control/link_safety.h"
#include "rover/trundled/control/sensor_forwarder.h"
#include "tests/control/control_fakes.h"
#include "tests/support/manual_executor.h"

namespace trundled::testing {
namespace {

using namespace std::chrono_literals;

const std::string kSeekDock = bytes({143});
const std::string kStart = bytes({128});
const std::string kStream = bytes({148, 3, 100, 21, 34});

struct SafetyRig {
  static Config config() {
    Config c = test_config();
    c.auto_side_brush.enabled = false;
    return c;
  }
  SafetyRig()
      : commands(config()),
        console_path(dir.write("tty1", "")),
        console(console_path, commands.log.logger()),
        safety(LinkSafetyDeps{commands.adapter, nullptr, &console, commands.log.logger(),
                              &loop.clock(), &loop, &commands.dispatcher},
               options()) {
    StandIns::get().clear();
  }
  static LinkSafetyOptions options() {
    LinkSafetyOptions o;
    o.dock_seek_delay = 60s;
    o.reboot_delay = 360s;
    o.recovery_spacing = 0s;
    o.recovery_pause = 50ms;
    return o;
  }
  std::size_t console_count(const std::string& needle) const {
    std::ifstream in(console_path);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // One watchdog step on the loop; `ended` gets what it reports when done.
  void watchdog_step(std::optional<std::optional<Clock::TimePoint>>& ended) {
    loop.post([&] {
      safety.sensor_watchdog_step(loop.clock().now() - 5s, std::nullopt,
                                  [&](std::optional<Clock::TimePoint> at) { ended = at; });
    });
    loop.run_ready();
  }
  std::size_t reboots() const {
    std::size_t n = 0;
    for (const auto& c : StandIns::get().calls()) n += c == "systemctl reboot";
    return n;
  }

  TempDir dir;
  ManualExecutor loop;
  Commands commands;
  std::string console_path;
  ConsoleNotifier console;
  LinkSafety safety;
};

// Each step is a call on the link safety (or the dispatcher); then the whole
// timeline runs and the dock seeks and reboots are counted.
TEST(LinkSafetyTimers, AroundStopAndResume) {
  enum Step { kUp, kDown, kDownQueued, kStop, kStopRun, kResume, kSeekDelay };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t seeks, reboots, lost_alerts;
  };
  const Case cases[] = {
      {"down: seek, then reboot", {kDown}, 1, 1, 0},
      {"up then down: alert", {kUp, kDown}, 1, 1, 1},
      {"back before the seek", {kDown, kUp}, 0, 0, 0},
      // A timer due while the withdrawal still waits for the loop does nothing.
      {"stopped while down", {kDown, kStop}, 0, 0, 0},
      {"withdrawn timers do not start again on resume", {kDown, kStop, kResume, kDown}, 0, 0, 0},
      // The loss was reported before the stop, and reached the loop after it.
      {"a loss queued before the stop is withdrawn with it",
       {kDownQueued, kStopRun, kResume},
       0,
       0,
       0},
      {"resume counts a link lost while stopped", {kUp, kStop, kDown, kResume}, 1, 1, 1},
      {"resume counts a down link as lost now", {kStop, kResume}, 1, 1, 0},
      {"seek issued once, then stopped: no reboot", {kDown, kSeekDelay, kStop}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SafetyRig rig;
    for (Step s : c.steps) {
      switch (s) {
        case kUp:
          rig.safety.mark_connected();
          rig.loop.run_ready();
          break;
        case kDown:
          rig.safety.mark_disconnected();
          rig.loop.run_ready();
          break;
        case kDownQueued:
          rig.safety.mark_disconnected();
          break;
        case kStop:
          // As WSClient::prepare_shutdown: the withdrawal is left queued.
          ASSERT_FALSE(rig.commands.dispatcher.stop([&] { rig.safety.withdraw_timers(); }));
          break;
        case kStopRun:
          ASSERT_FALSE(rig.commands.dispatcher.stop([&] { rig.safety.withdraw_timers(); }));
          rig.loop.run_ready();
          break;
        case kResume:
          rig.commands.dispatcher.resume([&] { rig.safety.resume(); });
          rig.loop.run_ready();
          break;
        case kSeekDelay:
          rig.loop.advance(Duration(61s));
          break;
      }
    }
    rig.loop.advance(Duration(400s));
    EXPECT_EQ(rig.commands.port->count(kSeekDock), c.seeks);
    // The reboot's program starts in the background.
    if (c.reboots > 0) {
      EXPECT_TRUE(StandIns::get().wait_call("systemctl reboot", 5s));
    }
    EXPECT_EQ(rig.reboots(), c.reboots);
    EXPECT_EQ(rig.console_count("Control server connection lost."), c.lost_alerts);
  }
}

// The recovery holds the command lock for its Start and its stream request,
// not through the pause between them.
TEST(SensorRecovery, CommandsRunDuringThePause) {
  SafetyRig rig;
  std::optional<std::optional<Clock::TimePoint>> ended;
  rig.watchdog_step(ended);
  EXPECT_EQ(rig.commands.port->writes(), std::vector<std::string>{kStart});
  EXPECT_FALSE(ended) << "in its pause";
  EXPECT_EQ(rig.commands.send(R"({"id":"1","driveDirect":{"left":1,"right":1}})"),
            R"({"type":"ack","id":"1","status":"ok"})");
  rig.loop.advance(Duration(49ms));
  EXPECT_EQ(rig.commands.port->writes().size(), 2u);
  rig.loop.advance(Duration(1ms));
  EXPECT_EQ(rig.commands.port->writes(),
            (std::vector<std::string>{kStart, bytes({145, 0, 1, 0, 1}), kStream}));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, rig.loop.clock().now());
  EXPECT_EQ(rig.console_count("Sensor watchdog is restarting the Roomba sensor stream after 5.0 "
                              "seconds without data."),
            1u);
  EXPECT_EQ(
      rig.console_count("Sensor watchdog successfully sent the sensor-stream restart commands."),
      1u);
}

// A stop during the pause: the stream request is not sent, the recovery ends,
// and after the resume the next one runs whole.
TEST(SensorRecovery, AStopDuringThePauseEndsTheRecovery) {
  SafetyRig rig;
  std::optional<std::optional<Clock::TimePoint>> ended;
  rig.watchdog_step(ended);
  ASSERT_FALSE(rig.commands.dispatcher.stop([] {}));
  rig.commands.port->clear();
  rig.loop.advance(Duration(50ms));
  EXPECT_TRUE(ended) << "done even so";
  EXPECT_TRUE(rig.commands.port->writes().empty());
  rig.commands.dispatcher.resume([] {});
  ended.reset();
  rig.watchdog_step(ended);
  rig.loop.advance(Duration(50ms));
  EXPECT_EQ(rig.commands.port->writes(), (std::vector<std::string>{kStart, kStream}));
  EXPECT_TRUE(ended);
}

// An episode is one silence: its recoveries share one pair of console lines,
// a frame (even one during a recovery's pause) ends it after that recovery's
// lines, and the next silence opens another.
TEST(SensorRecovery, Episodes) {
  SafetyRig rig;
  std::optional<std::optional<Clock::TimePoint>> ended;
  auto recovery = [&](bool frame_in_pause) {
    rig.watchdog_step(ended);
    if (frame_in_pause) {
      rig.safety.close_sensor_watchdog_episode();
      rig.loop.run_ready();
    }
    rig.loop.advance(Duration(50ms));
  };
  const std::string opened = "Sensor watchdog is restarting";
  const std::string sent = "Sensor watchdog successfully sent";
  recovery(false);
  recovery(false);
  EXPECT_EQ(rig.console_count(opened), 1u);
  EXPECT_EQ(rig.console_count(sent), 1u);
  recovery(true);  // the frame's episode is still the first
  EXPECT_EQ(rig.console_count(opened), 1u);
  recovery(false);
  EXPECT_EQ(rig.console_count(opened), 2u);
  EXPECT_EQ(rig.console_count(sent), 2u);
  rig.safety.close_sensor_watchdog_episode();
  rig.loop.run_ready();
  recovery(false);
  EXPECT_EQ(rig.console_count(opened), 3u);
  // With no episode open, a frame hands nothing to the loop.
  rig.safety.close_sensor_watchdog_episode();
  rig.safety.close_sensor_watchdog_episode();
  rig.loop.run_ready();
  rig.safety.close_sensor_watchdog_episode();
  EXPECT_EQ(rig.loop.queued(), 0u);
}

// A recovery that is refused (control stopped) or too recent sends nothing
// and reports none.
TEST(SensorRecovery, SpacingAndStop) {
  SafetyRig rig;
  std::optional<std::optional<Clock::TimePoint>> ended;
  ASSERT_FALSE(rig.commands.dispatcher.stop([] {}));
  rig.commands.port->clear();
  rig.watchdog_step(ended);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(rig.commands.port->writes().empty());

  LinkSafetyOptions spaced = SafetyRig::options();
  spaced.recovery_spacing = 3s;
  LinkSafety safety(
      LinkSafetyDeps{rig.commands.adapter, nullptr, &rig.console, rig.commands.log.logger(),
                     &rig.loop.clock(), &rig.loop, &rig.commands.dispatcher},
      spaced);
  rig.commands.dispatcher.resume([] {});
  ended.reset();
  const Clock::TimePoint last = rig.loop.clock().now() - 2s;
  rig.loop.post(
      [&] { safety.sensor_watchdog_step(last - 5s, last, [&](auto at) { ended = at; }); });
  rig.loop.run_ready();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended) << "too soon after the last";
  EXPECT_TRUE(rig.commands.port->writes().empty());
}

TEST(SensorForwarderState, FollowsTheToggles) {
  auto headlight = std::make_shared<FakeToggle>();
  CapturedLog log;
  SensorForwarder forwarder(
      SensorForwarderDeps{std::make_shared<RawFrameQueue>(kRawFrameQueueCapacity), nullptr,
                          headlight, nullptr, nullptr, nullptr, &system_clock(), log.logger()},
      Duration(5s));
  EXPECT_EQ(forwarder.state().to_json(), Json::parse(R"({"headlightOn":null,"laserOn":null})"));
  forwarder.refresh_state();
  EXPECT_EQ(forwarder.state().to_json(), Json::parse(R"({"headlightOn":false,"laserOn":null})"));
  ASSERT_FALSE(headlight->handle_action("on"));
  forwarder.refresh_state();
  EXPECT_EQ(forwarder.state().to_json(), Json::parse(R"({"headlightOn":true,"laserOn":null})"));
}

}  // namespace
}  // namespace trundled::testing
