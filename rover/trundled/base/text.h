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

// Checks UTF-8 text that arrives in pieces, which may end inside a character.
// A piece fails as soon as the text so far can no longer be completed into
// valid UTF-8 (a byte no character starts with, an overlong form, a
// surrogate), without waiting for the rest.
class Utf8Checker {
 public:
  // False from the first byte that no valid text can hold there, for good.
  bool feed(std::string_view piece);
  // True when the text fed so far is valid and ends on a character boundary.
  bool complete() const { return !failed_ && need_ == 0; }
  void reset() { *this = Utf8Checker(); }

 private:
  bool failed_ = false;
  unsigned char need_ = 0;                  // continuation bytes the open character still needs
  unsigned char low_ = 0x80, high_ = 0xBF;  // the range its next byte must fall in
};

// Blanks (space, tab, CR, LF, VT, FF) removed at both ends.
std::string_view trim(std::string_view text);
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Lower-case hexadecimal, two digits per byte, no separators.
std::string hex_lower(std::string_view bytes);

}  // namespace trundled
