// The service manager's notification protocol as the daemon speaks it: the
// watchdog period from the environment, and the state datagrams on the socket
// that NOTIFY_SOCKET names, as a path or in the abstract namespace.

#include "rover/trundled/platform/service_notify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rover/trundled/base/unique_fd.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;

// Sets or clears a variable for the test's length.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ServiceNotify, WatchdogPeriodIsHalfTheManagersLimitForThisProcessOnly) {
  const std::string own = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> period;
  };
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt},         // not under a watchdog
      {"400000", nullptr, 200ms},               // no process named: ours
      {"400000", own.c_str(), 200ms},           // meant for this process
      {"400000", other.c_str(), std::nullopt},  // meant for the parent that ran us
      {"400000", "12x", std::nullopt},          // an unreadable process id
      {"0", nullptr, std::nullopt},             // switched off
      {"abc", nullptr, std::nullopt},           // unreadable
      {"", nullptr, std::nullopt},              // empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " / " + (c.pid ? c.pid : "(unset)"));
    EnvVar usec("WATCHDOG_USEC", c.usec);
    EnvVar pid("WATCHDOG_PID", c.pid);
    const std::optional<Duration> period = service_watchdog_period();
    ASSERT_EQ(period.has_value(), c.period.has_value());
    if (period) {
      EXPECT_EQ(period->chrono(), *c.period);
    }
  }
}

TEST(ServiceNotify, StateGoesToThePathOrAbstractSocketNamed) {
  testing::TempDir dir;
  const std::string abstract = "@trundled-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {dir.file("notify"), abstract}) {
    SCOPED_TRACE(name);
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    EnvVar socket("NOTIFY_SOCKET", name.c_str());
    service_ready("driving");
    char buffer[256] = {};
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
              "READY=1\nMAINPID=" + std::to_string(::getpid()) + "\nSTATUS=driving");
  }
  // Outside a service nothing is sent and nothing fails.
  EnvVar none("NOTIFY_SOCKET", nullptr);
  service_alive();
}

}  // namespace
}  // namespace trundled
