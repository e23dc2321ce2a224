/*
 * Gathers one health report by reading kernel text files, asking the file system and running a
 * firmware tool, and turns it into JSON. CollectHostStats calls the readers one after another on
 * the caller's thread; record() files each result as a value or as an error text, so a failed
 * source does not stop the ones behind it. The readers share no state, and the less simple parsing
 * sits in functions of its own that need neither file nor tool.
 */
#include "rover/trundled/telemetry/host_stats.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <sstream>

#include "rover/trundled/base/files.h"
#include "rover/trundled/base/stop.h"
#include "rover/trundled/base/subprocess.h"
#include "rover/trundled/base/text.h"

namespace trundled {

namespace {

// Looked up anew for each report, and run by both firmware readers.
constexpr const char* kFirmwareTool = "vcgencmd";

// (total - rest) / total in percent, rounded to 0.1; none for a total of 0.
// Computed in floating point so that a rest above the total cannot wrap.
std::optional<double> used_pct(uint64_t total, uint64_t rest) {
  // Guards the division below.
  if (total == 0) return std::nullopt;
  const double t = static_cast<double>(total);
  // Total 3000 and rest 1000 give 66.666..., so 66.7. A rest above the total comes out negative:
  // 100 and 110 give -10.
  return round_to((t - static_cast<double>(rest)) / t * 100, 10);
}

// The first word of a file as a decimal number.
Result<double> first_number_of(const std::string& path, const char* missing) {
  auto text = read_file(path);
  if (!text) return text.error();
  auto w = words(*text);
  // An empty file gets the caller's own message instead of a number parsing error.
  if (w.empty()) return Error(missing);
  return decimal_or_error(w.front());
}

// Text without the prefix passes unchanged, so a bare value still parses.
std::string_view without_prefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// Stores a reader's value, or its error under `key`.
template <class T, class Apply>
void record(HostStats& stats, const char* key, const Result<T>& result, Apply apply) {
  // `apply` runs at once, before record() returns, so the callers' lambdas may capture the local
  // report by reference.
  if (result)
    apply(*result);
  else
    stats.errors[key] = result.error().message();
}

}  // namespace

// For 0x50005 bits 0, 2, 16 and 18 are set: under-voltage and throttling, both now and seen. Flags
// whose bit is clear become false rather than staying empty, so a report tells "no" from "not
// known".
void HostStats::applyThrottleFlags(uint64_t word) {
  auto bit = [word](int n) { return ((word >> n) & 1) != 0; };
  undervoltageNow = bit(0);
  frequencyCappedNow = bit(1);
  throttledNow = bit(2);
  softTempLimitNow = bit(3);
  undervoltageSeen = bit(16);
  frequencyCappedSeen = bit(17);
  throttledSeen = bit(18);
  softTempLimitSeen = bit(19);
}

Json HostStats::toJSON() const {
  Json j = Json::object();
  put_member(j, "uptimeSec", uptimeSec);
  put_member(j, "cpuTempC", cpuTempC);
  put_member(j, "cpuUsedPct", cpuUsedPct);
  put_member(j, "coreVoltageV", coreVoltageV);
  put_member(j, "loadAvg1m", loadAvg1m);
  put_member(j, "memoryTotalKb", memoryTotalKb);
  put_member(j, "memoryAvailableKb", memoryAvailableKb);
  put_member(j, "memoryUsedPct", memoryUsedPct);
  put_member(j, "diskTotalBytes", diskTotalBytes);
  put_member(j, "diskFreeBytes", diskFreeBytes);
  put_member(j, "diskUsedPct", diskUsedPct);
  if (wifi) j["wifi"] = wifi->toJSON();
  put_member(j, "throttledRaw", throttledRaw);
  put_member(j, "undervoltageNow", undervoltageNow);
  put_member(j, "undervoltageSeen", undervoltageSeen);
  put_member(j, "frequencyCappedNow", frequencyCappedNow);
  put_member(j, "frequencyCappedSeen", frequencyCappedSeen);
  put_member(j, "throttledNow", throttledNow);
  put_member(j, "throttledSeen", throttledSeen);
  put_member(j, "softTempLimitNow", softTempLimitNow);
  put_member(j, "softTempLimitSeen", softTempLimitSeen);
  if (!errors.empty()) {
    Json e = Json::object();
    for (const auto& [key, message] : errors) e[key] = message;
    j["errors"] = std::move(e);
  }
  return j;
}

// The call blocks for at least the CPU sampling window unless stopped. A stop during that window
// shows up as the "cpuUsed" error, and the sources after it are still visited.
HostStats CollectHostStats(std::stop_token stop, const TelemetrySources& sources) {
  HostStats s;
  record(s, "uptime", readUptimeSec(sources), [&](double v) { s.uptimeSec = v; });
  record(s, "cpuTemp", readCPUTempC(sources), [&](double v) { s.cpuTempC = v; });
  record(s, "cpuUsed", readCPUUsedPct(stop, sources), [&](double v) { s.cpuUsedPct = v; });
  record(s, "loadAvg", readLoadAvg1m(sources), [&](double v) { s.loadAvg1m = v; });
  record(s, "memory", readMemoryKb(sources), [&](const MemoryKb& m) {
    s.memoryTotalKb = m.total;
    s.memoryAvailableKb = m.available;
    // Based on available rather than free memory, so cache the kernel can reclaim does not count
    // as used.
    s.memoryUsedPct = used_pct(m.total, m.available);
  });
  record(s, "disk", readDiskBytes(sources), [&](const DiskBytes& d) {
    s.diskTotalBytes = d.total;
    s.diskFreeBytes = d.free;
    s.diskUsedPct = used_pct(d.total, d.free);
  });
  // Boards without the firmware tool simply report no voltage or throttling.
  if (look_path(kFirmwareTool)) {
    record(s, "coreVoltage", readCoreVoltage(stop, sources), [&](double v) { s.coreVoltageV = v; });
    record(s, "throttled", readThrottleFlags(stop, sources), [&](const ThrottleWord& t) {
      s.throttledRaw = t.raw;
      s.applyThrottleFlags(t.value);
    });
  }
  // The Wi-Fi collection carries its statistics and its error side by side, so it bypasses
  // record(), which keeps just one of the two.
  WiFiCollection wifi = collectWiFiStats(stop, sources);
  if (wifi.error) s.errors["wifi"] = wifi.error.message();
  s.wifi = std::move(wifi.stats);
  return s;
}

Result<double> readUptimeSec(const TelemetrySources& sources) {
  return first_number_of(sources.procRoot + "/uptime", "missing uptime value");
}

Result<double> readCPUTempC(const TelemetrySources& sources) {
  auto text = read_file(sources.sysRoot + "/class/thermal/thermal_zone0/temp");
  if (!text) return text.error();
  auto millidegrees = decimal_or_error(trim(*text));
  if (!millidegrees) return millidegrees.error();
  // The kernel gives thousandths of a degree: 48312 becomes 48.3.
  return round_to(*millidegrees / 1000, 10);
}

// The counters in /proc/stat run since boot, so one sample would give the average since then; the
// difference of two gives the load within the window.
Result<double> readCPUUsedPct(std::stop_token stop, const TelemetrySources& sources) {
  auto before = readCPUTimeSample(sources);
  if (!before) return before.error();
  // A cut-short window yields an error, not a figure from a shorter span.
  if (!sleep_for(stop, sources.cpuWindow.chrono()))
    return Error::with_cause("stopped", canceled_error());
  auto after = readCPUTimeSample(sources);
  if (!after) return after.error();
  return cpuUsedPct(*before, *after);
}

Result<CPUTimeSample> readCPUTimeSample(const TelemetrySources& sources) {
  auto text = read_file(sources.procRoot + "/stat");
  if (!text) return text.error();
  std::string_view first(*text);
  first = first.substr(0, first.find('\n'));
  auto w = words(first);
  // More than four words guarantees that the idle column, w[4], exists. The name must be exactly
  // "cpu", the sum over all cores, and not "cpu0".
  if (w.size() <= 4 || w[0] != "cpu") return Error("invalid /proc/stat cpu line");
  CPUTimeSample sample;
  for (size_t i = 1; i < w.size(); ++i) {
    auto v = unsigned_or_error(w[i]);
    if (!v) return v.error();
    sample.total += *v;
    // Column 5 is optional here. "cpu 100 0 50 800 50" gives total 1000 and idle 850.
    if (i == 4 || i == 5) sample.idle += *v;  // idle, then I/O wait
  }
  return sample;
}

Result<double> cpuUsedPct(const CPUTimeSample& before, const CPUTimeSample& after) {
  // Both checks come before the subtraction: equal totals would divide by zero, and a smaller
  // later total would wrap around as unsigned.
  if (after.total == before.total) return Error("zero CPU sample delta");
  if (after.total < before.total) return Error("CPU counters went backwards");
  const uint64_t total = after.total - before.total;
  // The kernel's I/O wait count may step back a little; the busy share stays
  // within 0 to 100 all the same.
  uint64_t idle = after.idle > before.idle ? after.idle - before.idle : 0;
  if (idle > total) idle = total;
  // From total 1000, idle 850 to total 1200, idle 1000, 150 of 200 ticks were idle: 25 percent
  // busy.
  return round_to(100 * (1 - static_cast<double>(idle) / static_cast<double>(total)), 10);
}

Result<double> readLoadAvg1m(const TelemetrySources& sources) {
  auto load = first_number_of(sources.procRoot + "/loadavg", "missing load average value");
  if (!load) return load;
  return round_to(*load, 100);
}

Result<MemoryKb> readMemoryKb(const TelemetrySources& sources) {
  auto text = read_file(sources.procRoot + "/meminfo");
  if (!text) return text.error();
  MemoryKb m;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    auto entry = parseMeminfoLine(line);
    // Lines that do not parse are skipped, so an unfamiliar entry does not cost the whole reading.
    if (!entry) continue;
    if (entry->first == "MemTotal") m.total = entry->second;
    if (entry->first == "MemAvailable") m.available = entry->second;
  }
  // Zero doubles as "not seen", so a line that reports 0 counts as missing too.
  if (m.total == 0 || m.available == 0) return Error("missing MemTotal or MemAvailable");
  return m;
}

