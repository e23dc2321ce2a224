// Faults from outside, one at a time, against the real program: the control
// server going away or flooding it, the robot's adapter pulled or the robot
// falling silent, sound and speech programs missing, failing or hanging, the
// disk refusing the configuration, and the daemon killed mid-save. Each row
// checks that the robot is stopped or still controlled as it must be, that
// nothing was acknowledged that was not done, that the daemon lives on (or
// ends with status 0 on SIGTERM), and that it holds no more threads,
// descriptors or children after the recovery than before the fault.
//
// Rows that take minutes run only with TRUNDLED_PROOF=1 (make proof).

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>

#include "rover/trundled/base/encoding.h"
#include "tests/e2e/rover_fixture.h"
#include "tests/support/process_stats.h"
#include "tests/support/raw_ws_server.h"
#include "tests/support/server_frame.h"

namespace trundled {
namespace {

using Steady = std::chrono::steady_clock;
using testing::Footprint;

bool proof_run() {
  const char* v = std::getenv("TRUNDLED_PROOF");
  return v != nullptr && std::string(v) == "1";
}
constexpr const char* kSlowRow = "slow row: runs only with TRUNDLED_PROOF=1 (make proof)";

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr std::string_view kMgmt = ConsoleServer::kManagementPath;

// Drive Direct 100/100 as the robot receives it.
const std::string kDrive100 = testing::bytes({145, 0, 100, 0, 100});
const std::string kDriveCommand = R"({"id":"%","driveDirect":{"left":100,"right":100}})";

class FaultTable : public RoverOnStandIn {
 protected:
  pid_t pid() const { return daemon_->pid(); }
  std::string console() { return slurp(dir_.file("console")); }
  bool console_shows(const std::string& line, std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return console().find(line) != std::string::npos; }, limit);
  }

  // The daemon with both channels up: control (its hello and a sensor
  // message came) and management (its hello came).
  int connect_both(const DaemonOptions& options = {}, std::chrono::milliseconds limit = 15s) {
    const int conn = connect_daemon(options, limit);
    auto mgmt = server_->wait_connection(kMgmt, Duration(15s));
    EXPECT_TRUE(mgmt) << daemon_log();
    EXPECT_TRUE(next_of_type("hello", 10s, kMgmt).is_object()) << daemon_log();
    return conn;
  }

  // A drive command on `conn` is acknowledged ok and its bytes reach the robot.
  void expect_driving(int conn, const std::string& id) {
    std::string text = kDriveCommand;
    text.replace(text.find('%'), 1, id);
    const auto sent = Steady::now();
    Json ack = command(conn, text);
    EXPECT_EQ(json_compact(ack), R"({"type":"ack","id":")" + id + R"(","status":"ok"})")
        << daemon_log();
    EXPECT_TRUE(robot_.arrival(kDrive100, sent, 2s)) << "the drive command never reached the robot";
  }

  // The daemon's footprint once it has settled: the same in readings 100 ms
  // apart for half a second. A channel's hello reaches the server before the
  // channel has started all of its threads.
  Footprint settled_footprint() {
    Footprint last = testing::footprint(pid());
    int same = 0;
    for (auto until = Steady::now() + 10s; same < 5 && Steady::now() < until; ++same) {
      std::this_thread::sleep_for(100ms);
      const Footprint now = testing::footprint(pid());
      if (!(now == last)) same = -1;
      last = now;
    }
    return last;
  }

  // The footprint comes back to `before` (connections that were made anew
  // have the same threads and descriptors as the ones they replaced).
  void expect_footprint(const Footprint& before, std::chrono::milliseconds limit = 10s) {
    Footprint now;
    EXPECT_TRUE(eventually(
        [&] {
          now = testing::footprint(pid());
          return now == before;
        },
        limit))
        << "before the fault: " << before << "; after the recovery: " << now;
  }

  // After the recovery: the robot is driven on `conn`, the daemon holds what
  // it held before the fault, and SIGTERM ends it with status 0.
  void expect_recovered(int conn, const Footprint& before) {
    expect_driving(conn, "after");
    expect_footprint(before);
    EXPECT_EQ(stop_daemon(), 0) << daemon_log();
  }

  // Sensor messages flow again after `what` (messages received before are
  // dropped first).
  void expect_frames_after(const std::function<void()>& what, const std::string& name) {
    drain();
    what();
    const auto at = Steady::now();
    EXPECT_TRUE(next_of_type("sensor", 10s).is_object()) << "frames never flowed again\n"
                                                         << daemon_log();
    std::cout << "sensor messages again " << seconds(Steady::now() - at) << " s after " << name
              << "\n";
  }

  // The next event `name` on the management channel.
  Json next_event(const std::string& name, std::chrono::milliseconds limit = 10s) {
    for (auto until = Steady::now() + limit; Steady::now() < until;) {
      Json event = next_of_type("event", 1s, kMgmt);
      if (event.is_object() && event["event"] == name) return event;
    }
    return nullptr;
  }

