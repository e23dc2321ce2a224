// Arbitrary text as a server address: parsing must refuse or split it, never
// crash, and a path segment escaped for an address must come back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rover/trundled/base/url.h"

extern "C" int llvm_fuzzer_test_one_input(const uint8_t* data, std::size_t size) {
  using namespace trundled;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = parse_url(text)) (void)url->redacted();
  auto back = parse_url("http://rover/" + escape_path_segment(text));
  if (!back || back->path != "/" + std::string(text)) __builtin_trap();
  return 0;
}
