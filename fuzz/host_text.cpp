// Arbitrary text as the kernel's and the tools' reports: every line through
// the wireless-table, "iw dev ... link" and meminfo parsers, the whole text
// as the firmware tool's answers, and the whole text as each file the readers
// take from /proc and /sys (a scratch tree whose files all link to one copy
// of the input). Whatever comes in, a CPU share stays within 0 to 100 and the
// statistics must serialise as valid JSON (the network name sample stays
// valid UTF-8).

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/scratch_dir.h"
#include "rover/trundled/base/files.h"
#include "rover/trundled/base/text.h"
#include "rover/trundled/telemetry/host_stats.h"

namespace {

using namespace trundled;

// <dir>/text holds the input; every file a reader opens links to it.
struct ScratchTree {
  std::string text;
  TelemetrySources sources;
};

const ScratchTree& scratch_tree() {
  static const ScratchTree kTree = [] {
    const std::string dir = make_scratch_dir("host");
    for (const char* sub :
         {"/proc/net", "/sys/class/thermal/thermal_zone0", "/sys/class/net/wlan0/statistics"})
      if (make_dirs(dir + sub, 0755)) __builtin_trap();
    for (const char* file :
         {"/proc/uptime", "/proc/stat", "/proc/loadavg", "/proc/meminfo", "/proc/net/wireless",
          "/sys/class/thermal/thermal_zone0/temp", "/sys/class/net/wlan0/statistics/rx_bytes",
          "/sys/class/net/wlan0/statistics/tx_bytes"})
      if (::symlink((dir + "/text").c_str(), (dir + file).c_str()) != 0) __builtin_trap();
    ScratchTree t{dir + "/text", {}};
    t.sources.proc_root = dir + "/proc";
    t.sources.sys_root = dir + "/sys";
    return t;
  }();
  return kTree;
}

void read_as_files(std::string_view text, HostStats& host) {
  const ScratchTree& tree = scratch_tree();
  const TelemetrySources& sources = tree.sources;
  std::ofstream out(tree.text, std::ios::binary | std::ios::trunc);
  if (!out.write(text.data(), static_cast<std::streamsize>(text.size())).flush()) __builtin_trap();
  if (auto v = read_uptime_sec(sources)) host.uptime_sec = *v;
  if (auto v = read_cpu_temp_c(sources)) host.cpu_temp_c = *v;
  if (auto v = read_load_avg1m(sources)) host.load_avg1m = *v;
  if (auto sample = read_cpu_time_sample(sources)) {
    for (auto pct : {cpu_used_pct({}, *sample), cpu_used_pct(*sample, {})})
      if (pct && (*pct < 0 || *pct > 100)) __builtin_trap();
  }
  if (auto m = read_memory_kb(sources)) host.memory_total_kb = m->total;
  if (auto entry = read_wireless_stats(sources)) {
    (void)enrich_wi_fi_with_network_counters("wlan0", entry->stats, sources);
    (void)json_compact(entry->stats.to_json());
  }
}

}  // namespace

extern "C" int llvm_fuzzer_test_one_input(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  WiFiStats wifi;
  HostStats host;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (auto entry = parse_wireless_line(line)) {
      if (entry->interface.empty()) __builtin_trap();
      (void)entry->stats.to_json().dump();
    }
    parse_iw_line(trim(line), wifi);
    (void)parse_meminfo_line(line);
  }
  if (auto word = parse_throttle_word(text)) host.apply_throttle_flags(word->value);
  if (auto volts = parse_core_voltage(text)) host.core_voltage_v = *volts;
  read_as_files(text, host);
  host.wifi = wifi;
  // Throws (and so crashes the target) on text that is not valid UTF-8.
  (void)host.to_json().dump();
  return 0;
}
