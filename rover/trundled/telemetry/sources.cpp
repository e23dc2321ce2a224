#include "rover/trundled/telemetry/sources.h"

#include <charconv>
#include <cmath>

#include "rover/trundled/base/subprocess.h"
#include "rover/trundled/base/text.h"

namespace trundled {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The whole word as a number; `how` is the base of an integer or the
// chars_format of a floating-point number.
template <class T, class How>
std::optional<T> parse_whole(std::string_view word, How how) {
  if (word.empty()) return std::nullopt;
  T value{};
  const char* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, value, how);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A number may carry one leading "+", which from_chars does not take.
std::string_view without_plus(std::string_view word) {
  if (word.size() > 1 && word[0] == '+' && word[1] != '+' && word[1] != '-') word.remove_prefix(1);
  return word;
}

}  // namespace

Result<std::string> run_command(std::stop_token stop, const std::string& program,
                                const std::vector<std::string>& args,
                                const TelemetrySources& sources) {
  ProcessSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  RunOutput out = run_program(spec, sources.command_limit, stop);
  // A run cut short reads as the condition that cut it, whatever the
  // program's own result.
  if (stop.stop_requested()) return canceled_error();
  if (out.exit.timed_out) return deadline_error();
  if (Error err = program_error(out)) return err;
  return std::move(out.output);
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<double> parse_decimal(std::string_view word) {
  auto value = parse_whole<double>(without_plus(word), std::chars_format::general);
  // The kernel and the tools print plain decimals; "nan" and "inf" would not
  // survive the trip into JSON.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<uint64_t> parse_unsigned(std::string_view word) {
  return parse_whole<uint64_t>(word, 10);
}

std::optional<uint64_t> parse_c_unsigned(std::string_view word) {
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))
    return parse_whole<uint64_t>(word.substr(2), 16);
  if (word.size() > 1 && word[0] == '0') return parse_whole<uint64_t>(word.substr(1), 8);
  return parse_whole<uint64_t>(word, 10);
}

Result<double> decimal_or_error(std::string_view word) {
  if (auto v = parse_decimal(word)) return *v;
  return Error("invalid number " + quote(word));
}

Result<uint64_t> unsigned_or_error(std::string_view word) {
  if (auto v = parse_unsigned(word)) return *v;
  return Error("invalid unsigned number " + quote(word));
}

std::optional<double> parse_first_float(std::string_view text) {
  auto w = words(text);
  if (w.empty()) return std::nullopt;
  return parse_decimal(w.front());
}

std::optional<int64_t> parse_first_int(std::string_view text) {
  auto w = words(text);
  if (w.empty()) return std::nullopt;
  return parse_whole<int64_t>(without_plus(w.front()), 10);
}

double round_to(double value, double inverse_step) {
  return std::round(value * inverse_step) / inverse_step;
}

}  // namespace trundled
