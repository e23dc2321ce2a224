#include "rover/trundled/daemon/hardware_selection.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace trundled {
namespace {

class FakeToggle : public ToggleController {
 public:
  explicit FakeToggle(std::vector<std::string>* closed, std::string name)
      : closed_(closed), name_(std::move(name)) {}
  std::string BackendDescription() const override { return "native GPIO"; }
  void Close() override { closed_->push_back(name_); }
  GPIOToggleConfig Configuration() const override { return {}; }
  Error HandleAction(std::string_view) override { return {}; }
  bool On() const override { return false; }

 private:
  std::vector<std::string>* closed_;
  std::string name_;
};

struct Selection {
  std::vector<std::string> closed;
  nativeHardwareControllerFactories factories(bool servoFails) {
    return {
        [servoFails](const CameraServoConfig&,
                     std::shared_ptr<Logger>) -> Result<std::shared_ptr<CameraServoController>> {
          if (servoFails) return Error("open pwm: no such device");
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
    bool piEnabled, headlight, laser, servo, servoFails;
    std::vector<std::string> lines;
  };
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
    for (const auto& line : hw->startupMessages) EXPECT_TRUE(log.contains(line));
  }
}

TEST(HardwareSelection, CloseOrderIsLaserThenHeadlight) {
  Config config = DefaultConfig();
  config.PiGpio.Enabled = true;
  config.PiGpio.Laser.Enabled = true;
  Selection s;
  auto manager = std::make_shared<PeripheralManager>(nullptr);
  auto hw = resolveRoverHardwareControllers(config, manager, nullptr, s.factories(false));
  ASSERT_TRUE(hw);
  hw->Close();
  EXPECT_EQ(s.closed, (std::vector<std::string>{"laser", "headlight"}));
}

TEST(HardwareSelection, PinsAppearInInventoryAndStartupLines) {
  Config config = DefaultConfig();
  config.PiGpio.Enabled = true;
  Selection s;
  auto manager = std::make_shared<PeripheralManager>(nullptr);
  ASSERT_EQ(manager->StartupBroadcasts(),
            std::vector<std::string>{"No rover peripherals enabled or detected during startup."});
  ASSERT_TRUE(resolveRoverHardwareControllers(config, manager, nullptr, s.factories(false)));
  ASSERT_EQ(manager->Inventory().size(), 1u);
  EXPECT_EQ(json_compact(manager->Inventory()[0].to_json()),
            R"({"id":"pi-gpio","name":"Pi GPIO","controls":[]})");
  EXPECT_EQ(manager->StartupBroadcasts(),
            std::vector<std::string>{
                "Rover peripheral \"Pi GPIO\" connected as pi-gpio with 0 additional controls."});
  EXPECT_EQ(manager->SetControl("pi-gpio", "x", "1").message(), "unknown peripheral \"pi-gpio\"");
}

}  // namespace
}  // namespace trundled
