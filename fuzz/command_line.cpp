// Arbitrary command lines, split into arguments at NUL bytes, through a flag
// set holding every kind of option. Parsing never exits the process: help and
// errors are outcomes, and the arguments left over are a tail of the input.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rover/trundled/base/flags.h"

extern "C" int llvm_fuzzer_test_one_input(const uint8_t* data, std::size_t size) {
  using namespace trundled;
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }
  FlagSet flags("trundled");
  flags.add_string("config", "/etc/trundled.json", "path to trundled JSON configuration");
  flags.add_bool("check-config", false, "validate configuration and exit");
  flags.add_int("port", 8080, "listening port");
  flags.add_double("scale", 1.5, "speed scale");
  flags.add_duration("timeout", std::chrono::seconds(2), "request time-out");
  FlagSet::ParseResult got = flags.parse(args);
  (void)flags.usage();
  if (got.outcome == FlagSet::Outcome::kError && got.error.empty()) __builtin_trap();
  if (got.rest.size() > args.size() ||
      !std::equal(got.rest.begin(), got.rest.end(), args.end() - got.rest.size()))
    __builtin_trap();
  return 0;
}
