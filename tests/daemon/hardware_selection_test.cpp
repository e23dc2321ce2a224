/*
 * Checks how the rover's roles (camera servo, headlight, laser) are given to the board's own pins
 * or to an accessory board, and what is reported about it. Tests fill a Config, create a
 * PeripheralManager and pass both to the resolver with factories that return fakes; the resolver
 * registers the pins with the manager and returns the chosen controllers. The fakes write their
 * names into a shared list on Close, which makes the closing order visible. Later tests use the
 * real drivers, and a fake GPIO line for the wake pulse that the manager ends when it closes.
 */
#include "rover/trundled/daemon/hardware_selection.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/actuators/fake_gpio.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

class FakeToggle : public ToggleController {
 public:
  // The list is borrowed, not owned, so whoever holds it must outlive the toggle.
  explicit FakeToggle(std::vector<std::string>* closed, std::string name)
      : closed_(closed), name_(std::move(name)) {}
  // This text ends up in the startup line, as in "headlight via native GPIO", also for toggles
  // that a FakeBoard hands out.
  std::string BackendDescription() const override { return "native GPIO"; }
  void Close() override { closed_->push_back(name_); }
  GPIOToggleConfig Configuration() const override { return {}; }
  Error HandleAction(std::string_view) override { return {}; }
  bool On() const override { return false; }

 private:
  std::vector<std::string>* closed_;
  std::string name_;
};

// Supplies the fake factories and holds the list that their toggles write to. The toggle factory
// captures this object's address, so a Selection must stay in place for as long as its factories
// or toggles are in use.
struct Selection {
  std::vector<std::string> closed;
  nativeHardwareControllerFactories factories(bool servoFails) {
    return {
        [servoFails](const CameraServoConfig&,
                     std::shared_ptr<Logger>) -> Result<std::shared_ptr<CameraServoController>> {
          // The servo factory either fails with this error or succeeds with a null controller, so
          // no test gets a working servo from it.
          if (servoFails) return Error("open pwm: no such device");
          return std::shared_ptr<CameraServoController>();
        },
        [this](std::string_view name, const GPIOToggleConfig&,
               std::shared_ptr<Logger>) -> Result<std::shared_ptr<ToggleController>> {
          // The name is copied into a string because the view need not stay valid after the call.
          return std::shared_ptr<ToggleController>(
              std::make_shared<FakeToggle>(&closed, std::string(name)));
        },
    };
  }
};

TEST(HardwareSelection, ReportsEachRoleBackend) {
  struct Case {
    const char* name;
    bool piEnabled, headlight, laser, servo, servoFails;
    std::vector<std::string> lines;
  };
  // With the pins disabled as a whole, the flags of the single roles have no effect. A role that
  // fails adds a line of its own before the summary and doesn't take the others with it: the servo
  // error leaves headlight and laser on native GPIO.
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
    Config config = DefaultConfig();
    config.PiGpio.Enabled = c.piEnabled;
    config.PiGpio.Headlight.Enabled = c.headlight;
    config.PiGpio.Laser.Enabled = c.laser;
    config.PiGpio.CameraServo.Enabled = c.servo;
    testing::CapturedLog log;
    Selection s;
    auto manager = std::make_shared<PeripheralManager>(log.logger());
    auto hw =
        resolveRoverHardwareControllers(config, manager, log.logger(), s.factories(c.servoFails));
    ASSERT_TRUE(hw);
    EXPECT_EQ(hw->StartupBroadcasts(), c.lines);
    // The messages kept for startup must also have reached the log, so a failure can be found
    // there later.
    for (const auto& line : hw->startupMessages) EXPECT_TRUE(log.contains(line));
  }
}

