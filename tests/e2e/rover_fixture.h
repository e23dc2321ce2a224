#pragma once
// The real trundled program against a robot (the simulator or a stand-in on a
// pseudo-terminal) and the reference control server.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rover/trundled/base/files.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/subprocess.h"
#include "tests/e2e/private_paths.h"
#include "tests/support/simulator.h"
#include "tests/support/stand_in_robot.h"
#include "tests/support/support.h"
#include "tools/rover-console/console_server.h"

namespace trundled {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

inline const std::string kBin = TRUNDLED_BINARY_DIR;
inline const std::string kTrundled = kBin + "/rover/trundled/cmd/trundled/trundled";
inline const std::string kSim = kBin + "/tools/roomba-sim/roomba-sim";

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `target` under a free name among those the daemon scans for boards,
// removed again at the end. The name is made in this test program's private
// /dev: no other program sees it.
struct DeviceName {
  std::string path;
  Error error;  // why no name could be made (no root, a read-only /dev)
  explicit DeviceName(const std::string& target) {
    for (int n = 64; n < 128; ++n) {
      const std::string candidate = "/dev/ttyACM" + std::to_string(n);
      if (::symlink(target.c_str(), candidate.c_str()) == 0) {
        path = candidate;
        return;
      }
      if (errno != EEXIST) {
        error = errno_error("symlink", candidate, errno);
        return;
      }
    }
    error = Error("no free /dev/ttyACM name");
  }
  ~DeviceName() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The board simulator as "Mast", with one slider "dim" on PWM pin 5 (its pin
// writes logged to pins.log in `dir`), named where the daemon scans for boards.
struct MastBoard {
  testing::FirmataSim sim;
  DeviceName device;
  explicit MastBoard(const TempDir& dir)
      : sim({"-description",
             dir.write("board.json",
                       R"({"name":"Mast","controls":[{"id":"dim","name":"Dim","type":"slider",)"
                       R"("min":0,"max":255,"output":{"type":"pwm","pin":5}}]})"),
             "-log", dir.file("pins.log")}),
        device(sim.pty()) {}
};

class Rover : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon writes fixed paths of the machine: only in a private view.
    if (const Error& e = testing::private_paths_error()) GTEST_SKIP() << e.message();
    auto server = ConsoleServer::start({});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  void start_sim(const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {kSim, "-log", dir_.file("robot.log"), "-link",
                                     dir_.file("roomba")};
    argv.insert(argv.end(), more.begin(), more.end());
    auto sim = Subprocess::start(ProcessSpec{argv}, {});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_.emplace(std::move(*sim));
    ASSERT_TRUE(eventually([&] { return ::access(dir_.file("roomba").c_str(), F_OK) == 0; }, 10s));
  }

  struct DaemonOptions {
    std::string url;      // the server's control URL when empty
    std::string trusted;  // when given, the only certificate the daemon trusts
    // The console the daemon writes its alerts to (a file of the test's own
    // when empty).
    std::string console;
    std::string path_first;           // a directory put first on the daemon's PATH
    std::string program;              // the program file to run; the built trundled when empty
    std::vector<std::string> env;     // more NAME=value entries of the daemon's environment
    std::function<void(Json&)> edit;  // changes to the default configuration
    std::string config_dir;  // where the configuration file lives; the test's own when empty
  };

  // Starts trundled with the default configuration pointed at the robot's
  // device and the server.
  void start_daemon(const std::string& device, const DaemonOptions& o = {}) {
    Json config = *json_parse(
        run_program(ProcessSpec{{kTrundled, "-print-default-config"}}, Duration(20s), {}).output);
    config["serverUrl"] = o.url.empty() ? server_->url() : o.url;
    config["serial"]["device"] = device;
    if (o.edit) o.edit(config);
    config_path_ = (o.config_dir.empty() ? dir_.path() : o.config_dir) + "/trundled.json";
    {
      std::ofstream out(config_path_);
      out << json_pretty(config);
    }
    const std::string& path = config_path_;
    std::vector<std::string> env = {"TRUNDLED_CONSOLE=" +
                                    (o.console.empty() ? dir_.write("console", "") : o.console)};
    if (!o.trusted.empty()) {
      env.push_back("SSL_CERT_FILE=" + o.trusted);
      env.push_back("SSL_CERT_DIR=/nonexistent");
    }
    if (!o.path_first.empty())
      env.push_back("PATH=" + o.path_first + ":" + std::string(std::getenv("PATH")));
    env.insert(env.end(), o.env.begin(), o.env.end());
    std::string exports;
    for (std::size_t i = 0; i < env.size(); ++i)
      exports += "export \"$" + std::to_string(i + 4) + "\"; ";
    std::vector<std::string> argv = {
        "/bin/sh",
        "-c",
        exports + "exec \"$0\" -config \"$1\" -repo \"$2\" >\"$3\" 2>&1",
        o.program.empty() ? kTrundled : o.program,
        path,
        TRUNDLED_SOURCE_DIR,
        dir_.file("daemon.log")};
    argv.insert(argv.end(), env.begin(), env.end());
    auto daemon = Subprocess::start(ProcessSpec{argv}, {});
    ASSERT_TRUE(daemon) << daemon.error().message();
    daemon_.emplace(std::move(*daemon));
  }

  // SIGTERM, then the exit status.
  int stop_daemon() {
    ::kill(daemon_->pid(), SIGTERM);
    ProcessExit exit = daemon_->wait(Duration(20s), {});
    return exit.exit_code;
  }

  std::string robot_log() { return slurp(dir_.file("robot.log")); }
  // The shared objects the running daemon has mapped.
  std::string daemon_maps() { return slurp("/proc/" + std::to_string(daemon_->pid()) + "/maps"); }
  std::string daemon_log() { return slurp(dir_.file("daemon.log")); }

  // The next message of `type` on the control path (or the given one).
  Json next_of_type(const std::string& type, std::chrono::milliseconds limit = 10s,
                    std::string_view path = ConsoleServer::kControlPath) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      auto m = server_->wait_message(path, Duration(1s));
      if (!m) continue;
      auto j = json_parse(m->data);
      if (j && (*j)["type"] == type) return *j;
    }
    return nullptr;
  }

