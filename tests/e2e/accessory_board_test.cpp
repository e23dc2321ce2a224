// The real trundled program finds an accessory board (the board simulator)
// among the serial devices it scans at start, offers its controls in the
// control hello, moves its pin on command and reports it when it is pulled.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/e2e/rover_fixture.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;

TEST_F(Rover, FindsAnAccessoryBoardAmongTheSerialDevices) {
  MastBoard mast(dir_);
  testing::FirmataSim& board = mast.sim;
  const DeviceName& device = mast.device;
  if (device.error)
    GTEST_SKIP() << "cannot name the board where the daemon looks: " << device.error.message();
  EXPECT_NE(
      ::access(("/proc/" + std::to_string(::getppid()) + "/root" + device.path).c_str(), F_OK), 0)
      << "the name is not in the machine's /dev";
  start_sim();
  start_daemon(dir_.file("roomba"));

  // Discovery (with its pause after opening the port) comes before the hello.
  auto conn = server_->wait_connection(ConsoleServer::kControlPath, Duration(30s));
  ASSERT_TRUE(conn) << daemon_log();
  Json hello = next_of_type("hello");
  ASSERT_TRUE(hello.is_object()) << daemon_log();
  EXPECT_EQ(json_compact(hello["peripherals"]),
            R"([{"id":"firmata-0","name":"Mast","controls":[)"
            R"({"id":"dim","type":"slider","name":"Dim","min":0,"max":255}]}])");

  ASSERT_FALSE(server_->send_text(
      *conn,
      R"({"type":"peripheral","id":"p1","peripheral":{"id":"firmata-0","control":"dim","value":77}})"));
  EXPECT_EQ(json_compact(next_of_type("ack")), R"({"type":"ack","id":"p1","status":"ok"})");
  EXPECT_TRUE(eventually([&] {
    return slurp(dir_.file("pins.log")).find("analog pin=5 value=77") != std::string::npos;
  })) << slurp(dir_.file("pins.log"));

  board.send("unplug");
  EXPECT_TRUE(eventually([&] {
    return slurp(dir_.file("console"))
               .find("Rover peripheral \"Mast\" (firmata-0) disconnected: ") != std::string::npos;
  })) << slurp(dir_.file("console"));

  // The robot is still driven with the board gone.
  ASSERT_FALSE(server_->send_text(
      *conn, R"({"type":"driveDirect","id":"d1","driveDirect":{"left":100,"right":100}})"));
  EXPECT_EQ(json_compact(next_of_type("ack")), R"({"type":"ack","id":"d1","status":"ok"})");
  EXPECT_EQ(stop_daemon(), 0) << daemon_log();
}

}  // namespace
}  // namespace trundled
