/*
 * Checks how the streamer turns serial bytes into frames and charging samples, and how its port is
 * lent and given back. The table tests run it on the calling thread over scripted chunks and a
 * manual clock, so their timing is exact; the script's end requests the stop that lets run()
 * return. The tests of failures and lending use a real thread and real time, with bounds wide
 * enough for a slow machine. The last test feeds frames straight to the decoder.
 */
#include "rover/trundled/robot/sensor_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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

// The two sample fields that the tables compare. The timestamp is left out because it depends on
// the clock, and the defaulted == lets whole vectors be compared.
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

  // Returns once the script is used up: the read that finds no chunk left requests the stop and
  // then fails. Everything happens on the calling thread, so the queues can be examined without
  // waiting.
  void run(std::deque<Chunk> chunks) {
    std::stop_source stop;
    port->clock = &clock;
    port->chunks = std::move(chunks);
    port->stop_when_empty = &stop;
    // The last argument is the rest after a failed read. At 1 h, a streamer that rested in spite
    // of the stop already requested would hang the test.
    SensorStreamer streamer(port, raw, samples, log.logger(), kSensorMinInterval, clock, 1h);
    streamer.run(stop.get_token());
  }
  // Empties the queue, so a second call returns only what was pushed in between. charging() does
  // the same for the samples.
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    while (auto f = raw->try_pop()) out.push_back(*f);
    return out;
  }
  std::vector<Charging> charging() {
    std::vector<Charging> out;
    while (auto s = samples->try_pop()) out.push_back({s->charging_state, s->charge_sources});
    return out;
  }
};

TEST(SensorStreamerTest, FindsChecksAndLimitsFrames) {
  const std::string a = standard_frame(2, 2);
  const std::string b = standard_frame(0, 2);
  const std::string c = standard_frame(5, 1);
  std::string bad = standard_frame(3, 2);
  // One more than the right checksum makes the frame sum to 1 instead of zero, while its header,
  // length and packets stay valid.
  bad.back() = static_cast<char>(bad.back() + 1);
  // State, sources and the 80 fill bytes are all 19, the header value, so a scan that looked for a
  // header inside a frame would lose its place.
  const std::string with_headers = standard_frame(19, 19, 19);
  const std::string other_layout = sensor_frame(bytes({21, 2, 7, 0}));

  struct Case {
    const char* name;
    std::deque<Chunk> chunks;
    std::vector<std::string> frames;
    std::vector<Charging> samples;
    std::string logged;
  };
  // A chunk's time counts from the chunk before it. In the 15 ms case the frames come at 0, 15 and
  // 60 ms: the second is too early, and the third is measured from the first, not from the dropped
  // one. In the last case b, bad and ten bytes of c are already waiting when a has been taken. b
  // is dropped although the clock then shows 60 ms, bad is still logged, and c is kept because its
  // remainder arrives at 115 ms.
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
    // With nothing expected the log must be empty, which also covers the failing read at the end
    // of each script: after the stop is requested it must not be logged.
    if (c.logged.empty()) {
      EXPECT_TRUE(r.log.lines().empty());
    } else {
      EXPECT_TRUE(r.log.contains(c.logged));
    }
  }
}

TEST(SensorStreamerTest, FullRawQueueStillFeedsSamples) {
  StreamRun r;
  // With the queue filled beforehand, neither new frame finds room. The old entries must stay, and
  // both samples must arrive all the same.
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
  // Moving the clock before the frame is served tells a time taken at arrival from one taken when
  // the streamer was made. The clock does not move afterwards, so it can be compared below.
  r.run({{standard_frame(2, 2), 1234ms}});
  auto s = r.samples->try_pop();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->timestamp, r.clock.unix_millis());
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
  // Here the rest after a failed read is 20 ms, so about five reads fit into the 100 ms below. The
  // limits of 2 and 10 allow for uneven scheduling.
  SensorStreamer streamer(port, std::make_shared<RawFrameQueue>(8), nullptr, log.logger(),
                          kSensorMinInterval, system_clock(), 20ms);
  std::stop_source stop;
  std::thread t([&] { streamer.run(stop.get_token()); });
  std::this_thread::sleep_for(100ms);
  auto before = std::chrono::steady_clock::now();
  stop.request_stop();
  t.join();
  // The bound leaves room for one whole 20 ms rest to run out before the thread sees the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 50ms);
  EXPECT_GE(port->reads.load(), 2);
  EXPECT_LE(port->reads.load(), 10);  // a spinning reader would have made thousands
}

