// Hardware bring-up and the control loop against a robot on a
// pseudo-terminal and the loopback control server.

#include "rover/trundled/daemon/hardware.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "rover/trundled/base/files.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/firmata/discovery.h"
#include "rover/trundled/management/management.h"
#include "tests/support/simulator.h"
#include "tests/support/support.h"
#include "tools/rover-console/console_server.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;

// A robot on a pseudo-terminal, the loopback control server, a configuration
// that points at both, and a console in a file.
struct Bench {
  testing::PtyPair robot;
  testing::TempDir dir;
  std::unique_ptr<ConsoleServer> server;
  Config config = default_config();
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>(kEventQueueCapacity);
  testing::CapturedLog log;
  ConsoleNotifier console{dir.write("console", ""), log.logger()};
  HardwareOptions options;

  Bench() {
    auto started = ConsoleServer::start({});
    EXPECT_TRUE(started) << started.error().message();
    if (started) server = std::move(*started);
    if (server) {
      config.server_url = server->url();
      config.server = derive_server_endpoints(config.server_url).value();
    }
    config.serial.device = robot.slave();
    options.client.mixer_timeout = 1s;
    // No accessory boards unless a test brings one: never this machine's devices.
    options.discovery.list_candidates = [](const std::string&) {
      return Result<std::vector<std::string>>(std::vector<std::string>{});
    };
  }
  std::string console_text() const { return read_file(dir.file("console")).value(); }
};

TEST(RunHardware, AnExceptionBelowTheControlLoopStillStopsTheRobot) {
  Bench b;
  ASSERT_TRUE(b.server);
  // Something deep in a connection throws (here the logger, at the hello).
  auto logger = std::make_shared<Logger>("", [](std::string_view line) {
    if (line.find("sending hello") != std::string_view::npos)
      throw std::runtime_error("injected failure");
  });
  std::stop_source root;

  EXPECT_THROW(run_hardware(root.get_token(), b.config, b.events, nullptr, nullptr, logger, nullptr,
                            b.options)
                   .ignore(),
               std::runtime_error);

  // The tear-down ran on the way out: the robot stands still and is passive.
  const std::string stop = testing::bytes({145, 0, 0, 0, 0, 144, 0, 0, 0, 128});
  const std::string wire = b.robot.read_master(4096, 500ms);
  EXPECT_NE(wire.find(stop), std::string::npos) << wire.size() << " bytes";
}

// A restart already under way when the hardware comes up: the control client
// is refused, no control connection is made, and the hardware goes again.
TEST(RunHardware, ARestartUnderWaySkipsTheControlLoop) {
  Bench b;
  ASSERT_TRUE(b.server);
  ManagementClient management(b.config, b.dir.file("trundled.json"), b.events, b.log.logger(),
                              [] {});
  ManagementCommand set;
  set.type = "config.set";
  set.id = "c";
  set.config = config_text(b.config);
  ASSERT_FALSE(management.execute({}, set).error);

  std::stop_source root;
  EXPECT_FALSE(run_hardware(root.get_token(), b.config, b.events, &management, nullptr,
                            b.log.logger(), &b.console, b.options));
  EXPECT_FALSE(b.server->latest_connection(ConsoleServer::kControlPath));
  EXPECT_EQ(b.console_text().find("trundled started"), std::string::npos);
  // The refused client was shut down: the robot stands still and is passive.
  const std::string wire = b.robot.read_master(4096, 500ms);
  EXPECT_NE(wire.find(testing::bytes({145, 0, 0, 0, 0})), std::string::npos);
}

// Discovery that cannot even list the serial devices ends bring-up: the
// console says why, the error comes back, and no control connection is made.
TEST(RunHardware, FailedDiscoveryIsShownAndReturned) {
  Bench b;
  ASSERT_TRUE(b.server);
  b.options.discovery.list_candidates = [](const std::string&) {
    return Result<std::vector<std::string>>(Error("glob /dev/ttyUSB*: failed"));
  };
  std::stop_source root;
  Error err = run_hardware(root.get_token(), b.config, b.events, nullptr, nullptr, b.log.logger(),
                           &b.console, b.options);
  EXPECT_EQ(
      err.message(),
      "discover rover peripherals: list peripheral serial devices: glob /dev/ttyUSB*: failed");
  EXPECT_NE(b.console_text().find("Rover peripheral startup failed: list peripheral serial "
                                  "devices: glob /dev/ttyUSB*: failed"),
            std::string::npos)
      << b.console_text();
  EXPECT_EQ(b.console_text().find("trundled started"), std::string::npos);
  EXPECT_FALSE(b.server->latest_connection(ConsoleServer::kControlPath));
}

