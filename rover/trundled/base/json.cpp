/*
 * Wraps the JSON library so that parse failures come back as Result errors, and adds whole-number
 * conversion, whitespace stripping and case-insensitive lookup.
 */
#include "rover/trundled/base/json.h"

#include <cmath>
#include <cstdint>

namespace trundled {

namespace {

bool equal_fold_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Json json_number(double value) {
  // 2^63 is exact as a double; every integral double below it fits int64.
  constexpr double kTwo63 = 9223372036854775808.0;
  // The range test must precede the cast, which is undefined for values int64 cannot hold. 5.0 is
  // stored as the integer 5, while negative zero stays a double to keep its sign.
  if (std::isfinite(value) && value == std::trunc(value) && value >= -kTwo63 && value < kTwo63 &&
      !(value == 0 && std::signbit(value))) {
    return Json(static_cast<int64_t>(value));
  }
  return Json(value);
}

// Invalid UTF-8 in strings is written as U+FFFD instead of failing the dump.
std::string json_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Works on the text without parsing it, so number spellings, member order and duplicate keys
// survive. The input must already be valid JSON.
std::string json_compact_text(std::string_view valid) {
  if (valid.starts_with("\xEF\xBB\xBF")) valid.remove_prefix(3);
  std::string out;
  out.reserve(valid.size());
  bool in_string = false, escaped = false;
  for (char c : valid) {
    if (in_string) {
      // An escaped quote does not end the string, so spaces after it are kept.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else if (c == '"') {
      in_string = true;
    }
    out += c;
  }
  return out;
}

Result<Json> json_parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

const Json* find_member_ci(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // An exact match wins; otherwise the first match in iteration order is returned, folding ASCII
  // letters only. The pointer refers into the object.
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (equal_fold_ascii(it.key(), key)) return &*it;
  return nullptr;
}

}  // namespace trundled
