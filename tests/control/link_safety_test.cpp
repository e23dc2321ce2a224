// Link-loss timers without a server, the automatic side brush and the mixer
// levels.

#include <gtest/gtest.h>

#include <thread>

#include "tests/control/control_fakes.h"

namespace trundled::testing {
namespace {

using namespace std::chrono_literals;

// Runs the rover's control client through lost links, drive commands and mixer changes, and checks
// the bytes written to the robot, the console lines, the log and the external programs called. The
// link-loss tests use refused dials and short real delays, so their results depend on the clock.
// The brush and mixer tests send JSON commands and look at what each one causes. Program calls are
// recorded by one shared StandIns object, which has to be cleared before its list is compared.
const std::string kSeekDock = bytes({143});

TEST(LinkLoss, NeverConnectedSeeksOnceAndRebootsWithoutLostAlert) {
  Rig rig;
  // Building the rig already runs amixer. Without this clear, the exact comparison below, which
  // expects the reboot and nothing else, would fail.
  StandIns::get().clear();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rig.client->run({}));  // refused dials
  ASSERT_TRUE(StandIns::get().wait_call("systemctl reboot", 3s));
  // Leaves time for a second seek or reboot to show up: three failed dials must share one set of
  // timers, so the counts below stay at one.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.port->count(kSeekDock), 1u);
  EXPECT_EQ(
      rig.console_count("Control server has been disconnected for 1 minute. Seeking the dock now."),
      1u);
  EXPECT_EQ(rig.console_count(
                "Control server has been disconnected for 6 minutes. Rebooting the rover now."),
            1u);
  EXPECT_EQ(rig.console_count("connection lost"), 0u);
  EXPECT_EQ(StandIns::get().calls(), std::vector<std::string>{"systemctl reboot"});
  EXPECT_TRUE(rig.log.contains("seek dock issued after websocket disconnect"));
  EXPECT_TRUE(rig.log.contains("rebooting rover after prolonged websocket disconnect"));
}

TEST(LinkLoss, StoppedConsoleDoesNotDelayTheDockSeek) {
  // The rover's console has its output stopped (Ctrl-S): alerts are dropped,
  // the robot is still sent to its dock on time.
  StoppedTerminal console;
  // The console is declared before the rig, so it is destroyed after it and the device outlives
  // its user.
  Rig rig(test_config(), fast_options(), nullptr, nullptr, console.device());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rig.client->run({}));
  // The wait allows 2 s but the check after it only 1 s, so a seek that is merely late fails on
  // the elapsed time.
  ASSERT_TRUE(
      rig.port->wait_for([](const auto& w) { return !w.empty() && w.back() == kSeekDock; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // the delay is 150 ms here
  EXPECT_TRUE(rig.log.contains("console notification write failed for " + console.device()));
}

TEST(LinkLoss, FailedSeekIsLoggedAndNotRepeated) {
  Rig rig;
  rig.port->fail_with("write: broken pipe");
  EXPECT_TRUE(rig.client->run({}));
  std::this_thread::sleep_for(250ms);
  // This dial fails after the seek was tried. The single console line at the end shows that
  // neither the failed write nor the new failed dial starts another seek.
  EXPECT_TRUE(rig.client->run({}));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rig.log.contains("seek dock on disconnect failed: write: broken pipe"));
  EXPECT_EQ(rig.console_count("Seeking the dock now."), 1u);
}

TEST(LinkLoss, PrepareShutdownStopsTheTimersUntilTheNextConnection) {
  Rig rig;
  StandIns::get().clear();
  EXPECT_TRUE(rig.client->run({}));
  // An Error tests true when it is set, so this asserts success. It ends the timers started by the
  // failed dial above, and resume_control does not bring them back.
  ASSERT_FALSE(rig.client->prepare_shutdown());
  rig.client->resume_control();
  EXPECT_TRUE(rig.client->run({}));  // another failed dial re-arms nothing
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(rig.port->count(kSeekDock), 0u);
  EXPECT_TRUE(StandIns::get().calls().empty());
}

// The automatic side brush with "speed" 20: each step is one command and the
// writes it caused after the Drive Direct.
TEST(AutoSideBrush, Sequences) {
  struct Step {
    std::string command;
    std::vector<std::string> aux;  // PWM Motors writes after the command's own write
  };
  struct Case {
    const char* name;
    bool enabled;
    int speed;
    std::vector<Step> steps;
  };
  const std::string drive = R"({"id":"1","driveDirect":{"left":100,"right":100}})";
  // One wheel at zero still counts as moving, so after a drive this neither stops nor restarts the
  // brush. Both wheels at zero are a halt.
  const std::string turn = R"({"id":"1","driveDirect":{"left":0,"right":-50}})";
  const std::string halt = R"({"id":"1","driveDirect":{"left":0,"right":0}})";
  // The bytes after 144 are the main, side and vacuum duties. With main 10 and vacuum 5 from the
  // server, a brush speed of 20 gives 144, 10, 20, 5 on driving off and 144, 10, 0, 5 on the halt.
  // A speed of 300 is cut to 127.
  const Case cases[] = {
      {"starts once, restores on stop",
       true,
       20,
       {{drive, {bytes({144, 0, 20, 0})}},
        {turn, {}},
        {halt, {bytes({144, 0, 0, 0})}},
        {halt, {}}}},
      {"keeps the server's main and vacuum",
       true,
       20,
       {{R"({"id":"1","motorPwm":{"main":10,"vacuum":5}})", {}},
        {drive, {bytes({144, 10, 20, 5})}},
        {halt, {bytes({144, 10, 0, 5})}}}},
      {"server side duty wins",
       true,
       20,
       {{R"({"id":"1","motorPwm":{"side":-30}})", {}}, {drive, {}}, {halt, {}}}},
      {"motor command takes over a running brush",
       true,
       20,
       {{drive, {bytes({144, 0, 20, 0})}},
        {R"({"id":"1","motorPwm":{"main":0}})", {}},
        {halt, {}},
        {drive, {bytes({144, 0, 20, 0})}}}},
      {"zero speed never runs", true, 0, {{drive, {}}, {halt, {}}}},
      {"clamped speed", true, 300, {{drive, {bytes({144, 0, 127, 0})}}}},
      {"disabled", false, 20, {{drive, {}}, {halt, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = test_config();
    config.auto_side_brush.enabled = c.enabled;
    config.auto_side_brush.speed = c.speed;
    // Duties and the running brush carry over from step to step, so each case needs a new rig.
    Commands rig(config);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.command);
      rig.port->clear();
      EXPECT_EQ(rig.send(s.command), R"({"type":"ack","id":"1","status":"ok"})");
      auto writes = rig.port->writes();
      // Ends the test on an empty list, where begin() + 1 would run past the end. The skipped
      // first element is the command's own write.
      ASSERT_FALSE(writes.empty());
      EXPECT_EQ(std::vector<std::string>(writes.begin() + 1, writes.end()), s.aux);
    }
  }
}

TEST(MixerLevels, GainToPercent) {
  // The percentages fit a decibel scale from -60 to +12 dB. Gain 2 is about 6.02 dB, and (6.02 +
  // 60) / 72 = 0.917, hence 92%; gain 1 is 0 dB, or 60 / 72 = 83%.
  const std::pair<double, const char*> cases[] = {
      {0.001, "0%"}, {0.01, "28%"}, {0.1, "56%"}, {0.25, "67%"},  {0.5, "75%"},
      {1, "83%"},    {1.5, "88%"},  {2, "92%"},   {3, "97%"},     {4, "100%"},
      {9, "100%"},   {0, "0%"},     {-2, "0%"},   {0.0005, "0%"},
  };
  Commands rig;
  for (auto [gain, percent] : cases) {
    SCOPED_TRACE(gain);
    StandIns::get().clear();
    Json msg = {{"id", "1"}, {"audioLevels", {{"hornGain", gain}}}};
    EXPECT_EQ(rig.send(msg.dump()), R"({"type":"ack","id":"1","status":"ok"})");
    EXPECT_EQ(StandIns::get().calls(),
              (std::vector<std::string>{"amixer -q -c 0 sset HornMaster " + std::string(percent),
                                        "amixer -q -c 0 sset TTSMaster 83%",
                                        "amixer -q -c 0 sset ForwardMaster 83%"}));
    // The stored gain is limited to 0 to 4 independently of the percentage: 9 is kept as 4, while
    // 0.0005 is kept unchanged although it yields 0%.
    EXPECT_EQ(rig.mixer.get().horn_gain, std::clamp(gain, 0.0, 4.0));
  }
}

TEST(MixerLevels, StartAtGainOneAndMergeWithStoredLevels) {
  StandIns::get().clear();
  {
    Rig client;  // the client sets the mixer as it starts
    EXPECT_EQ(StandIns::get().calls(),
              (std::vector<std::string>{"amixer -q -c 0 sset HornMaster 83%",
                                        "amixer -q -c 0 sset TTSMaster 83%",
                                        "amixer -q -c 0 sset ForwardMaster 83%"}));
  }
  Commands rig;
  rig.send(R"({"id":"1","audioLevels":{"ttsGain":0.5}})");
  // A null leaves the stored forward gain alone, and keys match without regard to case, so
  // HORNGAIN 2 gives the 92% below.
  rig.send(R"({"id":"2","audioLevels":{"forwardGain":null,"HORNGAIN":2}})");
  StandIns::get().clear();
  // An empty object changes no gain but sends all three stored levels again, which makes the
  // merged result visible.
  rig.send(R"({"id":"3","audioLevels":{}})");
  EXPECT_EQ(StandIns::get().calls(),
            (std::vector<std::string>{"amixer -q -c 0 sset HornMaster 92%",
                                      "amixer -q -c 0 sset TTSMaster 75%",
                                      "amixer -q -c 0 sset ForwardMaster 83%"}));
}

TEST(MixerLevels, FailuresAreLoggedAndTheCommandSucceeds) {
  Commands rig;
  StandIns::get().amixer_fails(true);
  const std::string ack = rig.send(R"({"id":"1","audioLevels":{"hornGain":0}})");
  // Switched back at once because StandIns is shared with the tests that follow.
  StandIns::get().amixer_fails(false);
  EXPECT_EQ(ack, R"({"type":"ack","id":"1","status":"ok"})");
  // Gain 0 is logged as a mute, not as a set to 0%. The TTSMaster line shows that one failed
  // control does not keep the next from being tried.
  EXPECT_TRUE(
      rig.log.contains("audio-levels: amixer mute HornMaster failed: exit status 1 (boom\n)"));
  EXPECT_TRUE(
      rig.log.contains("audio-levels: amixer set TTSMaster=83% failed: exit status 1 (boom\n)"));
  EXPECT_EQ(rig.mixer.get().horn_gain, 0);
}

}  // namespace
}  // namespace trundled::testing
