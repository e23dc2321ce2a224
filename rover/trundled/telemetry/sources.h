#pragma once
// What the board's health readers share: where they find the kernel's files
// and the disk, how long an outside tool may take, and the small parsers for
// the numbers those files and tools print.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/json.h"

namespace trundled {

// The roots the readers use; tests point them at fixture trees.
struct TelemetrySources {
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
  std::string disk_path = "/";  // the file system whose size and free space are reported
  Duration cpu_window = std::chrono::milliseconds(150);
  Duration command_limit = std::chrono::milliseconds(1500);
  const Clock* clock = nullptr;  // the system clock when null

  const Clock& monotonic() const { return clock ? *clock : system_clock(); }
};

// Runs `program` with `args` (no shell) for at most sources.command_limit and
// gives its output. An overrun is "context deadline exceeded", a stop
// "context canceled"; a start failure or an unsuccessful exit is the error.
Result<std::string> run_command(std::stop_token stop, const std::string& program,
                                const std::vector<std::string>& args,
                                const TelemetrySources& sources = {});

// The first blank-separated word of `text` as a number; none when there is no
// word or it is not a finite decimal number (or, for the integer, not a whole
// decimal number).
std::optional<double> parse_first_float(std::string_view text);
std::optional<int64_t> parse_first_int(std::string_view text);

// Whole-word parsers: the entire text must be the number.
std::optional<double> parse_decimal(std::string_view word);
std::optional<uint64_t> parse_unsigned(std::string_view word);
// "0x1f" hexadecimal, "017" octal, otherwise decimal.
std::optional<uint64_t> parse_c_unsigned(std::string_view word);

// The same, with an error naming the text that did not parse.
Result<double> decimal_or_error(std::string_view word);
Result<uint64_t> unsigned_or_error(std::string_view word);

// Blank-separated words (spaces, tabs and the other ASCII blanks).
std::vector<std::string_view> words(std::string_view text);

// `value` rounded to a multiple of 1/inverse_step, halves away from zero
// (round_to(48.35, 10) == 48.4).
double round_to(double value, double inverse_step);

// Adds `key` to a statistics object when the member has a value; numbers in
// their shortest form.
template <class T>
void put_member(Json& object, const char* key, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, double>)
    object[key] = json_number(*value);
  else
    object[key] = *value;
}

}  // namespace trundled
