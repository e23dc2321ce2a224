/*
 * Follows the Wi-Fi figures from text to report: the parsers for the kernel's wireless table and
 * for the output of "iw", then collect_wi_fi_stats, which joins both with the interface's byte
 * counters, then the rates between two samples. The table names the interface and gives first
 * values, the link report replaces or adds to them, and the counters replace its byte counts. A
 * source that fails leaves the earlier values in place and adds its error, so results and errors
 * can come back together. The sampling time is set when the counters were read, and the rate
 * calculation depends on it.
 */
#include "rover/trundled/telemetry/wifi_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/telemetry/board_fixture.h"

namespace trundled {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Board;
using testing::kIWLink;
using testing::kWirelessTable;

// Keeps the characters at positions 0, 2, 4 and so on, counted after UTF-8 decoding. In the
// stray-byte case FF, FE, a and b are four characters, so FF and a remain. Replacing a stray byte
// by U+FFFD keeps the sample valid UTF-8, which JSON text requires.
TEST(SampleSSID, KeepsEveryOtherCharacter) {
  struct Case {
    std::string ssid, sample;
  } cases[] = {
      {"RoverAP", "RvrP"},
      {"R", "R"},
      {"", ""},
      {"Ca\xC3\xB1\xC3\xB3n", "C\xC3\xB1n"},  // "Cañón": characters, not bytes
      {"\xFF\xFE"
       "ab",
       "\xEF\xBF\xBD"
       "a"},                         // a stray byte is one character, sent as U+FFFD
      {"\xE2\x82", "\xEF\xBF\xBD"},  // a cut-off sequence: two stray bytes
  };
  for (const Case& c : cases) EXPECT_EQ(sample_ssid(c.ssid), c.sample) << c.ssid;
}

// The numbers after the status are quality, signal and noise, and trailing dots are accepted. A
// noise of -256 and a signal of -200 are left out although they are numbers, while -92 is kept.
// Unreadable values do not reject the line, but a missing field or an empty interface name does.
// The maximum of 70 appears only along with a quality.
TEST(WirelessTable, ParsesTheKernelsLine) {
  struct Case {
    std::string line;
    std::string interface;  // empty: the line is not accepted
    std::string json;
  } cases[] = {
      {" wlan0: 0000   52.  -58.  -256        0      0      0      0      0        0", "wlan0",
       R"({"signalDbm":-58,"quality":52,"qualityMax":70})"},
      {"wlp2s0: 0000   70.5  -41.  -92.  0 0 0 0 0 0", "wlp2s0",
       R"({"signalDbm":-41,"quality":70.5,"qualityMax":70,"noiseDbm":-92})"},
      {"wlan1: 0000 x. -200. y 0", "wlan1", "{}"},
      {"wlan0: 0000 52. -58.", "", ""},
      {": 0000 52. -58. -90.", "", ""},
  };
  for (const Case& c : cases) {
    auto entry = parse_wireless_line(c.line);
    if (c.interface.empty()) {
      EXPECT_FALSE(entry) << c.line;
      continue;
    }
    ASSERT_TRUE(entry) << c.line;
    EXPECT_EQ(entry->interface, c.interface);
    EXPECT_EQ(json_compact(entry->stats.to_json()), c.json) << c.line;
  }
}

// Labels are case-sensitive and a line that matches none changes nothing. Bytes and packets on one
// line are read independently, so "many bytes (7 packets)" still yields the packets. A packet
// count needs the word after it: "(54" alone is not taken. The frequency must be a whole number,
// so "5180.0" is dropped.
TEST(IWLink, EachLineFillsItsMembers) {
  struct Case {
    std::string line, json;
  } cases[] = {
      {"SSID: RoverNet", R"({"ssidSample":"Rvre"})"},
      {"SSID:", "{}"},
      {"freq: 2437", R"({"frequencyMhz":2437})"},
      {"freq: 5180.0", "{}"},
      {"signal: -48 dBm", R"({"signalDbm":-48})"},
      {"rx bitrate: 72.2 MBit/s MCS 7 short GI", R"({"rxBitrateMbit":72.2})"},
      {"tx bitrate: 65.0 MBit/s", R"({"txBitrateMbit":65})"},
      {"inactive time: 120 ms", R"({"inactiveMs":120})"},
      {"RX: 98765 bytes (321 packets)", R"({"rxBytes":98765,"rxPackets":321})"},
      {"TX: 4321 bytes (", R"({"txBytes":4321})"},
      {"TX: 4321 bytes (54", R"({"txBytes":4321})"},
      {"RX: many bytes (7 packets)", R"({"rxPackets":7})"},
      {"ssid: lower case is another line", "{}"},
      {"Connected to 00:11:22:33:44:55 (on wlan0)", "{}"},
  };
  for (const Case& c : cases) {
    // Starts empty for each line, so the JSON shows exactly what that line filled in.
    WiFiStats stats;
    parse_iw_line(c.line, stats);
    EXPECT_EQ(json_compact(stats.to_json()), c.json) << c.line;
  }
}

// This matters in the collector, where the signal from the wireless table is already set when the
// link report is parsed: a bad line must not erase it.
TEST(IWLink, ValueThatDoesNotParseKeepsTheEarlierOne) {
  WiFiStats stats;
  stats.signal_dbm = -58;
  parse_iw_line("signal: strong", stats);
  EXPECT_EQ(stats.signal_dbm, -58);
}

// Signal is in two sources, and the link report's -48 replaces the table's -58. Quality comes from
// the table alone, and packets from the link report alone.
TEST(CollectWiFi, TableLinkReportAndCounters) {
  Board board;
  board.proc("net/wireless", kWirelessTable);
  board.iw(kIWLink);
  board.counters("1250000\n", "250000\n");
  auto [stats, err] = collect_wi_fi_stats({}, board.sources);
  EXPECT_FALSE(err) << err.message();
  ASSERT_TRUE(stats);
  // The interface's counters win over the link report's byte counts.
  EXPECT_EQ(json_compact(stats->to_json()),
            R"({"ssidSample":"Rvre","frequencyMhz":2437,"signalDbm":-48,"quality":52,)"
            R"("qualityMax":70,"rxBitrateMbit":72.2,"txBitrateMbit":65,"rxBytes":1250000,)"
            R"("txBytes":250000,"rxPackets":321,"txPackets":54,"inactiveMs":120})");
  EXPECT_TRUE(stats->network_sampled_at);
}

// Without the link report, the signal falls back to the table's -58; without the counters, the
// bytes fall back to the link report's 98765 and 4321. When both fail, the counters' error comes
// first and a newline separates the two.
TEST(CollectWiFi, FailuresKeepWhatWasRead) {
  struct Case {
    const char* name;
    bool iw_fails;
    bool counters;
    std::string error;  // "%s" stands for the fixture's directory
    std::string json;
  } cases[] = {
      {"link report fails", true, true, "exit status 1 (no link\n)",
       R"({"signalDbm":-58,"quality":52,"qualityMax":70,"rxBytes":10,"txBytes":20})"},
      {"counters missing", false, false,
       "read wlan0 receive bytes: open %s/sys/class/net/wlan0/statistics/rx_bytes: "
       "no such file or directory",
       R"({"ssidSample":"Rvre","frequencyMhz":2437,"signalDbm":-48,"quality":52,)"
       R"("qualityMax":70,"rxBitrateMbit":72.2,"txBitrateMbit":65,"rxBytes":98765,)"
       R"("txBytes":4321,"rxPackets":321,"txPackets":54,"inactiveMs":120})"},
      {"both", true, false,
       "read wlan0 receive bytes: open %s/sys/class/net/wlan0/statistics/rx_bytes: "
       "no such file or directory\nexit status 1 (no link\n)",
       R"({"signalDbm":-58,"quality":52,"qualityMax":70})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    board.proc("net/wireless", kWirelessTable);
    if (c.iw_fails)
      board.tool("iw", "echo no link\nexit 1\n");
    else
      board.iw(kIWLink);
    if (c.counters) board.counters("10", "20");
    auto [stats, err] = collect_wi_fi_stats({}, board.sources);
    std::string want = c.error;
    // The temporary directory differs on each run, so its path is filled in here. Replacing once
    // is enough, as no case has the mark twice.
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, board.dir.path());
    EXPECT_EQ(err.message(), want);
    ASSERT_TRUE(stats);
    EXPECT_EQ(json_compact(stats->to_json()), c.json);
    // Link-report bytes carry no sampling time, which keeps them from being compared with real
    // counter values when rates are worked out.
    EXPECT_EQ(stats->network_sampled_at.has_value(), c.counters);
  }
}

// Without an interface name there is nothing to ask "iw" or the counters about, so no stats come
// back at all, unlike the partial failures above.
TEST(CollectWiFi, NoInterfaceInTheTable) {
  Board board;
  board.proc("net/wireless", kWirelessTable.substr(0, kWirelessTable.find(" wlan0")));
  auto [stats, err] = collect_wi_fi_stats({}, board.sources);
  EXPECT_FALSE(stats);
  EXPECT_EQ(err.message(), "no active wireless stats");
}

// The 10 seconds lie far above the 100 ms limit, to allow for a slow machine, and well below the
// 30 seconds of the sleep, so waiting for the program to finish would fail the test.
TEST(CollectWiFi, HungLinkReportIsCutOff) {
  Board board;
  board.proc("net/wireless", kWirelessTable);
  board.tool("iw", "exec /bin/sleep 30\n");
  board.counters("10", "20");
  board.sources.command_limit = milliseconds(100);
  const auto start = std::chrono::steady_clock::now();
  auto [stats, err] = collect_wi_fi_stats({}, board.sources);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_EQ(err.message(), "context deadline exceeded");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->quality, 52);
}

