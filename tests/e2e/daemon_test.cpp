// The real trundled program against the robot simulator and the reference
// control server: it connects, says hello, forwards sensor frames, drives the
// robot, and leaves it standing still when stopped.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "rover/trundled/audio/routing.h"
#include "tests/e2e/rover_fixture.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;

TEST_F(Rover, DrivesTheSimulatedRobotAndStopsItOnTerm) {
  start_sim();
  start_daemon(dir_.file("roomba"));

  auto conn = server_->wait_connection(ConsoleServer::kControlPath, Duration(15s));
  ASSERT_TRUE(conn) << daemon_log();
  Json hello = next_of_type("hello");
  ASSERT_TRUE(hello.is_object()) << daemon_log();
  EXPECT_EQ(hello["name"], "rover");
  EXPECT_FALSE(hello.contains("description"));
  EXPECT_FALSE(hello.contains("peripherals"));
  EXPECT_EQ(hello["maxWheelSpeed"], 500);

  Json sensor = next_of_type("sensor");
  ASSERT_TRUE(sensor.is_object()) << daemon_log();
  EXPECT_EQ(sensor["data"].get<std::string>().size(), 120u);

  ASSERT_FALSE(server_->send_text(
      *conn, R"({"type":"driveDirect","id":"d1","driveDirect":{"left":-200,"right":700}})"));
  Json ack = next_of_type("ack");
  EXPECT_EQ(json_compact(ack), R"({"type":"ack","id":"d1","status":"ok"})");
  EXPECT_TRUE(eventually(
      [&] { return robot_log().find("drive_direct right=500 left=-200") != std::string::npos; },
      10s))
      << robot_log();

  EXPECT_EQ(stop_daemon(), 0) << daemon_log();
  // Standing still and passive when the daemon is gone (the simulator may
  // log the last bytes a moment after the daemon has ended).
  auto stopped_last = [&] {
    const std::string log = robot_log();
    const auto last_stop = log.rfind("drive_direct right=0 left=0");
    return last_stop != std::string::npos &&
           log.find("pwm_motors 0 0 0\nstart\n", last_stop) != std::string::npos;
  };
  EXPECT_TRUE(eventually(stopped_last, 5s)) << robot_log();
}