// The board's own pins enabled on a machine that has none of them: the roles
// and the wake pulse report why on the console, and the daemon runs on.
TEST(RunHardware, MissingPinsAreReportedAndTheRunGoesOn) {
  Bench b;
  ASSERT_TRUE(b.server);
  b.config.pi_gpio.enabled = true;  // headlight and the BRC pulse by default
  std::stop_source root;
  Error result;
  std::jthread run([&] {
    result = run_hardware(root.get_token(), b.config, b.events, nullptr, nullptr, b.log.logger(),
                          &b.console, b.options);
  });
  ASSERT_TRUE(testing::eventually(
      [&] { return b.console_text().find("trundled started") != std::string::npos; }));
  root.request_stop();
  run.join();
  EXPECT_FALSE(result) << result.message();

  const std::string missing = "open /dev/gpiochip0: no such file or directory";
  const std::vector<std::string> lines = {
      "Pi GPIO background function unavailable: " + missing,
      "Rover peripheral \"Pi GPIO\" connected as pi-gpio with 0 additional controls.",
      "headlight unavailable: gpio request: " + missing,
      "Rover hardware ready: camera servo via disabled, headlight via disabled, laser via "
      "disabled.",
      "trundled started and hardware initialization completed.",
      "trundled stopped."};
  const std::string text = b.console_text();
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found + line.size();
  }
  EXPECT_TRUE(b.log.contains("internal peripheral: " + missing));
}

// An accessory board found at bring-up: its controls reach the control hello,
// a "peripheral" command moves its pin, and pulling it is shown on the console.
TEST(RunHardware, AccessoryBoardFromDiscoveryToDisconnection) {
  if (!std::filesystem::exists(testing::kFirmataSim)) GTEST_SKIP() << "firmata-sim not built";
  Bench b;
  ASSERT_TRUE(b.server);
  const std::string desc = b.dir.write(
      "board.json",
      R"({"name":"Mast","controls":[{"id":"dim","name":"Dim","type":"slider","min":0,"max":255,)"
      R"("output":{"type":"pwm","pin":5}}]})");
  testing::FirmataSim sim({"-description", desc, "-log", b.dir.file("pins.log")});
  b.options.discovery.list_candidates = [&](const std::string& excluded) {
    return Result<std::vector<std::string>>(
        unique_peripheral_candidates({b.robot.slave(), sim.pty()}, excluded));
  };
  b.options.discovery.open_pause = std::chrono::milliseconds(50);
  std::stop_source root;
  Error result;
  std::jthread run([&] {
    result = run_hardware(root.get_token(), b.config, b.events, nullptr, nullptr, b.log.logger(),
                          &b.console, b.options);
  });
  auto conn = b.server->wait_connection(ConsoleServer::kControlPath, Duration(10s));
  ASSERT_TRUE(conn);
  auto hello = b.server->wait_message(ConsoleServer::kControlPath, Duration(10s));
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->data.find(R"("peripherals":[{"id":"firmata-0","name":"Mast","controls":[)"
                             R"({"id":"dim","type":"slider","name":"Dim","min":0,"max":255}]}])"),
            std::string::npos)
      << hello->data;
  ASSERT_FALSE(b.server->send_text(
      *conn,
      R"({"type":"peripheral","id":"c1","peripheral":{"id":"firmata-0","control":"dim","value":77}})"));
  EXPECT_TRUE(testing::eventually([&] {
    auto pins = read_file(b.dir.file("pins.log"));
    return pins && pins->find("analog pin=5 value=77") != std::string::npos;
  }));
  sim.send("unplug");
  EXPECT_TRUE(testing::eventually([&] {
    return b.console_text().find("Rover peripheral \"Mast\" (firmata-0) disconnected: ") !=
           std::string::npos;
  }));
  EXPECT_NE(b.console_text().find(". Reconnect it and restart trundled."), std::string::npos);
  root.request_stop();
  run.join();
  EXPECT_FALSE(result) << result.message();
}

}  // namespace
}  // namespace trundled
