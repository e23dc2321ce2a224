/*
 * Registers typed command-line options and parses arguments into them. Adding an option allocates
 * its value, keeps it alive in storage_ and stores a setter that converts text and writes to that
 * same value. Parsing looks up each name, runs its setter and stops at the first failure, so
 * options given before the bad one have already taken effect. Options have to be added before
 * parsing, and their pointers read afterwards.
 */
#include "rover/trundled/base/flags.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "rover/trundled/base/text.h"

namespace trundled {

namespace {

const Error kParseError("parse error");
const Error kRangeError("value out of range");

Result<bool> parse_bool(const std::string& s) {
  // Only these exact spellings count: "yes" and "tRUE" are parse errors.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return kParseError;
}

// Integers with an optional sign and base prefix (0x, 0o, 0b, or a leading 0
// for octal).
Result<int> parse_int(const std::string& s) {
  // Sign and prefix are stripped by hand, then the rest is read as an unsigned magnitude. "0x1F"
  // gives 31 and "-010" gives -8, while a lone "0" is too short for a prefix and stays decimal.
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() >= 2 && digits[0] == '0') {
    // Setting bit 0x20 folds an upper-case letter to lower case, so "0X" works like "0x".
    const char p = static_cast<char>(digits[1] | 0x20);
    if (p == 'x') {
      base = 16, digits.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, digits.remove_prefix(2);
    } else if (p == 'b') {
      base = 2, digits.remove_prefix(2);
    } else {
      base = 8, digits.remove_prefix(1);
    }
  }
  if (digits.empty()) return kParseError;
  uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // This check comes before the range check: on overflow from_chars still moves past all the
  // digits, so a number that is too long reports a range error, but one followed by junk reports a
  // parse error. "08" fails here, since 8 is no octal digit.
  if (end != digits.data() + digits.size()) return kParseError;
  // The negative side reaches one further: 2147483648 is accepted only with a minus sign. The
  // negation below goes through int64_t because that magnitude does not fit an int.
  const uint64_t limit = neg ? uint64_t{INT_MAX} + 1 : uint64_t{INT_MAX};
  if (ec == std::errc::result_out_of_range || magnitude > limit) return kRangeError;
  if (ec != std::errc()) return kParseError;
  return neg ? static_cast<int>(-static_cast<int64_t>(magnitude)) : static_cast<int>(magnitude);
}

Result<double> parse_double(const std::string& s) {
  // strtod also skips leading blanks and reads "nan(...)"; neither is a number here.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0])) ||
      s.find('(') != std::string::npos) {
    return kParseError;
  }
  // strtod sets errno on a range problem but does not clear it on success, so an old value would
  // be mistaken for a new failure.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return kParseError;
  // ERANGE can also mean underflow. "1e400" is refused, while "1e-400" is accepted with the tiny
  // or zero value strtod returns.
  if (errno == ERANGE && std::isinf(v)) return kRangeError;
  return v;
}

// Shortest form that reads back, switching to an exponent below 1e-4 and from
// 1e6 on ("0.5", "5", "1e+06").
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first to learn the exponent. 1000000 gives "1e+06" and keeps the
  // exponent; 0.5 gives "5e-01", whose exponent -1 is in range, so it is printed again as "0.5".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const auto e = sci.find('e');
  const int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) {
    std::string mantissa = sci.substr(0, e);
    const char sign = exp < 0 ? '-' : '+';
    const int mag = std::abs(exp);
    return mantissa + "e" + sign + (mag < 10 ? "0" : "") + std::to_string(mag);
  }
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace

// Adding a name twice replaces the earlier option. The pointer handed out first stays valid
// through storage_, but parsing no longer updates it.
void FlagSet::add(const std::string& name, Flag flag) { flags_[name] = std::move(flag); }

std::string* FlagSet::add_string(const std::string& name, std::string def, std::string help) {
  auto value = std::make_shared<std::string>(def);
  storage_.push_back(value);
  add(name, Flag{std::move(help), "string", def, false, def.empty(), [value](const std::string& v) {
                   *value = v;
                   return Error();
                 }});
  return value.get();
}

