// The real trundled program under a stand-in service manager: a datagram
// socket named by NOTIFY_SOCKET, with a watchdog interval in WATCHDOG_USEC.
// The daemon reports ready once its control loop (or its management-only
// mode) runs, reports itself alive every half interval, and, after a restart
// by exec for a new configuration, reports the restart and ready again.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "rover/trundled/base/unique_fd.h"
#include "tests/e2e/rover_fixture.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;

// The manager's end of the notify protocol.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    bound_ =
        fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next message with `line` among its lines, within `limit`; the
  // messages passed over on the way are counted by their first line.
  std::optional<std::string> wait_for(const std::string& line, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char buf[4096];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
      if (n <= 0) continue;
      std::string message(buf, static_cast<std::size_t>(n));
      if (("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos) return message;
      ++passed_[message.substr(0, message.find('\n'))];
    }
  }
  int passed(const std::string& first_line) { return passed_[first_line]; }

 private:
  std::string path_;
  UniqueFd fd_;
  bool bound_ = false;
  std::map<std::string, int> passed_;
};

class ServiceNotify : public Rover {
 protected:
  void start_managed(const std::string& device) {
    ASSERT_TRUE(notify_.bound()) << std::strerror(errno);
    // A 400 ms watchdog: a report every 200 ms.
    start_daemon(device, {.env = {"NOTIFY_SOCKET=" + notify_.path(), "WATCHDOG_USEC=400000"}});
  }

  // READY=1 with the daemon's process id and the given status, then a steady
  // stream of liveness reports.
  void expect_ready_and_alive(const std::string& status) {
    auto ready = notify_.wait_for("READY=1", 20s);
    ASSERT_TRUE(ready) << daemon_log();
    EXPECT_NE(ready->find("MAINPID=" + std::to_string(daemon_->pid())), std::string::npos)
        << *ready;
    EXPECT_NE(ready->find("STATUS=" + status), std::string::npos) << *ready;
    const auto since = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(notify_.wait_for("WATCHDOG=1", 1s)) << daemon_log();
    EXPECT_LT(std::chrono::steady_clock::now() - since, 2s);
  }

  NotifySocket notify_{dir_.file("notify")};
};

TEST_F(ServiceNotify, ReportsReadyAliveAndTheRestartAfterConfigSet) {
  start_sim();
  start_managed(dir_.file("roomba"));
  expect_ready_and_alive("control loop running");

  auto mgmt = server_->wait_connection(ConsoleServer::kManagementPath, Duration(15s));
  ASSERT_TRUE(mgmt) << daemon_log();
  Json config = next_of_type("hello", 10s, ConsoleServer::kManagementPath)["config"];
  config["name"] = "rover-renamed";
  ASSERT_FALSE(server_->send_text(
      *mgmt, R"({"type":"config.set","id":"c1","config":)" + json_compact(config) + "}"));
  // The restart is reported, then the same process is ready again.
  ASSERT_TRUE(notify_.wait_for("RELOADING=1", 10s)) << daemon_log();
  EXPECT_EQ(notify_.passed("READY=1"), 0);
  expect_ready_and_alive("control loop running");
  EXPECT_EQ(next_of_type("hello", 10s, ConsoleServer::kManagementPath)["name"], "rover-renamed");

  ::kill(daemon_->pid(), SIGTERM);
  EXPECT_TRUE(notify_.wait_for("STOPPING=1", 10s)) << daemon_log();
  EXPECT_EQ(daemon_->wait(Duration(20s), {}).exit_code, 0) << daemon_log();
}

TEST_F(ServiceNotify, ReportsReadyAndAliveWithoutTheRobot) {
  start_managed(dir_.file("no-such-port"));
  expect_ready_and_alive("management only: open serial");
  EXPECT_EQ(stop_daemon(), 0) << daemon_log();
}

}  // namespace
}  // namespace trundled
