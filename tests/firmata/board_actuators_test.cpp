/*
 * Drives the camera servo and the on/off outputs through a real FirmataClient onto a fake port
 * that records each write, so the tests can compare exact bytes. Setting up an actuator already
 * writes to the board, and later commands add to the same recorded list. The servo also takes its
 * time from a clock the test moves by hand. A write failure is remembered by the shared client, so
 * once a test breaks the link, later commands on that client are refused.
 */
#include "rover/trundled/firmata/board_actuators.h"

#include <gtest/gtest.h>

#include "tests/firmata/fake_board.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::FakeBoardPort;

// The range spans 45 degrees and home lies 15 above its lower end, a third of the way, so on the 0
// to 180 scale home becomes 60.
PeripheralCameraServo servo_desc() {
  PeripheralCameraServo d;
  d.Pin = 9;
  d.MinimumAngleDegrees = -15;
  d.MaximumAngleDegrees = 30;
  d.HomeAngleDegrees = 0;
  d.NudgeDegrees = 5;
  d.MinimumPulseMicroseconds = 900;
  d.MaximumPulseMicroseconds = 2100;
  return d;
}

// The servo values of the extended analog writes on pin 9.
std::vector<int> servo_values(const std::vector<std::string>& writes) {
  std::vector<int> out;
  for (const auto& w : writes)
    if (w.size() >= 5 && w.substr(0, 3) == bytes({0xF0, 0x6F, 0x09})) {
      int v = 0;
      // Values travel seven bits to a byte, lowest first, so the loop runs backwards from the byte
      // before the closing 0xF7 to the first one after the three-byte header. For 0x34 0x01 it
      // gets 1, then 1 * 128 + 52 = 180.
      for (std::size_t i = w.size() - 2; i >= 3; --i) v = (v << 7) | w[i];
      out.push_back(v);
    }
  return out;
}

// The options point at the fixture's own clock, so a servo made from them must not outlive the
// fixture.
struct BoardFixture : ::testing::Test {
  std::shared_ptr<FakeBoardPort> port = std::make_shared<FakeBoardPort>();
  std::shared_ptr<FirmataClient> client = std::make_shared<FirmataClient>(port);
  ManualClock clock;
  FirmataServoOptions options() {
    FirmataServoOptions o;
    o.clock = &clock;
    o.stepPeriod = 1ms;
    return o;
  }
};

TEST(FirmataServoValue, MapsTheAngleRangeOntoZeroTo180) {
  CameraServoConfig cfg;
  cfg.MinAngle = -15;
  cfg.MaxAngle = 30;
  // The value is (angle + 15) / 45 * 180: 0 degrees gives 60. An angle of 100 is held at the upper
  // end, 180, instead of running past it.
  for (auto [angle, want] : {std::pair{0.0, 60}, {30.0, 180}, {-15.0, 0}, {100.0, 180}})
    EXPECT_EQ(firmataServoValue(cfg, angle), want) << angle;
  cfg.Invert = true;
  EXPECT_EQ(firmataServoValue(cfg, -15), 180);
  EXPECT_EQ(firmataServoValue(cfg, 30), 0);
}

