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
  std::optional<std::string> ssid_sample;
  std::optional<int64_t> frequency_mhz;
  std::optional<double> signal_dbm;
  std::optional<double> quality;
  std::optional<double> quality_max;
  std::optional<double> noise_dbm;
  std::optional<double> rx_bitrate_mbit;
  std::optional<double> tx_bitrate_mbit;
  std::optional<uint64_t> rx_bytes;
  std::optional<uint64_t> tx_bytes;
  std::optional<uint64_t> rx_packets;
  std::optional<uint64_t> tx_packets;
  std::optional<double> download_mbps;
  std::optional<double> upload_mbps;
  std::optional<int64_t> inactive_ms;
  // When the byte counters were read (monotonic); not sent.
  std::optional<Clock::TimePoint> network_sampled_at;

  // The members that have a value, in the order above.
  Json to_json() const;
};

// The byte counters of one report, kept until the next one.
struct NetworkRateSample {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  Clock::TimePoint at;
};

// A link's statistics, or none, and what went wrong on the way (both may be
// present: the table was read but "iw" or the counters failed).
struct WiFiCollection {
  std::optional<WiFiStats> stats;
  Error error;
};
WiFiCollection collect_wi_fi_stats(std::stop_token stop, const TelemetrySources& sources = {});

// One line of the wireless table that names an interface.
struct WirelessEntry {
  std::string interface;
  WiFiStats stats;
};
// The first interface listed in <proc>/net/wireless.
Result<WirelessEntry> read_wireless_stats(const TelemetrySources& sources = {});
std::optional<WirelessEntry> parse_wireless_line(std::string_view line);
// A table value such as "52." (the kernel marks updated values with a dot).
std::optional<double> parse_wireless_float(std::string_view word);

// Adds what "iw dev <interface> link" reports.
Error enrich_wi_fi_with_iw(std::stop_token stop, const std::string& interface, WiFiStats& stats,
                           const TelemetrySources& sources = {});
void parse_iw_line(std::string_view line, WiFiStats& stats);
// "1234 bytes (56 packets)": either count is set only when it parses.
void parse_iw_packed_counter(std::string_view text, std::optional<uint64_t>& bytes,
                             std::optional<uint64_t>& packets);
// The characters at even positions (0, 2, 4, ...), as UTF-8; bytes that are
// not valid UTF-8 count as one U+FFFD each.
std::string sample_ssid(std::string_view ssid);

// Reads <sys>/class/net/<interface>/statistics/{rx,tx}_bytes; sets both byte
// counters and the sample time only when both were read.
Error enrich_wi_fi_with_network_counters(const std::string& interface, WiFiStats& stats,
                                         const TelemetrySources& sources = {});
Result<uint64_t> read_uint_file(const std::string& path);

// Sets the download and upload rates from the counters of `stats` and the
// previous sample, and gives the sample to keep for the next report: the
// previous one when `stats` has no counters.
std::optional<NetworkRateSample> apply_network_throughput(
    WiFiStats* stats, const std::optional<NetworkRateSample>& previous);

}  // namespace trundled
