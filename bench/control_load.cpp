// Load run of the whole daemon: a stand-in robot on a pseudo-terminal streams
// an 88-byte sensor frame every 15 ms, the reference control server sends 20
// drive commands a second, and this program measures how long each command
// takes from the server's send to the bytes read on the robot's side, plus the
// daemon's CPU time and peak resident memory. Stand-ins for the board's
// firmware tool and Wi-Fi report are first on the daemon's PATH, so that its
// host statistics cost what they cost on a board. The run takes place in a
// private view of the machine's fixed paths, which the daemon writes.
//
//   bench_control_load [-duration 60s] [-trundled path]

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "rover/trundled/base/flags.h"
#include "rover/trundled/base/json.h"
#include "rover/trundled/base/subprocess.h"
#include "tests/support/board_tools.h"
#include "tests/support/private_view.h"
#include "tests/support/process_stats.h"
#include "tests/support/stand_in_robot.h"
#include "tests/support/support.h"
#include "tools/rover-console/console_server.h"

namespace trundled {
namespace {

using Clock = std::chrono::steady_clock;
using testing::clock_ticks;
using testing::context_switches;
using testing::CPUTicks;
using testing::status_field;
using namespace std::chrono_literals;

int run(int argc, char** argv) {
  FlagSet flags("bench_control_load");
  Duration* duration = flags.add_duration("duration", Duration(60s), "length of the load run");
  std::string* trundled = flags.add_string(
      "trundled", TRUNDLED_BINARY_DIR "/rover/trundled/cmd/trundled/trundled", "daemon program");
  flags.parse_or_exit(argc, argv);
  if (Error err = testing::enter_private_paths()) {
    std::fprintf(stderr, "no private view of the machine's fixed paths (run as root): %s\n",
                 err.message().c_str());
    return 1;
  }

  std::mutex mu;
  std::map<int, Clock::time_point> sent;  // speed -> send time
  std::vector<double> latencies_ms;

  // The robot streams a frame every 15 ms; Drive Direct commands are timed as
  // they arrive.
  std::string in;
  testing::StandInRobot robot([&](Clock::time_point now, std::string_view piece) {
    in.append(piece);
    for (size_t i;
         (i = in.find(static_cast<char>(145))) != std::string::npos && in.size() >= i + 5;) {
      int right = static_cast<int16_t>((static_cast<unsigned char>(in[i + 1]) << 8) |
                                       static_cast<unsigned char>(in[i + 2]));
      in.erase(0, i + 5);
      std::lock_guard lock(mu);
      if (auto it = sent.find(right); it != sent.end()) {
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
        sent.erase(it);
      }
    }
    if (in.size() > 4096) in.clear();
  });

  auto server = ConsoleServer::start({});
  if (!server) return std::fprintf(stderr, "%s\n", server.error().message().c_str()), 1;

  testing::TempDir dir;
  const std::string searchPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (testing::write_board_tools(dir) + ":" + searchPath).c_str(), 1);
  Json config = *json_parse(
      run_program(ProcessSpec{{*trundled, "-print-default-config"}}, Duration(20s), {}).output);
  config["serverUrl"] = (*server)->url();
  config["serial"]["device"] = robot.device();
  config["autoSideBrush"]["enabled"] = false;  // one write per command keeps matching simple
  std::string path = dir.write("trundled.json", json_pretty(config));
  auto daemon = Subprocess::start(
      ProcessSpec{{"/bin/sh", "-c", "exec \"$0\" -config \"$1\" >/dev/null 2>&1", *trundled, path}},
      {});
  if (!daemon) return std::fprintf(stderr, "%s\n", daemon.error().message().c_str()), 1;

  auto conn = (*server)->wait_connection(ConsoleServer::kControlPath, Duration(20s));
  if (!conn) return std::fprintf(stderr, "trundled did not connect\n"), 1;

  std::atomic<bool> done{false};

  // Drain what the daemon sends (hello, sensor messages, acknowledgements,
  // and on the management channel events and host statistics).
  std::atomic<long> sensors{0};
  std::atomic<long> hostStats{0};
  std::thread drain([&] {
    while (!done)
      if (auto m = (*server)->wait_message(Duration(200ms))) {
        if (m->data.find("\"type\":\"sensor\"") != std::string::npos) ++sensors;
        if (m->data.find("\"type\":\"hostStats\"") != std::string::npos) ++hostStats;
      }
  });

  std::this_thread::sleep_for(1s);  // past the hello and the first frames
  const CPUTicks ticks0 = clock_ticks(daemon->pid());
  long switches0 = context_switches(daemon->pid());
  auto start = Clock::now();
  long sensors0 = sensors;
  long hostStats0 = hostStats;
  int speed = 1;
  for (auto next = start; Clock::now() - start < duration->chrono(); next += 50ms) {
    std::this_thread::sleep_until(next);
    speed = speed % 400 + 1;
    std::string cmd = R"({"type":"driveDirect","id":")" + std::to_string(speed) +
                      R"(","driveDirect":{"left":)" + std::to_string(speed) + R"(,"right":)" +
                      std::to_string(speed) + "}}";
    {
      std::lock_guard lock(mu);
      sent[speed] = Clock::now();
    }
    (*server)->send_text(*conn, cmd).ignore();  // a lost command shows as a missing answer
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const CPUTicks ticks1 = clock_ticks(daemon->pid());
  long switches = context_switches(daemon->pid()) - switches0;
  std::string hwm = status_field(daemon->pid(), "VmHWM");
  std::string vmSize = status_field(daemon->pid(), "VmSize");
  std::string threads = status_field(daemon->pid(), "Threads");
  long sensorCount = sensors - sensors0;
  long hostStatsCount = hostStats - hostStats0;
  done = true;
  drain.join();
  ::kill(daemon->pid(), SIGTERM);
  daemon->wait(Duration(20s), {});

  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto pct = [&](double p) {
    return latencies_ms.empty() ? 0.0
                                : latencies_ms[static_cast<size_t>(p * (latencies_ms.size() - 1))];
  };
  std::printf("commands measured   %zu over %.1f s\n", latencies_ms.size(), seconds);
  std::printf("command-to-wire     p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", pct(0.5), pct(0.99),
              latencies_ms.empty() ? 0.0 : latencies_ms.back());
  std::printf("sensor messages     %.1f per second\n", static_cast<double>(sensorCount) / seconds);
  std::printf("host statistics     %.1f per second\n",
              static_cast<double>(hostStatsCount) / seconds);
  auto share = [&](long ticks) {
    return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
  };
  std::printf("daemon CPU          %.2f %% of one core\n", share(ticks1.own - ticks0.own));
  std::printf("programs it ran     %.2f %% of one core\n",
              share(ticks1.children - ticks0.children));
  std::printf("daemon wake-ups      %.0f per second\n", static_cast<double>(switches) / seconds);
  std::printf("daemon peak RSS    %s\n", hwm.c_str());
  std::printf("daemon VmSize      %s\n", vmSize.c_str());
  std::printf("daemon threads     %s\n", threads.c_str());
  return 0;
}

}  // namespace
}  // namespace trundled

int main(int argc, char** argv) { return trundled::run(argc, argv); }