// The daemon writes its ALSA routing to a fixed path at start: in this test
// program's private view, never in the machine's (seen through the view of
// the program that started the test).
TEST_F(Rover, WritesTheMachinesFixedPathsOnlyInAPrivateView) {
  const std::string machines =
      "/proc/" + std::to_string(::getppid()) + "/root" + std::string(kAudioConfigFile);
  struct stat before {};
  const bool existed = ::stat(machines.c_str(), &before) == 0;
  ::unlink(kAudioConfigFile);  // from the private view only
  start_daemon(dir_.file("no-such-port"));
  ASSERT_TRUE(eventually([] { return ::access(kAudioConfigFile, F_OK) == 0; }, 15s))
      << daemon_log();
  struct stat after {};
  ASSERT_EQ(::stat(machines.c_str(), &after) == 0, existed) << machines;
  if (existed) {
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
  EXPECT_EQ(stop_daemon(), 0) << daemon_log();
}

TEST_F(Rover, KeepsRunningWithoutTheRobotAndEndsCleanly) {
  start_daemon(dir_.file("no-such-port"));
  // Without hardware there is no control connection, but the management
  // channel is up and answers; the run goes on until stopped.
  auto mgmt = server_->wait_connection(ConsoleServer::kManagementPath, Duration(15s));
  ASSERT_TRUE(mgmt) << daemon_log();
  EXPECT_TRUE(next_of_type("hello", 10s, ConsoleServer::kManagementPath).is_object());
  ASSERT_FALSE(server_->send_text(*mgmt, R"({"type":"nothing","id":"n"})"));
  EXPECT_EQ(next_of_type("ack", 10s, ConsoleServer::kManagementPath)["error"],
            "unsupported management command: nothing");
  EXPECT_FALSE(server_->latest_connection(ConsoleServer::kControlPath));
  // A daemon that never dials wss carries no TLS library.
  EXPECT_EQ(daemon_maps().find("libcrypto"), std::string::npos);
  EXPECT_EQ(stop_daemon(), 0) << daemon_log();
}

// A new configuration from the management channel: saved, the robot stopped,
// and the process replaced by a fresh start of its program file with the same
// arguments, even when an update replaced that file while it ran.
TEST_F(Rover, RestartsWithTheNewConfigurationAfterConfigSet) {
  const std::string program = dir_.file("trundled");
  auto copy = [&](const std::string& to) {
    const Error copied =
        run_program(ProcessSpec{{"cp", kTrundled, to}}, Duration(20s), {}).exit.error;
    ASSERT_FALSE(copied) << copied.message();
  };
  copy(program);
  start_sim();
  start_daemon(dir_.file("roomba"), {.program = program});
  auto first = server_->wait_connection(ConsoleServer::kManagementPath, Duration(15s));
  ASSERT_TRUE(first) << daemon_log();
  Json hello = next_of_type("hello", 10s, ConsoleServer::kManagementPath);
  ASSERT_TRUE(hello.is_object()) << daemon_log();
  ASSERT_TRUE(next_of_type("hello").is_object()) << daemon_log();  // control is up
  const std::string cmdline = slurp("/proc/" + std::to_string(daemon_->pid()) + "/cmdline");

  // An update replaces the program file under the running daemon.
  copy(program + ".new");
  ASSERT_EQ(::rename((program + ".new").c_str(), program.c_str()), 0);

  Json config = hello["config"];
  config["name"] = "rover-renamed";
  ASSERT_FALSE(server_->send_text(
      *first, R"({"type":"config.set","id":"c1","config":)" + json_compact(config) + "}"));
  Json ack = next_of_type("ack", 10s, ConsoleServer::kManagementPath);
  EXPECT_EQ(json_compact(ack), R"({"type":"ack","id":"c1","status":"ok"})") << daemon_log();

  // The same process, started afresh: a new hello carries the new configuration.
  auto second = server_->wait_connection(ConsoleServer::kManagementPath, Duration(15s), *first);
  ASSERT_TRUE(second) << daemon_log();
  Json again = next_of_type("hello", 10s, ConsoleServer::kManagementPath);
  EXPECT_EQ(again["name"], "rover-renamed") << daemon_log();
  EXPECT_EQ(slurp("/proc/" + std::to_string(daemon_->pid()) + "/cmdline"), cmdline);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("trundled.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The robot was stopped before the restart.
  EXPECT_NE(robot_log().find("drive_direct right=0 left=0"), std::string::npos) << robot_log();
  EXPECT_EQ(stop_daemon(), 0) << daemon_log();
}

TEST_F(Rover, DialsASecureServerThroughTheTlsModule) {
  const testing::TestCert cert = testing::make_test_cert(dir_, "server", "IP:127.0.0.1");
  ConsoleServer::Options options;
  options.cert_file = cert.cert;
  options.key_file = cert.key;
  auto secure = ConsoleServer::start(options);
  ASSERT_TRUE(secure) << secure.error().message();
  server_ = std::move(*secure);
  const std::string url = "wss://127.0.0.1:" + std::to_string(server_->port()) + "/rover";

  start_sim();
  start_daemon(dir_.file("roomba"), {.url = url, .trusted = cert.cert});
  auto conn = server_->wait_connection(ConsoleServer::kControlPath, Duration(15s));
  ASSERT_TRUE(conn) << daemon_log();
  EXPECT_TRUE(next_of_type("hello").is_object()) << daemon_log();
  EXPECT_NE(daemon_maps().find("trundled-tls.so"), std::string::npos);
  // Commands and sensor frames go through the module's event loop too.
  EXPECT_TRUE(next_of_type("sensor").is_object()) << daemon_log();
  ASSERT_FALSE(server_->send_text(
      *conn, R"({"type":"driveDirect","id":"s1","driveDirect":{"left":30,"right":40}})"));
  EXPECT_EQ(json_compact(next_of_type("ack")), R"({"type":"ack","id":"s1","status":"ok"})");
  EXPECT_EQ(stop_daemon(), 0) << daemon_log();
}

}  // namespace
}  // namespace trundled
