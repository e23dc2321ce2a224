/*
 * Builds the statistics of one wireless interface from three sources in turn. collect_wi_fi_stats
 * takes the interface name and first values from the kernel's table, then passes that same
 * WiFiStats to the "iw" step and the counter step, and a later source overwrites what an earlier
 * one set. A failure in the last two steps is reported beside the values already gathered. The
 * rates are a separate step: the caller hands apply_network_throughput the sample that the
 * previous call returned.
 */
#include "rover/trundled/telemetry/wifi_stats.h"

#include <chrono>
#include <sstream>

#include "rover/trundled/base/files.h"
#include "rover/trundled/base/text.h"

namespace trundled {

namespace {

// The wireless table's link quality is out of 70 on the drivers we meet.
constexpr double kQualityMax = 70;
// Levels at or below this are the drivers' way of saying "no reading".
constexpr double kNoLevel = -200;

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its
// first byte does not start one (overlong forms, surrogates and values past
// U+10FFFF are not valid).
size_t utf8_length(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  size_t n = 0;
  // These bounds apply to the second byte only, where the invalid forms show. E0 and F0 raise `lo`
  // against overlong forms, ED lowers `hi` against surrogates and F4 against values past U+10FFFF:
  // ED A0 80 gives 0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Checked before the later bytes are read, since the text may end in the middle of a sequence.
  if (s.size() < n) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return n;
}

// The rest of `line` after `prefix`, trimmed, when the line starts with it.
std::optional<std::string_view> after(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return trim(line.substr(prefix.size()));
}

}  // namespace

Json WiFiStats::to_json() const {
  Json j = Json::object();
  put_member(j, "ssidSample", ssid_sample);
  put_member(j, "frequencyMhz", frequency_mhz);
  put_member(j, "signalDbm", signal_dbm);
  put_member(j, "quality", quality);
  put_member(j, "qualityMax", quality_max);
  put_member(j, "noiseDbm", noise_dbm);
  put_member(j, "rxBitrateMbit", rx_bitrate_mbit);
  put_member(j, "txBitrateMbit", tx_bitrate_mbit);
  put_member(j, "rxBytes", rx_bytes);
  put_member(j, "txBytes", tx_bytes);
  put_member(j, "rxPackets", rx_packets);
  put_member(j, "txPackets", tx_packets);
  put_member(j, "downloadMbps", download_mbps);
  put_member(j, "uploadMbps", upload_mbps);
  put_member(j, "inactiveMs", inactive_ms);
  return j;
}

WiFiCollection collect_wi_fi_stats(std::stop_token stop, const TelemetrySources& sources) {
  auto entry = read_wireless_stats(sources);
  // Without an entry there is no interface name for the other two steps, so nothing more is tried.
  if (!entry) return {std::nullopt, entry.error()};
  WiFiStats& stats = entry->stats;
  Error link_error = enrich_wi_fi_with_iw(stop, entry->interface, stats, sources);
  // Runs after "iw" so that the kernel's byte counts replace the ones from its report. If it
  // fails, the "iw" counts stay but network_sampled_at is empty, and apply_network_throughput
  // computes no rates from them.
  Error counters_error = enrich_wi_fi_with_network_counters(entry->interface, stats, sources);
  Error err;
  if (counters_error && link_error)
    err = Error(counters_error.message() + "\n" + link_error.message());
  else
    err = counters_error ? counters_error : link_error;
  return {std::move(stats), err};
}

Result<WirelessEntry> read_wireless_stats(const TelemetrySources& sources) {
  auto text = read_file(sources.proc_root + "/net/wireless");
  if (!text) return text.error();
  std::istringstream in(*text);
  int skipped = 0;
  for (std::string line; std::getline(in, line);) {
    // The table opens with two heading lines.
    if (skipped < 2) {
      ++skipped;
      continue;
    }
    if (auto entry = parse_wireless_line(line)) return std::move(*entry);
  }
  return Error("no active wireless stats");
}

std::optional<WirelessEntry> parse_wireless_line(std::string_view line) {
  auto w = words(trim(line));
  // The line "wlan0: 0000 52. -58. -256" gives quality 52 of 70 and a signal of -58; the noise of
  // -256 is dropped as no reading. The second word is not used.
  if (w.size() <= 4) return std::nullopt;
  std::string_view name = w[0];
  if (name.ends_with(':')) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  WirelessEntry entry;
  entry.interface = std::string(name);
  WiFiStats& s = entry.stats;
  if (auto q = parse_wireless_float(w[2])) {
    s.quality = *q;
    s.quality_max = kQualityMax;
  }
  if (auto level = parse_wireless_float(w[3]); level && *level > kNoLevel) s.signal_dbm = *level;
  if (auto noise = parse_wireless_float(w[4]); noise && *noise > kNoLevel) s.noise_dbm = *noise;
  return entry;
}

std::optional<double> parse_wireless_float(std::string_view word) {
  if (word.ends_with('.')) word.remove_suffix(1);
  return parse_decimal(word);
}

Error enrich_wi_fi_with_iw(std::stop_token stop, const std::string& interface, WiFiStats& stats,
                           const TelemetrySources& sources) {
  auto out = run_command(stop, "iw", {"dev", interface, "link"}, sources);
  // The values from the wireless table stay in `stats` when the tool fails.
  if (!out) return out.error();
  std::string_view text = *out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    parse_iw_line(trim(text.substr(0, nl)), stats);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

void parse_iw_line(std::string_view line, WiFiStats& stats) {
  auto set_float = [](std::optional<double>& member, std::string_view rest) {
    // A word that does not parse leaves the member alone, so a signal level from the wireless
    // table survives an unreadable "signal:" line.
    if (auto v = parse_first_float(rest)) member = *v;
  };
  auto set_int = [](std::optional<int64_t>& member, std::string_view rest) {
    if (auto v = parse_first_int(rest)) member = *v;
  };
  if (auto rest = after(line, "SSID:")) {
    std::string sample = sample_ssid(*rest);
    if (sample.empty())
      stats.ssid_sample.reset();
    else
      stats.ssid_sample = std::move(sample);
  } else if (auto rest = after(line, "freq:")) {
    set_int(stats.frequency_mhz, *rest);
  } else if (auto rest = after(line, "signal:")) {
    set_float(stats.signal_dbm, *rest);
  } else if (auto rest = after(line, "rx bitrate:")) {
    set_float(stats.rx_bitrate_mbit, *rest);
  } else if (auto rest = after(line, "tx bitrate:")) {
    set_float(stats.tx_bitrate_mbit, *rest);
  } else if (auto rest = after(line, "inactive time:")) {
    set_int(stats.inactive_ms, *rest);
  } else if (auto rest = after(line, "RX:")) {
    parse_iw_packed_counter(*rest, stats.rx_bytes, stats.rx_packets);
  } else if (auto rest = after(line, "TX:")) {
    parse_iw_packed_counter(*rest, stats.tx_bytes, stats.tx_packets);
  }
}

void parse_iw_packed_counter(std::string_view text, std::optional<uint64_t>& bytes,
                             std::optional<uint64_t>& packets) {
  auto w = words(text);
  if (w.empty()) return;
  if (auto b = parse_unsigned(w[0])) bytes = *b;
  // In "1234 bytes (56 packets)" the third word, "(56", holds the count after its bracket. Only
  // the first word with a bracket is tried.
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (!w[i].starts_with('(')) continue;
    if (auto p = parse_unsigned(w[i].substr(1))) packets = *p;
    break;
  }
}

std::string sample_ssid(std::string_view ssid) {
  std::string out;
  for (size_t index = 0; !ssid.empty(); ++index) {
    size_t n = utf8_length(ssid);
    // `index` counts characters, not bytes, so a multi-byte character is kept or dropped whole:
    // "Garage" becomes "Grg".
    if (index % 2 == 0) out += n ? std::string(ssid.substr(0, n)) : std::string("\xEF\xBF\xBD");
    // Moves on by at least one byte, so invalid text cannot stall the loop.
    ssid.remove_prefix(n ? n : 1);
  }
  return out;
}

Error enrich_wi_fi_with_network_counters(const std::string& interface, WiFiStats& stats,
                                         const TelemetrySources& sources) {
  const std::string dir = sources.sys_root + "/class/net/" + interface + "/statistics/";
  auto rx = read_uint_file(dir + "rx_bytes");
  if (!rx) return Error::wrap("read " + interface + " receive bytes", rx.error());
  auto tx = read_uint_file(dir + "tx_bytes");
  if (!tx) return Error::wrap("read " + interface + " transmit bytes", tx.error());
  stats.rx_bytes = *rx;
  stats.tx_bytes = *tx;
  // Taken right after the reads, because the rates divide by the time between two such moments.
  stats.network_sampled_at = sources.monotonic().now();
  return {};
}

Result<uint64_t> read_uint_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) return text.error();
  // The number must fill the whole text, so the newline at the end of the file has to go first.
  return unsigned_or_error(trim(*text));
}