  std::string config_path_;  // the daemon's configuration file
  TempDir dir_;
  std::unique_ptr<ConsoleServer> server_;
  std::optional<Subprocess> sim_;
  std::optional<Subprocess> daemon_;
};

// The daemon on the stand-in robot, which keeps the time of every byte the
// daemon writes.
class RoverOnStandIn : public Rover {
 protected:
  // Starts the daemon; returns its control connection once its hello and a
  // sensor message came.
  int connect_daemon(const DaemonOptions& options = {}, std::chrono::milliseconds limit = 15s) {
    start_daemon(robot_.device(), options);
    auto conn = server_->wait_connection(ConsoleServer::kControlPath, Duration(limit));
    EXPECT_TRUE(conn) << daemon_log();
    EXPECT_TRUE(next_of_type("hello", limit).is_object()) << daemon_log();
    EXPECT_TRUE(next_of_type("sensor").is_object()) << daemon_log();
    return conn.value_or(0);
  }

  // Sends a command and returns the next acknowledgement on the control path.
  Json command(int conn, const std::string& text, std::chrono::milliseconds limit = 10s) {
    EXPECT_FALSE(server_->send_text(conn, text));
    return next_of_type("ack", limit);
  }

  // The next acknowledgement on the control path; `sensors` counts the
  // sensor messages that came before it.
  Json next_ack(int& sensors, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      auto m = server_->wait_message(ConsoleServer::kControlPath, Duration(1s));
      if (!m) continue;
      Json j = Json::parse(m->data);
      sensors += j["type"] == "sensor";
      if (j["type"] == "ack") return j;
    }
    return nullptr;
  }

  testing::StandInRobot robot_;
};

}  // namespace trundled