  // Takes every message received so far.
  void drain() {
    while (server_->wait_message(Duration(1ms))) {
    }
  }

  // The management command's acknowledgement.
  Json management_command(const std::string& text) {
    auto mgmt = server_->latest_connection(kMgmt);
    EXPECT_TRUE(mgmt);
    if (!mgmt) return nullptr;
    EXPECT_FALSE(server_->send_text(*mgmt, text));
    return next_of_type("ack", 10s, kMgmt);
  }

  // Starts a new server on the port of the old one.
  void restart_server(uint16_t port) {
    ConsoleServer::Options options;
    options.port = port;
    auto server = ConsoleServer::start(options);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
};

// ---- The control server -------------------------------------------------

TEST_F(FaultTable, ServerGoesAwayAndComesBack) {
  connect_both();
  const Footprint before = settled_footprint();
  const uint16_t port = server_->port();

  // The server process ends while the daemon streams sensor messages to it
  // (its messages are cut off mid-write), and a new one takes the port.
  server_.reset();
  const auto dropped = Steady::now();
  restart_server(port);
  std::atomic<int> open{0}, most{0};
  server_->on_connection([&](int, const std::string& path, bool opened) {
    if (path != ConsoleServer::kControlPath) return;
    const int n = opened ? ++open : --open;
    most = std::max(most.load(), n);
  });
  auto again = server_->wait_connection(ConsoleServer::kControlPath, Duration(15s));
  ASSERT_TRUE(again) << daemon_log();
  const auto back = Steady::now() - dropped;
  std::cout << "control link back " << seconds(back) << " s after the server went\n";
  // The first ending of a run is followed by a 1 s pause.
  EXPECT_GE(back, 950ms);
  EXPECT_LE(back, 6s);
  EXPECT_TRUE(console_shows(
      "Control server connection lost. Automatic dock seek in 1 minute; rover reboot in 6 "
      "minutes if the connection is not restored."))
      << console();
  EXPECT_TRUE(console_shows("Control server connected.")) << console();
  ASSERT_TRUE(next_of_type("hello").is_object());
  expect_driving(*again, "d1");

  // The server drops the new link: the next pause is 2 s.
  server_->drop(*again);
  const auto second_drop = Steady::now();
  auto third = server_->wait_connection(ConsoleServer::kControlPath, Duration(15s), *again);
  ASSERT_TRUE(third) << daemon_log();
  std::cout << "control link back " << seconds(Steady::now() - second_drop)
            << " s after the second drop\n";
  EXPECT_GE(Steady::now() - second_drop, 1950ms);
  ASSERT_TRUE(next_of_type("hello").is_object());
  // Management reconnects 2 s after its own connection went.
  ASSERT_TRUE(server_->wait_connection(kMgmt, Duration(15s)));
  expect_recovered(*third, before);
  EXPECT_EQ(most.load(), 1) << "two control connections open at once";
}

TEST_F(FaultTable, UnansweredPingsEndTheLinkAndALongOutageSeeksTheDock) {
  if (!proof_run()) GTEST_SKIP() << kSlowRow;
  const int conn = connect_both();
  const Footprint before = settled_footprint();
  const uint16_t port = server_->port();

  // Pings every 15 s, each answered within 5 s: the link ends within 20 s of
  // the last good ping, which came before the server fell silent.
  server_->answer_pings(false);
  const auto silent = Steady::now();
  ASSERT_TRUE(server_->wait_closed(conn, Duration(30s))) << daemon_log();
  const auto ended = Steady::now();
  std::cout << "link ended " << seconds(ended - silent) << " s after the pongs stopped\n";
  EXPECT_LE(ended - silent, 20500ms);

  // The server goes away before the daemon dials again: a long outage.
  server_.reset();
  const auto outage = Steady::now();
  EXPECT_TRUE(console_shows("Control server connection lost.", 5s)) << console();
  const std::string seek =
      "Control server has been disconnected for 1 minute. Seeking the dock now.";
  ASSERT_TRUE(console_shows(seek, 70s)) << console();
  const auto seek_at = robot_.arrival(testing::bytes({143}), outage);
  ASSERT_TRUE(seek_at) << "no Seek Dock on the robot's wire";
  std::cout << "dock seek " << seconds(*seek_at - ended) << " s after the link ended\n";
  EXPECT_GE(*seek_at - ended, 59s);
  EXPECT_LE(*seek_at - ended, 63s);

  // The server comes back: the daemon finds it within its longest pause
  // (32 s) and a dial.
  restart_server(port);
  auto again = server_->wait_connection(ConsoleServer::kControlPath, Duration(45s));
  ASSERT_TRUE(again) << daemon_log();
  std::cout << "control link back " << seconds(Steady::now() - outage)
            << " s after the outage began\n";
  ASSERT_TRUE(next_of_type("hello").is_object());
  EXPECT_TRUE(console_shows("Control server connected.")) << console();
  ASSERT_TRUE(server_->wait_connection(kMgmt, Duration(15s)));
  expect_recovered(*again, before);
}

TEST_F(FaultTable, OversizedMessagesEndTheConnection) {
  int conn = connect_both();
  const Footprint before = settled_footprint();
  const long peak_before = testing::status_kb(pid(), "VmHWM");
  const std::string huge = R"({"id":"x","raw":")" + std::string(2 << 20, 'A') + "\"}";

