#include "rover/trundled/platform/service_notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "rover/trundled/base/stop.h"

namespace trundled {

namespace {

// Never unsets the environment: the process keeps its manager across exec.
void notify(const std::string& state) { (void)sd_notify(0, state.c_str()); }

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
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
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
