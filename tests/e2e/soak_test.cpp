// A long run of the real program under steady load: the robot simulator
// streams a frame every 15 ms, the server sends 20 drive commands a second,
// the management channel carries host statistics, a horn sound and a speech
// request go out every minute, and the server drops the control connection
// every ten minutes. The daemon's resident memory, threads, open descriptors
// and children must stay flat after the first minute, and every drive command
// must reach the robot and be acknowledged.
//
// It runs only when TRUNDLED_SOAK_SECONDS gives its length (make proof runs an
// hour); TRUNDLED_SOAK_RECONNECT_SECONDS shortens the reconnection period for
// a quick look, and TRUNDLED_SOAK_REPORT names a Markdown file for the figures.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "tests/e2e/rover_fixture.h"
#include "tests/support/board_tools.h"
#include "tests/support/process_stats.h"

namespace trundled {
namespace {

using Steady = std::chrono::steady_clock;

long env_seconds(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atol(value) : fallback;
}

// What the daemon holds at one quiet moment (no sound, no speech, no
// reconnection under way).
struct Sample {
  double minute = 0;
  long rss_kb = 0;
  testing::Footprint held;  // threads, descriptors, children
};

// The management channel runs the board's tools once a second for its host
// statistics: a reading that catches one of them running (a child, and the
// pipes to it) is taken again.
Sample sample(pid_t pid, Steady::time_point start) {
  Sample s;
  for (int attempt = 0; attempt < 20; ++attempt) {
    s = {std::chrono::duration<double>(Steady::now() - start).count() / 60.0,
         testing::status_kb(pid, "VmRSS"), testing::footprint(pid)};
    if (s.held.children == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  return s;
}

// What the server saw of the daemon, collected by a reading thread.
class Traffic {
 public:
  explicit Traffic(ConsoleServer& server) : server_(server), thread_([this] { run(); }) {}
  ~Traffic() {
    done_ = true;
    thread_.join();
  }

  long sensors() const { return sensors_; }
  long host_stats() const { return host_stats_; }
  long hellos() const { return hellos_; }
  // Acknowledgements by id, and those that were not "ok".
  bool acknowledged(const std::string& id) const {
    std::lock_guard lock(mu_);
    return acks_.count(id) > 0;
  }
  std::size_t acks() const {
    std::lock_guard lock(mu_);
    return acks_.size();
  }
  std::vector<std::string> failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  void run() {
    while (!done_) {
      auto m = server_.wait_message(Duration(200ms));
      if (!m) continue;
      auto j = json_parse(m->data);
      if (!j || !j->is_object()) continue;
      const std::string type = j->value("type", "");
      if (type == "sensor") ++sensors_;
      if (type == "hostStats") ++host_stats_;
      if (type == "hello" && m->path == ConsoleServer::kControlPath) ++hellos_;
      if (type == "ack") {
        std::lock_guard lock(mu_);
        acks_.insert(j->value("id", ""));
        if ((*j)["status"] != "ok") failures_.push_back(m->data);
      }
      if (type == "event") {
        const std::string name = j->value("event", "");
        if (name == "tts.error" || name.find("Failed") != std::string::npos) {
          std::lock_guard lock(mu_);
          failures_.push_back(m->data);
        }
      }
    }
  }

  ConsoleServer& server_;
  std::atomic<bool> done_{false};
  std::atomic<long> sensors_{0};
  std::atomic<long> host_stats_{0};
  std::atomic<long> hellos_{0};
  mutable std::mutex mu_;
  std::set<std::string> acks_;
  std::vector<std::string> failures_;
  std::thread thread_;
};

TEST_F(Rover, SoakHoldsSteadyUnderLoad) {
  const long seconds = env_seconds("TRUNDLED_SOAK_SECONDS", 0);
  if (seconds <= 0) GTEST_SKIP() << "a long run: set TRUNDLED_SOAK_SECONDS (make proof does)";
  const long reconnect_every = env_seconds("TRUNDLED_SOAK_RECONNECT_SECONDS", 600);
  ASSERT_GE(seconds, 120) << "the first minute is the baseline; run at least two";

  // The board's tools, and sound programs that take their input and end.
  const std::string tools = testing::write_board_tools(dir_);
  dir_.script("board-tools/aplay", "exec cat >/dev/null\n");
  dir_.script("board-tools/amixer", "exit 0\n");
  dir_.script("board-tools/flite", "sleep 0.3\n");

  start_sim();
  start_daemon(dir_.file("roomba"), {.path_first = tools, .edit = [](Json& c) {
                                       c["horn"]["enabled"] = true;
                                       c["audio"]["ttsEnabled"] = true;
                                       // One write per drive command on the wire.
                                       c["autoSideBrush"]["enabled"] = false;
                                     }});
  auto conn = server_->wait_connection(ConsoleServer::kControlPath, Duration(20s));
  ASSERT_TRUE(conn) << daemon_log();
  ASSERT_TRUE(server_->wait_connection(ConsoleServer::kManagementPath, Duration(20s)))
      << daemon_log();
  Traffic traffic(*server_);
  ASSERT_TRUE(eventually([&] { return traffic.sensors() > 0; }, 10s)) << daemon_log();
  const pid_t pid = daemon_->pid();

  std::vector<std::string> sent;  // drive command ids
  std::map<int, long> wire_expected;
  long sounds = 0, speeches = 0, reconnects = 0;
  std::size_t answers_due = 0;  // messages with an id sent so far
  auto horn_off_at = Steady::time_point::max();
  std::vector<Sample> samples;
  std::vector<double> reconnect_seconds;

  const auto start = Steady::now();
  const auto end = start + std::chrono::seconds(seconds);
  auto next_minute = start + 60s;
  auto next_sample = start + 30s;
  auto next_reconnect = start + std::chrono::seconds(reconnect_every);
  auto wait_acks = [&] { return eventually([&] { return traffic.acks() >= answers_due; }, 5s); };
  long n = 0;
  for (auto tick = start; tick < end; tick += 50ms) {
    std::this_thread::sleep_until(tick);
    if (tick >= next_reconnect) {
      // The server drops the link between two commands; the daemon dials again
      // after its pause and sends a new hello.
      next_reconnect += std::chrono::seconds(reconnect_every);
      ASSERT_TRUE(wait_acks()) << "commands unanswered before a reconnection: " << traffic.acks()
                               << " answers to " << answers_due;
      const long hellos = traffic.hellos();
      const auto dropped = Steady::now();
      server_->drop(*conn);
      auto again = server_->wait_connection(ConsoleServer::kControlPath, Duration(30s), *conn);
      ASSERT_TRUE(again) << daemon_log();
      conn = again;
      ASSERT_TRUE(eventually([&] { return traffic.hellos() > hellos; }, 10s));
      reconnect_seconds.push_back(std::chrono::duration<double>(Steady::now() - dropped).count());
      ++reconnects;
      tick = Steady::now();
      continue;
    }
    if (tick >= next_minute) {
      // A horn chord for a second and a sentence, once a minute.
      next_minute += 60s;
      horn_off_at = tick + 1s;
      answers_due += 2;
      ++sounds;
      ASSERT_FALSE(server_->send_text(
          *conn, R"({"id":"h)" + std::to_string(sounds) +
                     R"(","horn":{"action":"honk","waveform":"sine","freqs":[440,554,659]}})"));
      ++speeches;
      ASSERT_FALSE(server_->send_text(*conn, R"({"id":"t)" + std::to_string(speeches) +
                                                 R"(","tts":{"text":"still here","speak":true}})"));
    }
    if (tick >= horn_off_at) {
      horn_off_at = Steady::time_point::max();
      ++answers_due;
      ASSERT_FALSE(server_->send_text(
          *conn, R"({"id":"o)" + std::to_string(sounds) + R"(","horn":{"action":"off"}})"));
    }
    if (tick >= next_sample) {
      // Half a minute after the sounds: nothing should be running.
      next_sample += 60s;
      samples.push_back(sample(pid, start));
    }
    const int speed = static_cast<int>(n % 400) + 1;
    const std::string id = "d" + std::to_string(++n);
    sent.push_back(id);
    ++answers_due;
    ++wire_expected[speed];
    ASSERT_FALSE(server_->send_text(
        *conn, R"({"type":"driveDirect","id":")" + id + R"(","driveDirect":{"left":)" +
                   std::to_string(speed) + R"(,"right":)" + std::to_string(speed) + "}}"));
  }
  ASSERT_TRUE(wait_acks()) << "commands unanswered at the end: " << traffic.acks() << " answers to "
                           << answers_due;
  const double minutes = std::chrono::duration<double>(Steady::now() - start).count() / 60.0;
  const long sensors = traffic.sensors();
  const long host_stats = traffic.host_stats();
  const Sample last = sample(pid, start);
  const long peak_kb = testing::status_kb(pid, "VmHWM");
  EXPECT_EQ(stop_daemon(), 0);

  // Every drive command on the wire: the simulator logs each one it decoded.
  std::map<int, long> wire_seen;
  std::istringstream log(robot_log());
  const std::regex drive(R"(drive_direct right=(\d+) left=(\d+))");
  for (std::string line; std::getline(log, line);) {
    std::smatch m;
    if (std::regex_search(line, m, drive) && m[1] == m[2] && std::stoi(m[1]) > 0)
      ++wire_seen[std::stoi(m[1])];
  }
  long missing = 0;
  for (const auto& [speed, count] : wire_expected)
    missing += std::max(0L, count - wire_seen[speed]);
  long unacknowledged = 0;
  for (const std::string& id : sent) unacknowledged += traffic.acknowledged(id) ? 0 : 1;

  ASSERT_GE(samples.size(), 2u);
  const Sample& base = samples[1];  // after the first minute
  long max_rss = 0;
  bool flat = true;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    max_rss = std::max(max_rss, samples[i].rss_kb);
    flat = flat && samples[i].held == base.held && samples[i].held.children == 0;
  }
  std::ostringstream report;
  report << "| figure | value |\n|---|---|\n"
         << "| length | " << minutes << " min |\n"
         << "| drive commands sent | " << sent.size() << " |\n"
         << "| not acknowledged | " << unacknowledged << " |\n"
         << "| not on the robot's wire | " << missing << " |\n"
         << "| horn sounds / speech requests | " << sounds << " / " << speeches << " |\n"
         << "| control reconnections | " << reconnects << " |\n";
  for (double s : reconnect_seconds) report << "| reconnection took | " << s << " s |\n";
  report << "| sensor messages | " << static_cast<double>(sensors) / (minutes * 60)
         << " per second |\n"
         << "| host statistics | " << static_cast<double>(host_stats) / (minutes * 60)
         << " per second |\n"
         << "| RSS after the first minute | " << base.rss_kb << " kB |\n"
         << "| RSS at the end | " << last.rss_kb << " kB (growth " << last.rss_kb - base.rss_kb
         << " kB, highest sample " << max_rss << " kB, peak " << peak_kb << " kB) |\n"
         << "| held after the first minute | " << base.held << " |\n"
         << "| held at the end | " << last.held << " |\n";
  report << "\nSamples (minute: RSS kB, threads, fds, children):";
  for (const Sample& s : samples)
    report << " " << static_cast<int>(s.minute) << ":" << s.rss_kb << "," << s.held.threads << ","
           << s.held.fds << "," << s.held.children;
  report << "\n";
  std::cout << report.str();
  if (const char* path = std::getenv("TRUNDLED_SOAK_REPORT"); path && *path)
    std::ofstream(path) << report.str();

  EXPECT_EQ(unacknowledged, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_TRUE(traffic.failures().empty()) << traffic.failures().front();
  EXPECT_LT(last.rss_kb - base.rss_kb, 256) << "resident memory grew";
  EXPECT_TRUE(flat) << "threads, descriptors or children changed after the first minute";
  EXPECT_EQ(last.held, base.held);
  EXPECT_EQ(last.held.children, 0u);
}

}  // namespace
}  // namespace trundled