  for (std::string_view path : {ConsoleServer::kControlPath, kMgmt}) {
    SCOPED_TRACE(std::string(path));
    auto current = server_->latest_connection(path);
    ASSERT_TRUE(current);
    const auto sent = Steady::now();
    // The write may fail: the daemon closes while it goes out.
    server_->send_text(*current, huge).ignore();
    ASSERT_TRUE(server_->wait_closed(*current, Duration(5s))) << "the connection stayed up";
    auto next = server_->wait_connection(path, Duration(15s), *current);
    ASSERT_TRUE(next) << daemon_log();
    std::cout << path << ": connection ended and made anew in " << seconds(Steady::now() - sent)
              << " s\n";
    ASSERT_TRUE(next_of_type("hello", 10s, path).is_object());
    if (path == ConsoleServer::kControlPath) conn = *next;
  }
  // Nothing of the refused messages was acknowledged or done.
  EXPECT_EQ(robot_.received().find(std::string(64, 'A')), std::string::npos);
  // Each message was refused by its header, never held whole: the peak
  // resident size grew by less than one message (about 30 kB in the optimised
  // build; the sanitizers' allocator keeps freed memory a while, about 1.1 MB).
  const long peak_after = testing::status_kb(pid(), "VmHWM");
  std::cout << "peak resident size " << peak_before << " kB before, " << peak_after
            << " kB after\n";
  // ThreadSanitizer's shadow of the socket buffers makes the figure its own.
  bool thread_sanitizer = false;
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  thread_sanitizer = true;
#endif
#endif
  if (!testing::emulated(pid()) && !thread_sanitizer) {
    EXPECT_LT(peak_after - peak_before, 2048);
  }
  expect_recovered(conn, before);
}

TEST_F(FaultTable, FloodOfCommands) {
  if (!proof_run()) GTEST_SKIP() << kSlowRow;
  const int conn = connect_both();
  const Footprint before = settled_footprint();
  const long rss_before = testing::status_kb(pid(), "VmRSS");
  constexpr int kCount = 30000;  // 1000 a second for 30 s

  std::thread sender([&] {
    const auto start = Steady::now();
    for (int i = 0; i < kCount; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
      const int speed = i % 200 - 100;
      server_
          ->send_text(conn, R"({"id":"f)" + std::to_string(i) + R"(","driveDirect":{"left":)" +
                                std::to_string(speed) + R"(,"right":)" + std::to_string(speed) +
                                "}}")
          .ignore();
    }
  });
  std::set<std::string> acked;
  int errors = 0, sensors = 0;
  long rss_peak = rss_before;
  const auto start = Steady::now();
  auto next_sample = start;
  while (Steady::now() - start < 45s && static_cast<int>(acked.size()) < kCount) {
    if (Steady::now() >= next_sample) {
      rss_peak = std::max(rss_peak, testing::status_kb(pid(), "VmRSS"));
      next_sample += 100ms;
    }
    auto m = server_->wait_message(ConsoleServer::kControlPath, Duration(100ms));
    if (!m) continue;
    Json j = Json::parse(m->data);
    if (j["type"] == "sensor") ++sensors;
    if (j["type"] == "ack") {
      acked.insert(j["id"].get<std::string>());
      errors += j["status"] != "ok";
    }
  }
  const double took = seconds(Steady::now() - start);
  sender.join();
  std::cout << "flood: " << acked.size() << " acknowledgements (" << errors << " errors) in "
            << took << " s, " << sensors / took << " sensor messages a second, resident size "
            << rss_before << " kB before, peak " << rss_peak << " kB\n";
  EXPECT_EQ(static_cast<int>(acked.size()), kCount);
  EXPECT_EQ(errors, 0);
  // The robot streams a frame every 15 ms and the daemon passes one in 50 ms.
  EXPECT_GE(sensors / took, 15.0);
  // The connection holds at most two unread messages and ends itself when
  // more than 1 MiB waits to be sent, so the flood may grow the daemon by
  // those buffers and the allocator's slack, not by what it was sent (9 MB).
  EXPECT_LT(rss_peak - rss_before, 4096);
  expect_recovered(conn, before);
}

// What a flood of pings may add to the daemon's resident size: a pong answers
// the latest ping only, so the flood leaves at most one pong waiting, beside
// the sensor messages queued for a server that takes nothing (the connection
// ends itself past 1 MiB of them) and the allocator's slack. The daemon grew
// by 16 to 240 kB in the 8 s and 30 s floods; when each ping queued a pong of
// its own, it grew from 6.5 MB to 456 MB in 8 s.
constexpr long kPingFloodGrowthKb = 2048;

