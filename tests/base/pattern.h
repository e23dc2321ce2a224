#pragma once
// A small text matcher for messages that hold run-dependent numbers (std::regex
// trips g++ 12 warnings in the sanitizer build).

#include <string_view>

namespace trundled::testing {

// True when `text` equals `pattern` with each '#' standing for one or more
// decimal digits.
inline bool matches_digits(std::string_view text, std::string_view pattern) {
  size_t t = 0;
  for (char p : pattern) {
    if (p != '#') {
      if (t >= text.size() || text[t] != p) return false;
      ++t;
      continue;
    }
    const size_t start = t;
    while (t < text.size() && text[t] >= '0' && text[t] <= '9') ++t;
    if (t == start) return false;
  }
  return t == text.size();
}

}  // namespace trundled::testing