std::optional<NetworkRateSample> apply_network_throughput(
    WiFiStats* stats, const std::optional<NetworkRateSample>& previous) {
  // Keeping the old sample means that the next report with counters measures over the longer gap,
  // rather than starting again.
  if (!stats || !stats->rx_bytes || !stats->tx_bytes || !stats->network_sampled_at) return previous;
  NetworkRateSample current{*stats->rx_bytes, *stats->tx_bytes, *stats->network_sampled_at};
  if (previous) {
    const double elapsed = std::chrono::duration<double>(current.at - previous->at).count();
    // Counters lower than before, as after a reset of the interface, would wrap in the unsigned
    // subtraction; no rate is set then, and the current sample becomes the new starting point.
    if (elapsed > 0 && current.rx_bytes >= previous->rx_bytes &&
        current.tx_bytes >= previous->tx_bytes) {
      auto mbps = [&](uint64_t delta) {
        // 2500000 bytes more in 10 seconds are 20000000 bits, or 2 Mbit/s.
        return round_to(static_cast<double>(delta) * 8 / elapsed / 1e6, 10);
      };
      stats->download_mbps = mbps(current.rx_bytes - previous->rx_bytes);
      stats->upload_mbps = mbps(current.tx_bytes - previous->tx_bytes);
    }
  }
  return current;
}

}  // namespace trundled
