// The control client against a loopback control server.

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include "rover/trundled/base/encoding.h"
#include "rover/trundled/robot/sensor_stream.h"
#include "tests/control/control_fakes.h"
#include "tests/robot/fake_serial_port.h"
#include "tools/rover-console/console_server.h"

namespace trundled::testing {
namespace {

using namespace std::chrono_literals;

// Runs the control client against a console server on loopback and checks both ends: the messages
// the server receives, and the port writes, log lines, console lines and events on the rover's
// side. The fixture starts the server, make_rig() builds a client aimed at it, and a Connection
// carries one Run of that client on its own thread. A test then calls connect() to learn the
// server's id for the link; next() drops messages of other ids, so connect() has to come before
// it. Messages are taken off the server as they are read, so one helper can consume what another
// would look for. Sleeps and time limits are chosen against the options the test sets, and must
// change together with them.
const std::string kStream = bytes({148, 3, 100, 21, 34});
const std::string kSeekDock = bytes({143});

// One Run of the client on a thread of its own.
class Connection {
 public:
  explicit Connection(WSClient& client) {
    auto done = std::make_shared<std::promise<Error>>();
    result_ = done->get_future();
    thread_ =
        std::jthread([&client, done](std::stop_token stop) { done->set_value(client.run(stop)); });
  }
  void stop() { thread_.request_stop(); }
  // The error Run returned, or nothing while it still runs after `timeout`.
  std::optional<Error> wait(std::chrono::milliseconds timeout = 3s) {
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  std::future<Error> result_;
  // Declared after result_ and therefore destroyed first: a jthread requests stop and joins in its
  // destructor, so leaving a scope ends the Run even if the test never called stop().
  std::jthread thread_;
};

class ControlLink : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ConsoleServer::start({});
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
  }

  // Builds the rig against the server; `tweak` adjusts the options first,
  // `wire` the client's parts (see Rig).
  void make_rig(std::shared_ptr<ToggleController> headlight = nullptr,
                std::function<void(WSClientOptions&)> tweak = {},
                std::function<void(Config&)> configure = {},
                const std::function<void(WSClientDeps&)>& wire = {}) {
    Config config = test_config();
    set_server_url(config, server_->url());
    if (configure) configure(config);
    WSClientOptions options = fast_options();
    options.sensor_idle = 10s;  // no watchdog unless a test asks for it
    options.ping_every = 10s;
    options.reboot_delay = 60s;
    if (tweak) tweak(options);
    rig_ =
        std::make_unique<Rig>(config, options, std::move(headlight), nullptr, std::string(), wire);
  }

  // The next message from the rover that is not a sensor frame.
  // The next message of the latest connection other than a sensor message;
  // what an earlier connection sent before it ended is skipped.
  Json next(std::chrono::milliseconds timeout = 3s) {
    while (auto m = server_->wait_message(ConsoleServer::kControlPath, timeout)) {
      if (m->connection != last_connection_) continue;
      Json j = Json::parse(m->data);
      if (j["type"] != "sensor") return j;
    }
    ADD_FAILURE() << "no message from the rover";
    return Json();
  }
  Json next_of_type(const std::string& type) {
    for (int i = 0; i < 20; ++i) {
      Json j = next();
      if (j.is_null() || j["type"] == type) return j;
    }
    return Json();
  }
  int connect() {
    auto id = server_->wait_connection(ConsoleServer::kControlPath, 3s, last_connection_);
    EXPECT_TRUE(id);
    last_connection_ = id.value_or(0);
    return last_connection_;
  }