TEST_F(FaultTable, ServerFloodsPingsAndStopsReading) {
  // The server in raw bytes; the management channel goes through it to the
  // reference server.
  testing::RawWsServer raw({.relay_port = server_->port()});
  start_daemon(robot_.device(), {.url = raw.url()});
  std::unique_ptr<testing::RawWsConnection> link = raw.accept({}, 15s);
  ASSERT_TRUE(link) << daemon_log();
  // Whether a message that starts with `start` comes on `c` before the link
  // ends (other frames are dropped).
  auto comes = [](testing::RawWsConnection& c, const std::string& start,
                  std::chrono::milliseconds limit) {
    auto until = [&](const testing::ClientRead& r) {
      return r.describe().rfind(start, 0) == 0 || r.kind != testing::ClientRead::kFrame ||
             r.frame.opcode == 0x8;
    };
    return c.next_where(until, limit).describe().rfind(start, 0) == 0;
  };
  const std::string sensor = R"(text {"type":"sensor")";
  ASSERT_TRUE(comes(*link, R"(text {"type":"hello")", 15s)) << daemon_log();
  ASSERT_TRUE(comes(*link, sensor, 10s)) << daemon_log();
  ASSERT_TRUE(server_->wait_connection(kMgmt, Duration(15s))) << daemon_log();
  ASSERT_TRUE(next_of_type("hello", 10s, kMgmt).is_object()) << daemon_log();
  const Footprint before = settled_footprint();
  const long rss_before = testing::status_kb(pid(), "VmRSS");

  // The server stops reading and sends nothing but empty pings, as fast as
  // the daemon takes them; it stops early once the daemon is over the bound,
  // or when the daemon ends the link (its own pings go unanswered meanwhile).
  const auto length = proof_run() ? 30s : 8s;
  std::string pings;
  for (int i = 0; i < 2048; ++i) pings += testing::bytes({0x89, 0});
  long rss_peak = rss_before;
  std::size_t sent = 0;
  const auto start = Steady::now();
  for (auto sample = start; Steady::now() - start < length;) {
    if (Steady::now() >= sample) {
      rss_peak = std::max(rss_peak, testing::status_kb(pid(), "VmRSS"));
      if (rss_peak - rss_before > kPingFloodGrowthKb) break;
      sample += 100ms;
    }
    if (!link->send(pings)) break;  // the link ended (or the daemon stopped reading)
    sent += pings.size() / 2;
  }
  std::cout << "ping flood: " << sent << " pings in " << seconds(Steady::now() - start)
            << " s, resident size " << rss_before << " kB before, peak " << rss_peak << " kB\n";
  EXPECT_LE(rss_peak - rss_before, kPingFloodGrowthKb);

  // The server reads again: the daemon drives and streams on the same
  // connection, or it ended that one and drives on the next.
  auto drives = [&](testing::RawWsConnection& c) {
    std::string text = kDriveCommand;
    text.replace(text.find('%'), 1, "after");
    const auto at = Steady::now();
    if (!c.send(testing::server_frame(0x81, text))) return false;
    if (!comes(c, R"(text {"type":"ack","id":"after","status":"ok"})", 30s)) return false;
    EXPECT_TRUE(robot_.arrival(kDrive100, at, 2s)) << "the drive command never reached the robot";
    return comes(c, sensor, 10s);
  };
  if (!drives(*link)) {
    std::cout << "the flooded link ended; the daemon dialled again\n";
    link = raw.accept({}, 45s);
    ASSERT_TRUE(link) << daemon_log();
    EXPECT_TRUE(drives(*link)) << daemon_log();
  }
  expect_footprint(before);
  EXPECT_EQ(stop_daemon(), 0) << daemon_log();
}

// ---- The robot ----------------------------------------------------------

TEST_F(FaultTable, RobotFallsSilent) {
  const int conn = connect_both();
  const Footprint before = settled_footprint();
  robot_.stream(false);
  const auto silent = Steady::now();
  ASSERT_TRUE(console_shows("Sensor watchdog is restarting the Roomba sensor stream after ", 8s))
      << console();
  EXPECT_TRUE(
      console_shows("Sensor watchdog successfully sent the sensor-stream restart commands."))
      << console();
  // Start, then the stream request for packets 100, 21 and 34 (the robot
  // may still be reading them when the alert is shown).
  EXPECT_TRUE(robot_.arrival(testing::bytes({128}), silent, 2s));
  EXPECT_TRUE(robot_.arrival(testing::bytes({148, 3, 100, 21, 34}), silent, 2s));
  // Silent for 10 s: a second recovery, and still one alert for the episode.
  std::this_thread::sleep_until(silent + 10s);
  const std::string text = console();
  std::size_t alerts = 0;
  for (auto at = text.find("Sensor watchdog is restarting"); at != std::string::npos;
       at = text.find("Sensor watchdog is restarting", at + 1))
    ++alerts;
  EXPECT_EQ(alerts, 1u) << text;

  expect_frames_after([&] { robot_.stream(true); }, "the robot streamed again");
  expect_recovered(conn, before);
}

