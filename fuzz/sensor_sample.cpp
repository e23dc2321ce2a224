// decodeSensorSample over arbitrary frames.

#include <cstdint>
#include <string_view>

#include "rover/trundled/robot/sensor_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static trundled::ManualClock clock;
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto sample = trundled::decodeSensorSample(frame, clock);
  // Only frames of the daemon's 88-byte layout decode.
  if (sample && size != trundled::kSensorFrameSize) __builtin_trap();
  return 0;
}
