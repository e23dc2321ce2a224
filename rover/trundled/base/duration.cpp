#include "rover/trundled/base/duration.h"

#include <array>
#include <cstdint>

#include "rover/trundled/base/text.h"

namespace trundled {

namespace {

constexpr uint64_t kSecond = 1000000000;
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// The text of a duration, written from its end, last digits first. Built in
// a fixed buffer rather than by inserting at the front of a std::string, on
// which g++ 12 at -O3 reports false -Wstringop-overflow warnings. The longest
// text, "-2562047h47m16.854775808s", takes 25 bytes.
class BackwardText {
 public:
  void put(char c) { buf_[--pos_] = c; }
  void put(std::string_view s) {
    for (auto it = s.rbegin(); it != s.rend(); ++it) put(*it);
  }
  std::string str() const { return std::string(buf_.data() + pos_, buf_.size() - pos_); }

 private:
  std::array<char, 32> buf_{};
  std::size_t pos_ = buf_.size();
};

// Puts the last `prec` digits of v in front of `out` as a fraction (trailing
// zeros dropped, no point when all are zero) and returns v without them.
uint64_t put_fraction(BackwardText& out, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) out.put(digit);
    v /= 10;
  }
  if (print) out.put('.');
  return v;
}

void put_int(BackwardText& out, uint64_t v) {
  do {
    out.put(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},   {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                       // U+03BC Greek small letter mu
    {"ms", 1000000},     {"s", kSecond}, {"m", 60 * kSecond}, {"h", 3600 * kSecond},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string format_duration(Duration d) {
  const bool neg = d.ns < 0;
  // Unsigned negation also covers the most negative value.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(d.ns) : static_cast<uint64_t>(d.ns);
  BackwardText out;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0, out.put("ns");
    } else if (u < 1000000) {
      prec = 3, out.put("\xC2\xB5s");
    } else {
      prec = 6, out.put("ms");
    }
    u = put_fraction(out, u, prec);
    put_int(out, u);
  } else {
    out.put('s');
    u = put_fraction(out, u, 9);
    put_int(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.put('m');
      put_int(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.put('h');
        put_int(out, u);
      }
    }
  }
  if (neg) out.put('-');
  return out.str();
}

Result<Duration> parse_duration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error("time: invalid duration " + quote(orig)); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration(0);
  if (text.empty()) return invalid();

  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || is_digit(text[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (v > kTwo63 / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(text[i] - '0');
      if (v > kTwo63) return invalid();
    }
    const bool pre = i > 0;
    text.remove_prefix(i);
    // Fraction: digits past what 63 bits hold are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < text.size() && is_digit(text[i]); ++i) {
        if (overflow) continue;
        if (f > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(text[i] - '0');
        if (y > kTwo63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      text.remove_prefix(i);
    }
    if (!pre && !post) return invalid();
    // Unit: everything up to the next number.
    for (i = 0; i < text.size() && !(text[i] == '.' || is_digit(text[i])); ++i) {
    }
    if (i == 0) return Error("time: missing unit in duration " + quote(orig));
    const std::string_view name = text.substr(0, i);
    text.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits)
      if (u.name == name) unit = &u;
    if (unit == nullptr) {
      return Error("time: unknown unit " + quote(name) + " in duration " + quote(orig));
    }
    if (v > kTwo63 / unit->ns) return invalid();
    v *= unit->ns;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kTwo63) return invalid();
    }
    total += v;
    if (total > kTwo63) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kTwo63 - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace trundled
