// Discovery and generic controls against the board simulator on a pseudo-terminal.

#include <gtest/gtest.h>

#include <filesystem>

#include "rover/trundled/base/files.h"
#include "rover/trundled/firmata/discovery.h"
#include "tests/support/simulator.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;

// Discovery must come before the toggle and the control calls, because the pin log is compared as
// a whole and in order.
TEST(FirmataSim, DiscoveryControlsAndUnplug) {
  if (!std::filesystem::exists(testing::kFirmataSim)) GTEST_SKIP() << "firmata-sim not built";
  testing::TempDir dir;
  const std::string desc = dir.write(
      "board.json",
      R"({"name":"Mast","roverControls":{"headlight":{"pin":2,"activeLow":true}},"controls":[)"
      R"({"id":"lamp","name":"Lamp","type":"button","mode":"toggle","output":{"type":"digital","pin":4}},)"
      R"({"id":"dim","name":"Dim","type":"slider","min":0,"max":255,"output":{"type":"pwm","pin":5}}]})");
  testing::FirmataSim sim({"-description", desc, "-log", dir.file("pins.log")});
  // Reads the log anew on each call. A file that cannot be read counts as empty, so polling may
  // start before the simulator has written anything.
  const auto pins = [&] {
    auto text = read_file(dir.file("pins.log"));
    return text ? *text : std::string();
  };

  PeripheralDiscoveryOptions o = default_peripheral_discovery_options();
  o.list_candidates = [&](const std::string& excluded) -> Result<std::vector<std::string>> {
    return unique_peripheral_candidates({sim.pty()}, excluded);
  };
  o.open_pause = std::chrono::milliseconds(50);
  testing::CapturedLog log;
  std::stop_source stop;
  // The robot's own port under another name is never opened.
  auto none = discover_peripheral_manager(stop.get_token(), sim.pty(), log.logger(), o);
  // The only candidate is the excluded port itself, which leaves an empty manager and no error.
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->inventory().empty());

  auto m = discover_peripheral_manager(stop.get_token(), "/dev/ttyUSB0", log.logger(), o);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ((*m)->inventory().size(), 1u);
  EXPECT_EQ((*m)->inventory()[0].name, "Mast");
  auto headlight = (*m)->new_toggle("headlight", log.logger());
  ASSERT_TRUE(headlight && *headlight) << headlight.error().message();
  // These calls return an error object that is false when empty, so ASSERT_FALSE means the command
  // succeeded.
  ASSERT_FALSE((*headlight)->handle_action("on"));
  ASSERT_FALSE((*m)->set_control("firmata-0", "lamp", "true"));
  ASSERT_FALSE((*m)->set_control("firmata-0", "dim", "200"));
  // The simulator logs on its own time, so the test waits for the line of the last command before
  // comparing the whole log.
  EXPECT_TRUE(testing::eventually(
      [&] { return pins().find("analog pin=5 value=200") != std::string::npos; }));
  // Discovery sets up pins 4 and 5. Pin 2 follows only when the headlight toggle is made: being
  // active low, it starts off at 1, and "on" writes 0. The value 200 needs more than seven bits
  // and must arrive whole.
  EXPECT_EQ(pins(),
            "mode pin=4 mode=1\ndigital pin=4 value=0\nmode pin=5 mode=3\n"
            "mode pin=2 mode=1\ndigital pin=2 value=1\ndigital pin=2 value=0\n"
            "digital pin=4 value=1\nanalog pin=5 value=200\n");

  // From here the failure has to reach the queue by itself, within 5 s and under the board's id
  // and name.
  sim.send("unplug");
  auto failure = (*m)->failures().pop_for(stop.get_token(), 5s);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->id, "firmata-0");
  EXPECT_EQ(failure->name, "Mast");
  EXPECT_FALSE(failure->error.message().empty());
  (*headlight)->close();
  (*m)->close();
}

}  // namespace
}  // namespace trundled