TEST(HardwareSelection, CloseOrderIsLaserThenHeadlight) {
  Config config = DefaultConfig();
  config.PiGpio.Enabled = true;
  // The headlight isn't set here because the default configuration already enables it, as the
  // closing list below shows.
  config.PiGpio.Laser.Enabled = true;
  Selection s;
  auto manager = std::make_shared<PeripheralManager>(nullptr);
  auto hw = resolveRoverHardwareControllers(config, manager, nullptr, s.factories(false));
  ASSERT_TRUE(hw);
  hw->Close();
  // Both toggles append to the same list, so its order is the order in which they were closed.
  EXPECT_EQ(s.closed, (std::vector<std::string>{"laser", "headlight"}));
}

TEST(HardwareSelection, PinsAppearInInventoryAndStartupLines) {
  Config config = DefaultConfig();
  config.PiGpio.Enabled = true;
  Selection s;
  auto manager = std::make_shared<PeripheralManager>(nullptr);
  // Taken before resolving, to show that the pins enter the manager through the resolver and not
  // through its constructor.
  ASSERT_EQ(manager->StartupBroadcasts(),
            std::vector<std::string>{"No rover peripherals enabled or detected during startup."});
  ASSERT_TRUE(resolveRoverHardwareControllers(config, manager, nullptr, s.factories(false)));
  ASSERT_EQ(manager->Inventory().size(), 1u);
  // Roles such as the headlight aren't listed as controls, so the pins show up with an empty list.
  EXPECT_EQ(json_compact(manager->Inventory()[0].to_json()),
            R"({"id":"pi-gpio","name":"Pi GPIO","controls":[]})");
  EXPECT_EQ(manager->StartupBroadcasts(),
            std::vector<std::string>{
                "Rover peripheral \"Pi GPIO\" connected as pi-gpio with 0 additional controls."});
  // Being in the inventory doesn't make the pins a target for SetControl; their id is answered as
  // unknown.
  EXPECT_EQ(manager->SetControl("pi-gpio", "x", "1").message(), "unknown peripheral \"pi-gpio\"");
}

// An accessory board's roles, standing in for a discovered board.
class FakeBoard : public roverRoleProvider {
 public:
  FakeBoard(std::string id, std::vector<std::string> roles)
      : id_(std::move(id)), roles_(std::move(roles)) {}
  Result<std::shared_ptr<CameraServoController>> cameraServo(std::shared_ptr<Logger>) override {
    return Error("no servo here");
  }
  // This answer is what makes the board a claimant for a role; the comparison is exact.
  bool hasRole(std::string_view key) const override {
    return std::find(roles_.begin(), roles_.end(), key) != roles_.end();
  }
  std::string roleID() const override { return id_; }
  // The prefix keeps a board's toggle apart from one made for the pins under the same name.
  Result<std::shared_ptr<ToggleController>> toggle(std::string_view name,
                                                   std::shared_ptr<Logger>) override {
    return std::shared_ptr<ToggleController>(
        std::make_shared<FakeToggle>(&closed, "board " + std::string(name)));
  }
  std::vector<std::string> closed;

 private:
  std::string id_;
  std::vector<std::string> roles_;
};

// When two providers claim a role, neither is preferred: the role is disabled and the message
// names both, while roles with one claimant are still served.
TEST(HardwareSelection, ARoleClaimedTwiceIsServedByNeither) {
  Config config = DefaultConfig();
  config.PiGpio.Enabled = true;  // headlight on the board's pins
  testing::CapturedLog log;
  Selection s;
  auto manager = std::make_shared<PeripheralManager>(log.logger());
  manager->addBoard(
      std::make_shared<FakeBoard>("firmata-0", std::vector<std::string>{"headlight", "laser"}),
      RoverPeripheralMetadata{"firmata-0", "Mast", {}});
  auto hw = resolveRoverHardwareControllers(config, manager, log.logger(), s.factories(false));
  ASSERT_TRUE(hw);
  const std::string conflict =
      "headlight unavailable: rover peripheral role headlight has multiple providers: firmata-0, "
      "pi-gpio";
  // The laser comes from the accessory board, since the pins don't claim it. It reads "native
  // GPIO" because FakeToggle describes itself that way.
  EXPECT_EQ(hw->StartupBroadcasts(),
            (std::vector<std::string>{conflict,
                                      "Rover hardware ready: camera servo via disabled, headlight "
                                      "via disabled, laser via native GPIO."}));
  EXPECT_TRUE(log.contains(conflict));
  // The conflict costs the role and not the connection: both providers are still announced.
  EXPECT_EQ(manager->StartupBroadcasts(),
            (std::vector<std::string>{
                "Rover peripheral \"Mast\" connected as firmata-0 with 0 additional controls.",
                "Rover peripheral \"Pi GPIO\" connected as pi-gpio with 0 additional controls."}));
}

