#pragma once
// Text helpers shared by every area.

#include <string>
#include <string_view>

namespace trundled {

// Double-quoted text with escapes, as our messages print it: \" and \\, \n \t
// and friends, \xNN for bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for
// code points that are not printable. "a\"b" -> "\"a\\\"b\"".
std::string quote(std::string_view text);

// True when every byte belongs to a valid UTF-8 sequence (no overlong forms,
// surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Blanks (space, tab, CR, LF, VT, FF) removed at both ends.
std::string_view trim(std::string_view text);
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Lower-case hexadecimal, two digits per byte, no separators.
std::string hex_lower(std::string_view bytes);

}  // namespace trundled
