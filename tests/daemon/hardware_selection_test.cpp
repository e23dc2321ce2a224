/*
 * Checks which provider serves the camera servo, headlight and laser roles, and what is reported
 * when a role is off, fails or is claimed twice. Most tests pass factories that build fakes into
 * resolve_rover_hardware_controllers together with a PeripheralManager, then compare the startup
 * lines word for word. The fakes record their closing in a list owned by the Selection or board
 * that made them, so that owner has to outlive them. The last tests use the real drivers on a
 * machine without the pins, and the wake pulse on a fake line.
 */
#include "rover/trundled/daemon/hardware_selection.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/actuators/fake_gpio.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

// Stands in for a pin-driven toggle. It does not own the list it writes to, and each close adds an
// entry, so closing twice would show up as a duplicate name.
class FakeToggle : public ToggleController {
 public:
  explicit FakeToggle(std::vector<std::string>* closed, std::string name)
      : closed_(closed), name_(std::move(name)) {}
  // This text ends up in the "via ..." part of the ready line, also for toggles that come from
  // FakeBoard.
  std::string backend_description() const override { return "native GPIO"; }
  void close() override { closed_->push_back(name_); }
  GPIOToggleConfig configuration() const override { return {}; }
  Error handle_action(std::string_view) override { return {}; }
  bool on() const override { return false; }

 private:
  std::vector<std::string>* closed_;
  std::string name_;
};

struct Selection {
  std::vector<std::string> closed;
  // Builds the pair of factories, servo first and toggle second. The toggle factory captures this
  // object, so the result must not be used after the Selection is gone.
  NativeHardwareControllerFactories factories(bool servo_fails) {
    return {
        [servo_fails](const CameraServoConfig&,
                      std::shared_ptr<Logger>) -> Result<std::shared_ptr<CameraServoController>> {
          if (servo_fails) return Error("open pwm: no such device");
          // Success carries a null controller. That is enough here, because every ready line
          // expected in these tests has the servo as disabled.
          return std::shared_ptr<CameraServoController>();
        },
        [this](std::string_view name, const GPIOToggleConfig&,
               std::shared_ptr<Logger>) -> Result<std::shared_ptr<ToggleController>> {
          return std::shared_ptr<ToggleController>(
              std::make_shared<FakeToggle>(&closed, std::string(name)));
        },
    };
  }
};