  std::unique_ptr<ConsoleServer> server_;
  std::unique_ptr<Rig> rig_;
  int last_connection_ = 0;
};

TEST_F(ControlLink, HelloStateAndCommands) {
  auto headlight = std::make_shared<FakeToggle>();
  make_rig(headlight);
  Connection run(*rig_->client);
  const int conn = connect();

  Json hello = next();
  std::vector<std::string> keys;
  for (auto it = hello.begin(); it != hello.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "name", "battery", "maxWheelSpeed", "media",
                                            "cameraServo", "audio", "horn", "headlight", "laser",
                                            "private"}));
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["name"], "rover-1");
  EXPECT_EQ(hello["cameraServo"], to_json(CameraServoConfig{}));
  EXPECT_EQ(hello["headlight"], to_json(headlight->configuration()));
  EXPECT_EQ(hello["laser"], to_json(GPIOToggleConfig{}));
  EXPECT_TRUE(rig_->log.contains("sending hello (camera servo enabled=false pin=0)"));
  EXPECT_TRUE(
      rig_->port->wait_for([](const auto& w) { return !w.empty() && w.front() == kStream; }));

  EXPECT_EQ(json_compact(next()),
            R"({"state":{"headlightOn":false,"laserOn":null},"type":"roverState"})");

  // Skipped messages get nothing; the next command is answered.
  ASSERT_FALSE(server_->send_text(conn, R"({"type":"drive","driveDirect":{"left":5,"right":5}})"));
  ASSERT_FALSE(server_->send_text(conn, "{not json"));
  rig_->port->clear();
  ASSERT_FALSE(server_->send_text(conn, R"({"id":"d1","driveDirect":{"left":-200,"right":500}})"));
  EXPECT_EQ(json_compact(next()), R"({"type":"ack","id":"d1","status":"ok"})");
  EXPECT_EQ(rig_->port->writes().at(0), bytes({145, 1, 244, 255, 56}));
  EXPECT_TRUE(rig_->log.contains("invalid command: "));

  // One state message per change, none on a repeat.
  ASSERT_FALSE(server_->send_text(conn, R"({"id":"h1","headlight":{"action":"on"}})"));
  Json a = next(), b = next();
  if (a["type"] == "roverState") std::swap(a, b);
  EXPECT_EQ(json_compact(a), R"({"type":"ack","id":"h1","status":"ok"})");
  EXPECT_EQ(json_compact(b),
            R"({"state":{"headlightOn":true,"laserOn":null},"type":"roverState"})");
  ASSERT_FALSE(server_->send_text(conn, R"({"id":"h2","headlight":{"action":"on"}})"));
  EXPECT_EQ(next()["id"], "h2");
  ASSERT_FALSE(server_->send_text(conn, R"({"id":"s1","sensorStream":{"enable":false}})"));
  EXPECT_EQ(next()["id"], "s1");

  // Robot control shut down: commands are refused on the open connection.
  ASSERT_FALSE(rig_->client->prepare_shutdown());
  ASSERT_FALSE(server_->send_text(conn, R"({"id":"x","driveDirect":{"left":1,"right":1}})"));
  EXPECT_EQ(json_compact(next()),
            R"({"type":"ack","id":"x","status":"error","error":"trundled is stopping"})");

  run.stop();
  auto result = run.wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message(), "context canceled");
  auto closed = server_->wait_closed(conn, 3s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "context done");
}

TEST_F(ControlLink, SpeechIsQueuedAndOutlivesTheConnection) {
  TempDir daemon_dir;
  make_rig(
      nullptr, [&](WSClientOptions& o) { o.voxhelm.program = daemon_dir.file("voxhelm-daemon"); },
      [](Config& c) { c.audio.tts_enabled = true; });
  StandIns& programs = StandIns::get();
  programs.clear();
  programs.flite_holds(true);
  auto connection = std::make_unique<Connection>(*rig_->client);
  int conn = connect();
  EXPECT_EQ(next()["type"], "hello");
  auto say = [&](const std::string& id, const std::string& text) {
    EXPECT_FALSE(server_->send_text(conn, R"({"id":")" + id + R"(","tts":{"engine":"f","text":")" +
                                              text + R"(","speak":true}})"));
    Json ack = next_of_type("ack");
    return ack.value("error", std::string(ack["status"]));
  };
  EXPECT_EQ(say("t1", "one"), "ok");
  ASSERT_TRUE(programs.wait_call("flite -voice rms -t one", 3s)) << "the worker speaks";
  EXPECT_EQ(say("t2", "two"), "ok");
  EXPECT_EQ(say("t3", "three"), "ok");
  EXPECT_EQ(say("t4", "four"), "tts busy");
  EXPECT_TRUE(eventually(
      [&] { return rig_->log.contains("voxhelm warmup failed: start voxhelm daemon: "); }));

  // The connection ends while "one" is being spoken: it is cut off and
  // reported; "two" and "three" wait for the next connection.
  connection->stop();
  ASSERT_TRUE(connection->wait());
  std::vector<std::string> speech_errors;
  for (const RoverEvent& e : rig_->take_events())
    if (e.event == "tts.error") speech_errors.push_back(json_compact(e.data));
  EXPECT_EQ(speech_errors,
            std::vector<std::string>{R"x({"error":"tts exec failed: signal: killed ()"})x"});
  EXPECT_TRUE(rig_->log.contains("tts failed: tts exec failed: signal: killed ()"));

  programs.flite_holds(false);
  connection = std::make_unique<Connection>(*rig_->client);
  conn = connect();
  EXPECT_TRUE(programs.wait_call("flite -voice rms -t three", 3s));
  std::vector<std::string> spoken;
  for (const auto& c : programs.calls())
    if (c.rfind("flite", 0) == 0) spoken.push_back(c);
  EXPECT_EQ(spoken, (std::vector<std::string>{"flite -voice rms -t one", "flite -voice rms -t two",
                                              "flite -voice rms -t three"}));
  connection->stop();
}

