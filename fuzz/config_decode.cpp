// Configuration bytes from a file or from the management server: schema
// check, strict decoding and the validation rules must refuse anything
// malformed with an error, never crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rover/trundled/config/config.h"

extern "C" int llvm_fuzzer_test_one_input(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  trundled::Result<trundled::Config> config = trundled::decode_config(bytes);
  if (config) {
    // What loads must print and load again, as saving relies on.
    if (!trundled::decode_config(trundled::config_text(*config))) __builtin_trap();
    (void)config->media_metadata();
  }
  return 0;
}