TEST_F(FaultTable, AdapterUnpluggedAndPluggedBack) {
  const int conn = connect_both();
  const Footprint before = settled_footprint();
  robot_.unplug();
  const auto gone = Steady::now();
  // The daemon's reads fail at once from now on: it must rest between them.
  std::this_thread::sleep_for(500ms);
  const testing::CPUTicks t0 = testing::clock_ticks(pid());
  const auto m0 = Steady::now();
  std::this_thread::sleep_for(5s);
  const testing::CPUTicks t1 = testing::clock_ticks(pid());
  const double cpu = static_cast<double>(t1.own - t0.own) /
                     static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds(Steady::now() - m0);
  std::cout << "CPU while the adapter is out: " << cpu * 100 << " % of a core\n";
  EXPECT_LT(cpu, 0.05);
  EXPECT_TRUE(console_shows("Sensor watchdog is restarting the Roomba sensor stream after ", 3s))
      << console();
  EXPECT_TRUE(console_shows("Sensor watchdog recovery failed while starting the Roomba OI: ", 3s))
      << console();
  EXPECT_GE(Steady::now() - gone, 5s);

  // Plugged back: the same path names a working port again.
  expect_frames_after([&] { robot_.plug(); }, "the adapter came back");
  expect_recovered(conn, before);
}

// ---- An accessory board ------------------------------------------------

TEST_F(FaultTable, AccessoryBoardLinkBreaksMidCommands) {
  MastBoard mast(dir_);
  testing::FirmataSim& board = mast.sim;
  const DeviceName& device = mast.device;
  if (device.error)
    GTEST_SKIP() << "cannot name the board where the daemon looks: " << device.error.message();
  // Discovery (with its pause after opening the port) comes before the hello.
  const int conn = connect_both({}, 30s);
  const Footprint before = settled_footprint();
  auto dim = [](int i) {
    return R"({"id":"p)" + std::to_string(i) +
           R"(","peripheral":{"id":"firmata-0","control":"dim","value":)" +
           std::to_string(i % 256) + "}}";
  };
  EXPECT_EQ(json_compact(command(conn, dim(0))), R"({"type":"ack","id":"p0","status":"ok"})");
  EXPECT_TRUE(eventually([&] {
    return slurp(dir_.file("pins.log")).find("analog pin=5 value=0") != std::string::npos;
  }));

  // Commands every 5 ms; the link breaks while they come.
  constexpr int kCount = 200;
  std::thread sender([&] {
    for (int i = 1; i <= kCount; ++i) {
      if (i == 40) board.send("unplug");
      server_->send_text(conn, dim(i)).ignore();
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::string> statuses;
  std::set<std::string> ids;
  while (static_cast<int>(statuses.size()) < kCount) {
    Json ack = next_of_type("ack");
    if (!ack.is_object()) break;
    ids.insert(ack["id"].get<std::string>());
    statuses.push_back(ack["status"].get<std::string>());
  }
  sender.join();
  // One acknowledgement each; once one failed, the link stays refused (no
  // later command is acknowledged as done).
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCount));
  const auto first_error = std::find(statuses.begin(), statuses.end(), "error");
  EXPECT_NE(first_error, statuses.end()) << "no command failed after the break";
  EXPECT_EQ(std::find(first_error, statuses.end(), "ok"), statuses.end())
      << "a command was acknowledged as done after the link broke";
  EXPECT_TRUE(console_shows("Rover peripheral \"Mast\" (firmata-0) disconnected: ")) << console();
  // The board's port stays open until the hardware is closed (the manager
  // keeps every board it found); its reading thread has ended.
  Footprint after = before;
  after.threads -= 1;
  expect_recovered(conn, after);
}

// ---- Sound and speech programs ------------------------------------------

