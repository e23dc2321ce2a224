/*
 * Drives the board-backed camera servo and the on/off toggle through a real FirmataClient onto a
 * fake port, and compares the exact bytes that reach it. The servo tests cover the angle mapping,
 * the set-up messages, a timed move and a link that fails midway; the toggle tests cover set-up,
 * actions and closing. BoardFixture shares one port and one client between the steps of a test, so
 * a write failure in one step stays recorded for the steps after it.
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

// Home sits 15 degrees above the minimum of a 45 degree span, so it maps to 15 / 45 * 180 = 60,
// which differs from both ends and from the middle.
PeripheralCameraServo servo_desc() {
  PeripheralCameraServo d;
  d.pin = 9;
  d.minimum_angle_degrees = -15;
  d.maximum_angle_degrees = 30;
  d.home_angle_degrees = 0;
  d.nudge_degrees = 5;
  d.minimum_pulse_microseconds = 900;
  d.maximum_pulse_microseconds = 2100;
  return d;
}

// The servo values of the extended analog writes on pin 9.
std::vector<int> servo_values(const std::vector<std::string>& writes) {
  std::vector<int> out;
  for (const auto& w : writes)
    if (w.size() >= 5 && w.substr(0, 3) == bytes({0xF0, 0x6F, 0x09})) {
      int v = 0;
      // Values travel in 7-bit groups, least significant first, so the loop runs from the byte
      // before the closing 0xF7 back to index 3: 0x48 0x01 gives (1 << 7) | 0x48 = 200.
      for (std::size_t i = w.size() - 2; i >= 3; --i) v = (v << 7) | w[i];
      out.push_back(v);
    }
  return out;
}

struct BoardFixture : ::testing::Test {
  std::shared_ptr<FakeBoardPort> port = std::make_shared<FakeBoardPort>();
  std::shared_ptr<FirmataClient> client = std::make_shared<FirmataClient>(port);
  ManualClock clock;
  FirmataServoOptions options() {
    FirmataServoOptions o;
    // The options carry a pointer, so the clock must outlive a servo built from them; as a fixture
    // member it does.
    o.clock = &clock;
    o.step_period = 1ms;
    return o;
  }
};

TEST(FirmataServoValue, MapsTheAngleRangeOntoZeroTo180) {
  CameraServoConfig cfg;
  cfg.min_angle = -15;
  cfg.max_angle = 30;
  // 100 degrees lies beyond the maximum and is clamped to 180; plain scaling would give 115 / 45 *
  // 180 = 460.
  for (auto [angle, want] : {std::pair{0.0, 60}, {30.0, 180}, {-15.0, 0}, {100.0, 180}})
    EXPECT_EQ(firmata_servo_value(cfg, angle), want) << angle;
  cfg.invert = true;
  EXPECT_EQ(firmata_servo_value(cfg, -15), 180);
  EXPECT_EQ(firmata_servo_value(cfg, 30), 0);
}

TEST_F(BoardFixture, ServoSetUpAndMotion) {
  testing::CapturedLog log;
  auto servo = new_firmata_camera_servo(client, "firmata-0", servo_desc(), log.logger(), options());
  ASSERT_TRUE(servo) << servo.error().message();
  auto w = port->writes();
  ASSERT_GE(w.size(), 3u);
  // Each pulse limit takes two 7-bit groups, low one first: 7 * 128 + 4 = 900 and 16 * 128 + 52 =
  // 2100. The range goes out before 0xF4 puts the pin in servo mode (4).
  EXPECT_EQ(w[0], bytes({0xF0, 0x70, 0x09, 0x04, 0x07, 0x34, 0x10, 0xF7}));
  EXPECT_EQ(w[1], bytes({0xF4, 0x09, 0x04}));
  EXPECT_EQ(servo_values({w[2]}), std::vector<int>{60});  // home 0 degrees
  EXPECT_EQ((*servo)->backend_description(), "ESP32 firmata-0");
  EXPECT_EQ((*servo)->configuration().freq_hz, 50);
  EXPECT_EQ((*servo)->configuration().cycle_len, 20000);
  EXPECT_TRUE(log.contains("camera servo using ESP32 firmata-0 pin 9 (-15.0..30.0 deg)"));

  // A move to 30 degrees is rate-limited and walked by the motion task.
  ASSERT_FALSE((*servo)->set_angle(30));
  // Each pass moves the manual clock 20 ms and gives the motion task a real millisecond to run, so
  // the move may take up to 4 s of servo time.
  for (int i = 0; i < 200 && (*servo)->current_angle() < 30; ++i) {
    clock.advance(20ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_DOUBLE_EQ((*servo)->current_angle(), 30);
  EXPECT_EQ(servo_values(port->writes()).back(), 180);

  // A failing link ends the move; the angle stays at the last one sent.
  ASSERT_FALSE((*servo)->set_angle(-15));
  clock.advance(20ms);
  port->fail_writes(Error("write: timed out"));
  // The move to 30 degrees was task one; the count reaches 2 once the move back is under way.
  ASSERT_TRUE(testing::eventually([&] { return (*servo)->motion().tasks_started() == 2; }));
  clock.advance(20ms);
  std::this_thread::sleep_for(20ms);
  const double held = (*servo)->current_angle();
  EXPECT_LT(held, 30);
  EXPECT_GT(held, -15);
  EXPECT_EQ((*servo)->set_angle(0).message(), "Firmata connection unavailable: write: timed out");
  EXPECT_DOUBLE_EQ((*servo)->current_angle(), held);
  (*servo)->close();
  // The link is still down here, so this message also shows that a closed servo is reported ahead
  // of a failed connection.
  EXPECT_EQ((*servo)->set_angle(0).message(), "camera servo controller closed");
}

TEST_F(BoardFixture, ClosedServoChecksRawPulsePermissionFirst) {
  for (bool allow : {false, true}) {
    auto d = servo_desc();
    d.allow_raw_pulse = allow;
    auto servo = new_firmata_camera_servo(client, "firmata-0", d, nullptr, options());
    ASSERT_TRUE(servo);
    (*servo)->close();
    (*servo)->close();
    // The checks run in the order permission, width, closed: even on a closed servo a width of 0
    // is refused for its value, and without permission neither later check is reached.
    EXPECT_EQ((*servo)->set_pulse_width(1500).message(),
              allow ? "camera servo controller closed" : "raw pulse commands disabled");
    EXPECT_EQ((*servo)->set_pulse_width(0).message(),
              allow ? "pulse width must be > 0" : "raw pulse commands disabled");
  }
}

TEST_F(BoardFixture, ServoSetUpFailures) {
  auto d = servo_desc();
  d.minimum_pulse_microseconds = 0;
  EXPECT_EQ(new_firmata_camera_servo(client, "firmata-0", d, nullptr).error().message(),
            "configure Firmata servo: servo pulse range must be positive and increasing");
  // The port takes 4 of the 8 bytes of the pulse range message. The range refused above left no
  // failure in the client, or this write would be turned away as unavailable.
  port->accept = 4;
  EXPECT_EQ(new_firmata_camera_servo(client, "firmata-0", servo_desc(), nullptr).error().message(),
            "configure Firmata servo: short Firmata write 4/8");
}

TEST_F(BoardFixture, Toggle) {
  testing::CapturedLog log;
  auto t = new_firmata_toggle("headlight", client, "firmata-1", {7, true, false}, log.logger());
  ASSERT_TRUE(t) << t.error().message();
  // The toggle is active low and starts off, so after output mode (1) is selected the pin is
  // driven to 1.
  EXPECT_EQ(port->writes(), (std::vector<std::string>{bytes({0xF4, 7, 1}), bytes({0xF5, 7, 1})}));
  EXPECT_TRUE(log.contains("headlight using ESP32 firmata-1 pin 7 (initial=false activeLow=true)"));
  EXPECT_EQ((*t)->backend_description(), "ESP32 firmata-1");
  EXPECT_EQ((*t)->configuration().gpio_pin, 7);
  ASSERT_FALSE((*t)->handle_action(" ON "));
  EXPECT_TRUE((*t)->on());
  EXPECT_EQ(port->writes().back(), bytes({0xF5, 7, 0}));
  EXPECT_EQ((*t)->handle_action("blink").message(), "unknown action \"blink\"");
  port->fail_writes(Error("gone"));
  EXPECT_EQ((*t)->handle_action("off").message(), "gone");
  // The state follows only a write that succeeded: the failed "off" leaves the toggle on.
  EXPECT_TRUE((*t)->on());
  const auto n = port->writes().size();
  (*t)->close();
  EXPECT_EQ((*t)->handle_action("off").message(), "headlight controller closed");
  EXPECT_EQ(port->writes().size(), n);  // the pin keeps its level
  EXPECT_TRUE((*t)->on());
}

TEST_F(BoardFixture, ToggleSetUpFailures) {
  port->fail_writes(Error("gone"));
  EXPECT_EQ(
      new_firmata_toggle("laser", client, "firmata-0", {3, false, true}, nullptr).error().message(),
      "select Firmata output mode: gone");
  auto p2 = std::make_shared<FakeBoardPort>();
  auto c2 = std::make_shared<FirmataClient>(p2);
  // The limit is set while the first message is being answered, so the mode message goes through
  // whole and the level message after it is cut to 1 of 3 bytes.
  p2->answer = [&](const std::string&) {
    p2->accept = 1;
    return std::string();
  };
  EXPECT_EQ(
      new_firmata_toggle("laser", c2, "firmata-0", {3, false, true}, nullptr).error().message(),
      "initialize Firmata output: short Firmata write 1/3");
}

}  // namespace
}  // namespace trundled
