/*
 * Escapes, checks, trims, re-cases and hex-encodes text byte by byte, with no use of the locale.
 * UTF-8 is read in two ways: quote() has the whole text and takes one sequence at a time from
 * decode_utf8, so a bad byte becomes an escape and the rest goes on, while Utf8Checker carries
 * only a byte count and a range between calls and stops at the first bad byte. Both accept the
 * same sequences, so a change to one rule belongs in both. Trimming and case changes touch ASCII
 * only and leave the bytes of longer characters alone.
 */
#include "rover/trundled/base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

namespace trundled {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// its length, or -1 and length 1 for a byte that does not start a valid
// sequence (overlong forms, surrogates and values past U+10FFFF included).
std::pair<int32_t, size_t> decode_utf8(std::string_view s) {
  // The text must not be empty; quote() calls this only while bytes remain.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end counts as one bad byte, so quote() escapes its bytes singly: E2
  // 82 at the end becomes \xe2\x82.
  if (s.size() < len) return {-1, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 9F BF decodes to 0x7FF, below the 0x800 minimum for three bytes, and is refused as
  // overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Code points written as escapes: controls, spaces other than the ASCII blank,
// invisible format characters, private use, non-characters and the planes
// that hold no assigned characters.
struct Range {
  int32_t lo, hi;
};
// Must stay sorted and free of overlaps, since is_printable searches it by halves.
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF}, {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool is_printable(int32_t cp) {
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  // Finds the first range starting after cp, so only the one before it can hold cp. For U+00E9
  // that is 00AD to 00AD, which ends too early, so the character is printable.
  auto it = std::upper_bound(std::begin(kNotPrintable), std::end(kNotPrintable), cp,
                             [](int32_t v, const Range& r) { return v < r.lo; });
  return it == std::begin(kNotPrintable) || cp > std::prev(it)->hi;
}

void append_hex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool Utf8Checker::feed(std::string_view piece) {
  if (failed_) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const auto* const end = p + piece.size();
  while (p != end) {
    if (need_ > 0) {
      if (*p < low_ || *p > high_) return !(failed_ = true);
      ++p;
      --need_;
      // Only the second byte has a narrowed range; resetting here also gives the next lead byte
      // the full range to start from.
      low_ = 0x80, high_ = 0xBF;
      continue;
    }
    // Plain ASCII, most of every message the rover receives, eight bytes at a
    // time.
    uint64_t block;
    while (end - p >= static_cast<std::ptrdiff_t>(sizeof block)) {
      std::memcpy(&block, p, sizeof block);
      if ((block & 0x8080808080808080ULL) != 0) break;
      p += sizeof block;
    }
    // The block loop may have used up the piece exactly, and reading on would pass its end.
    if (p == end) break;
    const unsigned char b = *p++;
    if (b < 0x80) continue;
    // The lead byte says how many bytes follow, and the second byte's range
    // excludes overlong forms, surrogates and values past U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      // E0 A0 80 is U+0800, the first code point that needs three bytes; ED 9F BF is U+D7FF, the
      // last before the surrogates.
      if (b == 0xE0) low_ = 0xA0;
      if (b == 0xED) high_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      if (b == 0xF0) low_ = 0x90;
      if (b == 0xF4) high_ = 0x8F;
    } else {
      return !(failed_ = true);
    }
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  Utf8Checker checker;
  // feed() alone accepts text that ends inside a character; complete() refuses it. Empty text is
  // valid.
  return checker.feed(text) && checker.complete();
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const auto [cp, len] = decode_utf8(text);
    const auto first = static_cast<unsigned char>(text[0]);
    const std::string_view raw = text.substr(0, len);
    text.remove_prefix(len);
    if (cp < 0) {
      out += "\\x";
      append_hex(out, first, 2);
      continue;
    }
    // Tested before is_printable, which would let both characters through unescaped.
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
      continue;
    }
    if (is_printable(cp)) {
      out += raw;
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < ' ' || cp == 0x7F) {
          out += "\\x";
          append_hex(out, static_cast<uint32_t>(cp), 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          append_hex(out, static_cast<uint32_t>(cp), 4);
        } else {
          out += "\\U";
          append_hex(out, static_cast<uint32_t>(cp), 8);
        }
    }
  }
  out += '"';
  return out;
}

// The result points into the caller's text and lives no longer than it; all-blank text gives an
// empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) append_hex(out, static_cast<unsigned char>(c), 2);
  return out;
}

}  // namespace trundled
