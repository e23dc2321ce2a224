/*
 * Builds a report on one wireless link in layers. The kernel's table picks the interface and gives
 * quality, level and noise; the iw report then adds to these and may replace the signal level; the
 * interface's byte counters come last. A failure to read the table ends the collection, while
 * later failures travel beside the statistics gathered so far. Throughput is a separate step: no
 * state is kept here, so the caller holds the sample from one report and passes it in with the
 * next.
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
  // Reads the first byte unchecked, so `s` must not be empty; the loop in sampleSSID sees to that.
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  size_t n = 0;
  // These bounds hold for the second byte alone, where a bad value first shows. After E0 a byte
  // below A0 would encode something under U+0800, an overlong form; after ED a byte above 9F would
  // give a surrogate.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs a second byte of at least 90 to reach U+10000, and F4 one of at most 8F to stay
    // within U+10FFFF.
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this must be known before the bytes
  // below are read.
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

Json WiFiStats::toJSON() const {
  Json j = Json::object();
  put_member(j, "ssidSample", ssidSample);
  put_member(j, "frequencyMhz", frequencyMhz);
  put_member(j, "signalDbm", signalDbm);
  put_member(j, "quality", quality);
  put_member(j, "qualityMax", qualityMax);
  put_member(j, "noiseDbm", noiseDbm);
  put_member(j, "rxBitrateMbit", rxBitrateMbit);
  put_member(j, "txBitrateMbit", txBitrateMbit);
  put_member(j, "rxBytes", rxBytes);
  put_member(j, "txBytes", txBytes);
  put_member(j, "rxPackets", rxPackets);
  put_member(j, "txPackets", txPackets);
  put_member(j, "downloadMbps", downloadMbps);
  put_member(j, "uploadMbps", uploadMbps);
  put_member(j, "inactiveMs", inactiveMs);
  return j;
}

WiFiCollection collectWiFiStats(std::stop_token stop, const TelemetrySources& sources) {
  auto entry = readWirelessStats(sources);
  // Without an entry there is no interface name to ask the other two sources about.
  if (!entry) return {std::nullopt, entry.error()};
  WiFiStats& stats = entry->stats;
  // Both steps run even if one fails. The iw report goes first because its RX: and TX: lines also
  // set the byte counts; the interface counters then replace them, so that the counts match
  // networkSampledAt.
  Error link_error = enrichWiFiWithIW(stop, entry->interface, stats, sources);
  Error counters_error = enrichWiFiWithNetworkCounters(entry->interface, stats, sources);
  Error err;
  if (counters_error && link_error)
    err = Error(counters_error.message() + "\n" + link_error.message());
  else
    err = counters_error ? counters_error : link_error;
  return {std::move(stats), err};
}

Result<WirelessEntry> readWirelessStats(const TelemetrySources& sources) {
  auto text = read_file(sources.procRoot + "/net/wireless");
  if (!text) return text.error();
  std::istringstream in(*text);
  int skipped = 0;
  for (std::string line; std::getline(in, line);) {
    // The first two lines are column headings. They have to be skipped by count, since
    // parseWirelessLine would take a heading of more than four words for an interface.
    if (skipped < 2) {
      ++skipped;
      continue;
    }
    if (auto entry = parseWirelessLine(line)) return std::move(*entry);
  }
  return Error("no active wireless stats");
}

std::optional<WirelessEntry> parseWirelessLine(std::string_view line) {
  auto w = words(trim(line));
  // The words used are name, quality, level and noise, at 0, 2, 3 and 4. From "wlan0: 0000 52.
  // -58. -256" come quality 52 and signal -58, but no noise, as -256 is not above kNoLevel.
  if (w.size() <= 4) return std::nullopt;
  std::string_view name = w[0];
  if (name.ends_with(':')) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  // From here on the entry is returned even if no number parses: the name alone is enough for the
  // later steps.
  WirelessEntry entry;
  entry.interface = std::string(name);
  WiFiStats& s = entry.stats;
  if (auto q = parseWirelessFloat(w[2])) {
    s.quality = *q;
    s.qualityMax = kQualityMax;
  }
  if (auto level = parseWirelessFloat(w[3]); level && *level > kNoLevel) s.signalDbm = *level;
  if (auto noise = parseWirelessFloat(w[4]); noise && *noise > kNoLevel) s.noiseDbm = *noise;
  return entry;
}

std::optional<double> parseWirelessFloat(std::string_view word) {
  if (word.ends_with('.')) word.remove_suffix(1);
  return parse_decimal(word);
}

Error enrichWiFiWithIW(std::stop_token stop, const std::string& interface, WiFiStats& stats,
                       const TelemetrySources& sources) {
  auto out = runCommand(stop, "iw", {"dev", interface, "link"}, sources);
  // The output is parsed only after a successful run, so a failed one leaves `stats` as the table
  // set it.
  if (!out) return out.error();
  std::string_view text = *out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    parseIWLine(trim(text.substr(0, nl)), stats);
    // The last line may lack a newline. The loop must end here, because npos + 1 wraps to 0 and
    // the same line would be parsed forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

void parseIWLine(std::string_view line, WiFiStats& stats) {
  // Only the first word after the label is parsed, so units drop away: "signal: -52 dBm" gives
  // -52. A value that does not parse leaves the member as it was.
  auto set_float = [](std::optional<double>& member, std::string_view rest) {
    if (auto v = parseFirstFloat(rest)) member = *v;
  };
  auto set_int = [](std::optional<int64_t>& member, std::string_view rest) {
    if (auto v = parseFirstInt(rest)) member = *v;
  };
  if (auto rest = after(line, "SSID:")) {
    std::string sample = sampleSSID(*rest);
    if (sample.empty())
      stats.ssidSample.reset();
    else
      stats.ssidSample = std::move(sample);
  } else if (auto rest = after(line, "freq:")) {
    set_int(stats.frequencyMhz, *rest);
  } else if (auto rest = after(line, "signal:")) {
    set_float(stats.signalDbm, *rest);
  } else if (auto rest = after(line, "rx bitrate:")) {
    set_float(stats.rxBitrateMbit, *rest);
  } else if (auto rest = after(line, "tx bitrate:")) {
    set_float(stats.txBitrateMbit, *rest);
  } else if (auto rest = after(line, "inactive time:")) {
    set_int(stats.inactiveMs, *rest);
  } else if (auto rest = after(line, "RX:")) {
    parseIWPackedCounter(*rest, stats.rxBytes, stats.rxPackets);
  } else if (auto rest = after(line, "TX:")) {
    parseIWPackedCounter(*rest, stats.txBytes, stats.txPackets);
  }
}

void parseIWPackedCounter(std::string_view text, std::optional<uint64_t>& bytes,
                          std::optional<uint64_t>& packets) {
  auto w = words(text);
  if (w.empty()) return;
  if (auto b = parse_unsigned(w[0])) bytes = *b;
  // "1234 bytes (56 packets)" splits into "1234", "bytes", "(56" and "packets)". The first word
  // with a parenthesis that has another word after it decides the packet count, whether or not it
  // parses.
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (!w[i].starts_with('(')) continue;
    if (auto p = parse_unsigned(w[i].substr(1))) packets = *p;
    break;
  }
}

std::string sampleSSID(std::string_view ssid) {
  std::string out;
  // `index` counts characters, not bytes, so a multi-byte character is kept or dropped whole:
  // "naïve" gives "nïe". An invalid byte moves on by one, which also keeps the loop from standing
  // still.
  for (size_t index = 0; !ssid.empty(); ++index) {
    size_t n = utf8_length(ssid);
    if (index % 2 == 0) out += n ? std::string(ssid.substr(0, n)) : std::string("\xEF\xBF\xBD");
    ssid.remove_prefix(n ? n : 1);
  }
  return out;
}

Error enrichWiFiWithNetworkCounters(const std::string& interface, WiFiStats& stats,
                                    const TelemetrySources& sources) {
  const std::string dir = sources.sysRoot + "/class/net/" + interface + "/statistics/";
  auto rx = readUintFile(dir + "rx_bytes");
  if (!rx) return Error::wrap("read " + interface + " receive bytes", rx.error());
  auto tx = readUintFile(dir + "tx_bytes");
  if (!tx) return Error::wrap("read " + interface + " transmit bytes", tx.error());
  stats.rxBytes = *rx;
  stats.txBytes = *tx;
  // One time stands for both counters, so it is taken right after the two reads.
  stats.networkSampledAt = sources.monotonic().now();
  return {};
}

Result<uint64_t> readUintFile(const std::string& path) {
  auto text = read_file(path);
  if (!text) return text.error();
  // The trim matters: the kernel ends the value with a newline, and the parser accepts nothing but
  // digits.
  return unsigned_or_error(trim(*text));
}

std::optional<networkRateSample> applyNetworkThroughput(
    WiFiStats* stats, const std::optional<networkRateSample>& previous) {
  // Keeping the older sample lets the next complete report average over the whole gap.
  if (!stats || !stats->rxBytes || !stats->txBytes || !stats->networkSampledAt) return previous;
  networkRateSample current{*stats->rxBytes, *stats->txBytes, *stats->networkSampledAt};
  if (previous) {
    const double elapsed = std::chrono::duration<double>(current.at - previous->at).count();
    // A counter below its earlier value has started over, and the unsigned difference would wrap
    // to a huge number. Both rates are then left unset, yet the current sample still becomes the
    // base for the next report.
    if (elapsed > 0 && current.rxBytes >= previous->rxBytes &&
        current.txBytes >= previous->txBytes) {
      auto mbps = [&](uint64_t delta) {
        // Bytes to megabits per second, to one decimal: 1234567 bytes in 1 s are 9.876536 Mbit/s,
        // reported as 9.9.
        return round_to(static_cast<double>(delta) * 8 / elapsed / 1e6, 10);
      };
      stats->downloadMbps = mbps(current.rxBytes - previous->rxBytes);
      stats->uploadMbps = mbps(current.txBytes - previous->txBytes);
    }
  }
  return current;
}

}  // namespace trundled
