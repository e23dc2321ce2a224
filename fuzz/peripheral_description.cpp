// A board's self-description: JSON parsing and validation over arbitrary text.

#include <cstdint>
#include <string_view>

#include "rover/trundled/firmata/description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto d = trundled::ParsePeripheralDescription(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (d) d->Validate().ignore();  // any verdict will do; the input must not crash it
  return 0;
}
