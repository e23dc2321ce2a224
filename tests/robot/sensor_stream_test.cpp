#include "rover/trundled/robot/sensor_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rover/trundled/base/text.h"
#include "tests/robot/fake_serial_port.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::FakeSerialPort;
using testing::sensor_frame;
using testing::standard_frame;
using Chunk = FakeSerialPort::Chunk;

struct Charging {
  uint8_t state;
  uint8_t sources;
  bool operator==(const Charging&) const = default;
};

// Runs a streamer over the scripted chunks until they are used up and
// collects what reached the two queues.
struct StreamRun {
  ManualClock clock;
  std::shared_ptr<FakeSerialPort> port = std::make_shared<FakeSerialPort>();
  std::shared_ptr<RawFrameQueue> raw = std::make_shared<RawFrameQueue>(kRawFrameQueueCapacity);
  std::shared_ptr<SensorSampleQueue> samples =
      std::make_shared<SensorSampleQueue>(kSensorSampleQueueCapacity);
  testing::CapturedLog log;

  void run(std::deque<Chunk> chunks) {
    std::stop_source stop;
    port->clock = &clock;
    port->chunks = std::move(chunks);
    port->stop_when_empty = &stop;
    SensorStreamer streamer(port, raw, samples, log.logger(), kSensorMinInterval, clock, 1h);
    streamer.Run(stop.get_token());
  }
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    while (auto f = raw->try_pop()) out.push_back(*f);
    return out;
  }
  std::vector<Charging> charging() {
    std::vector<Charging> out;
    while (auto s = samples->try_pop()) out.push_back({s->ChargingState, s->ChargeSources});
    return out;
  }
};

TEST(SensorStreamerTest, FindsChecksAndLimitsFrames) {
  const std::string a = standard_frame(2, 2);
  const std::string b = standard_frame(0, 2);
  const std::string c = standard_frame(5, 1);
  std::string bad = standard_frame(3, 2);
  bad.back() = static_cast<char>(bad.back() + 1);
  const std::string with_headers = standard_frame(19, 19, 19);
  const std::string other_layout = sensor_frame(bytes({21, 2, 7, 0}));

  struct Case {
    const char* name;
    std::deque<Chunk> chunks;
    std::vector<std::string> frames;
    std::vector<Charging> samples;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"garbage before a frame", {{bytes({0, 1, 2, 255, 128}) + a}}, {a}, {{2, 2}}},
      {"bad checksum logged, next good frame accepted",
       {{bad}, {b, 60ms}},
       {b},
       {{0, 2}},
       "sensor checksum failed: " + hex_lower(bad)},
      {"frames 15 ms apart: only the first; 60 ms after it passes",
       {{a}, {b, 15ms}, {a, 45ms}},
       {a, a},
       {{2, 2}, {2, 2}}},
      {"exactly 50 ms apart passes", {{a}, {b, 50ms}}, {a, b}, {{2, 2}, {0, 2}}},
      {"a 19 inside the data does not start a frame",
       {{with_headers}, {a, 60ms}},
       {with_headers, a},
       {{19, 19}, {2, 2}}},
      {"another layout is forwarded raw without a sample",
       {{other_layout}, {a, 60ms}},
       {other_layout, a},
       {{2, 2}}},
      {"a frame split over reads and time-outs between frames",
       {{a.substr(0, 1)}, {a.substr(1, 40)}, {a.substr(41)}, {""}, {""}, {b, 60ms}},
       {a, b},
       {{2, 2}, {0, 2}}},
      {"a time-out inside a frame drops it", {{a.substr(0, 30)}, {""}, {b, 60ms}}, {b}, {{0, 2}}},
      {"frames that queued while the reader rested are checked and dropped",
       {{a}, {b + bad + c.substr(0, 10), 60ms, true}, {c.substr(10), 55ms}},
       {a, c},
       {{2, 2}, {5, 1}},
       "sensor checksum failed: " + hex_lower(bad)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRun r;
    r.run(c.chunks);
    EXPECT_EQ(r.frames(), c.frames);
    EXPECT_EQ(r.charging(), c.samples);
    if (c.logged.empty()) {
      EXPECT_TRUE(r.log.lines().empty());
    } else {
      EXPECT_TRUE(r.log.contains(c.logged));
    }
  }
}

