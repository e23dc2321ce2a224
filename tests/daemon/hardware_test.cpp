// Hardware bring-up and the control loop against a robot on a
// pseudo-terminal and the loopback control server.

#include "rover/trundled/daemon/hardware.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "rover/trundled/config/config.h"
#include "tests/support/support.h"
#include "tools/rover-console/console_server.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;

TEST(RunHardware, AnExceptionBelowTheControlLoopStillStopsTheRobot) {
  testing::PtyPair robot;
  auto server = ConsoleServer::start({});
  ASSERT_TRUE(server) << server.error().message();
  Config config = DefaultConfig();
  config.ServerURL = (*server)->url();
  config.Serial.Device = robot.slave();
  // Something deep in a connection throws (here the logger, at the hello).
  auto logger = std::make_shared<Logger>("", [](std::string_view line) {
    if (line.find("sending hello") != std::string_view::npos)
      throw std::runtime_error("injected failure");
  });
  HardwareOptions options;
  options.client.mixerTimeout = 1s;
  auto events = std::make_shared<EventQueue>(kEventQueueCapacity);
  std::stop_source root;

  EXPECT_THROW(
      runHardware(root.get_token(), config, events, nullptr, nullptr, logger, nullptr, options),
      std::runtime_error);

  // The tear-down ran on the way out: the robot stands still and is passive.
  const std::string stop = testing::bytes({145, 0, 0, 0, 0, 144, 0, 0, 0, 128});
  const std::string wire = robot.read_master(4096, 500ms);
  EXPECT_NE(wire.find(stop), std::string::npos) << wire.size() << " bytes";
}

}  // namespace
}  // namespace trundled