std::optional<std::pair<std::string, uint64_t>> parseMeminfoLine(std::string_view line) {
  auto w = words(line);
  // The unit, a third word, is not looked at, so entries without one parse as well.
  if (w.size() < 2) return std::nullopt;
  auto value = parse_unsigned(w[1]);
  if (!value) return std::nullopt;
  std::string_view key = w[0];
  if (key.ends_with(':')) key.remove_suffix(1);
  // The key is copied because the view points into the caller's line, which readMemoryKb
  // overwrites on its next turn.
  return std::pair{std::string(key), *value};
}

Result<DiskBytes> readDiskBytes(const TelemetrySources& sources) {
  // The `struct` is needed: the function of the same name hides the type.
  struct statvfs fs {};
  if (statvfs(sources.diskPath.c_str(), &fs) != 0)
    return errno_error("statfs", sources.diskPath, errno);
  // Block counts are in fragment units; f_bsize is only the preferred I/O size.
  const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  // Widened before multiplying, since 1048576 blocks of 4096 bytes would already overflow 32 bits.
  // f_bavail leaves out blocks reserved for root, so the used percentage counts these as used.
  return DiskBytes{static_cast<uint64_t>(fs.f_blocks) * unit,
                   static_cast<uint64_t>(fs.f_bavail) * unit};
}

