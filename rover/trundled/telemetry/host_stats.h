#pragma once
// The health of the board the daemon runs on, gathered once per report:
// uptime, CPU temperature and load, memory and disk use, the firmware's core
// voltage and throttle word, and the Wi-Fi link. Each source is read on its
// own; one that fails leaves its members out and names its error under
// "errors", and the rest of the report still goes out.

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "rover/trundled/base/error.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/telemetry/sources.h"
#include "rover/trundled/telemetry/wifi_stats.h"

namespace trundled {

struct HostStats {
  std::optional<double> uptime_sec;
  std::optional<double> cpu_temp_c;
  std::optional<double> cpu_used_pct;
  std::optional<double> core_voltage_v;
  std::optional<double> load_avg1m;
  std::optional<uint64_t> memory_total_kb;
  std::optional<uint64_t> memory_available_kb;
  std::optional<double> memory_used_pct;
  std::optional<uint64_t> disk_total_bytes;
  std::optional<uint64_t> disk_free_bytes;
  std::optional<double> disk_used_pct;
  std::optional<WiFiStats> wifi;
  std::optional<std::string> throttled_raw;
  std::optional<bool> undervoltage_now;
  std::optional<bool> undervoltage_seen;
  std::optional<bool> frequency_capped_now;
  std::optional<bool> frequency_capped_seen;
  std::optional<bool> throttled_now;
  std::optional<bool> throttled_seen;
  std::optional<bool> soft_temp_limit_now;
  std::optional<bool> soft_temp_limit_seen;
  // Source key ("uptime", "cpuTemp", ..., "wifi") -> error text.
  std::map<std::string, std::string> errors;

  // Sets all eight flags from the firmware's throttle word: bits 0 to 3 are
  // under-voltage, frequency capped, throttled and soft temperature limit
  // now; bits 16 to 19 the same since boot.
  void apply_throttle_flags(uint64_t word);

  // The members that have a value, in the order above; "errors" only when a
  // source failed.
  Json to_json() const;
};

// One report. Never fails as a whole; `stop` ends the tool runs early.
HostStats collect_host_stats(std::stop_token stop, const TelemetrySources& sources = {});

struct CPUTimeSample {
  uint64_t total = 0;
  uint64_t idle = 0;  // idle plus I/O wait
};

struct MemoryKb {
  uint64_t total = 0;
  uint64_t available = 0;
};

struct DiskBytes {
  uint64_t total = 0;
  uint64_t free = 0;  // available to unprivileged users
};

// The throttle word as the firmware printed it ("0x50005") and its value.
struct ThrottleWord {
  std::string raw;
  uint64_t value = 0;
};

Result<double> read_uptime_sec(const TelemetrySources& sources = {});
Result<double> read_cpu_temp_c(const TelemetrySources& sources = {});
// Two CPU samples sources.cpu_window apart.
Result<double> read_cpu_used_pct(std::stop_token stop, const TelemetrySources& sources = {});
Result<CPUTimeSample> read_cpu_time_sample(const TelemetrySources& sources = {});
// Busy share between two samples, percent rounded to 0.1.
Result<double> cpu_used_pct(const CPUTimeSample& before, const CPUTimeSample& after);
Result<double> read_load_avg1m(const TelemetrySources& sources = {});
Result<MemoryKb> read_memory_kb(const TelemetrySources& sources = {});
// "MemTotal:  800 kB" -> {"MemTotal", 800}; none for lines without a count.
std::optional<std::pair<std::string, uint64_t>> parse_meminfo_line(std::string_view line);
Result<DiskBytes> read_disk_bytes(const TelemetrySources& sources = {});
Result<double> read_core_voltage(std::stop_token stop, const TelemetrySources& sources = {});
Result<ThrottleWord> read_throttle_flags(std::stop_token stop,
                                         const TelemetrySources& sources = {});

// The parsing halves of the two firmware readers: "volt=1.2000V" -> 1.2,
// "throttled=0x50005" -> {"0x50005", 0x50005}.
Result<double> parse_core_voltage(std::string_view output);
Result<ThrottleWord> parse_throttle_word(std::string_view output);

}  // namespace trundled