// A rate is bytes times 8 over the elapsed time, in millions: 1251000 - 1000 is 1250000 bytes, or
// 10 Mbit in one second, and 125000 bytes in half a second is 2 Mbit/s. If one counter falls,
// neither direction gets a rate, even though the other rose. An interval of zero gives none
// either.
TEST(Throughput, RatesBetweenConsecutiveSamples) {
  const Clock::TimePoint t0{seconds(100)};
  struct Case {
    const char* name;
    std::optional<NetworkRateSample> previous;
    std::optional<uint64_t> rx, tx;
    std::optional<Clock::TimePoint> at;
    std::string rates;  // the rate members of the result
    // True where the counters were not read: the old sample is handed back, so the next good
    // reading can still be measured from it. Otherwise the new sample takes its place, even when
    // no rate came out, so a counter reset costs one interval.
    bool keeps_previous;
  } cases[] = {
      {"first sample has no rates", std::nullopt, 5000, 6000, t0 + seconds(1), "{}", false},
      {"one second, 10 Mbit/s down", NetworkRateSample{1000, 2000, t0}, 1251000, 127000,
       t0 + seconds(1), R"({"downloadMbps":10,"uploadMbps":1})", false},
      {"half a second", NetworkRateSample{0, 0, t0}, 125000, 0, t0 + milliseconds(500),
       R"({"downloadMbps":2,"uploadMbps":0})", false},
      {"counter went down", NetworkRateSample{5000, 2000, t0}, 10, 3000, t0 + seconds(1), "{}",
       false},
      {"no time passed", NetworkRateSample{0, 0, t0}, 10, 10, t0, "{}", false},
      {"counters not read", NetworkRateSample{0, 0, t0}, 10, std::nullopt, std::nullopt, "{}",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WiFiStats stats;
    stats.rx_bytes = c.rx;
    stats.tx_bytes = c.tx;
    stats.network_sampled_at = c.at;
    auto kept = apply_network_throughput(&stats, c.previous);
    // Picks out the two rates, because the full JSON would also contain the byte counts. An empty
    // rate adds no member, hence the "{}" cases.
    Json rates = Json::object();
    put_member(rates, "downloadMbps", stats.download_mbps);
    put_member(rates, "uploadMbps", stats.upload_mbps);
    EXPECT_EQ(json_compact(rates), c.rates);
    ASSERT_TRUE(kept);
    if (c.keeps_previous) {
      EXPECT_EQ(kept->at, c.previous->at);
    } else {
      EXPECT_EQ(kept->rx_bytes, *c.rx);
      EXPECT_EQ(kept->tx_bytes, *c.tx);
      EXPECT_EQ(kept->at, *c.at);
    }
  }
  // No stats and no earlier sample leave nothing to keep.
  EXPECT_FALSE(apply_network_throughput(nullptr, std::nullopt));
}

}  // namespace
}  // namespace trundled