TEST_F(ControlLink, SensorFramesBecomeSensorMessages) {
  make_rig();
  std::string frame(88, '\0');
  frame[0] = 19;
  frame[1] = 85;
  rig_->frames->try_push(frame);  // waiting from before the connection
  Connection run(*rig_->client);
  connect();
  auto m = server_->wait_message(ConsoleServer::kControlPath, 3s);
  for (int i = 0; m && Json::parse(m->data)["type"] != "sensor" && i < 5; ++i)
    m = server_->wait_message(ConsoleServer::kControlPath, 3s);
  ASSERT_TRUE(m);
  Json sensor = Json::parse(m->data);
  std::vector<std::string> keys;
  for (auto it = sensor.begin(); it != sensor.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "ts", "data"}));
  EXPECT_EQ(sensor["data"].get<std::string>().size(), 120u);
  EXPECT_EQ(sensor["data"].get<std::string>().substr(0, 4), "E1UA");
  EXPECT_TRUE(sensor["ts"].is_number_integer());
}

// The robot's port on a pseudo-terminal, keeping count of the bytes each
// thread took from it.
class CountingPort : public SerialPort {
 public:
  explicit CountingPort(std::unique_ptr<SerialPort> port) : port_(std::move(port)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override { return count(port_->read(buf, n)); }
  Result<std::size_t> read_ready(char* buf, std::size_t n) override {
    return count(port_->read_ready(buf, n));
  }
  Result<std::size_t> write(std::string_view bytes) override { return port_->write(bytes); }
  Error close() override { return port_->close(); }
  // SerialPort has versions of its own for this, hold_reopening() and read_ready(), as FakePort
  // compiles without them. A forwarding line lost here would go unnoticed by the compiler, but the
  // call would no longer reach the wrapped port.
  int descriptor() const override { return port_->descriptor(); }
  void hold_reopening(bool held) override { port_->hold_reopening(held); }

  // Bytes taken by `thread`, or by every thread but `thread`.
  std::size_t taken_by(std::thread::id thread) const {
    std::lock_guard lock(mu_);
    auto it = taken_.find(thread);
    return it == taken_.end() ? 0 : it->second;
  }
  std::size_t taken_by_others(std::thread::id thread) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [id, bytes] : taken_)
      if (id != thread) n += bytes;
    return n;
  }

 private:
  // The wrapped read has finished before this is entered, so a thread blocked in a read does not
  // hold the lock against the others. Bytes are booked to the calling thread; a failed read adds
  // nothing and is passed on unchanged.
  Result<std::size_t> count(Result<std::size_t> got) {
    if (got) {
      std::lock_guard lock(mu_);
      taken_[std::this_thread::get_id()] += *got;
    }
    return got;
  }
  std::unique_ptr<SerialPort> port_;
  mutable std::mutex mu_;
  std::map<std::thread::id, std::size_t> taken_;
};