// Bytes arrive when the test says; reads wait briefly for them.
class ArrivingPort : public SerialPort {
 public:
  void arrive(const std::string& bytes) {
    std::lock_guard lock(mu_);
    pending_ += bytes;
    cv_.notify_all();
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::unique_lock lock(mu_);
    // Returns after 10 ms even if nothing came. take() then gives 0, which the streamer sees as a
    // read time-out, and so the thread gets to look at its stop token and at borrowers.
    cv_.wait_for(lock, 10ms, [this] { return !pending_.empty(); });
    // Only read() is counted, not read_ready(), so a rising count shows that somebody is in the
    // waiting read.
    ++reads_;
    return take(buf, n);
  }
  Result<std::size_t> read_ready(char* buf, std::size_t n) override {
    std::lock_guard lock(mu_);
    return take(buf, n);
  }
  Result<std::size_t> write(std::string_view b) override { return b.size(); }
  Error close() override { return {}; }

 private:
  // The caller must hold mu_. Gives at most n bytes and leaves the rest pending; with nothing
  // pending it gives 0.
  std::size_t take(char* buf, std::size_t n) {
    const std::size_t got = std::min(n, pending_.size());
    std::copy_n(pending_.data(), got, buf);
    pending_.erase(0, got);
    return got;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  int reads_ = 0;
};

// The thread reads until the port is lent, the borrower reads (and rests) in
// its stead, and the thread takes the port back when the lease ends.
TEST(SensorStreamerTest, LentPortIsReadByTheBorrowerOnly) {
  auto port = std::make_shared<ArrivingPort>();
  auto raw = std::make_shared<RawFrameQueue>(kRawFrameQueueCapacity);
  auto samples = std::make_shared<SensorSampleQueue>(kSensorSampleQueueCapacity);
  testing::CapturedLog log;
  SensorStreamer streamer(port, raw, samples, log.logger());
  std::stop_source stop;
  std::thread reader([&] { streamer.run(stop.get_token()); });
  const std::string a = standard_frame(1, 2), b = standard_frame(2, 2), c = standard_frame(3, 2),
                    d = standard_frame(4, 2);

  port->arrive(a);
  EXPECT_EQ(raw->pop_for({}, 2s), a);
  // Lets the rest after a run out before the port is lent. Otherwise b would fall within it and be
  // dropped.
  std::this_thread::sleep_for(kSensorMinInterval + 10ms);

  BoundedQueue<uint64_t> granted(1);
  // The queue carries the lease number out of the callback and makes the test wait until the port
  // has really been granted.
  streamer.borrow([&granted](uint64_t lease) { granted.try_push(lease); });
  const std::optional<uint64_t> lease = granted.pop_for({}, 2s);
  ASSERT_TRUE(lease);
  const int reads = port->reads();
  port->arrive(b);
  // This is five times the port's 10 ms wait, and b is pending as well, so a thread that still
  // read would have raised the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(port->reads(), reads);  // the thread waits

  std::vector<std::string> taken;
  const SensorFrameSink sink = [&taken](std::string_view f) { taken.emplace_back(f); };
  // kRest tells that a frame went to the sink and that the rest after it has begun.
  EXPECT_EQ(streamer.take(sink), SensorStreamer::Take::kRest);
  EXPECT_EQ(taken, std::vector<std::string>{b});
  port->arrive(c);  // within the rest: checked and dropped when it ends
  // c is used up without reaching the sink, and kWait tells that there is nothing more to take for
  // now.
  EXPECT_EQ(streamer.take(sink), SensorStreamer::Take::kWait);
  EXPECT_EQ(taken, std::vector<std::string>{b});
  // Borrowed frames go to the sink and not to the raw queue. Their samples are still queued, which
  // the count of three at the end relies on.
  EXPECT_EQ(raw->size(), 0u);

  // A borrower that asks meanwhile gets the port when this lease ends.
  BoundedQueue<uint64_t> next(1);
  streamer.borrow([&next](uint64_t lease) { next.try_push(lease); });
  streamer.give_back(*lease);
  // By now the waiting borrower may hold the port. The repeated call names the old lease, so it
  // must leave the new one alone; the numbers differ, as checked below.
  streamer.give_back(*lease);  // once is enough
  const std::optional<uint64_t> next_lease = next.pop_for({}, 2s);
  ASSERT_TRUE(next_lease);
  EXPECT_NE(*next_lease, *lease);
  streamer.give_back(*next_lease);
  // Lets the rest that began with b end, so that d is not dropped.
  std::this_thread::sleep_for(kSensorMinInterval);
  port->arrive(d);
  EXPECT_EQ(raw->pop_for({}, 2s), d);
  // a, b and d, whoever read them (d's sample follows its frame)
  EXPECT_TRUE(testing::eventually([&] { return samples->size() == 3u; }));

  stop.request_stop();
  reader.join();
}

#ifndef NDEBUG
// The scan belongs to the port's holder: a borrower that reads on after its
// lease ended would scan beside the thread, which has the port again.
TEST(SensorStreamerDeathTest, TakeAfterTheLeaseEndedAborts) {
  // The reader thread is running when the death check is reached, and a plain fork would copy only
  // the calling thread. In this style the child starts the test program again and runs this test
  // from its beginning up to the check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto port = std::make_shared<ArrivingPort>();
  testing::CapturedLog log;
  SensorStreamer streamer(port, std::make_shared<RawFrameQueue>(kRawFrameQueueCapacity), nullptr,
                          log.logger());
  std::stop_source stop;
  std::thread reader([&] { streamer.run(stop.get_token()); });
  BoundedQueue<uint64_t> granted(1);
  streamer.borrow([&granted](uint64_t lease) { granted.try_push(lease); });
  const std::optional<uint64_t> lease = granted.pop_for({}, 2s);
  ASSERT_TRUE(lease);
  const SensorFrameSink sink = [](std::string_view) {};
  // The same call is allowed while the lease lasts. It finds no bytes, so it returns kWait.
  EXPECT_EQ(streamer.take(sink), SensorStreamer::Take::kWait);
  const int reads = port->reads();
  streamer.give_back(*lease);
  // give_back() alone does not show that the thread has resumed. A new read does, and only then is
  // the call below certain to meet a port held by the thread.
  ASSERT_TRUE(testing::eventually([&] { return port->reads() > reads; }));  // the thread reads
  EXPECT_DEATH(streamer.take(sink), "called off its thread");
  stop.request_stop();
  reader.join();
}
#endif

TEST(DecodeSensorSampleTest, AcceptsOnlyTheDaemonsLayout) {
  // Changes the length byte alone. With 84 in place of 85 the frame is one byte longer than it
  // claims.
  auto with_length = [](std::string f, int n) {
    f[1] = static_cast<char>(n);
    return f;
  };
  struct Case {
    const char* name;
    std::string frame;
    std::optional<Charging> want;
  };
  // The last three cases keep 85 bytes of packet data, so their length is right and they have to
  // fail on the packets themselves. Packet 21 appears twice to fill the place of 34. In the
  // overrun case 21 and 34 have both been given before packet 100, which needs 80 bytes and finds
  // 78.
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
    auto s = decode_sensor_sample(c.frame, clock);
    // Stops here on a mismatch, so that *c.want below has a value whenever s has one.
    ASSERT_EQ(s.has_value(), c.want.has_value());
    if (s) {
      EXPECT_EQ((Charging{s->charging_state, s->charge_sources}), *c.want);
      EXPECT_EQ(s->timestamp, clock.unix_millis());
    }
  }
}

}  // namespace
}  // namespace trundled
