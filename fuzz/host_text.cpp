// Arbitrary text as the kernel's and the tools' reports: every line through
// the wireless-table, "iw dev ... link" and meminfo parsers, and the whole
// text as the firmware tool's answers. Whatever comes in, the statistics must
// serialise as valid JSON (the network name sample stays valid UTF-8).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rover/trundled/base/text.h"
#include "rover/trundled/telemetry/host_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace trundled;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  WiFiStats wifi;
  HostStats host;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (auto entry = parseWirelessLine(line)) {
      if (entry->interface.empty()) __builtin_trap();
      (void)entry->stats.toJSON().dump();
    }
    parseIWLine(trim(line), wifi);
    (void)parseMeminfoLine(line);
  }
  if (auto word = parseThrottleWord(text)) host.applyThrottleFlags(word->value);
  if (auto volts = parseCoreVoltage(text)) host.coreVoltageV = *volts;
  host.wifi = wifi;
  // Throws (and so crashes the target) on text that is not valid UTF-8.
  (void)host.toJSON().dump();
  return 0;
}