// The board's own pins with the real drivers on a machine without them: each
// enabled role reports why, and nothing else is disturbed.
TEST(HardwareSelection, RealDriversReportWhatIsMissing) {
  Config config = DefaultConfig();
  config.PiGpio.Enabled = true;
  config.PiGpio.CameraServo.Enabled = true;
  testing::CapturedLog log;
  auto manager = std::make_shared<PeripheralManager>(log.logger());
  // This variant takes no factories and so goes to the real drivers.
  auto hw = ResolveRoverHardwareControllers(config, manager, log.logger());
  ASSERT_TRUE(hw);
  // Two messages for two enabled roles; the laser is off and stays silent. The size is asserted
  // first because the lines below index into the list.
  ASSERT_EQ(hw->startupMessages.size(), 2u);
  // Tests for a prefix, because the rest of the text depends on the machine.
  EXPECT_EQ(hw->startupMessages[0].rfind("camera servo unavailable: open gpio: ", 0), 0u);
  EXPECT_EQ(hw->startupMessages[1],
            "headlight unavailable: gpio request: open /dev/gpiochip0: no such file or directory");
}

// The BRC pulse as the background function of the board's pins.
TEST(HardwareSelection, PinsRunTheWakePulseUntilTheManagerCloses) {
  Config config = DefaultConfig();
  config.PiGpio.Enabled = true;
  // Far longer than the test may take, so the pulse can end by being interrupted but not by
  // running out.
  config.PiGpio.Brc.PulseWidth = std::chrono::hours(1);
  Selection s;
  auto gpio = std::make_shared<testing::FakeGpio>();
  BRCPulserOptions pulser;
  pulser.request = gpio->requester();
  auto pi = std::make_shared<piGPIOPeripheral>(config.PiGpio, s.factories(false), pulser);
  auto manager = std::make_shared<PeripheralManager>(nullptr);
  manager->setPiGPIOProvider(pi);
  // No stop is requested from this source, so what ends the pulse below is the manager's Close.
  std::stop_source stop;
  ASSERT_FALSE(pi->start(stop.get_token(), nullptr));
  // Closing before the line has gone low would leave no running pulse to interrupt.
  ASSERT_TRUE(gpio->wait_levels(1));  // low, for an hour
  const auto start = std::chrono::steady_clock::now();
  manager->Close();
  EXPECT_LT(testing::seconds_since(start), 1.0);
  // After the low level the line is driven high again, so an interrupted pulse doesn't leave it
  // low.
  EXPECT_EQ(gpio->values(), (std::vector<int>{0, 1, 1}));
  EXPECT_TRUE(gpio->released());
  // A second Close, with the pulse already ended, must return as well.
  manager->Close();

  // A line that cannot be requested is reported as the platform gives it.
  gpio->fail_requests("open /dev/gpiochip0: no such file or directory");
  piGPIOPeripheral failing(config.PiGpio, s.factories(false), pulser);
  EXPECT_EQ(failing.start(stop.get_token(), nullptr).message(),
            "open /dev/gpiochip0: no such file or directory");
  config.PiGpio.Brc.Enabled = false;
  piGPIOPeripheral off(config.PiGpio, s.factories(false), pulser);
  // The requester still fails at this point, so success shows that a disabled pulse doesn't
  // request the line at all.
  EXPECT_FALSE(off.start(stop.get_token(), nullptr));
}

}  // namespace
}  // namespace trundled