// While a connection is up its I/O thread reads the robot's port, and the
// sensor reader thread takes none of the bytes; once the connection has ended
// the thread reads them again.
TEST_F(ControlLink, TheConnectionReadsTheRobotsPortInTheReadersStead) {
  PtyPair robot;
  auto opened = open_serial_port(robot.slave(), 115200);
  ASSERT_TRUE(opened) << opened.error().message();
  auto port = std::make_shared<CountingPort>(std::move(*opened));
  auto raw = std::make_shared<RawFrameQueue>(kRawFrameQueueCapacity);
  CapturedLog log;
  auto reader = std::make_shared<SensorStreamer>(port, raw, nullptr, log.logger());
  std::jthread reading([reader](std::stop_token stop) { reader->run(stop); });
  const std::thread::id reader_thread = reading.get_id();
  make_rig(nullptr, {}, {}, [&](WSClientDeps& deps) {
    deps.sensor_frames = raw;
    deps.sensor_reader = reader;
  });

  // Sends `frame` again after each rate-limit interval until `done` holds.
  auto send_until = [&](const std::string& frame, const std::function<bool()>& done) {
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(::write(robot.master(), frame.data(), frame.size()),
                static_cast<ssize_t>(frame.size()));
      if (eventually(done, kSensorMinInterval + 20ms)) return true;
    }
    return false;
  };
  auto sent_as_message = [this](const std::string& frame) {
    return [this, data = base64_encode(frame)] {
      while (auto m = server_->wait_message(ConsoleServer::kControlPath, Duration(0ms)))
        if (m->data.find(data) != std::string::npos) return true;
      return false;
    };
  };

  Connection run(*rig_->client);
  connect();
  ASSERT_TRUE(
      send_until(standard_frame(1, 0), [&] { return port->taken_by_others(reader_thread) > 0; }));
  // The port is lent until the connection ends: until then the thread takes
  // no more bytes.
  const std::size_t thread_took = port->taken_by(reader_thread);
  const std::string lent = standard_frame(2, 0);
  EXPECT_TRUE(send_until(lent, sent_as_message(lent)));
  EXPECT_EQ(port->taken_by(reader_thread), thread_took);

  run.stop();
  ASSERT_TRUE(run.wait());
  const std::string back = standard_frame(3, 0);
  EXPECT_TRUE(send_until(back, [&] {
    while (auto f = raw->try_pop())
      if (*f == back) return true;
    return false;
  }));
  EXPECT_GT(port->taken_by(reader_thread), thread_took);
}