Result<double> readCoreVoltage(std::stop_token stop, const TelemetrySources& sources) {
  auto out = runCommand(stop, kFirmwareTool, {"measure_volts", "core"}, sources);
  if (!out) return out.error();
  return parseCoreVoltage(*out);
}

Result<ThrottleWord> readThrottleFlags(std::stop_token stop, const TelemetrySources& sources) {
  auto out = runCommand(stop, kFirmwareTool, {"get_throttled"}, sources);
  if (!out) return out.error();
  return parseThrottleWord(*out);
}

Result<double> parseCoreVoltage(std::string_view output) {
  // Trimmed first, so that a line end does not hide the trailing V from the check below.
  std::string_view v = without_prefix(trim(output), "volt=");
  if (v.ends_with('V')) v.remove_suffix(1);
  auto volts = decimal_or_error(v);
  if (!volts) return volts;
  // Kept to a millivolt: "volt=0.8563V" gives 0.856.
  return round_to(*volts, 1000);
}

Result<ThrottleWord> parseThrottleWord(std::string_view output) {
  std::string_view raw = without_prefix(trim(output), "throttled=");
  auto value = parse_c_unsigned(raw);
  // The message quotes the word without its prefix, exactly as it was given to the number parser.
  if (!value) return Error("invalid throttle word " + quote(raw));
  return ThrottleWord{std::string(raw), *value};
}

}  // namespace trundled
