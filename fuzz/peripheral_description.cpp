// A board's self-description: JSON parsing and validation over arbitrary text.

#include <cstdint>
#include <string_view>

#include "rover/trundled/firmata/description.h"

extern "C" int llvm_fuzzer_test_one_input(const uint8_t* data, std::size_t size) {
  auto d = trundled::parse_peripheral_description(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (d) d->validate().ignore();  // any verdict will do; the input must not crash it
  return 0;
}
