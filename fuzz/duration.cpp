// Arbitrary text as a configured time span: refused or read, never a crash,
// and a span that reads prints as text that reads back to the same span.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rover/trundled/base/duration.h"

extern "C" int llvm_fuzzer_test_one_input(const uint8_t* data, std::size_t size) {
  using namespace trundled;
  auto d = parse_duration(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!d) return 0;
  auto back = parse_duration(format_duration(*d));
  if (!back || *back != *d) __builtin_trap();
  return 0;
}
