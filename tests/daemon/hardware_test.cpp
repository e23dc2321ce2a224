// Hardware bring-up and the control loop against a robot on a
// pseudo-terminal and the loopback control server.

#include "rover/trundled/daemon/hardware.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "rover/trundled/base/files.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/management/management.h"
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

// A restart already under way when the hardware comes up: the control client
// is refused, no control connection is made, and the hardware goes again.
TEST(RunHardware, ARestartUnderWaySkipsTheControlLoop) {
  testing::PtyPair robot;
  testing::TempDir dir;
  auto server = ConsoleServer::start({});
  ASSERT_TRUE(server) << server.error().message();
  Config config = DefaultConfig();
  config.ServerURL = (*server)->url();
  config.Serial.Device = robot.slave();
  auto events = std::make_shared<EventQueue>(kEventQueueCapacity);
  testing::CapturedLog log;
  ManagementClient management(config, dir.file("trundled.json"), events, log.logger(), [] {});
  managementCommand set;
  set.type = "config.set";
  set.id = "c";
  set.config = ConfigText(config);
  ASSERT_FALSE(management.execute({}, set).error);

  ConsoleNotifier console(dir.write("console", ""), log.logger());
  HardwareOptions options;
  options.client.mixerTimeout = 1s;
  std::stop_source root;
  EXPECT_FALSE(runHardware(root.get_token(), config, events, &management, nullptr, log.logger(),
                           &console, options));
  EXPECT_FALSE((*server)->latest_connection(ConsoleServer::kControlPath));
  EXPECT_EQ(read_file(dir.file("console"))->find("trundled started"), std::string::npos);
  // The refused client was shut down: the robot stands still and is passive.
  const std::string wire = robot.read_master(4096, 500ms);
  EXPECT_NE(wire.find(testing::bytes({145, 0, 0, 0, 0})), std::string::npos);
}

}  // namespace
}  // namespace trundled
