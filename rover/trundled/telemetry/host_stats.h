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
  std::optional<double> uptimeSec;
  std::optional<double> cpuTempC;
  std::optional<double> cpuUsedPct;
  std::optional<double> coreVoltageV;
  std::optional<double> loadAvg1m;
  std::optional<uint64_t> memoryTotalKb;
  std::optional<uint64_t> memoryAvailableKb;
  std::optional<double> memoryUsedPct;
  std::optional<uint64_t> diskTotalBytes;
  std::optional<uint64_t> diskFreeBytes;
  std::optional<double> diskUsedPct;
  std::optional<WiFiStats> wifi;
  std::optional<std::string> throttledRaw;
  std::optional<bool> undervoltageNow;
  std::optional<bool> undervoltageSeen;
  std::optional<bool> frequencyCappedNow;
  std::optional<bool> frequencyCappedSeen;
  std::optional<bool> throttledNow;
  std::optional<bool> throttledSeen;
  std::optional<bool> softTempLimitNow;
  std::optional<bool> softTempLimitSeen;
  // Source key ("uptime", "cpuTemp", ..., "wifi") -> error text.
  std::map<std::string, std::string> errors;

  // Sets all eight flags from the firmware's throttle word: bits 0 to 3 are
  // under-voltage, frequency capped, throttled and soft temperature limit
  // now; bits 16 to 19 the same since boot.
  void applyThrottleFlags(uint64_t word);

  // The members that have a value, in the order above; "errors" only when a
  // source failed.
  Json toJSON() const;
};

// One report. Never fails as a whole; `stop` ends the tool runs early.
HostStats CollectHostStats(std::stop_token stop, const TelemetrySources& sources = {});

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

Result<double> readUptimeSec(const TelemetrySources& sources = {});
Result<double> readCPUTempC(const TelemetrySources& sources = {});
// Two CPU samples sources.cpuWindow apart.
Result<double> readCPUUsedPct(std::stop_token stop, const TelemetrySources& sources = {});
Result<CPUTimeSample> readCPUTimeSample(const TelemetrySources& sources = {});
// Busy share between two samples, percent rounded to 0.1.
Result<double> cpuUsedPct(const CPUTimeSample& before, const CPUTimeSample& after);
Result<double> readLoadAvg1m(const TelemetrySources& sources = {});
Result<MemoryKb> readMemoryKb(const TelemetrySources& sources = {});
// "MemTotal:  800 kB" -> {"MemTotal", 800}; none for lines without a count.
std::optional<std::pair<std::string, uint64_t>> parseMeminfoLine(std::string_view line);
Result<DiskBytes> readDiskBytes(const TelemetrySources& sources = {});
Result<double> readCoreVoltage(std::stop_token stop, const TelemetrySources& sources = {});
Result<ThrottleWord> readThrottleFlags(std::stop_token stop, const TelemetrySources& sources = {});

// The parsing halves of the two firmware readers: "volt=1.2000V" -> 1.2,
// "throttled=0x50005" -> {"0x50005", 0x50005}.
Result<double> parseCoreVoltage(std::string_view output);
Result<ThrottleWord> parseThrottleWord(std::string_view output);

}  // namespace trundled