TEST_F(ControlLink, EndsOnOversizedMessageAndOnUnansweredPings) {
  make_rig(nullptr, [](WSClientOptions& o) { o.ping_every = 100ms; });
  {
    Connection run(*rig_->client);
    const int conn = connect();
    std::this_thread::sleep_for(300ms);  // pings are answered: the link holds
    EXPECT_FALSE(run.wait(0ms));
    ASSERT_FALSE(
        server_->send_text(conn, R"({"id":"1","type":")" + std::string(40000, 'x') + "\"}"));
    EXPECT_TRUE(run.wait());
  }
  server_->answer_pings(false);
  Connection run(*rig_->client);
  connect();
  const auto start = std::chrono::steady_clock::now();
  auto result = run.wait(3s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(ControlLink, LinkRestoredBeforeTheSeekDelayThenLostForLonger) {
  make_rig(nullptr, [](WSClientOptions& o) { o.dock_seek_delay = 400ms; });
  {
    Connection run(*rig_->client);
    ASSERT_FALSE(server_->close(connect(), 1001, "going away"));
    EXPECT_TRUE(run.wait());
  }
  EXPECT_EQ(rig_->console_count("Control server connection lost. Automatic dock seek in 1 minute; "
                                "rover reboot in 6 minutes if the connection is not restored."),
            1u);
  {
    Connection run(*rig_->client);
    connect();
    EXPECT_EQ(next()["type"], "hello");
    EXPECT_EQ(rig_->console_count("Control server connected."), 2u);  // first connection too
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(rig_->port->count(kSeekDock), 0u);
    server_->drop(last_connection_);
    EXPECT_TRUE(run.wait());
  }
  // A new outage: failed dials do not restart the delay.
  server_.reset();
  EXPECT_TRUE(rig_->client->run({}));
  EXPECT_TRUE(rig_->port->wait_for(
      [](const auto& w) { return std::count(w.begin(), w.end(), kSeekDock) == 1; }));
  EXPECT_TRUE(rig_->client->run({}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig_->port->count(kSeekDock), 1u);
}

TEST_F(ControlLink, SensorWatchdogEpisodes) {
  make_rig(nullptr, [](WSClientOptions& o) {
    o.sensor_idle = 40ms;
    o.recovery_pause = 80ms;
  });
  Connection run(*rig_->client);
  connect();
  const std::string start = bytes({128});
  auto recoveries = [&](std::size_t n) {
    return rig_->port->wait_for([&](const auto& w) {
      return static_cast<std::size_t>(std::count(w.begin(), w.end(), start)) >= n;
    });
  };
  ASSERT_TRUE(recoveries(3));
  rig_->port->clear();
  ASSERT_TRUE(recoveries(1));  // the fourth recovery is in its pause now
  // A frame ends the episode, even one that comes in the middle of a later
  // recovery of it (here during its pause): that recovery's lines still belong
  // to the old episode, and the next silence opens another.
  rig_->frames->try_push(std::string(88, '\0'));
  rig_->port->clear();
  ASSERT_TRUE(recoveries(2));
  run.stop();
  run.wait();

  EXPECT_EQ(rig_->console_count("Sensor watchdog is restarting the Roomba sensor stream after "),
            2u);
  EXPECT_EQ(
      rig_->console_count("Sensor watchdog successfully sent the sensor-stream restart commands."),
      2u);
  // Every attempt: Start, then the stream request after the pause.
  auto writes = rig_->port->writes();
  for (std::size_t i = 0; i + 1 < writes.size(); ++i)
    if (writes[i] == start) {
      EXPECT_EQ(writes[i + 1], kStream);
    }
  int restarts = 0, oks = 0;
  for (const RoverEvent& e : rig_->take_events()) {
    if (e.event == "sensorWatchdog.restart") {
      ++restarts;
      EXPECT_GE(e.data["idleMs"].get<int64_t>(), 40);
    }
    oks += e.event == "sensorWatchdog.ok";
  }
  EXPECT_GE(restarts, 5);
  EXPECT_GE(oks, 5);
}

TEST_F(ControlLink, ASlowCommandKeepsTheLinkAliveAndTheOrder) {
  // amixer hangs until its limit, three times over; pings must be answered
  // meanwhile and sensor messages keep going out.
  make_rig(nullptr, [](WSClientOptions& o) {
    o.mixer_timeout = 300ms;
    o.ping_every = 50ms;
    o.ping_timeout = 200ms;
  });
  Connection run(*rig_->client);
  const int conn = connect();
  EXPECT_EQ(next()["type"], "hello");
  StandIns::get().amixer_hangs(true);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_FALSE(server_->send_text(conn, R"({"id":"a1","audioLevels":{"ttsGain":0.5}})"));
  ASSERT_FALSE(server_->send_text(conn, R"({"id":"d1","driveDirect":{"left":7,"right":7}})"));
  std::jthread frames([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      rig_->frames->try_push(std::string(88, '\0'));
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<std::string> acks;
  int sensors_before_acks = 0;
  while (auto m = server_->wait_message(ConsoleServer::kControlPath, 3s)) {
    Json j = Json::parse(m->data);
    if (j["type"] == "ack") acks.push_back(j["id"]);
    sensors_before_acks += j["type"] == "sensor" && acks.empty();
    if (j["id"] == "d1") break;
  }
  const auto took = std::chrono::steady_clock::now() - sent;
  StandIns::get().amixer_hangs(false);
  EXPECT_EQ(acks, (std::vector<std::string>{"a1", "d1"}));
  EXPECT_GE(sensors_before_acks, 8);
  EXPECT_GE(took, 900ms);
  EXPECT_FALSE(run.wait(0ms)) << "the link held";
  EXPECT_TRUE(rig_->log.contains(
      "audio-levels: amixer set TTSMaster=75% failed: timed out after 300ms ()"));
  EXPECT_EQ(rig_->port->count(bytes({145, 0, 7, 0, 7})), 1u);

  // A stop while amixer runs ends the wait for it at once.
  StandIns::get().amixer_hangs(true);
  ASSERT_FALSE(server_->send_text(conn, R"({"id":"a2","audioLevels":{}})"));
  std::this_thread::sleep_for(100ms);
  const auto stopping = std::chrono::steady_clock::now();
  run.stop();
  EXPECT_TRUE(run.wait(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 800ms);
  StandIns::get().amixer_hangs(false);
}

TEST_F(ControlLink, SensorWatchdogSpacingAndFailures) {
  make_rig(nullptr, [](WSClientOptions& o) {
    o.sensor_idle = 30ms;
    o.recovery_spacing = 10s;
  });
  rig_->port->fail_with("write /dev/ttyUSB0: input/output error");
  Connection run(*rig_->client);
  connect();
  std::this_thread::sleep_for(400ms);
  run.stop();
  run.wait();
  std::vector<std::string> names;
  for (const RoverEvent& e : rig_->take_events())
    if (e.event != "daemon.notice") names.push_back(e.event);
  EXPECT_EQ(names, (std::vector<std::string>{"sensorWatchdog.restart", "sensorWatchdog.error"}));
  EXPECT_EQ(
      rig_->console_count("Sensor watchdog recovery failed while starting the Roomba OI: write "
                          "/dev/ttyUSB0: input/output error"),
      1u);
  EXPECT_TRUE(
      rig_->log.contains("watchdog start OI failed: write /dev/ttyUSB0: input/output error"));
  EXPECT_TRUE(rig_->log.contains("sensor stream init failed: write /dev/ttyUSB0"));
}

}  // namespace
}  // namespace trundled::testing
