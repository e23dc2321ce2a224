#pragma once
// A WebSocket frame as a server sends it: never masked, the length in its
// shortest form. `first` is the first byte: FIN, reserved bits and opcode.

#include <cstdint>
#include <string>
#include <string_view>

namespace trundled::testing {

inline std::string server_frame(uint8_t first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  return out + std::string(payload);
}

}  // namespace trundled::testing
