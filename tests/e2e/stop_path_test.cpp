// Nothing outside the daemon can hold the robot: with each outside party
// misbehaving in turn (the console, amixer, the server, the robot's own
// port), the real program still answers, stops the robot soon after SIGTERM
// and exits. Each test prints the time from SIGTERM to the stop bytes.

#include <gtest/gtest.h>

#include <iostream>

#include "rover/trundled/base/encoding.h"
#include "tests/e2e/rover_fixture.h"

namespace trundled {
namespace {

using Steady = std::chrono::steady_clock;

// Drive Direct with both wheels at rest: the first of the stop bytes.
const std::string kStopBytes = testing::bytes({145, 0, 0, 0, 0});

std::chrono::milliseconds since(Steady::time_point start, Steady::time_point end = Steady::now()) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
}

class StopPath : public RoverOnStandIn {
 protected:
  struct Stopped {
    int exit_code = -1;
    std::optional<std::chrono::milliseconds> stop_bytes;  // after SIGTERM
    std::chrono::milliseconds exit;                       // after SIGTERM
  };

  // SIGTERM; then how long the stop bytes and the exit took.
  Stopped terminate(const std::string& row) {
    const auto start = Steady::now();
    ::kill(daemon_->pid(), SIGTERM);
    Stopped s;
    s.exit_code = daemon_->wait(Duration(20s), {}).exit_code;
    s.exit = since(start);
    // The robot may still be reading what the daemon wrote last.
    if (auto at = robot_.arrival(kStopBytes, start, 500ms)) s.stop_bytes = since(start, *at);
    std::cout << row << ": stop bytes "
              << (s.stop_bytes ? std::to_string(s.stop_bytes->count()) + " ms" : "never")
              << " after SIGTERM, exit after " << s.exit.count() << " ms\n";
    return s;
  }
};

TEST_F(StopPath, HealthyPeers) {
  const int conn = connect_daemon();
  EXPECT_EQ(command(conn, R"({"id":"d1","driveDirect":{"left":100,"right":100}})")["status"], "ok");
  Stopped s = terminate("healthy");
  EXPECT_EQ(s.exit_code, 0) << daemon_log();
  ASSERT_TRUE(s.stop_bytes) << daemon_log();
  EXPECT_LE(*s.stop_bytes, 1s);
}

TEST_F(StopPath, ConsoleOutputStopped) {
  // The operator pressed Ctrl-S (or Scroll Lock) on the rover's console.
  testing::StoppedTerminal console;

  const int conn = connect_daemon({.console = console.device()});
  EXPECT_EQ(command(conn, R"({"id":"d1","driveDirect":{"left":50,"right":50}})")["status"], "ok");
  Stopped s = terminate("console stopped");
  EXPECT_EQ(s.exit_code, 0) << daemon_log();
  ASSERT_TRUE(s.stop_bytes) << daemon_log();
  EXPECT_LE(*s.stop_bytes, 2s);
  EXPECT_NE(daemon_log().find("console notification write failed for " + console.device()),
            std::string::npos)
      << daemon_log();
}

TEST_F(StopPath, AmixerNeverReturns) {
  // A wedged sound card: amixer (and what it started) waits for ever.
  const std::string pids = dir_.file("amixer.pids");
  TempDir bin;
  bin.script("amixer", "sleep 600 &\necho $! >> '" + pids + "'\necho $$ >> '" + pids + "'\nwait\n");

  // Three settings at start, each cut off at its limit, delay the hello.
  const int conn = connect_daemon({.path_first = bin.path()}, 20s);
  const auto sent = Steady::now();
  ASSERT_FALSE(server_->send_text(conn, R"({"id":"a1","audioLevels":{"hornGain":2}})"));
  int sensors = 0;
  Json ack = next_ack(sensors, 20s);
  EXPECT_EQ(json_compact(ack), R"({"type":"ack","id":"a1","status":"ok"})");
  EXPECT_GE(since(sent), 5500ms) << "three runs of amixer, each cut off after 2 s";
  EXPECT_GE(sensors, 50) << "sensor messages keep flowing meanwhile";

  // SIGTERM while amixer hangs again.
  ASSERT_FALSE(server_->send_text(conn, R"({"id":"a2","audioLevels":{}})"));
  std::this_thread::sleep_for(300ms);
  Stopped s = terminate("amixer hung");
  EXPECT_EQ(s.exit_code, 0) << daemon_log();
  ASSERT_TRUE(s.stop_bytes) << daemon_log();
  EXPECT_LE(*s.stop_bytes, 2s);
  std::ifstream list(pids);
  int count = 0;
  for (pid_t pid; list >> pid; ++count)
    EXPECT_FALSE(testing::process_alive(pid)) << "amixer left: " << pid;
  EXPECT_GE(count, 8);  // 3 at start, 3 for a1, at least 1 for a2: each with its child
}

TEST_F(StopPath, ServerStopsReading) {
  connect_daemon();
  // Half-open: the server neither reads nor answers any more.
  server_->read_messages(false);
  std::this_thread::sleep_for(500ms);
  Stopped s = terminate("server not reading");
  EXPECT_EQ(s.exit_code, 0) << daemon_log();
  ASSERT_TRUE(s.stop_bytes) << daemon_log();
  EXPECT_LE(*s.stop_bytes, 2s);
}

TEST_F(StopPath, RobotPortStopsDrainingMidWrite) {
  const int conn = connect_daemon();
  robot_.drain(false);
  // Long raw commands fill the terminal's buffers until a write cannot finish.
  const std::string raw = base64_encode(std::string(24000, '\x8c'));
  auto raw_command = [&](int n) {
    return R"({"id":"r)" + std::to_string(n) + R"(","raw":")" + raw + "\"}";
  };
  bool stuck = false;
  for (int n = 0; n < 60 && !stuck; ++n) {
    Json ack = command(conn, raw_command(n), 10s);
    stuck = ack["status"] == "error";
    if (stuck) {
      EXPECT_NE(ack["error"].get<std::string>().find("timed out after"), std::string::npos);
    }
  }
  ASSERT_TRUE(stuck) << "the port never filled up";
  // One more write in progress when the signal comes.
  ASSERT_FALSE(server_->send_text(conn, raw_command(99)));
  std::this_thread::sleep_for(200ms);
  Stopped s = terminate("robot port not draining");
  EXPECT_EQ(s.exit_code, 0) << daemon_log();
  EXPECT_LE(s.exit, 6s);
}

}  // namespace
}  // namespace trundled