TEST(SensorStreamerTest, FullRawQueueStillFeedsSamples) {
  StreamRun r;
  for (std::size_t i = 0; i < kRawFrameQueueCapacity; ++i) r.raw->try_push("old");
  r.run({{standard_frame(2, 2)}, {standard_frame(4, 3), 60ms}});
  EXPECT_EQ(r.frames(), std::vector<std::string>(kRawFrameQueueCapacity, "old"));
  EXPECT_EQ(r.charging(), (std::vector<Charging>{{2, 2}, {4, 3}}));
}

TEST(SensorStreamerTest, WorksWithoutSampleQueue) {
  StreamRun r;
  r.samples = nullptr;
  r.run({{standard_frame(2, 2)}});
  EXPECT_EQ(r.frames().size(), 1u);
}

TEST(SensorStreamerTest, SampleCarriesWallTime) {
  StreamRun r;
  r.run({{standard_frame(2, 2), 1234ms}});
  auto s = r.samples->try_pop();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, r.clock.unix_millis());
}

// A port that always fails, as one whose device has gone away.
class VanishedPort : public SerialPort {
 public:
  std::atomic<int> reads{0};
  Result<std::size_t> read(char*, std::size_t) override {
    ++reads;
    return Error("read /dev/ttyUSB0: no such device");
  }
  Result<std::size_t> write(std::string_view) override { return Error("gone"); }
  Error close() override { return {}; }
};

TEST(SensorStreamerTest, FailingPortRestsBetweenReadsAndEndsOnStop) {
  auto port = std::make_shared<VanishedPort>();
  testing::CapturedLog log;
  SensorStreamer streamer(port, std::make_shared<RawFrameQueue>(8), nullptr, log.logger(),
                          kSensorMinInterval, system_clock(), 20ms);
  std::stop_source stop;
  std::thread t([&] { streamer.Run(stop.get_token()); });
  std::this_thread::sleep_for(100ms);
  auto before = std::chrono::steady_clock::now();
  stop.request_stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms);
  EXPECT_GE(port->reads.load(), 2);
  EXPECT_LE(port->reads.load(), 10);  // a spinning reader would have made thousands
}

TEST(DecodeSensorSampleTest, AcceptsOnlyTheDaemonsLayout) {
  auto with_length = [](std::string f, int n) {
    f[1] = static_cast<char>(n);
    return f;
  };
  struct Case {
    const char* name;
    std::string frame;
    std::optional<Charging> want;
  };
  const std::vector<Case> cases = {
      {"standard frame", standard_frame(3, 2), Charging{3, 2}},
      {"packet order does not matter",
       sensor_frame(bytes({34, 1, 21, 5, 100}) + std::string(80, 0)), Charging{5, 1}},
      {"empty", "", std::nullopt},
      {"two bytes", bytes({19, 0}), std::nullopt},
      {"length byte disagrees with size", with_length(standard_frame(3, 2), 84), std::nullopt},
      {"other length", sensor_frame(bytes({21, 3, 34, 2})), std::nullopt},
      {"unknown packet id", sensor_frame(bytes({21, 3, 7}) + std::string(80, 0) + bytes({34, 2})),
       std::nullopt},
      {"no packet 34", sensor_frame(bytes({100}) + std::string(80, 0) + bytes({21, 3, 21, 3})),
       std::nullopt},
      {"packet runs past the end",
       sensor_frame(bytes({21, 3, 34, 2, 21, 3, 100}) + std::string(78, 0)), std::nullopt},
  };
  ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = decodeSensorSample(c.frame, clock);
    ASSERT_EQ(s.has_value(), c.want.has_value());
    if (s) {
      EXPECT_EQ((Charging{s->ChargingState, s->ChargeSources}), *c.want);
      EXPECT_EQ(s->Timestamp, clock.unix_millis());
    }
  }
}

}  // namespace
}  // namespace trundled