TEST_F(FaultTable, SoundAndSpeechProgramsMissingFailingOrHanging) {
  // The daemon finds only the stand-ins: a program missing here is missing
  // (and the stand-ins name what they run by its path).
  TempDir bin;
  const std::string pids = dir_.file("pids");
  const std::string voxhelm = "/usr/local/bin/voxhelm-daemon";
  ::unlink(voxhelm.c_str());
  const int conn = connect_both({.env = {"PATH=" + bin.path()}, .edit = [](Json& c) {
                                   c["audio"]["ttsEnabled"] = true;
                                   c["horn"]["enabled"] = true;
                                 }});
  const Footprint before = settled_footprint();

  struct Case {
    std::string name;
    std::string program;  // the stand-in's name (a path for the speech daemon)
    std::string body;     // its script; none: the program is missing
    std::string command;
    std::string event;  // the tts.error event's error contains this
    std::string log;    // the daemon's log shows this
  };
  const std::string record = "echo $$ >> '" + pids + "'\n";
  const std::string say = R"({"id":"t","tts":{"text":"hello","speak":true,"engine":")";
  const std::vector<Case> cases = {
      {"flite missing", "flite", "", say + R"(flite"}})", "tts exec failed: ", ""},
      {"flite failing", "flite", record + "echo no voice rms >&2\nexit 3\n", say + R"(flite"}})",
       "no voice rms", ""},
      {"espeak missing", "espeak", "", say + R"(espeak"}})", "tts exec failed: ", ""},
      {"espeak failing", "espeak", record + "exit 1\n", say + R"(espeak"}})",
       "tts exec failed: ", ""},
      {"speech daemon missing", voxhelm, "", say + R"(voxhelm"}})", "start voxhelm daemon: ", ""},
      {"speech daemon dies before ready", voxhelm, record + "exit 2\n", say + R"(voxhelm"}})",
       "voxhelm daemon exited before ready", ""},
      {"speech daemon not ready", voxhelm,
       record + R"(echo '{"ok":false,"error":"no audio device"}')"
                "\nexec /bin/sleep 600\n",
       say + R"(voxhelm"}})", "voxhelm daemon not ready: no audio device", ""},
      {"speech daemon fails the request", voxhelm,
       record + R"(echo '{"ok":true}'; read line; echo '{"ok":false,"error":"engine broke"}')"
                "\nexec /bin/sleep 600\n",
       say + R"(voxhelm"}})", "voxhelm failed: engine broke", ""},
      {"aplay missing", "aplay", "", R"({"id":"t","horn":{"action":"on","freqs":[440]}})", "",
       "horn: aplay start failed: "},
      {"aplay failing", "aplay", record + "exit 1\n",
       R"({"id":"t","horn":{"action":"on","freqs":[440]}})", "", "horn: aplay exit: "},
      {"amixer missing", "amixer", "", R"({"id":"t","audioLevels":{"ttsGain":0.5}})", "",
       "audio-levels: amixer set TTSMaster="},
      {"amixer failing", "amixer", record + "echo card gone\nexit 1\n",
       R"({"id":"t","audioLevels":{"hornGain":0.5}})", "", "card gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.program[0] == '/' ? c.program : bin.file(c.program);
    ::unlink(path.c_str());
    if (!c.body.empty()) {
      std::ofstream(path) << "#!/bin/sh\n" << c.body;
      ::chmod(path.c_str(), 0755);
    }
    const std::size_t log_before = daemon_log().size();
    ASSERT_FALSE(server_->send_text(conn, c.command));
    // Speech and the horn are acknowledged once accepted; their failures
    // come later (speech as an event, the horn and the mixer in the log).
    int sensors = 0;
    Json ack = next_ack(sensors);
    EXPECT_EQ(json_compact(ack), R"({"type":"ack","id":"t","status":"ok"})");
    if (!c.event.empty()) {
      Json event = next_event("tts.error");
      ASSERT_TRUE(event.is_object()) << daemon_log();
      EXPECT_NE(event["data"]["error"].get<std::string>().find(c.event), std::string::npos)
          << json_compact(event);
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(
          eventually([&] { return daemon_log().find(c.log, log_before) != std::string::npos; }, 5s))
          << daemon_log().substr(log_before);
    }
    // A horn whose player failed stays expired (further starts are ignored)
    // until "off".
    if (c.command.find(R"("horn")") != std::string::npos) {
      EXPECT_EQ(command(conn, R"({"id":"o","horn":{"action":"off"}})")["status"], "ok");
    }
    // Sensor messages flow meanwhile.
    const auto counting = Steady::now();
    while (Steady::now() - counting < 500ms)
      if (auto m = server_->wait_message(ConsoleServer::kControlPath, Duration(100ms)))
        sensors += Json::parse(m->data)["type"] == "sensor";
    EXPECT_GE(sensors, 5);
    ::unlink(path.c_str());
  }
  // The hanging player (it never reads its input): "off" ends it at once,
  // also when it comes while the player is being started.
  bin.script("aplay", "exec /bin/sleep 601\n");
  auto player_runs = [&] {
    for (pid_t child : testing::child_processes(pid())) {
      const std::string cmd = slurp("/proc/" + std::to_string(child) + "/cmdline");
      if (cmd.find("aplay") != std::string::npos || cmd.find("601") != std::string::npos)
        return true;
    }
    return false;
  };
  const std::string on = R"({"id":"h1","horn":{"action":"on","freqs":[440]}})";
  const std::string off = R"({"id":"h2","horn":{"action":"off"}})";
  for (bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "off at once" : "off while it plays");
    if (at_once) {
      ASSERT_FALSE(server_->send_text(conn, on));
      ASSERT_FALSE(server_->send_text(conn, off));
      EXPECT_EQ(next_of_type("ack")["status"], "ok");
      EXPECT_EQ(next_of_type("ack")["status"], "ok");
      std::this_thread::sleep_for(300ms);
    } else {
      EXPECT_EQ(command(conn, on)["status"], "ok");
      ASSERT_TRUE(eventually(player_runs, 3s));
      EXPECT_EQ(command(conn, off)["status"], "ok");
    }
    EXPECT_TRUE(eventually([&] { return !player_runs(); }, 1s)) << "the player outlived \"off\"";
  }

  // Nothing the stand-ins started is left running, speech daemons included
  // (the speech daemon that keeps running after a failed request stays until
  // the connection ends; the footprint counts it among the children).
  server_->drop(conn);
  ASSERT_TRUE(server_->wait_connection(ConsoleServer::kControlPath, Duration(15s), conn));
  std::ifstream list(pids);
  int count = 0;
  for (pid_t p; list >> p; ++count)
    EXPECT_TRUE(eventually([&] { return !testing::process_alive(p); }, 3s))
        << "left: " << p << " " << slurp("/proc/" + std::to_string(p) + "/cmdline") << " parent "
        << testing::status_field(p, "PPid") << " daemon " << pid();
  EXPECT_GE(count, 7);
  expect_footprint(before);
  ::unlink(voxhelm.c_str());
  EXPECT_EQ(stop_daemon(), 0) << daemon_log();
}

