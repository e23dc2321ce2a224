// Cost of the sensor path per frame: reading through the stream reader's
// buffer, finding the frame, checking its sum, decoding it and offering it to
// both queues. The port is in memory and cycles a buffer of good frames; the
// rate limit is off so that every frame is accepted and decoded.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "rover/trundled/robot/sensor_stream.h"

namespace trundled {
namespace {

std::string frame(uint8_t state, uint8_t sources) {
  std::string f = {19, static_cast<char>(kSensorFrameDataLength), 100};
  for (int i = 0; i < 80; ++i) f.push_back(static_cast<char>(i * 7));
  f += {21, static_cast<char>(state), 34, static_cast<char>(sources)};
  uint8_t sum = 0;
  for (char c : f) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  f.push_back(static_cast<char>(-sum));
  return f;
}

// Serves a cyclic stream of frames until its byte budget is spent, then stops
// the reader and fails.
class CyclingPort : public SerialPort {
 public:
  CyclingPort() {
    for (int i = 0; i < 64; ++i) stream_ += frame(static_cast<uint8_t>(i % 6), 2);
  }
  void serve(std::size_t frames, std::stop_source* stop) {
    budget_ = frames * kSensorFrameSize;
    stop_ = stop;
  }
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (budget_ == 0) {
      stop_->request_stop();
      return Error("end of stream");
    }
    std::size_t take = std::min({n, budget_, stream_.size() - pos_});
    std::memcpy(buf, stream_.data() + pos_, take);
    pos_ = (pos_ + take) % stream_.size();
    budget_ -= take;
    return take;
  }
  Result<std::size_t> write(std::string_view b) override { return b.size(); }
  Error close() override { return {}; }

 private:
  std::string stream_;
  std::size_t pos_ = 0;
  std::size_t budget_ = 0;
  std::stop_source* stop_ = nullptr;
};

void bm_sensor_frame(benchmark::State& state) {
  constexpr std::size_t kBatch = 10000;
  auto port = std::make_shared<CyclingPort>();
  auto raw = std::make_shared<RawFrameQueue>(kRawFrameQueueCapacity);
  auto samples = std::make_shared<SensorSampleQueue>(kSensorSampleQueueCapacity);
  auto logger = std::make_shared<Logger>("", [](std::string_view) {});
  SensorStreamer streamer(port, raw, samples, logger, Duration{});
  while (state.KeepRunningBatch(kBatch)) {
    std::stop_source stop;
    port->serve(kBatch, &stop);
    streamer.run(stop.get_token());
    // The consumers take what was offered, as the forwarder and auto-charge do.
    while (raw->try_pop()) {
    }
    while (samples->try_pop()) {
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(bm_sensor_frame);

}  // namespace
}  // namespace trundled

BENCHMARK_MAIN();
