#pragma once
// JSON conventions of the daemon's messages: compact text, members in the
// order they were added (ordered_json), numbers in the shortest form that reads
// back (a double holding 1 is written 1, not 1.0).

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "rover/trundled/base/error.h"

namespace trundled {

using Json = nlohmann::ordered_json;

// A number member: integral values become JSON integers so that they are
// written without a fraction; others stay doubles (written shortest).
Json json_number(double value);

// Compact text ("{"a":1}"), no trailing newline.
std::string json_compact(const Json& value);
// Indented by two blanks per level, no trailing newline.
std::string json_pretty(const Json& value);

// Valid JSON text without the blanks between its tokens and without a leading
// UTF-8 byte-order mark (which json_parse accepts, but which a peer reading
// the text inside a message would not); everything else (numbers, escapes,
// member order) stays exactly as written.
std::string json_compact_text(std::string_view valid);

// Parses exactly one JSON value; errors carry the parser's message.
Result<Json> json_parse(std::string_view text);

// Member lookup without regard to letter case (an exact match wins).
// Returns nullptr when absent.
const Json* find_member_ci(const Json& object, std::string_view key);

}  // namespace trundled