// Speech that never ends: each utterance is cut off at 40 s with its whole
// process group, and sensor messages flow all along.
TEST_F(FaultTable, SpeechProgramsThatHang) {
  if (!proof_run()) GTEST_SKIP() << kSlowRow;
  TempDir bin;
  const std::string flite_pids = dir_.file("flite.pids"), voxhelm_pids = dir_.file("voxhelm.pids");
  // flite waits for a child of its own; the speech daemon says it is ready
  // and then never answers.
  bin.script("flite", "echo $$ >> '" + flite_pids + "'\n/bin/sleep 600 &\necho $! >> '" +
                          flite_pids + "'\nwait\n");
  const std::string voxhelm = "/usr/local/bin/voxhelm-daemon";
  std::ofstream(voxhelm) << "#!/bin/sh\necho $$ >> '" << voxhelm_pids
                         << "'\necho '{\"ok\":true}'\nexec /bin/sleep 600\n";
  ::chmod(voxhelm.c_str(), 0755);
  // The warm-up starts the speech daemon with the connection: the footprint
  // holds it as a child.
  const int conn = connect_both(
      {.env = {"PATH=" + bin.path()}, .edit = [](Json& c) { c["audio"]["ttsEnabled"] = true; }});
  ASSERT_TRUE(eventually([&] { return testing::child_processes(pid()).size() == 1; }));
  const Footprint before = settled_footprint();

  const auto sent = Steady::now();
  const std::string say = R"({"id":"t","tts":{"text":"hello","speak":true,"engine":")";
  EXPECT_EQ(command(conn, say + R"(flite"}})")["status"], "ok");
  EXPECT_EQ(command(conn, say + R"(voxhelm"}})")["status"], "ok");
  // Both wait their turn in the queue of two; each is cut off after 40 s.
  for (const char* expected : {"tts exec failed: ", "context deadline exceeded"}) {
    Json event = next_event("tts.error", 50s);
    ASSERT_TRUE(event.is_object()) << daemon_log();
    EXPECT_NE(event["data"]["error"].get<std::string>().find(expected), std::string::npos)
        << json_compact(event);
    std::cout << "tts.error " << seconds(Steady::now() - sent)
              << " s after the commands: " << event["data"]["error"].get<std::string>() << "\n";
  }
  EXPECT_GE(Steady::now() - sent, 80s);
  // The sensor messages of the whole time were received meanwhile.
  int sensors = 0;
  while (auto m = server_->wait_message(ConsoleServer::kControlPath, Duration(1ms)))
    sensors += Json::parse(m->data)["type"] == "sensor";
  const double rate = sensors / seconds(Steady::now() - sent);
  std::cout << rate << " sensor messages a second while speech hung\n";
  EXPECT_GE(rate, 15.0);
  // flite and its child, and the speech daemon, are gone.
  for (const std::string& list : {flite_pids, voxhelm_pids}) {
    std::ifstream in(list);
    for (pid_t p; in >> p;)
      EXPECT_TRUE(eventually([&] { return !testing::process_alive(p); }, 3s)) << "left: " << p;
  }
  // A new connection warms a speech daemon up again: the footprint is back.
  server_->drop(conn);
  auto again = server_->wait_connection(ConsoleServer::kControlPath, Duration(15s), conn);
  ASSERT_TRUE(again);
  ASSERT_TRUE(next_of_type("hello").is_object());
  expect_recovered(*again, before);
  ::unlink(voxhelm.c_str());
}

