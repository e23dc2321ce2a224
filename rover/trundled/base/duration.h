#pragma once
// Time spans as a signed count of nanoseconds, with the text forms used in the
// configuration: written "0s", "250ms", "1.5s", "1m0s", "1h0m0s"; read as a
// sequence of decimal numbers with units ns, us, µs, ms, s, m, h ("2h45m", "0").

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "rover/trundled/base/error.h"

namespace trundled {

struct Duration {
  int64_t ns = 0;

  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns(nanoseconds) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns); }
  constexpr double seconds() const { return static_cast<double>(ns) / 1e9; }
  constexpr int64_t milliseconds() const { return ns / 1000000; }

  friend constexpr bool operator==(Duration, Duration) = default;
  friend constexpr auto operator<=>(Duration, Duration) = default;
};

// The written form ("1m0s", "250ms", "0s").
std::string format_duration(Duration d);
// The read form; errors read like `time: invalid duration "abc"`.
Result<Duration> parse_duration(std::string_view text);

}  // namespace trundled
