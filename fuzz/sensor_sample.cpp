// decode_sensor_sample over arbitrary frames.

#include <cstdint>
#include <string_view>

#include "rover/trundled/robot/sensor_stream.h"

extern "C" int llvm_fuzzer_test_one_input(const uint8_t* data, std::size_t size) {
  static trundled::ManualClock clock;
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto sample = trundled::decode_sensor_sample(frame, clock);
  // Only frames of the daemon's 88-byte layout decode.
  if (sample && size != trundled::kSensorFrameSize) __builtin_trap();
  return 0;
}
