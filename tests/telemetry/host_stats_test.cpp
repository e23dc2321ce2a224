#include "rover/trundled/telemetry/host_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/telemetry/board_fixture.h"

namespace trundled {
namespace {

using testing::Board;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::kIWLink;
using testing::kWirelessTable;

using Errors = std::map<std::string, std::string>;

// The expected sample from this text is total 280 (10+20+30+40+50+60+70) and idle 90 (40+50, the
// fourth and fifth numbers). The cpu0 line has half the values, so a reader that took the wrong
// line would show it.
const std::string kStat =
    "cpu  10 20 30 40 50 60 70 0 0 0\n"
    "cpu0 5 10 15 20 25 30 35 0 0 0\n";

// Used memory counts from MemAvailable: (800 - 200) / 800 is 75 percent. Counting from MemFree
// would give 87.5, so the two cannot be confused. The last line has no unit and must not upset the
// reader.
const std::string kMeminfo =
    "MemTotal:            800 kB\n"
    "MemFree:             100 kB\n"
    "MemAvailable:        200 kB\n"
    "HugePages_Total:       0\n";

// The firmware tool as it answers on a Pi, with the given answers.
void firmware(const Board& board, const std::string& volts, const std::string& throttled) {
  // The script compares all its arguments joined by spaces, so a changed command line ends in
  // status 2 instead of a plausible answer. The answers sit inside single quotes in the shell
  // text: they may contain double quotes, but a single quote would break the script.
  board.tool("vcgencmd", "case \"$*\" in\n  'measure_volts core') echo '" + volts +
                             "' ;;\n  get_throttled) echo '" + throttled +
                             "' ;;\n  *) echo \"unexpected arguments: $*\"; exit 2 ;;\nesac\n");
}

// Every file source of a healthy board.
void healthy(const Board& board) {
  // These values have more digits than the report shows, so the tests see the rounding too: 48312
  // becomes 48.3 and a load of 0.125 becomes 0.13.
  board.proc("uptime", "12345.67 24000.50\n");
  board.sys("class/thermal/thermal_zone0/temp", "48312\n");
  board.proc("stat", kStat);
  board.proc("loadavg", "0.125 0.30 0.25 1/123 4567\n");
  board.proc("meminfo", kMeminfo);
  board.proc("net/wireless", kWirelessTable);
  board.iw(kIWLink);
  // Chosen to differ from the byte counts in kIWLink (98765 and 4321), so a test can tell which
  // source supplied the number.
  board.counters("1000\n", "2000\n");
}

// Keeps the order in which the object yields its members, so that callers can check the order of
// the report as well as its contents.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// A reader's outcome against a case: the expected value, or else the error.
void expect_outcome(const Result<double>& got, std::optional<double> value,
                    const std::string& error) {
  // A failed ASSERT here leaves this helper but not the calling test, so a table loop goes on to
  // its next case. Values are compared exactly, which works because the expected ones are written
  // as already rounded.
  if (value) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *value);
  } else {
    EXPECT_EQ(got.error().message(), error);
  }
}

// The one thing missing from this full report is the CPU share: both samples read the same
// unchanging proc/stat, so the difference is zero and the reader's message lands under "errors".
TEST(CollectHostStats, PiReportsEverySource) {
  Board board;
  healthy(board);
  firmware(board, "volt=1.2000V", "throttled=0x50005");
  const Json j = collect_host_stats({}, board.sources).to_json();

  // ElementsAre also fixes the order, so moving or adding a member in to_json fails here. The list
  // has no CPU share between the others because a value that could not be read is left out, not
  // written as null.
  EXPECT_THAT(
      keys(j),
      ElementsAre("uptimeSec", "cpuTempC", "coreVoltageV", "loadAvg1m", "memoryTotalKb",
                  "memoryAvailableKb", "memoryUsedPct", "diskTotalBytes", "diskFreeBytes",
                  "diskUsedPct", "wifi", "throttledRaw", "undervoltageNow", "undervoltageSeen",
                  "frequencyCappedNow", "frequencyCappedSeen", "throttledNow", "throttledSeen",
                  "softTempLimitNow", "softTempLimitSeen", "errors"));
  const std::string text = json_compact(j);
  EXPECT_THAT(text, HasSubstr(R"({"uptimeSec":12345.67,"cpuTempC":48.3,"coreVoltageV":1.2,)"
                              R"("loadAvg1m":0.13,"memoryTotalKb":800,"memoryAvailableKb":200,)"
                              R"("memoryUsedPct":75,"diskTotalBytes":)"));
  // 0x50005 has bits 0, 2, 16 and 18 set. Bits 0 and 2 are undervoltage and throttling now; the
  // same flags 16 bits higher say that they have been seen.
  EXPECT_THAT(text, HasSubstr(R"("throttledRaw":"0x50005","undervoltageNow":true,)"
                              R"("undervoltageSeen":true,"frequencyCappedNow":false,)"
                              R"("frequencyCappedSeen":false,"throttledNow":true,)"
                              R"("throttledSeen":true,"softTempLimitNow":false,)"
                              R"("softTempLimitSeen":false,)"
                              R"("errors":{"cpuUsed":"zero CPU sample delta"}})"));
  // Every other character of "RoverNet" is R, v, r, e. The 1000 below it comes from the interface
  // counters, not from the link report's 98765.
  EXPECT_EQ(j["wifi"]["ssidSample"], "Rvre");
  EXPECT_EQ(j["wifi"]["rxBytes"], 1000);

  // The disk is the file system of the fixture directory.
  const uint64_t total = j["diskTotalBytes"], available = j["diskFreeBytes"];
  EXPECT_GT(total, 0u);
  EXPECT_LE(available, total);
  // The tolerance is half of a tenth, enough for a percentage rounded to one decimal. The exact
  // figure cannot be written down, as it depends on the disk the test runs on.
  EXPECT_NEAR(j["diskUsedPct"].get<double>(), (1 - double(available) / double(total)) * 100, 0.05);
}

