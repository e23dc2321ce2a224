// Headlight and laser outputs on a gpiochip line double.

#include "rover/trundled/actuators/gpio_toggle.h"

#include <gtest/gtest.h>

#include "rover/trundled/config/config.h"
#include "tests/actuators/fake_gpio.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using testing::FakeGpio;

struct Rig {
  std::shared_ptr<FakeGpio> gpio = std::make_shared<FakeGpio>();
  // Declared before the toggle, which is given this log's logger, so the toggle's own reference
  // goes first on destruction.
  testing::CapturedLog log;
  std::shared_ptr<GPIOToggle> toggle;
  explicit Rig(GPIOToggleConfig cfg, const char* name = "headlight") {
    auto made = new_gpio_toggle(name, cfg, log.logger(), gpio->requester());
    EXPECT_TRUE(made) << made.error().message();
    // The toggle stays null when construction fails, after the failure has been reported with its
    // message.
    if (made) toggle = *made;
  }
};

TEST(GPIOToggle, ActionsDriveTheLineThroughActiveLowWiring) {
  GPIOToggleConfig cfg = default_config().pi_gpio.headlight;  // active low, initially off
  // The empty chip name has to turn into gpiochip0 in the request.
  cfg.gpio_chip = "";
  Rig rig(cfg);
  ASSERT_TRUE(rig.toggle);
  const auto req = rig.gpio->requests().at(0);
  EXPECT_EQ(req.chip, "gpiochip0");
  EXPECT_EQ(req.offset, 22u);
  // Off on an active-low output is a high line, so requesting it at 1 keeps the light from
  // flashing on at startup.
  EXPECT_EQ(req.initial, 1);
  EXPECT_EQ(req.consumer, "trundled-headlight");
  EXPECT_TRUE(rig.log.contains("headlight on GPIO 22 (initial=false activeLow=true)"));

  struct Step {
    const char* action;
    bool on;
    std::string error;
  };
  // Actions are matched without regard to case or surrounding blanks, and an empty one toggles. An
  // unknown one is quoted back as given, blanks included, and leaves the state alone.
  const Step steps[] = {
      {"on", true, ""},
      {" OFF\t", false, ""},
      {"TOGGLE", true, ""},
      {"", false, ""},
      {"toggle", true, ""},
      {"toggle", false, ""},
      {" blink ", false, "unknown action \" blink \""},
      {"Toggle", true, ""},
  };
  // The levels expected on the wire: on is 0 and off is 1. The refused action writes nothing, so
  // the eight steps give seven levels: 0, 1, 0, 1, 0, 1, 0.
  std::vector<int> levels;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string("action \"") + s.action + "\"");
    EXPECT_EQ(rig.toggle->handle_action(s.action).message(), s.error);
    EXPECT_EQ(rig.toggle->on(), s.on);
    if (s.error.empty()) levels.push_back(s.on ? 0 : 1);
  }
  EXPECT_EQ(rig.gpio->values(), levels);
}

TEST(GPIOToggle, AFailedWriteKeepsTheState) {
  GPIOToggleConfig cfg = default_config().pi_gpio.laser;  // active high, initially off
  cfg.enabled = true;
  Rig rig(cfg, "laser");
  // Active high, so off is a plain 0 here, the reverse of the headlight.
  EXPECT_EQ(rig.gpio->requests().at(0).initial, 0);
  EXPECT_EQ(rig.gpio->requests().at(0).consumer, "trundled-laser");
  // Set only after construction, which passes the initial level with the request.
  rig.gpio->fail_sets("set gpiochip0 line 27: device or resource busy");
  EXPECT_EQ(rig.toggle->handle_action("on").message(),
            "set gpiochip0 line 27: device or resource busy");
  // The state changes only once the write has succeeded, so on() does not claim a light the line
  // never got.
  EXPECT_FALSE(rig.toggle->on());
}

TEST(GPIOToggle, CloseLeavesTheOutputAndRefusesActions) {
  GPIOToggleConfig cfg = default_config().pi_gpio.headlight;
  Rig rig(cfg);
  // An Error is true when something failed, so ASSERT_FALSE means the action was accepted.
  ASSERT_FALSE(rig.toggle->handle_action("on"));
  rig.toggle->close();
  EXPECT_EQ(rig.gpio->values(), (std::vector<int>{0, 0}));  // set once more, still lit
  EXPECT_TRUE(rig.gpio->released());
  EXPECT_EQ(rig.toggle->handle_action("off").message(), "headlight controller closed");
  // The refused "off" must not touch the remembered state either, as the output is still lit.
  EXPECT_TRUE(rig.toggle->on());
  rig.toggle->close();
  // A second close adds no further write.
  EXPECT_EQ(rig.gpio->values().size(), 2u);
}

TEST(GPIOToggle, ConstructionFailures) {
  testing::CapturedLog log;
  GPIOToggleConfig cfg = default_config().pi_gpio.laser;
  // The laser is disabled by default, and that is reported before a line is requested: no
  // requester is given here.
  EXPECT_EQ(new_gpio_toggle("laser", cfg, log.logger()).error().message(), "laser disabled");
  cfg.enabled = true;
  auto gpio = std::make_shared<FakeGpio>();
  // The requester's message is kept whole behind "gpio request: ", so the cause stays readable.
  gpio->fail_requests("request gpiochip0 line 27: device or resource busy");
  EXPECT_EQ(new_gpio_toggle("laser", cfg, log.logger(), gpio->requester()).error().message(),
            "gpio request: request gpiochip0 line 27: device or resource busy");
  // libgpiod itself, on a machine without that chip.
  cfg.gpio_chip = "gpiochip-absent";
  EXPECT_EQ(new_gpio_toggle("laser", cfg, log.logger()).error().message(),
            "gpio request: open /dev/gpiochip-absent: no such file or directory");
}

}  // namespace
}  // namespace trundled