// ---- The disk -----------------------------------------------------------

// A tiny file system of the test's own for the configuration's directory,
// unmounted again at the end.
struct TinyDisk {
  std::string path;
  Error error;
  explicit TinyDisk(std::string dir) : path(std::move(dir)) {
    ::mkdir(path.c_str(), 0755);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
      error = errno_error("mount", path, errno);
  }
  ~TinyDisk() {
    if (!error) ::umount2(path.c_str(), MNT_DETACH);
  }
  // Writes a file until the disk is full.
  void fill() const {
    std::ofstream out(path + "/filler");
    const std::string block(4096, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }
  Error read_only() const {
    if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return errno_error("remount", path, errno);
    return {};
  }
};

TEST_F(FaultTable, DiskRefusesTheConfiguration) {
  struct Case {
    std::string name;
    bool full;  // or read-only
    std::string error;
  };
  for (const Case& c : {Case{"disk full", true, "no space left on device"},
                        Case{"read-only", false, "read-only file system"}}) {
    SCOPED_TRACE(c.name);
    if (daemon_) restart_server(0);
    TinyDisk disk(dir_.file(c.full ? "full" : "ro"));
    if (disk.error) GTEST_SKIP() << "no file system of the test's own: " << disk.error.message();
    const int conn = connect_both({.config_dir = disk.path});
    const std::string old = slurp(config_path_);
    ASSERT_FALSE(old.empty());
    const Footprint before = settled_footprint();
    if (c.full)
      disk.fill();
    else
      ASSERT_FALSE(disk.read_only());
    Json config = Json::parse(old);
    config["name"] = "rover-renamed";
    Json ack = management_command(R"({"type":"config.set","id":"c1","config":)" +
                                  json_compact(config) + "}");
    EXPECT_EQ(ack["status"], "error") << json_compact(ack);
    EXPECT_NE(ack.value("error", "").find(c.error), std::string::npos) << json_compact(ack);
    EXPECT_EQ(slurp(config_path_), old) << "the old file changed";
    std::vector<std::string> files = testing::list_dir(disk.path);
    std::erase(files, "filler");
    EXPECT_EQ(files, std::vector<std::string>{"trundled.json"}) << "temporary files left";
    // Control resumed: the robot is driven again.
    expect_recovered(conn, before);
  }
}

TEST_F(FaultTable, KilledAtRandomDuringConfigurationSaves) {
  if (!proof_run()) GTEST_SKIP() << kSlowRow;
  const unsigned seed = std::random_device{}();
  std::cout << "seed " << seed << "\n";
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 6000);

  // The management connection of the daemon just started, once its hello
  // came. The server has seen every connection of the killed process end
  // (a save that finished restarts the program, which may have connected
  // again just before the kill).
  int mgmt = 0;
  auto connect = [&] {
    for (auto until = Steady::now() + 15s; Steady::now() < until;) {
      auto m = server_->wait_message(kMgmt, Duration(1s));
      if (!m || Json::parse(m->data)["type"] != "hello") continue;
      if (server_->latest_connection(kMgmt) == m->connection) {
        mgmt = m->connection;
        return;
      }
    }
    FAIL() << "no hello\n" << daemon_log();
  };
  start_daemon(dir_.file("no-such-port"));
  ASSERT_NO_FATAL_FAILURE(connect());
  Json current = Json::parse(slurp(config_path_));
  Json a = current, b = current;
  a["name"] = "rover-a";
  b["name"] = "rover-b";
  const std::string dir = dir_.path();
  int saves = 0;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE("save " + std::to_string(i));
    const Json next = current == a ? b : a;
    ASSERT_FALSE(server_->send_text(
        mgmt, R"({"type":"config.set","id":"c","config":)" + json_compact(next) + "}"));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid(), SIGKILL);
    daemon_->wait(Duration(10s), {});
    ASSERT_TRUE(eventually([&] { return !server_->latest_connection(kMgmt); }, 5s));
    drain();
    // Whatever moment the kill came, the file is the old or the new one, whole.
    const std::string text = slurp(config_path_);
    auto on_disk = json_parse(text);
    ASSERT_TRUE(on_disk) << text;
    ASSERT_TRUE(*on_disk == current || *on_disk == next) << text;
    saves += *on_disk == next;
    current = *on_disk;
    std::size_t temps = 0;
    for (const std::string& f : testing::list_dir(dir))
      temps += f.rfind(".trundled-config-", 0) == 0;
    ASSERT_LE(temps, 1u) << "temporary files pile up";
    // Start again on what is on disk.
    start_daemon(dir_.file("no-such-port"), {.edit = [&](Json& c) { c = current; }});
    ASSERT_NO_FATAL_FAILURE(connect());
  }
  std::cout << "200 kills; " << saves << " saves had finished\n";
  EXPECT_EQ(stop_daemon(), 0) << daemon_log();
}

}  // namespace
}  // namespace trundled
