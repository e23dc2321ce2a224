#pragma once
// Reports to the service manager through systemd's notify protocol: readiness,
// a restart under way, the stop, and liveness pings for its watchdog. Each
// report is a no-op when the daemon does not run under a manager that asked
// for it (no NOTIFY_SOCKET, no WATCHDOG_USEC). The environment is read, never
// changed, so a restart by exec (same process) reports to the same manager.

#include <optional>
#include <stop_token>
#include <string_view>

#include "rover/trundled/base/duration.h"

namespace trundled {

// "READY=1" with the process id and a status line: the daemon has reached its
// control loop or its management-only mode.
void service_ready(std::string_view status);
// "RELOADING=1": the daemon replaces itself and reports ready again.
void service_reloading(std::string_view status);
// "STOPPING=1": the daemon is on its way out.
void service_stopping();

// How often liveness is to be reported: half of the manager's watchdog
// interval, or none when the manager watches nothing.
std::optional<Duration> service_watchdog_period();
// "WATCHDOG=1".
void service_alive();

// Sleeps for `d` (for ever when none) or until `stop`, reporting liveness
// every watchdog period meanwhile. Returns true when the full time passed.
bool sleep_reporting_alive(std::stop_token stop, std::optional<Duration> d);

}  // namespace trundled
