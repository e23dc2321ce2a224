// The Firmata parser over arbitrary bytes from a board, fed in pieces whose
// size the first byte picks, and the 7-bit decoder over the same bytes. No
// message may carry more than the parser's SysEx bound.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rover/trundled/firmata/codec.h"

extern "C" int llvm_fuzzer_test_one_input(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  trundled::decode_firmata7_bit(in).ignore();  // only that it does not crash
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 61;
  constexpr std::size_t kBound = 64;
  trundled::FirmataParser parser(kBound);
  for (std::size_t pos = 1; pos < size; pos += piece) {
    for (const auto& m : parser.feed(in.substr(pos, piece)).messages)
      if (m.data.size() > kBound) std::abort();
  }
  return 0;
}
