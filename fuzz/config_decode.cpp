// Configuration bytes from a file or from the management server: schema
// check, strict decoding and the validation rules must refuse anything
// malformed with an error, never crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rover/trundled/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  trundled::Result<trundled::Config> config = trundled::DecodeConfig(bytes);
  if (config) {
    // What loads must print and load again, as saving relies on.
    if (!trundled::DecodeConfig(trundled::ConfigText(*config))) __builtin_trap();
    (void)config->MediaMetadata();
  }
  return 0;
}
