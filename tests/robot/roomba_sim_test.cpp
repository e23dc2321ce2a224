// The daemon's serial path against the robot simulator on a pseudo-terminal.

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "rover/trundled/base/subprocess.h"
#include "rover/trundled/base/task_loop.h"
#include "rover/trundled/robot/auto_charge.h"
#include "rover/trundled/robot/sensor_stream.h"
#include "rover/trundled/robot/serial_adapter.h"
#include "tests/support/simulator.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;

// The build supplies the directory through TRUNDLED_BINARY_DIR. The simulator may not have been
// built, so SetUp() looks for this path before a test starts it.
const std::string kSim = TRUNDLED_BINARY_DIR "/tools/roomba-sim/roomba-sim";

class RoombaSim : public testing::Simulator {
 public:
  explicit RoombaSim(std::vector<std::string> args) : Simulator(kSim, std::move(args)) {}
};

// One hardware run: port, adapter and reader, as bring-up wires them.
struct Link {
  // The reader thread uses the queues, the log and the stop source through `this`, so `reader` has
  // to stay the last member. Members are destroyed in reverse order, which joins the thread before
  // anything it uses goes away.
  std::shared_ptr<SerialPort> port;
  std::shared_ptr<SerialAdapter> adapter;
  std::shared_ptr<RawFrameQueue> raw = std::make_shared<RawFrameQueue>(kRawFrameQueueCapacity);
  std::shared_ptr<SensorSampleQueue> samples =
      std::make_shared<SensorSampleQueue>(kSensorSampleQueueCapacity);
  testing::CapturedLog log;
  std::stop_source stop;
  std::jthread reader;

  explicit Link(const std::string& device, bool with_samples = true) {
    auto p = open_serial_port(device, 115200);
    // A constructor cannot use the ASSERT macros, so a port that does not open ends the test with
    // an exception.
    if (!p) throw std::runtime_error(p.error().message());
    port = std::move(*p);
    adapter = std::make_shared<SerialAdapter>(port, log.logger());
    if (!with_samples) samples = nullptr;
    reader =
        std::jthread([this, s = std::make_shared<SensorStreamer>(
                                port, raw, samples, log.logger())] { s->run(stop.get_token()); });
  }
  ~Link() {
    // The jthread's destructor joins run(), which watches this stop source and not the jthread's
    // own, so the stop has to be requested here before the members are destroyed.
    stop.request_stop();
    port->close().ignore();  // only releases the pty
  }

  // Waits for a frame whose charging fields satisfy `want`.
  template <class Pred>
  std::optional<SensorSample> wait_frame(Pred want) {
    // The deadline covers the whole search, and frames that do not match are used up on the way.
    // One pop may wait 1 s, so the call can last slightly longer than 10 s before it gives
    // nullopt.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = raw->pop_for(stop.get_token(), 1s);
      if (!f) continue;
      // This holds for each frame popped, also for one that `want` would turn down: a frame of
      // another size fails the test even if a match follows.
      EXPECT_EQ(f->size(), kSensorFrameSize);
      auto s = decode_sensor_sample(*f);
      if (s && want(*s)) return s;
    }
    return std::nullopt;
  }
};

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class RoombaSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kSim)) GTEST_SKIP() << "roomba-sim not built: " << kSim;
  }
  trundled::testing::TempDir dir_;
};

TEST_F(RoombaSimTest, StreamsDecodableFramesAndDocks) {
  RoombaSim sim({"-log", dir_.file("oi.log")});
  {
    // The inner scope ends the first link, with its reader joined and its port closed, before the
    // second one opens the same pty.
    Link link(sim.pty());
    ASSERT_FALSE(link.adapter->start_oi());
    ASSERT_FALSE(link.adapter->start_sensor_stream(kSensorPackets));
    ASSERT_FALSE(link.adapter->drive_direct(-200, 500));
    auto s = link.samples->pop_for(link.stop.get_token(), 10s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->charge_sources, 0);
    EXPECT_EQ(s->charging_state, 0);
  }
  // A second client on the same pty, as after a restart of the daemon.
  sim.send("dock");
  // This link sends no command. The log compared below holds just the first link's three, so the
  // frames read here come from the stream which that link asked for.
  Link link(sim.pty());
  auto charging = link.wait_frame([](const SensorSample& s) {
    return is_on_home_base(s.charge_sources) && s.charging_state == 2;
  });
  EXPECT_TRUE(charging);
  EXPECT_EQ(
      lines_of(dir_.file("oi.log")),
      (std::vector<std::string>{"start", "stream 100 21 34", "drive_direct right=500 left=-200"}));
}

TEST_F(RoombaSimTest, AutoChargeSendsARobotWithoutChargeBackToItsDock) {
  RoombaSim sim({"-log", dir_.file("oi.log"), "-nocharge", "-dock-delay", "100ms"});
  Link link(sim.pty());
  auto events = std::make_shared<EventQueue>(kEventQueueCapacity);
  // The 300 ms given here come back as waitingMs in the second event.
  auto controller =
      std::make_shared<AutoChargeController>(link.adapter, events, link.log.logger(), 300ms);
  TaskLoop loop("autocharge");
  // The feed is given the sample queue, while wait_frame() below pops from the raw queue, so the
  // two do not take frames from each other.
  AutoChargeFeed feed(loop, link.samples, controller);
  ASSERT_FALSE(link.adapter->start_sensor_stream(kSensorPackets));

  std::vector<std::string> seen;
  while (seen.size() < 2) {
    auto e = events->pop_for(link.stop.get_token(), 10s);
    // Each event has 10 s of its own. On a time-out the message tells how far the sequence got.
    ASSERT_TRUE(e) << "events so far: " << seen.size();
    seen.push_back(e->event + " " + e->data.dump());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"(autoCharge.timerStarted {"chargingState":0})",
                                            R"(autoCharge.seekDockIssued {"waitingMs":300})"}));
  EXPECT_TRUE(link.wait_frame([](const SensorSample& s) {
    return is_on_home_base(s.charge_sources) && s.charging_state == 2;
  }));
  auto log = lines_of(dir_.file("oi.log"));
  // Other commands are logged too, such as the stream request, so this looks for the line and does
  // not compare the whole log.
  EXPECT_NE(std::find(log.begin(), log.end(), "seek_dock"), log.end());
}

TEST_F(RoombaSimTest, ReaderSurvivesCorruptAndNoisyStreams) {
  RoombaSim sim({"-garbage"});
  Link link(sim.pty());
  ASSERT_FALSE(link.adapter->start_sensor_stream(kSensorPackets));
  // A first decoded frame shows that the stream is running before the simulator is told to corrupt
  // it.
  ASSERT_TRUE(link.wait_frame([](const SensorSample&) { return true; }));
  sim.send("corrupt");
  // The sample is ignored on purpose. The predicate runs only for a decoded frame, so it holds
  // once a good frame is popped with the failure already logged. In the logged hex, 13 is the
  // header 19 and 55 the length 85: 81 bytes for packet 100, two each for 21 and 34.
  EXPECT_TRUE(link.wait_frame(
      [&](const SensorSample&) { return link.log.contains("sensor checksum failed: 1355"); }));
}

}  // namespace
}  // namespace trundled
