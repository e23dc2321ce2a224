/*
 * Gathers one HostStats and turns it into JSON. collect_host_stats calls the readers one after
 * another, and record either hands a reader's value to a lambda that fills the members or files
 * the message under the source's key. Arithmetic and parsing sit in small functions that need no
 * board, such as cpu_used_pct and parse_throttle_word. The stop token goes to the steps that wait:
 * the pause between the CPU samples, the firmware tool and the Wi-Fi collection.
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

constexpr const char* kFirmwareTool = "vcgencmd";

// (total - rest) / total in percent, rounded to 0.1; none for a total of 0.
// Computed in floating point so that a rest above the total cannot wrap.
std::optional<double> used_pct(uint64_t total, uint64_t rest) {
  if (total == 0) return std::nullopt;
  // A total of 800 with a rest of 200 gives 75, and a rest of 900 gives -12.5: the result is not
  // clamped to 0.
  const double t = static_cast<double>(total);
  return round_to((t - static_cast<double>(rest)) / t * 100, 10);
}

// The first word of a file as a decimal number.
Result<double> first_number_of(const std::string& path, const char* missing) {
  auto text = read_file(path);
  if (!text) return text.error();
  auto w = words(*text);
  if (w.empty()) return Error(missing);
  return decimal_or_error(w.front());
}

std::string_view without_prefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// Stores a reader's value, or its error under `key`.
template <class T, class Apply>
void record(HostStats& stats, const char* key, const Result<T>& result, Apply apply) {
  // `apply` runs only on success, so a failed source leaves its members empty and to_json omits
  // them.
  if (result)
    apply(*result);
  else
    stats.errors[key] = result.error().message();
}

}  // namespace

void HostStats::apply_throttle_flags(uint64_t word) {
  // The word 0x50005 has bits 0, 2, 16 and 18 set: under-voltage and throttling, both now and
  // seen. The other four flags become false rather than staying empty, so empty flags mean that no
  // word was read.
  auto bit = [word](int n) { return ((word >> n) & 1) != 0; };
  undervoltage_now = bit(0);
  frequency_capped_now = bit(1);
  throttled_now = bit(2);
  soft_temp_limit_now = bit(3);
  undervoltage_seen = bit(16);
  frequency_capped_seen = bit(17);
  throttled_seen = bit(18);
  soft_temp_limit_seen = bit(19);
}

Json HostStats::to_json() const {
  Json j = Json::object();
  put_member(j, "uptimeSec", uptime_sec);
  put_member(j, "cpuTempC", cpu_temp_c);
  put_member(j, "cpuUsedPct", cpu_used_pct);
  put_member(j, "coreVoltageV", core_voltage_v);
  put_member(j, "loadAvg1m", load_avg1m);
  put_member(j, "memoryTotalKb", memory_total_kb);
  put_member(j, "memoryAvailableKb", memory_available_kb);
  put_member(j, "memoryUsedPct", memory_used_pct);
  put_member(j, "diskTotalBytes", disk_total_bytes);
  put_member(j, "diskFreeBytes", disk_free_bytes);
  put_member(j, "diskUsedPct", disk_used_pct);
  if (wifi) j["wifi"] = wifi->to_json();
  put_member(j, "throttledRaw", throttled_raw);
  put_member(j, "undervoltageNow", undervoltage_now);
  put_member(j, "undervoltageSeen", undervoltage_seen);
  put_member(j, "frequencyCappedNow", frequency_capped_now);
  put_member(j, "frequencyCappedSeen", frequency_capped_seen);
  put_member(j, "throttledNow", throttled_now);
  put_member(j, "throttledSeen", throttled_seen);
  put_member(j, "softTempLimitNow", soft_temp_limit_now);
  put_member(j, "softTempLimitSeen", soft_temp_limit_seen);
  if (!errors.empty()) {
    Json e = Json::object();
    for (const auto& [key, message] : errors) e[key] = message;
    j["errors"] = std::move(e);
  }
  return j;
}

HostStats collect_host_stats(std::stop_token stop, const TelemetrySources& sources) {
  HostStats s;
  record(s, "uptime", read_uptime_sec(sources), [&](double v) { s.uptime_sec = v; });
  record(s, "cpuTemp", read_cpu_temp_c(sources), [&](double v) { s.cpu_temp_c = v; });
  // Blocks for the length of sources.cpu_window. A stop during that time becomes the "cpuUsed"
  // error, and the readers after it still run.
  record(s, "cpuUsed", read_cpu_used_pct(stop, sources), [&](double v) { s.cpu_used_pct = v; });
  record(s, "loadAvg", read_load_avg1m(sources), [&](double v) { s.load_avg1m = v; });
  record(s, "memory", read_memory_kb(sources), [&](const MemoryKb& m) {
    s.memory_total_kb = m.total;
    s.memory_available_kb = m.available;
    s.memory_used_pct = used_pct(m.total, m.available);
  });
  record(s, "disk", read_disk_bytes(sources), [&](const DiskBytes& d) {
    s.disk_total_bytes = d.total;
    s.disk_free_bytes = d.free;
    // `d.free` leaves out the blocks reserved for root, so this percentage counts them as used.
    s.disk_used_pct = used_pct(d.total, d.free);
  });
  // Boards without the firmware tool simply report no voltage or throttling.
  if (look_path(kFirmwareTool)) {
    record(s, "coreVoltage", read_core_voltage(stop, sources),
           [&](double v) { s.core_voltage_v = v; });
    record(s, "throttled", read_throttle_flags(stop, sources), [&](const ThrottleWord& t) {
      s.throttled_raw = t.raw;
      s.apply_throttle_flags(t.value);
    });
  }
  WiFiCollection wifi = collect_wi_fi_stats(stop, sources);
  // Not passed through record, since a Result holds a value or an error while this collection can
  // bring both: statistics from the wireless table and the error of a later step.
  if (wifi.error) s.errors["wifi"] = wifi.error.message();
  s.wifi = std::move(wifi.stats);
  return s;
}

Result<double> read_uptime_sec(const TelemetrySources& sources) {
  return first_number_of(sources.proc_root + "/uptime", "missing uptime value");
}

Result<double> read_cpu_temp_c(const TelemetrySources& sources) {
  auto text = read_file(sources.sys_root + "/class/thermal/thermal_zone0/temp");
  if (!text) return text.error();
  auto millidegrees = decimal_or_error(trim(*text));
  if (!millidegrees) return millidegrees.error();
  // The kernel gives thousandths of a degree: 51234 becomes 51.234 and then 51.2.
  return round_to(*millidegrees / 1000, 10);
}

Result<double> read_cpu_used_pct(std::stop_token stop, const TelemetrySources& sources) {
  // The counters in /proc/stat add up since boot, so a single sample could only give the average
  // since then; the difference of two gives the current load.
  auto before = read_cpu_time_sample(sources);
  if (!before) return before.error();
  if (!sleep_for(stop, sources.cpu_window.chrono()))
    return Error::with_cause("stopped", canceled_error());
  auto after = read_cpu_time_sample(sources);
  if (!after) return after.error();
  return cpu_used_pct(*before, *after);
}

Result<CPUTimeSample> read_cpu_time_sample(const TelemetrySources& sources) {
  auto text = read_file(sources.proc_root + "/stat");
  if (!text) return text.error();
  std::string_view first(*text);
  // Only the first line counts, the sum over the processors; the lines after it are per processor.
  first = first.substr(0, first.find('\n'));
  auto w = words(first);
  // The idle count is the fourth number, w[4], so a shorter line is refused; a line that ends
  // there is accepted and has no I/O wait to add.
  if (w.size() <= 4 || w[0] != "cpu") return Error("invalid /proc/stat cpu line");
  CPUTimeSample sample;
  for (size_t i = 1; i < w.size(); ++i) {
    // The line "cpu 100 0 50 800 50" gives a total of 1000 and an idle of 850.
    auto v = unsigned_or_error(w[i]);
    if (!v) return v.error();
    sample.total += *v;
    if (i == 4 || i == 5) sample.idle += *v;  // idle, then I/O wait
  }
  return sample;
}

Result<double> cpu_used_pct(const CPUTimeSample& before, const CPUTimeSample& after) {
  // Equal totals would make the division below 0 / 0. With the next check this also keeps the
  // unsigned subtraction of the totals from wrapping.
  if (after.total == before.total) return Error("zero CPU sample delta");
  if (after.total < before.total) return Error("CPU counters went backwards");
  const uint64_t total = after.total - before.total;
  // The kernel's I/O wait count may step back a little; the busy share stays
  // within 0 to 100 all the same.
  uint64_t idle = after.idle > before.idle ? after.idle - before.idle : 0;
  // The total can grow by less than idle does when another counter steps back; an idle step of 105
  // against a total of 100 then counts as 100 and gives 0 percent.
  if (idle > total) idle = total;
  return round_to(100 * (1 - static_cast<double>(idle) / static_cast<double>(total)), 10);
}

Result<double> read_load_avg1m(const TelemetrySources& sources) {
  auto load = first_number_of(sources.proc_root + "/loadavg", "missing load average value");
  if (!load) return load;
  return round_to(*load, 100);
}

Result<MemoryKb> read_memory_kb(const TelemetrySources& sources) {
  auto text = read_file(sources.proc_root + "/meminfo");
  if (!text) return text.error();
  MemoryKb m;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    auto entry = parse_meminfo_line(line);
    if (!entry) continue;
    if (entry->first == "MemTotal") m.total = entry->second;
    if (entry->first == "MemAvailable") m.available = entry->second;
  }
  // Zero doubles as "not found", the default of MemoryKb, so a line that really says 0 is refused
  // too. That also keeps used_pct from seeing a total of 0.
  if (m.total == 0 || m.available == 0) return Error("missing MemTotal or MemAvailable");
  return m;
}

std::optional<std::pair<std::string, uint64_t>> parse_meminfo_line(std::string_view line) {
  auto w = words(line);
  if (w.size() < 2) return std::nullopt;
  auto value = parse_unsigned(w[1]);
  if (!value) return std::nullopt;
  std::string_view key = w[0];
  if (key.ends_with(':')) key.remove_suffix(1);
  // The key is copied because it points into the caller's line, which read_memory_kb overwrites on
  // the next turn.
  return std::pair{std::string(key), *value};
}

Result<DiskBytes> read_disk_bytes(const TelemetrySources& sources) {
  struct statvfs fs {};
  if (statvfs(sources.disk_path.c_str(), &fs) != 0)
    return errno_error("statfs", sources.disk_path, errno);
  // Block counts are in fragment units; f_bsize is only the preferred I/O size.
  const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  return DiskBytes{static_cast<uint64_t>(fs.f_blocks) * unit,
                   static_cast<uint64_t>(fs.f_bavail) * unit};
}

Result<double> read_core_voltage(std::stop_token stop, const TelemetrySources& sources) {
  auto out = run_command(stop, kFirmwareTool, {"measure_volts", "core"}, sources);
  if (!out) return out.error();
  return parse_core_voltage(*out);
}

Result<ThrottleWord> read_throttle_flags(std::stop_token stop, const TelemetrySources& sources) {
  auto out = run_command(stop, kFirmwareTool, {"get_throttled"}, sources);
  if (!out) return out.error();
  return parse_throttle_word(*out);
}

Result<double> parse_core_voltage(std::string_view output) {
  // Trimming comes first: a newline at the end would otherwise hide the "V" from ends_with.
  std::string_view v = without_prefix(trim(output), "volt=");
  if (v.ends_with('V')) v.remove_suffix(1);
  auto volts = decimal_or_error(v);
  if (!volts) return volts;
  return round_to(*volts, 1000);
}

Result<ThrottleWord> parse_throttle_word(std::string_view output) {
  std::string_view raw = without_prefix(trim(output), "throttled=");
  auto value = parse_c_unsigned(raw);
  if (!value) return Error("invalid throttle word " + quote(raw));
  // `raw` is a view into the caller's output, which read_throttle_flags drops on return, so the
  // text is copied.
  return ThrottleWord{std::string(raw), *value};
}

}  // namespace trundled