// A missing firmware tool is not a failure: the voltage and throttle members stay empty and no
// error is recorded for them. A wireless table without an interface is one, and leaves out the
// whole "wifi" member.
TEST(CollectHostStats, WithoutFirmwareToolOrWirelessOnlyWiFiFails) {
  Board board;
  healthy(board);
  board.proc("net/wireless", kWirelessTable.substr(0, kWirelessTable.find(" wlan0")));
  // The running kernel's own counters move during the sampling window.
  const std::string stat = board.dir.file("proc/stat");
  // The fixture's file has to go first, because symlink refuses a path that already exists.
  ASSERT_EQ(::unlink(stat.c_str()), 0);
  ASSERT_EQ(::symlink("/proc/stat", stat.c_str()), 0);
  // The fixture's window of 1 ms could pass without a tick of the kernel's counters, which would
  // give the zero-delta error instead of a share. 150 ms spans several ticks.
  board.sources.cpu_window = std::chrono::milliseconds(150);
  const HostStats s = collect_host_stats({}, board.sources);

  EXPECT_EQ(s.errors, (Errors{{"wifi", "no active wireless stats"}}));
  ASSERT_TRUE(s.cpu_used_pct);
  EXPECT_GE(*s.cpu_used_pct, 0);
  EXPECT_LE(*s.cpu_used_pct, 100);
  EXPECT_FALSE(s.core_voltage_v);
  EXPECT_FALSE(s.throttled_raw);
  EXPECT_FALSE(s.undervoltage_now);
  EXPECT_FALSE(s.wifi);
  EXPECT_FALSE(s.to_json().contains("wifi"));
}

// No /proc or /sys file is written, and the firmware tool exists but gives useless answers. One
// failed source must not stop the others, so each leaves its own entry in the error map.
TEST(CollectHostStats, BareMachineStillReports) {
  Board board;
  firmware(board, "error=1 error_msg=\"Command not registered\"", "throttled=");
  const HostStats s = collect_host_stats({}, board.sources);
  const std::string missing = ": no such file or directory";
  auto open_error = [&](const std::string& path) {
    return "open " + board.dir.file(path) + missing;
  };
  EXPECT_EQ(s.errors,
            (Errors{
                {"coreVoltage", R"(invalid number "error=1 error_msg=\"Command not registered\"")"},
                {"cpuTemp", open_error("sys/class/thermal/thermal_zone0/temp")},
                {"cpuUsed", open_error("proc/stat")},
                {"loadAvg", open_error("proc/loadavg")},
                {"memory", open_error("proc/meminfo")},
                {"throttled", R"(invalid throttle word "")"},
                {"uptime", open_error("proc/uptime")},
                {"wifi", open_error("proc/net/wireless")},
            }));
  EXPECT_TRUE(s.disk_total_bytes);
  const Json j = s.to_json();
  // The disk figures survive because they come from the fixture directory itself and need no file
  // written in it.
  EXPECT_THAT(keys(j), ElementsAre("diskTotalBytes", "diskFreeBytes", "diskUsedPct", "errors"));
}