bool* FlagSet::add_bool(const std::string& name, bool def, std::string help) {
  auto value = std::make_shared<bool>(def);
  storage_.push_back(value);
  add(name,
      Flag{std::move(help), "", def ? "true" : "false", true, !def, [value](const std::string& v) {
             // The value is written only after the conversion succeeds, so bad text leaves the
             // previous value in place.
             auto parsed = parse_bool(v);
             if (!parsed) return parsed.error();
             *value = *parsed;
             return Error();
           }});
  return value.get();
}

int* FlagSet::add_int(const std::string& name, int def, std::string help) {
  auto value = std::make_shared<int>(def);
  storage_.push_back(value);
  add(name, Flag{std::move(help), "int", std::to_string(def), false, def == 0,
                 [value](const std::string& v) {
                   auto parsed = parse_int(v);
                   if (!parsed) return parsed.error();
                   *value = *parsed;
                   return Error();
                 }});
  return value.get();
}

double* FlagSet::add_double(const std::string& name, double def, std::string help) {
  auto value = std::make_shared<double>(def);
  storage_.push_back(value);
  add(name, Flag{std::move(help), "float", format_float(def), false, format_float(def) == "0",
                 [value](const std::string& v) {
                   auto parsed = parse_double(v);
                   if (!parsed) return parsed.error();
                   *value = *parsed;
                   return Error();
                 }});
  return value.get();
}

Duration* FlagSet::add_duration(const std::string& name, Duration def, std::string help) {
  auto value = std::make_shared<Duration>(def);
  storage_.push_back(value);
  add(name, Flag{std::move(help), "duration", format_duration(def), false, def.ns == 0,
                 [value](const std::string& v) {
                   auto parsed = parse_duration(v);
                   // Whatever reason parse_duration gives is replaced by the plain "parse error".
                   if (!parsed) return kParseError;
                   *value = *parsed;
                   return Error();
                 }});
  return value.get();
}

// For {"-n", "5", "x"} with an int option n, "5" is consumed as the value and "x" ends the
// options, so rest is {"x"}. A repeated option keeps its last value. On error or help, rest stays
// empty.
FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  ParseResult result;
  auto fail = [&result](std::string message) {
    result.outcome = Outcome::kError;
    result.error = std::move(message);
    return result;
  };
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // also a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++next;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++next;
    bool has_value = false;
    std::string value;
    // Splits at the first '=', so "-a=b=c" sets a to "b=c", and "-a=" passes an empty value.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is built in only while no option of that name is registered.
      if (name == "help" || name == "h") {
        result.outcome = Outcome::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (flag.is_bool) {
      // A switch never takes the next argument.
      if (Error e = flag.set(has_value ? value : "true")) {
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": " + e.message());
      }
    } else {
      if (!has_value && next < args.size()) {
        // The next argument is taken even when it starts with a dash, so "-n -5" sets n to -5.
        value = args[next++];
        has_value = true;
      }
      if (!has_value) return fail("flag needs an argument: -" + name);
      if (Error e = flag.set(value)) {
        return fail("invalid value " + quote(value) + " for flag -" + name + ": " + e.message());
      }
    }
    flag.set_by_user = true;
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return result;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (!flag.kind.empty()) line += " " + flag.kind;
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!flag.is_zero_default) {
      line += " (default " + (flag.kind == "string" ? quote(flag.def_text) : flag.def_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::vector<std::string> FlagSet::parse_or_exit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseResult result = parse(args);
  switch (result.outcome) {
    case Outcome::kOk:
      return std::move(result.rest);
    case Outcome::kHelp:
      std::cerr << usage() << std::flush;
      std::exit(0);
    case Outcome::kError:
      std::cerr << result.error << "\n" << usage() << std::flush;
      std::exit(2);
  }
  return {};
}

// Also true when the given value equals the default; false for a name that was not registered.
bool FlagSet::was_set(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set_by_user;
}

}  // namespace trundled