TEST(HardwareSelection, ReportsEachRoleBackend) {
  struct Case {
    const char* name;
    bool pi_enabled, headlight, laser, servo, servo_fails;
    std::vector<std::string> lines;
  };
  // The first case turns all three roles on but leaves the pins off as a whole, and the outer
  // switch wins. In the last case the servo error costs only the servo: both toggles are still
  // served.
  const Case cases[] = {
      {"pins disabled",
       false,
       true,
       true,
       true,
       false,
       {"Rover hardware ready: camera servo via disabled, headlight via disabled, laser via "
        "disabled."}},
      {"headlight only",
       true,
       true,
       false,
       false,
       false,
       {"Rover hardware ready: camera servo via disabled, headlight via native GPIO, laser via "
        "disabled."}},
      {"servo failure keeps toggles",
       true,
       true,
       true,
       true,
       true,
       {"camera servo unavailable: open pwm: no such device",
        "Rover hardware ready: camera servo via disabled, headlight via native GPIO, laser via "
        "native GPIO."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = default_config();
    config.pi_gpio.enabled = c.pi_enabled;
    config.pi_gpio.headlight.enabled = c.headlight;
    config.pi_gpio.laser.enabled = c.laser;
    config.pi_gpio.camera_servo.enabled = c.servo;
    testing::CapturedLog log;
    Selection s;
    auto manager = std::make_shared<PeripheralManager>(log.logger());
    auto hw = resolve_rover_hardware_controllers(config, manager, log.logger(),
                                                 s.factories(c.servo_fails));
    // A role that fails is a message inside the result and does not make the call itself fail.
    ASSERT_TRUE(hw);
    EXPECT_EQ(hw->startup_broadcasts(), c.lines);
    // startup_messages holds the failures without the closing ready line. Each of them has to
    // reach the log as well as the broadcasts.
    for (const auto& line : hw->startup_messages) EXPECT_TRUE(log.contains(line));
  }
}

TEST(HardwareSelection, CloseOrderIsLaserThenHeadlight) {
  Config config = default_config();
  config.pi_gpio.enabled = true;
  // Only the laser is switched on by hand. The headlight is on in the default configuration once
  // the pins are enabled, which is why it is closed too.
  config.pi_gpio.laser.enabled = true;
  Selection s;
  auto manager = std::make_shared<PeripheralManager>(nullptr);
  auto hw = resolve_rover_hardware_controllers(config, manager, nullptr, s.factories(false));
  ASSERT_TRUE(hw);
  hw->close();
  // The exact list checks the order and also that each toggle was closed just once.
  EXPECT_EQ(s.closed, (std::vector<std::string>{"laser", "headlight"}));
}

TEST(HardwareSelection, PinsAppearInInventoryAndStartupLines) {
  Config config = default_config();
  config.pi_gpio.enabled = true;
  Selection s;
  auto manager = std::make_shared<PeripheralManager>(nullptr);
  // Taken before the resolve call, which is what adds the Pi GPIO entry to the manager.
  ASSERT_EQ(manager->startup_broadcasts(),
            std::vector<std::string>{"No rover peripherals enabled or detected during startup."});
  ASSERT_TRUE(resolve_rover_hardware_controllers(config, manager, nullptr, s.factories(false)));
  ASSERT_EQ(manager->inventory().size(), 1u);
  EXPECT_EQ(json_compact(manager->inventory()[0].to_json()),
            R"({"id":"pi-gpio","name":"Pi GPIO","controls":[]})");
  EXPECT_EQ(manager->startup_broadcasts(),
            std::vector<std::string>{
                "Rover peripheral \"Pi GPIO\" connected as pi-gpio with 0 additional controls."});
  // The pins are listed in the inventory but offer no controls, and set_control answers their id
  // as unknown.
  EXPECT_EQ(manager->set_control("pi-gpio", "x", "1").message(), "unknown peripheral \"pi-gpio\"");
}

// An accessory board's roles, standing in for a discovered board.
class FakeBoard : public RoverRoleProvider {
 public:
  FakeBoard(std::string id, std::vector<std::string> roles)
      : id_(std::move(id)), roles_(std::move(roles)) {}
  Result<std::shared_ptr<CameraServoController>> camera_servo(std::shared_ptr<Logger>) override {
    return Error("no servo here");
  }
  bool has_role(std::string_view key) const override {
    return std::find(roles_.begin(), roles_.end(), key) != roles_.end();
  }
  std::string role_id() const override { return id_; }
  Result<std::shared_ptr<ToggleController>> toggle(std::string_view name,
                                                   std::shared_ptr<Logger>) override {
    // The prefix tells a board's toggle from one made by the pin factories, which record the bare
    // role name.
    return std::shared_ptr<ToggleController>(
        std::make_shared<FakeToggle>(&closed, "board " + std::string(name)));
  }
  // Toggles handed out point into this vector, so the board must live longer than they do.
  std::vector<std::string> closed;

 private:
  std::string id_;
  std::vector<std::string> roles_;
};

TEST(HardwareSelection, ARoleClaimedTwiceIsServedByNeither) {
  Config config = default_config();
  config.pi_gpio.enabled = true;  // headlight on the board's pins
  testing::CapturedLog log;
  Selection s;
  auto manager = std::make_shared<PeripheralManager>(log.logger());
  // The board has to be added before the resolve call to take part in the choice of roles. It
  // claims headlight and laser; the pins claim the headlight as well, so only the laser is left
  // with a single provider.
  manager->add_board(
      std::make_shared<FakeBoard>("firmata-0", std::vector<std::string>{"headlight", "laser"}),
      RoverPeripheralMetadata{"firmata-0", "Mast", {}});
  auto hw = resolve_rover_hardware_controllers(config, manager, log.logger(), s.factories(false));
  ASSERT_TRUE(hw);
  const std::string conflict =
      "headlight unavailable: rover peripheral role headlight has multiple providers: firmata-0, "
      "pi-gpio";
  // The laser is served by the board here. It reads "native GPIO" only because FakeToggle
  // describes itself that way.
  EXPECT_EQ(hw->startup_broadcasts(),
            (std::vector<std::string>{conflict,
                                      "Rover hardware ready: camera servo via disabled, headlight "
                                      "via disabled, laser via native GPIO."}));
  EXPECT_TRUE(log.contains(conflict));
  EXPECT_EQ(manager->startup_broadcasts(),
            (std::vector<std::string>{
                "Rover peripheral \"Mast\" connected as firmata-0 with 0 additional controls.",
                "Rover peripheral \"Pi GPIO\" connected as pi-gpio with 0 additional controls."}));
}

// The board's own pins with the real drivers on a machine without them: each
// enabled role reports why, and nothing else is disturbed.
TEST(HardwareSelection, RealDriversReportWhatIsMissing) {
  Config config = default_config();
  config.pi_gpio.enabled = true;
  config.pi_gpio.camera_servo.enabled = true;
  testing::CapturedLog log;
  auto manager = std::make_shared<PeripheralManager>(log.logger());
  // Without a factories argument the real drivers are used, so the test needs a machine that has
  // no /dev/gpiochip0.
  auto hw = resolve_rover_hardware_controllers(config, manager, log.logger());
  ASSERT_TRUE(hw);
  ASSERT_EQ(hw->startup_messages.size(), 2u);
  // rfind with position 0 tests for a prefix, which leaves the reason after it open. The headlight
  // text below is compared whole.
  EXPECT_EQ(hw->startup_messages[0].rfind("camera servo unavailable: open gpio: ", 0), 0u);
  EXPECT_EQ(hw->startup_messages[1],
            "headlight unavailable: gpio request: open /dev/gpiochip0: no such file or directory");
}

// The BRC pulse as the background function of the board's pins.
TEST(HardwareSelection, PinsRunTheWakePulseUntilTheManagerCloses) {
  Config config = default_config();
  config.pi_gpio.enabled = true;
  // Far longer than the test, so the line is still low when the manager closes and the pulse has
  // to be cut short.
  config.pi_gpio.brc.pulse_width = std::chrono::hours(1);
  Selection s;
  auto gpio = std::make_shared<testing::FakeGpio>();
  BRCPulserOptions pulser;
  pulser.request = gpio->requester();
  auto pi = std::make_shared<PiGPIOPeripheral>(config.pi_gpio, s.factories(false), pulser);
  auto manager = std::make_shared<PeripheralManager>(nullptr);
  manager->set_pi_gpio_provider(pi);
  // Stop is never requested on this source, so it is the manager's close that ends the pulse.
  std::stop_source stop;
  ASSERT_FALSE(pi->start(stop.get_token(), nullptr));
  ASSERT_TRUE(gpio->wait_levels(1));  // low, for an hour
  const auto start = std::chrono::steady_clock::now();
  manager->close();
  EXPECT_LT(testing::seconds_since(start), 1.0);
  // The low level comes first and high follows on closing. Ending on 1 matters: the line must not
  // be left low when it is released.
  EXPECT_EQ(gpio->values(), (std::vector<int>{0, 1, 1}));
  EXPECT_TRUE(gpio->released());
  manager->close();

  // A line that cannot be requested is reported as the platform gives it.
  gpio->fail_requests("open /dev/gpiochip0: no such file or directory");
  // A separate peripheral on the same fake requester, which now refuses. The error comes back
  // without the "gpio request:" prefix seen in the headlight message.
  PiGPIOPeripheral failing(config.pi_gpio, s.factories(false), pulser);
  EXPECT_EQ(failing.start(stop.get_token(), nullptr).message(),
            "open /dev/gpiochip0: no such file or directory");
  config.pi_gpio.brc.enabled = false;
  PiGPIOPeripheral off(config.pi_gpio, s.factories(false), pulser);
  // Requests still fail at this point, so a start without an error shows that a disabled pulse
  // does not ask for the line.
  EXPECT_FALSE(off.start(stop.get_token(), nullptr));
}

}  // namespace
}  // namespace trundled