TEST_F(BoardFixture, ServoSetUpAndMotion) {
  testing::CapturedLog log;
  auto servo = newFirmataCameraServo(client, "firmata-0", servo_desc(), log.logger(), options());
  ASSERT_TRUE(servo) << servo.error().message();
  auto w = port->writes();
  ASSERT_GE(w.size(), 3u);
  // Pulse limits go out low seven bits first: 900 = 7 * 128 + 4 is 04 07, and 2100 = 16 * 128 + 52
  // is 34 10. They are sent before the pin is switched to servo mode and before the first
  // position.
  EXPECT_EQ(w[0], bytes({0xF0, 0x70, 0x09, 0x04, 0x07, 0x34, 0x10, 0xF7}));
  EXPECT_EQ(w[1], bytes({0xF4, 0x09, 0x04}));
  EXPECT_EQ(servo_values({w[2]}), std::vector<int>{60});  // home 0 degrees
  EXPECT_EQ((*servo)->BackendDescription(), "ESP32 firmata-0");
  EXPECT_EQ((*servo)->Configuration().FreqHz, 50);
  EXPECT_EQ((*servo)->Configuration().CycleLen, 20000);
  EXPECT_TRUE(log.contains("camera servo using ESP32 firmata-0 pin 9 (-15.0..30.0 deg)"));

  // A move to 30 degrees is rate-limited and walked by the motion task.
  ASSERT_FALSE((*servo)->SetAngle(30));
  // The clock stands still unless advanced, so each turn gives the motion 20 ms of its own time
  // and a real millisecond for its task to run. The limit of 200 turns keeps a stuck move from
  // hanging the test.
  for (int i = 0; i < 200 && (*servo)->CurrentAngle() < 30; ++i) {
    clock.advance(20ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_DOUBLE_EQ((*servo)->CurrentAngle(), 30);
  EXPECT_EQ(servo_values(port->writes()).back(), 180);

  // A failing link ends the move; the angle stays at the last one sent.
  ASSERT_FALSE((*servo)->SetAngle(-15));
  clock.advance(20ms);
  port->fail_writes(Error("write: timed out"));
  // The first move used one motion task, so a count of 2 means the second move is under way. The
  // bounds below then require that it left 30 but never reached -15.
  ASSERT_TRUE(testing::eventually([&] { return (*servo)->motion().tasksStarted() == 2; }));
  clock.advance(20ms);
  std::this_thread::sleep_for(20ms);
  const double held = (*servo)->CurrentAngle();
  EXPECT_LT(held, 30);
  EXPECT_GT(held, -15);
  EXPECT_EQ((*servo)->SetAngle(0).message(), "Firmata connection unavailable: write: timed out");
  EXPECT_DOUBLE_EQ((*servo)->CurrentAngle(), held);
  (*servo)->Close();
  // The link is still down here, yet the answer is about closing: that check comes before any
  // attempt to write.
  EXPECT_EQ((*servo)->SetAngle(0).message(), "camera servo controller closed");
}

TEST_F(BoardFixture, ClosedServoChecksRawPulsePermissionFirst) {
  for (bool allow : {false, true}) {
    auto d = servo_desc();
    d.AllowRawPulse = allow;
    auto servo = newFirmataCameraServo(client, "firmata-0", d, nullptr, options());
    ASSERT_TRUE(servo);
    (*servo)->Close();
    (*servo)->Close();
    // The checks run in the order permission, pulse value, closed. On a closed servo a width of 0
    // is therefore reported as a bad value when raw pulses are allowed, and as disabled when they
    // are not.
    EXPECT_EQ((*servo)->SetPulseWidth(1500).message(),
              allow ? "camera servo controller closed" : "raw pulse commands disabled");
    EXPECT_EQ((*servo)->SetPulseWidth(0).message(),
              allow ? "pulse width must be > 0" : "raw pulse commands disabled");
  }
}

TEST_F(BoardFixture, ServoSetUpFailures) {
  auto d = servo_desc();
  d.MinimumPulseMicroseconds = 0;
  EXPECT_EQ(newFirmataCameraServo(client, "firmata-0", d, nullptr).error().message(),
            "configure Firmata servo: servo pulse range must be positive and increasing");
  // The pulse message is 8 bytes long, so a port that takes 4 cuts it short. The refused range
  // above did not harm the link, or this error would say the connection is unavailable.
  port->accept = 4;
  EXPECT_EQ(newFirmataCameraServo(client, "firmata-0", servo_desc(), nullptr).error().message(),
            "configure Firmata servo: short Firmata write 4/8");
}

TEST_F(BoardFixture, Toggle) {
  testing::CapturedLog log;
  auto t = newFirmataToggle("headlight", client, "firmata-1", {7, true, false}, log.logger());
  ASSERT_TRUE(t) << t.error().message();
  // Pin 7 is active low, so the initial off state is written as level 1 and switching on writes 0.
  EXPECT_EQ(port->writes(), (std::vector<std::string>{bytes({0xF4, 7, 1}), bytes({0xF5, 7, 1})}));
  EXPECT_TRUE(log.contains("headlight using ESP32 firmata-1 pin 7 (initial=false activeLow=true)"));
  EXPECT_EQ((*t)->BackendDescription(), "ESP32 firmata-1");
  EXPECT_EQ((*t)->Configuration().GpioPin, 7);
  // Spaces around the action and its letter case do not matter.
  ASSERT_FALSE((*t)->HandleAction(" ON "));
  EXPECT_TRUE((*t)->On());
  EXPECT_EQ(port->writes().back(), bytes({0xF5, 7, 0}));
  EXPECT_EQ((*t)->HandleAction("blink").message(), "unknown action \"blink\"");
  port->fail_writes(Error("gone"));
  EXPECT_EQ((*t)->HandleAction("off").message(), "gone");
  // The state follows only a write that succeeded, so a failed "off" still reads as on.
  EXPECT_TRUE((*t)->On());
  const auto n = port->writes().size();
  (*t)->Close();
  EXPECT_EQ((*t)->HandleAction("off").message(), "headlight controller closed");
  EXPECT_EQ(port->writes().size(), n);  // the pin keeps its level
  EXPECT_TRUE((*t)->On());
}

TEST_F(BoardFixture, ToggleSetUpFailures) {
  port->fail_writes(Error("gone"));
  EXPECT_EQ(
      newFirmataToggle("laser", client, "firmata-0", {3, false, true}, nullptr).error().message(),
      "select Firmata output mode: gone");
  auto p2 = std::make_shared<FakeBoardPort>();
  auto c2 = std::make_shared<FirmataClient>(p2);
  // The hook lets the mode message through whole and then limits the port to 1 byte, so the
  // failure falls on the 3-byte level message. Capturing p2 by reference keeps the port from
  // owning itself through its own hook.
  p2->answer = [&](const std::string&) {
    p2->accept = 1;
    return std::string();
  };
  EXPECT_EQ(newFirmataToggle("laser", c2, "firmata-0", {3, false, true}, nullptr).error().message(),
            "initialize Firmata output: short Firmata write 1/3");
}

}  // namespace
}  // namespace trundled
