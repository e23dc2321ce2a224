// The sensor stream reader over arbitrary bytes from the robot. The port
// serves the input in pieces (the first byte picks the piece size and whether
// read time-outs fall between pieces), then fails and stops the reader.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "rover/trundled/robot/sensor_stream.h"

namespace {

class InputPort : public trundled::SerialPort {
 public:
  InputPort(const uint8_t* data, std::size_t size, std::stop_source& stop)
      : data_(data), size_(size), stop_(stop) {
    if (size_ > 0) {
      piece_ = 1 + data_[0] % 97;
      timeouts_ = (data_[0] & 0x80) != 0;
      ++pos_;
    }
  }
  trundled::Result<std::size_t> read(char* buf, std::size_t n) override {
    if (pos_ >= size_) {
      stop_.request_stop();
      return trundled::Error("read /dev/fuzz: input/output error");
    }
    if (timeouts_ && (pause_ = !pause_)) return std::size_t{0};
    std::size_t take = std::min({n, piece_, size_ - pos_});
    std::memcpy(buf, data_ + pos_, take);
    pos_ += take;
    return take;
  }
  trundled::Result<std::size_t> write(std::string_view b) override { return b.size(); }
  trundled::Error close() override { return {}; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::stop_source& stop_;
  std::size_t pos_ = 0;
  std::size_t piece_ = 4096;
  bool timeouts_ = false;
  bool pause_ = false;
};

}  // namespace

extern "C" int llvm_fuzzer_test_one_input(const uint8_t* data, std::size_t size) {
  static trundled::ManualClock clock;
  std::stop_source stop;
  auto port = std::make_shared<InputPort>(data, size, stop);
  auto raw = std::make_shared<trundled::RawFrameQueue>(trundled::kRawFrameQueueCapacity);
  auto samples =
      std::make_shared<trundled::SensorSampleQueue>(trundled::kSensorSampleQueueCapacity);
  auto logger = std::make_shared<trundled::Logger>("", [](std::string_view) {});
  trundled::SensorStreamer streamer(port, raw, samples, logger, trundled::Duration{}, clock);
  streamer.run(stop.get_token());
  while (auto f = raw->try_pop()) {
    // Every forwarded frame is whole and sums to zero.
    uint8_t sum = 0;
    for (char c : *f) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    if (f->size() < 3 || (*f)[0] != 19 || f->size() != static_cast<uint8_t>((*f)[1]) + 3u ||
        sum != 0)
      __builtin_trap();
  }
  return 0;
}
