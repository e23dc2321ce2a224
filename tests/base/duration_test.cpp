/*
 * Checks the text form of durations in both directions. Tables of values and texts drive
 * format_duration and parse_duration, one more table pins the exact error messages, and the last
 * test feeds written text back into the reader. The tests share only the two int64_t limits, which
 * are the ends of the range in nanoseconds. Table rows are independent, so a new case is just a
 * new row.
 */
#include "rover/trundled/base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

using namespace std::chrono_literals;

namespace trundled {
namespace {

// The negative end reaches one nanosecond further than the positive one: its digits end in 808,
// not 807, so that magnitude fits int64_t only with the minus sign.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Below one minute a single unit is used, with a fraction stripped of trailing zeros. From one
// minute up, the smaller units are written even when zero, so 1h gives "1h0m0s".
TEST(Duration, WrittenForm) {
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {800ns, "800ns"},
      {1500ns, "1.5\u00B5s"},
      {1500us, "1.5ms"},
      {250ms, "250ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {10s, "10s"},
      {1500ms, "1.5s"},
      {Duration(1000000001), "1.000000001s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {2h + 45min, "2h45m0s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.d.ns;
}

// The reader accepts more than the writer produces: a plus sign, a bare zero, digits on just one
// side of the point, and either code point for the micro prefix.
TEST(Duration, ReadForm) {
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"+0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"800ns", 800ns},
      {"1us", 1us},
      {"1\u00B5s", 1us},  // micro sign
      {"1\u03BCs", 1us},  // Greek mu
      {"250ms", 250ms},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1m0s", 60s},
      {"1h0m0s", 1h},
      {"2h45m", 2h + 45min},
      {"+1m30s", 90s},
      {"-1m30s", -90s},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      {"1.0000000000000000000001s", 1s},  // finer than a nanosecond
      {"9223372036854775807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"2562047h47m16.854775807s", Duration(kMax)},
  };
  for (const auto& c : cases) {
    auto got = parse_duration(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->ns, c.want.ns) << c.text;
  }
}

// A unit runs up to the next digit or point, so "1s-2s" yields the unit "s-". In "2562047h47m17s"
// each part fits, but the sum passes the limit of 16.854775807 seconds after 47 minutes.
TEST(Duration, ReadErrors) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"abc", R"(time: invalid duration "abc")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1m30", R"(time: missing unit in duration "1m30")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"2562047h47m17s", R"(time: invalid duration "2562047h47m17s")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = parse_duration(c.text);
    ASSERT_FALSE(got) << c.text << " read as " << got->ns;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(Duration, WrittenFormReadsBack) {
  // Values are picked to cross units: 61234567891 is 1m1.234567891s, and -7200000000001 is two
  // hours and one nanosecond, negative.
  for (int64_t ns : {int64_t{1}, int64_t{1234}, int64_t{1234567}, int64_t{61234567891},
                     int64_t{-7200000000001}, kMax, kMin}) {
    auto back = parse_duration(format_duration(Duration(ns)));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->ns, ns);
  }
}

}  // namespace
}  // namespace trundled
