#include "rover/trundled/base/encoding.h"

#include <array>
#include <cstdint>

namespace trundled {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_decode_map() {
  std::array<uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) map[static_cast<unsigned char>(kAlphabet[i])] = i;
  return map;
}
constexpr auto kDecodeMap = make_decode_map();

bool is_newline(char c) { return c == '\n' || c == '\r'; }

Error corrupt_at(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Sized once and written through a pointer: appending a character at a
  // time costs several times the encoding itself (every sensor message).
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    o[0] = kAlphabet[v >> 18 & 0x3F];
    o[1] = kAlphabet[v >> 12 & 0x3F];
    o[2] = kAlphabet[v >> 6 & 0x3F];
    o[3] = kAlphabet[v & 0x3F];
  }
  const size_t left = bytes.size() - i;
  if (left > 0) {  // the last one or two bytes; the padding is already there
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    o[0] = kAlphabet[v >> 18 & 0x3F];
    o[1] = kAlphabet[v >> 12 & 0x3F];
    if (left == 2) o[2] = kAlphabet[v >> 6 & 0x3F];
  }
  return out;
}

// Decodes quantum by quantum. Line breaks are skipped anywhere; padding must be
// complete and nothing but line breaks may follow it.
Result<std::string> base64_decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (true) {
    uint8_t quantum[4] = {};
    size_t got = 0;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return corrupt_at(si - j);
      }
      const char in = src[si++];
      const uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        quantum[j] = v;
        continue;
      }
      if (is_newline(in)) {
        --j;
        continue;
      }
      if (in != '=') return corrupt_at(si - 1);
      // Padding: only after two or three symbols, and "==" after two.
      if (j < 2) return corrupt_at(si - 1);
      if (j == 2) {
        while (si < src.size() && is_newline(src[si])) ++si;
        if (si == src.size()) return corrupt_at(src.size());
        if (src[si] != '=') return corrupt_at(si - 1);
        ++si;
      }
      while (si < src.size() && is_newline(src[si])) ++si;
      if (si < src.size()) return corrupt_at(si);
      got = j;
      end = true;
      break;
    }
    if (!end) got = 4;
    const uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out += static_cast<char>(v >> 16 & 0xFF);
    if (got >= 3) out += static_cast<char>(v >> 8 & 0xFF);
    if (got == 4) out += static_cast<char>(v & 0xFF);
    if (end) return out;
  }
}

}  // namespace trundled
