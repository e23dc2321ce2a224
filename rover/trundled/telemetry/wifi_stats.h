#pragma once
// The wireless link as the management channel reports it: the kernel's
// wireless table, the "iw dev <interface> link" report, the interface's byte
// counters, and the throughput between two consecutive reports. The network
// name is never sent whole, only every second character of it.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/telemetry/sources.h"

namespace trundled {

struct WiFiStats {
  std::optional<std::string> ssidSample;
  std::optional<int64_t> frequencyMhz;
  std::optional<double> signalDbm;
  std::optional<double> quality;
  std::optional<double> qualityMax;
  std::optional<double> noiseDbm;
  std::optional<double> rxBitrateMbit;
  std::optional<double> txBitrateMbit;
  std::optional<uint64_t> rxBytes;
  std::optional<uint64_t> txBytes;
  std::optional<uint64_t> rxPackets;
  std::optional<uint64_t> txPackets;
  std::optional<double> downloadMbps;
  std::optional<double> uploadMbps;
  std::optional<int64_t> inactiveMs;
  // When the byte counters were read (monotonic); not sent.
  std::optional<Clock::time_point> networkSampledAt;

  // The members that have a value, in the order above.
  Json toJSON() const;
};

// The byte counters of one report, kept until the next one.
struct networkRateSample {
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  Clock::time_point at;
};

// A link's statistics, or none, and what went wrong on the way (both may be
// present: the table was read but "iw" or the counters failed).
struct WiFiCollection {
  std::optional<WiFiStats> stats;
  Error error;
};
WiFiCollection collectWiFiStats(std::stop_token stop, const TelemetrySources& sources = {});

// One line of the wireless table that names an interface.
struct WirelessEntry {
  std::string interface;
  WiFiStats stats;
};
// The first interface listed in <proc>/net/wireless.
Result<WirelessEntry> readWirelessStats(const TelemetrySources& sources = {});
std::optional<WirelessEntry> parseWirelessLine(std::string_view line);
// A table value such as "52." (the kernel marks updated values with a dot).
std::optional<double> parseWirelessFloat(std::string_view word);

// Adds what "iw dev <interface> link" reports.
Error enrichWiFiWithIW(std::stop_token stop, const std::string& interface, WiFiStats& stats,
                       const TelemetrySources& sources = {});
void parseIWLine(std::string_view line, WiFiStats& stats);
// "1234 bytes (56 packets)": either count is set only when it parses.
void parseIWPackedCounter(std::string_view text, std::optional<uint64_t>& bytes,
                          std::optional<uint64_t>& packets);
// The characters at even positions (0, 2, 4, ...), as UTF-8; bytes that are
// not valid UTF-8 count as one U+FFFD each.
std::string sampleSSID(std::string_view ssid);

// Reads <sys>/class/net/<interface>/statistics/{rx,tx}_bytes; sets both byte
// counters and the sample time only when both were read.
Error enrichWiFiWithNetworkCounters(const std::string& interface, WiFiStats& stats,
                                    const TelemetrySources& sources = {});
Result<uint64_t> readUintFile(const std::string& path);

// Sets the download and upload rates from the counters of `stats` and the
// previous sample, and gives the sample to keep for the next report: the
// previous one when `stats` has no counters.
std::optional<networkRateSample> applyNetworkThroughput(
    WiFiStats* stats, const std::optional<networkRateSample>& previous);

}  // namespace trundled
