// The real trundled program against the robot simulator and the reference
// control server: it connects, says hello, forwards sensor frames, drives the
// robot, and leaves it standing still when stopped.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "rover/trundled/base/files.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/subprocess.h"
#include "tests/support/support.h"
#include "tools/rover-console/console_server.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kBin = TRUNDLED_BINARY_DIR;
const std::string kTrundled = kBin + "/rover/trundled/cmd/trundled/trundled";
const std::string kSim = kBin + "/tools/roomba-sim/roomba-sim";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until `pred` holds, checking every 20 ms, for at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (pred()) return true;
  return pred();
}

class Rover : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = ConsoleServer::start({});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  void startSim() {
    auto sim = Subprocess::start(
        ProcessSpec{{kSim, "-log", dir_.file("robot.log"), "-link", dir_.file("roomba")}}, {});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_.emplace(std::move(*sim));
    ASSERT_TRUE(eventually([&] { return ::access(dir_.file("roomba").c_str(), F_OK) == 0; }));
  }

  // Starts trundled with the default configuration pointed at the simulator
  // and the server.
  // `trusted`, when given, is the only certificate the daemon trusts.
  void startDaemon(const std::string& device, const std::string& url = "",
                   const std::string& trusted = "") {
    Json config =
        *json_parse(run_program(ProcessSpec{{kTrundled, "-print-default-config"}}).output);
    config["serverUrl"] = url.empty() ? server_->url() : url;
    config["serial"]["device"] = device;
    std::string path = dir_.write("trundled.json", json_pretty(config));
    const std::string trust =
        trusted.empty() ? "" : "export SSL_CERT_FILE=\"$4\" SSL_CERT_DIR=/nonexistent; ";
    auto daemon = Subprocess::start(
        ProcessSpec{{"/bin/sh", "-c",
                     trust + "exec \"$0\" -config \"$1\" -repo \"$2\" >\"$3\" 2>&1", kTrundled,
                     path, TRUNDLED_SOURCE_DIR, dir_.file("daemon.log"), trusted}},
        {});
    ASSERT_TRUE(daemon) << daemon.error().message();
    daemon_.emplace(std::move(*daemon));
  }

  // SIGTERM, then the exit status.
  int stopDaemon() {
    ::kill(daemon_->pid(), SIGTERM);
    ProcessExit exit = daemon_->wait();
    return exit.exit_code;
  }

  std::string robotLog() { return slurp(dir_.file("robot.log")); }
  // The shared objects the running daemon has mapped.
  std::string daemonMaps() { return slurp("/proc/" + std::to_string(daemon_->pid()) + "/maps"); }
  std::string daemonLog() { return slurp(dir_.file("daemon.log")); }

  Json nextOfType(const std::string& type) {
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end;) {
      auto m = server_->wait_message(ConsoleServer::kControlPath, Duration(1s));
      if (!m) continue;
      auto j = json_parse(m->data);
      if (j && (*j)["type"] == type) return *j;
    }
    return nullptr;
  }

  TempDir dir_;
  std::unique_ptr<ConsoleServer> server_;
  std::optional<Subprocess> sim_;
  std::optional<Subprocess> daemon_;
};

TEST_F(Rover, DrivesTheSimulatedRobotAndStopsItOnTerm) {
  startSim();
  startDaemon(dir_.file("roomba"));

  auto conn = server_->wait_connection(ConsoleServer::kControlPath, Duration(15s));
  ASSERT_TRUE(conn) << daemonLog();
  Json hello = nextOfType("hello");
  ASSERT_TRUE(hello.is_object()) << daemonLog();
  EXPECT_EQ(hello["name"], "rover");
  EXPECT_FALSE(hello.contains("description"));
  EXPECT_FALSE(hello.contains("peripherals"));
  EXPECT_EQ(hello["maxWheelSpeed"], 500);

  Json sensor = nextOfType("sensor");
  ASSERT_TRUE(sensor.is_object()) << daemonLog();
  EXPECT_EQ(sensor["data"].get<std::string>().size(), 120u);

  ASSERT_FALSE(server_->send_text(
      *conn, R"({"type":"driveDirect","id":"d1","driveDirect":{"left":-200,"right":700}})"));
  Json ack = nextOfType("ack");
  EXPECT_EQ(json_compact(ack), R"({"type":"ack","id":"d1","status":"ok"})");
  EXPECT_TRUE(eventually([&] {
    return robotLog().find("drive_direct right=500 left=-200") != std::string::npos;
  })) << robotLog();

  EXPECT_EQ(stopDaemon(), 0) << daemonLog();
  // Standing still and passive when the daemon is gone.
  std::string log = robotLog();
  auto tail = log.substr(log.rfind("drive_direct right=0 left=0"));
  EXPECT_NE(tail.find("pwm_motors 0 0 0\nstart\n"), std::string::npos) << log;
}

TEST_F(Rover, KeepsRunningWithoutTheRobotAndEndsCleanly) {
  startDaemon(dir_.file("no-such-port"));
  // Without hardware there is no control connection; the run goes on until stopped.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(server_->latest_connection(ConsoleServer::kControlPath));
  // A daemon that never dials wss carries no TLS library.
  EXPECT_EQ(daemonMaps().find("libcrypto"), std::string::npos);
  EXPECT_EQ(stopDaemon(), 0) << daemonLog();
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

  startSim();
  startDaemon(dir_.file("roomba"), url, cert.cert);
  auto conn = server_->wait_connection(ConsoleServer::kControlPath, Duration(15s));
  ASSERT_TRUE(conn) << daemonLog();
  EXPECT_TRUE(nextOfType("hello").is_object()) << daemonLog();
  EXPECT_NE(daemonMaps().find("trundled-tls.so"), std::string::npos);
  // Commands and sensor frames go through the module's event loop too.
  EXPECT_TRUE(nextOfType("sensor").is_object()) << daemonLog();
  ASSERT_FALSE(server_->send_text(
      *conn, R"({"type":"driveDirect","id":"s1","driveDirect":{"left":30,"right":40}})"));
  EXPECT_EQ(json_compact(nextOfType("ack")), R"({"type":"ack","id":"s1","status":"ok"})");
  EXPECT_EQ(stopDaemon(), 0) << daemonLog();
}

}  // namespace
}  // namespace trundled
