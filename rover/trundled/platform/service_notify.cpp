#include "rover/trundled/platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rover/trundled/base/stop.h"
#include "rover/trundled/base/unique_fd.h"

namespace trundled {

namespace {

// The service manager's notification protocol: one datagram with the state
// lines to the socket that NOTIFY_SOCKET names (a path, or with a leading "@"
// a name in the abstract namespace). Nothing happens outside a service. The
// environment is left as it is: the process keeps its manager across exec.
void notify(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return;
  sockaddr_un addr{};
  const std::size_t length = std::strlen(name);
  if (length >= sizeof(addr.sun_path)) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name, length);
  if (name[0] == '@') addr.sun_path[0] = '\0';
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  // A manager that cannot take the message now would not take it later.
  (void)::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&addr), size);
}

uint64_t monotonic_usec() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

void service_ready(std::string_view status) {
  notify(fmt::format("READY=1\nMAINPID={}\nSTATUS={}", ::getpid(), status));
}

void service_reloading(std::string_view status) {
  // Newer managers want the time of the request with it; older ones ignore it.
  notify(fmt::format("RELOADING=1\nMONOTONIC_USEC={}\nSTATUS={}", monotonic_usec(), status));
}

void service_stopping() { notify("STOPPING=1"); }

std::optional<Duration> service_watchdog_period() {
  // WATCHDOG_USEC is the manager's limit; WATCHDOG_PID, when set, names the
  // process it is meant for (not a child that inherited the environment).
  const char* usec_text = std::getenv("WATCHDOG_USEC");
  if (usec_text == nullptr) return std::nullopt;
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid && *pid) {
    char* end = nullptr;
    const long long value = std::strtoll(pid, &end, 10);
    if (*end != '\0' || value != ::getpid()) return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long long usec = std::strtoull(usec_text, &end, 10);
  if (end == usec_text || *end != '\0' || usec == 0) return std::nullopt;
  return Duration(std::chrono::microseconds(usec / 2));
}

void service_alive() { notify("WATCHDOG=1"); }

bool sleep_reporting_alive(std::stop_token stop, std::optional<Duration> d) {
  const std::optional<Duration> period = service_watchdog_period();
  if (!period) {
    if (d) return sleep_for(stop, d->chrono());
    wait_for_stop(stop);
    return false;
  }
  const auto end = d ? std::chrono::steady_clock::now() + d->chrono()
                     : std::chrono::steady_clock::time_point::max();
  while (true) {
    service_alive();
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return !stop.stop_requested();
    const auto slice = std::min<std::chrono::steady_clock::duration>(period->chrono(), end - now);
    if (!sleep_for(stop, slice)) return false;
  }
}

}  // namespace trundled