// Runs single-number readers through one table. Among the rules it fixes: halves round away from
// zero (-5.25 to -5.3), "nan" is refused although it names a floating-point value, and an empty
// file or blank line reports a missing value.
TEST(HostReaders, FileContents) {
  using Reader = std::function<Result<double>(const TelemetrySources&)>;
  const Reader uptime = [](const TelemetrySources& s) { return read_uptime_sec(s); };
  const Reader temp = [](const TelemetrySources& s) { return read_cpu_temp_c(s); };
  const Reader load = [](const TelemetrySources& s) { return read_load_avg1m(s); };
  // Folds both numbers into one so that memory fits the same table: 800 and 200 become 800000200,
  // which a double holds exactly. In the cases below a repeated MemTotal takes the later value,
  // the colon and unit are optional, an unreadable MemFree is ignored, and a total of 0 counts as
  // missing.
  const Reader memory = [](const TelemetrySources& s) -> Result<double> {
    auto m = read_memory_kb(s);
    if (!m) return m.error();
    return double(m->total) * 1e6 + double(m->available);
  };
  struct Case {
    const char* file;
    std::string content;
    Reader read;
    std::optional<double> value;
    std::string error;
  } cases[] = {
      {"sys/class/thermal/thermal_zone0/temp", "48312\n", temp, 48.3, ""},
      {"sys/class/thermal/thermal_zone0/temp", " -5250 \n", temp, -5.3, ""},
      {"sys/class/thermal/thermal_zone0/temp", "warm\n", temp, {}, R"(invalid number "warm")"},
      {"proc/uptime", "351.20 690.11\n", uptime, 351.2, ""},
      {"proc/uptime", "\n", uptime, {}, "missing uptime value"},
      {"proc/loadavg", "0.125 0.2 0.1 1/80 99\n", load, 0.13, ""},
      {"proc/loadavg", "", load, {}, "missing load average value"},
      {"proc/loadavg", "nan 0 0\n", load, {}, R"(invalid number "nan")"},
      // total * 1e6 + available
      {"proc/meminfo", "MemTotal: 800 kB\nMemAvailable: 200 kB\nMemTotal: 900 kB\n", memory,
       900e6 + 200, ""},
      {"proc/meminfo", "MemTotal 800\nMemAvailable: 200\nMemFree: lots\n", memory, 800e6 + 200, ""},
      {"proc/meminfo",
       "MemTotal: 800 kB\nMemFree: 100 kB\n",
       memory,
       {},
       "missing MemTotal or MemAvailable"},
      {"proc/meminfo",
       "MemTotal: 0 kB\nMemAvailable: 200 kB\n",
       memory,
       {},
       "missing MemTotal or MemAvailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.content);
    // A new board for each case, so no file from an earlier one remains to be read.
    Board board;
    board.dir.write(c.file, c.content);
    expect_outcome(c.read(board.sources), c.value, c.error);
  }
}

// The first line must be the "cpu" total with at least four numbers. A fifth number counts as idle
// too; without it, "1 2 3 4" gives total 10 and idle 4. Neither a blank first line nor "cpu0" is
// accepted in its place.
TEST(HostReaders, CPUTimeSample) {
  struct Case {
    std::string stat;
    uint64_t total, idle;
    std::string error;
  } cases[] = {
      {kStat, 280, 90, ""},
      {"cpu 1 2 3 4\n", 10, 4, ""},
      {"cpu 1 2 3\n", 0, 0, "invalid /proc/stat cpu line"},
      {"cpu0 1 2 3 4 5\n", 0, 0, "invalid /proc/stat cpu line"},
      {"\ncpu 1 2 3 4 5\n", 0, 0, "invalid /proc/stat cpu line"},
      {"cpu 1 2 -3 4 5\n", 0, 0, R"(invalid unsigned number "-3")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    Board board;
    board.proc("stat", c.stat);
    auto got = read_cpu_time_sample(board.sources);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->total, c.total);
      EXPECT_EQ(got->idle, c.idle);
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The share is the part of the total's growth that was not idle: 100 more ticks with 25 idle is
// 75, and 3 with 1 idle is 66.7. Idle growing by 50 within 10 ticks would give a negative share
// and is held at 0. A falling total is an error, but a falling idle count is not.
TEST(HostReaders, CPUBusyShare) {
  struct Case {
    CPUTimeSample before, after;
    std::optional<double> pct;
    std::string error;
  } cases[] = {
      {{1000, 400}, {1100, 425}, 75, ""},
      {{1000, 400}, {1003, 401}, 66.7, ""},
      {{1000, 400}, {1000, 400}, {}, "zero CPU sample delta"},
      {{1000, 400}, {900, 300}, {}, "CPU counters went backwards"},
      // I/O wait stepping back does not make the share exceed 100.
      {{1000, 400}, {1010, 390}, 100, ""},
      {{1000, 400}, {1010, 450}, 0, ""},
  };
  for (const Case& c : cases) {
    expect_outcome(cpu_used_pct(c.before, c.after), c.pct, c.error);
  }
}

// The "volt=" prefix and the unit may be absent, and three decimals are kept, so 0.8563 becomes
// 0.856. Just one trailing V is removed, which is why "1.2VV" fails on "1.2V".
TEST(Firmware, CoreVoltage) {
  struct Case {
    std::string output;
    std::optional<double> volts;
    std::string error;
  } cases[] = {
      {"volt=1.2000V\n", 1.2, ""},
      {"volt=0.8563V", 0.856, ""},
      {"  1.35\n", 1.35, ""},
      {"volt=V", {}, R"(invalid number "")"},
      {"volt=1.2VV", {}, R"(invalid number "1.2V")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    expect_outcome(parse_core_voltage(c.output), c.volts, c.error);
  }
}

// Bits 0 to 3 are undervoltage, frequency cap, throttling and soft temperature limit now, and bits
// 16 to 19 the same four as seen. 0xE0002 thus sets bit 1 and bits 17, 18 and 19. The raw text is
// kept as it was written, whatever its base; "08" fails because 8 is no octal digit.
TEST(Firmware, ThrottleWord) {
  struct Case {
    std::string output;
    std::string raw;  // empty: does not parse
    std::string flags;
  } cases[] = {
      {"throttled=0x50005\n", "0x50005",
       R"({"undervoltageNow":true,"undervoltageSeen":true,"frequencyCappedNow":false,)"
       R"("frequencyCappedSeen":false,"throttledNow":true,"throttledSeen":true,)"
       R"("softTempLimitNow":false,"softTempLimitSeen":false})"},
      {"throttled=0x0", "0x0",
       R"({"undervoltageNow":false,"undervoltageSeen":false,"frequencyCappedNow":false,)"
       R"("frequencyCappedSeen":false,"throttledNow":false,"throttledSeen":false,)"
       R"("softTempLimitNow":false,"softTempLimitSeen":false})"},
      // C notation: a leading 0 is octal, 010 = 8 = the soft limit now.
      {"throttled=010", "010",
       R"({"undervoltageNow":false,"undervoltageSeen":false,"frequencyCappedNow":false,)"
       R"("frequencyCappedSeen":false,"throttledNow":false,"throttledSeen":false,)"
       R"("softTempLimitNow":true,"softTempLimitSeen":false})"},
      {"917506", "917506",  // 0xE0002
       R"({"undervoltageNow":false,"undervoltageSeen":false,"frequencyCappedNow":true,)"
       R"("frequencyCappedSeen":true,"throttledNow":false,"throttledSeen":true,)"
       R"("softTempLimitNow":false,"softTempLimitSeen":true})"},
      {"throttled=0x", "", ""},
      {"throttled=-1", "", ""},
      {"throttled=08", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto got = parse_throttle_word(c.output);
    if (c.raw.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->raw, c.raw);
    // An otherwise empty HostStats prints nothing besides the flags, not even "errors", so the
    // whole text can be compared.
    HostStats s;
    s.apply_throttle_flags(got->value);
    Json j = s.to_json();
    EXPECT_EQ(json_compact(j), c.flags);
  }
}

TEST(RunCommand, FailuresAreErrors) {
  Board board;
  board.tool("ok", "echo \"$@\"\n");
  board.tool("fails", "echo broken\nexit 3\n");
  // With exec the sleep takes the shell's place, so ending the child ends the sleep itself and no
  // grandchild is left running.
  board.tool("hangs", "exec /bin/sleep 30\n");
  board.sources.command_limit = std::chrono::milliseconds(100);
  struct Case {
    std::string program;
    std::string output, error;
  } cases[] = {
      {"ok", "a b\n", ""},
      {"fails", "", "exit status 3 (broken\n)"},
      {"hangs", "", "context deadline exceeded"},
      {"absent", "", R"(exec: "absent": executable file not found in $PATH ())"},
  };
  for (const Case& c : cases) {
    auto got = run_command({}, c.program, {"a", "b"}, board.sources);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.output);
    } else {
      EXPECT_EQ(got.error().message(), c.error) << c.program;
    }
  }
  // The program would succeed if it ran to its end, so the error shows that a stop requested
  // beforehand is respected.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(run_command(stopped.get_token(), "ok", {}, board.sources).error().message(),
            "context canceled");
  // A stop while the program runs.
  board.sources.command_limit = std::chrono::seconds(30);
  // Declared before the thread that uses it, so it is destroyed after the jthread has joined. With
  // the limit now at 30 seconds, the stop after 50 ms comes long before the deadline, and the
  // message tells the two apart.
  std::stop_source stopping;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stopping.request_stop();
  });
  EXPECT_EQ(run_command(stopping.get_token(), "hangs", {}, board.sources).error().message(),
            "context canceled");
}

}  // namespace
}  // namespace trundled
