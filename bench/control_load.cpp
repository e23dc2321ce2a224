// Load run of the whole daemon: a stand-in robot on a pseudo-terminal streams
// an 88-byte sensor frame every 15 ms, the reference control server sends
// drive commands every 50 ms, every tenth time three of them in one TCP
// segment (24 commands a second), and this program measures how long each
// command takes from the server's send to the bytes read on the robot's side
// and to its acknowledgement read by the server, the largest gap between the
// sensor messages the server reads, and the daemon's CPU time and peak
// resident memory. Three commands in one segment are what a busy server
// sends too: a program that leaves Nagle's algorithm on holds the second and
// third acknowledgements (and the sensor messages behind them) until the
// server has acknowledged the first one's segment, which a delayed ACK puts
// off for 40 ms or more. Stand-ins for the board's firmware tool and Wi-Fi
// report are first on the daemon's PATH, so that its host statistics cost
// what they cost on a board. The run takes place in a private view of the
// machine's fixed paths, which the daemon writes.
//
// With -bridge the same load runs against the minimal C bridge
// (bench/minimal_bridge.c) instead: the hot path and nothing else. With
// -pairs N the program alternates daemon and bridge runs side by side, so
// that both see the same machine, and checks the load budget:
//   - the daemon's CPU at most 1.3 times the bridge's, its command-to-wire
//     p50 at most 1.15 times the bridge's, and its command-to-acknowledgement
//     p50 and p99 each at most 1.15 times the bridge's, with the management
//     channel refused by the server (the bridge has none); each a median of
//     the pairs' ratios;
//   - the largest gap between the daemon's sensor messages at the server at
//     most 70 ms (the median of the pairs; the worst pair and the bridge's
//     figures are shown beside it);
//   - the daemon's peak RSS at most 8 MB with the management channel and its
//     host statistics on (one more daemon run).
// It exits with status 1 when a budget line fails. -wrap runs the daemon under
// a command prefix (valgrind, for instruction counts).
//
//   bench_control_load [-duration 60s] [-trundled path] [-bridge path]
//                      [-management=false] [-wrap "valgrind --tool=callgrind"]
//                      [-pairs 3] [-markdown file]

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
using testing::status_kb;
using namespace std::chrono_literals;

constexpr double kCPURatioLimit = 1.3;
constexpr double kLatencyRatioLimit = 1.15;
constexpr double kAckRatioLimit = 1.15;
constexpr double kSensorGapLimitMs = 70;
constexpr long kPeakRSSLimitKb = 8192;
// Every kBurstEvery-th send of the server is kBurstSize commands in one write.
constexpr int kBurstEvery = 10;
constexpr int kBurstSize = 3;

// The value at fraction p of a sorted list.
double percentile(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(p * (sorted.size() - 1))];
}

// What one run measured.
struct Figures {
  double seconds = 0;
  std::vector<double> latencies_ms;  // sorted
  std::vector<double> ack_ms;        // sorted: the server's send to the acknowledgement read
  double sensor_gap_ms = 0;          // the largest between two sensor messages at the server
  int sensor_gaps_over = 0;          // gaps above kSensorGapLimitMs
  double cpu = 0;                    // % of one core
  double children_cpu = 0;
  double wakeups = 0;  // per second
  double sensors = 0;  // sensor messages per second
  double host_stats = 0;
  long hwm_kb = -1, vm_size_kb = -1;
  int threads = 0;
  // Over the whole connection, start-up included, for per-message costs.
  long sensors_total = 0, acks_total = 0, commands_total = 0;

  double pct(double p) const { return percentile(latencies_ms, p); }
  double ack_pct(double p) const { return percentile(ack_ms, p); }
};

// One program under load: the daemon (with its configuration) or the bridge.
struct Subject {
  bool bridge = false;
  std::string program;
  Json config;       // the daemon's default configuration
  std::string wrap;  // command prefix for the daemon
  Duration connect_limit;
};

Result<Figures> run_once(const Subject& subject, bool management, Duration duration,
                         const testing::TempDir& dir) {
  std::mutex mu;
  std::map<int, Clock::time_point> sent;     // speed -> send time, until on the robot's wire
  std::map<int, Clock::time_point> unacked;  // id (the speed) -> send time, until acknowledged
  std::vector<double> ack_ms;
  std::vector<Clock::time_point> sensor_times;  // arrivals of the control channel's sensor messages
  bool collecting = true;
  std::atomic<long> sensors{0}, host_stats{0}, acks{0};
  Figures f;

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
        f.latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(now - it->second).count());
        sent.erase(it);
      }
    }
    if (in.size() > 4096) in.clear();
  });

  ConsoleServer::Options options;
  options.refuse_management = !management;
  auto server = ConsoleServer::start(options);
  if (!server) return server.error();

  // What the program sends (hello, sensor messages, acknowledgements, and on
  // the management channel events and host statistics), timed on the
  // server's thread as each message is read.
  (*server)->on_message([&](const ConsoleServer::Message& m) {
    const auto now = Clock::now();
    if (m.data.find("\"type\":\"hostStats\"") != std::string::npos) ++host_stats;
    if (m.path != ConsoleServer::kControlPath) return;
    if (m.data.find("\"type\":\"sensor\"") != std::string::npos) {
      ++sensors;
      std::lock_guard lock(mu);
      if (collecting) sensor_times.push_back(now);
    } else if (m.data.find("\"type\":\"ack\"") != std::string::npos) {
      ++acks;
      constexpr std::string_view kId = "\"id\":\"";
      const auto at = m.data.find(kId);
      if (at == std::string::npos) return;
      const int id = std::atoi(m.data.c_str() + at + kId.size());
      std::lock_guard lock(mu);
      if (auto it = unacked.find(id); collecting && it != unacked.end()) {
        ack_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
        unacked.erase(it);
      }
    }
  });

  ProcessSpec spec;
  if (subject.bridge) {
    spec.argv = {
        "/bin/sh",        "-c",          "exec \"$0\" \"$1\" \"$2\" >/dev/null", subject.program,
        (*server)->url(), robot.device()};
  } else {
    Json config = subject.config;
    config["serverUrl"] = (*server)->url();
    config["serial"]["device"] = robot.device();
    config["autoSideBrush"]["enabled"] = false;  // one write per command keeps matching simple
    std::string path = dir.write("trundled.json", json_pretty(config));
    spec.argv = {"/bin/sh", "-c", "exec " + subject.wrap + " \"$0\" -config \"$1\" >/dev/null 2>&1",
                 subject.program, path};
  }
  auto process = Subprocess::start(spec, {.inherit_stderr = true});
  if (!process) return process.error();

  auto conn = (*server)->wait_connection(ConsoleServer::kControlPath, subject.connect_limit);
  if (!conn) return Error(subject.program + " did not connect");

  std::this_thread::sleep_for(1s);  // past the hello and the first frames
  const pid_t pid = process->pid();
  const CPUTicks ticks0 = clock_ticks(pid);
  const int64_t ran0 = testing::cpu_nanoseconds(pid);
  long switches0 = context_switches(pid);
  auto start = Clock::now();
  long sensors0 = sensors;
  long host_stats0 = host_stats;
  int speed = 1;
  long sends = 0;
  for (auto next = start; Clock::now() - start < duration.chrono(); next += 50ms) {
    std::this_thread::sleep_until(next);
    std::vector<std::string> cmds(++sends % kBurstEvery == 0 ? kBurstSize : 1);
    {
      std::lock_guard lock(mu);
      const auto now = Clock::now();
      for (std::string& cmd : cmds) {
        speed = speed % 400 + 1;
        cmd = R"({"type":"driveDirect","id":")" + std::to_string(speed) +
              R"(","driveDirect":{"left":)" + std::to_string(speed) + R"(,"right":)" +
              std::to_string(speed) + "}}";
        sent[speed] = now;
        unacked[speed] = now;
      }
    }
    f.commands_total += static_cast<long>(cmds.size());
    // A lost command shows as a missing answer.
    if (cmds.size() == 1)
      (*server)->send_text(*conn, std::move(cmds.front())).ignore();
    else
      (*server)->send_texts_together(*conn, std::move(cmds)).ignore();
  }
  const auto end = Clock::now();
  f.seconds = std::chrono::duration<double>(end - start).count();
  const CPUTicks ticks1 = clock_ticks(pid);
  const int64_t ran1 = testing::cpu_nanoseconds(pid);
  f.wakeups = static_cast<double>(context_switches(pid) - switches0) / f.seconds;
  f.hwm_kb = status_kb(pid, "VmHWM");
  f.vm_size_kb = status_kb(pid, "VmSize");
  f.threads = testing::thread_count(pid);
  f.sensors = static_cast<double>(sensors - sensors0) / f.seconds;
  f.host_stats = static_cast<double>(host_stats - host_stats0) / f.seconds;
  std::this_thread::sleep_for(500ms);  // the last acknowledgements
  f.sensors_total = sensors;
  f.acks_total = acks;
  {
    std::lock_guard lock(mu);
    collecting = false;
    f.ack_ms = std::move(ack_ms);
    // The gaps that end within the measured time, and the one from the last
    // message to its end: a stream that stopped shows too.
    Clock::time_point last{};
    for (Clock::time_point t : sensor_times) {
      if (t > end) break;
      if (t > start && last != Clock::time_point{}) {
        const double gap = std::chrono::duration<double, std::milli>(t - last).count();
        f.sensor_gap_ms = std::max(f.sensor_gap_ms, gap);
        f.sensor_gaps_over += gap > kSensorGapLimitMs;
      }
      last = t;
    }
    if (last != Clock::time_point{}) {
      const double tail = std::chrono::duration<double, std::milli>(end - last).count();
      f.sensor_gap_ms = std::max(f.sensor_gap_ms, tail);
      f.sensor_gaps_over += tail > kSensorGapLimitMs;
    } else {
      f.sensor_gap_ms = f.seconds * 1000;  // not one sensor message
    }
  }
  ::kill(pid, SIGTERM);
  process->wait(subject.wrap.empty() ? Duration(20s) : Duration(120s), {});

  auto share = [&](long ticks) {
    return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
           f.seconds;
  };
  // Clock ticks (10 ms) are too coarse for the bridge's few tenths of a per
  // cent over 30 s; the threads' own run times are exact.
  f.cpu = 100.0 * static_cast<double>(ran1 - ran0) / 1e9 / f.seconds;
  f.children_cpu = share(ticks1.children - ticks0.children);
  std::lock_guard lock(mu);
  std::sort(f.latencies_ms.begin(), f.latencies_ms.end());
  std::sort(f.ack_ms.begin(), f.ack_ms.end());
  return f;
}

void print_figures(const char* who, const Figures& f) {
  std::printf("%s\n", who);
  std::printf("  commands measured   %zu over %.1f s\n", f.latencies_ms.size(), f.seconds);
  std::printf("  command-to-wire     p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", f.pct(0.5),
              f.pct(0.99), f.latencies_ms.empty() ? 0.0 : f.latencies_ms.back());
  std::printf("  command-to-ack      p50 %.3f ms  p99 %.3f ms  max %.3f ms  (%zu acknowledged)\n",
              f.ack_pct(0.5), f.ack_pct(0.99), f.ack_ms.empty() ? 0.0 : f.ack_ms.back(),
              f.ack_ms.size());
  std::printf("  sensor gap          largest %.1f ms, %d over %.0f ms\n", f.sensor_gap_ms,
              f.sensor_gaps_over, kSensorGapLimitMs);
  std::printf("  sensor messages     %.1f per second\n", f.sensors);
  std::printf("  host statistics     %.1f per second\n", f.host_stats);
  std::printf("  CPU                 %.2f %% of one core\n", f.cpu);
  std::printf("  programs it ran     %.2f %% of one core\n", f.children_cpu);
  std::printf("  wake-ups            %.0f per second\n", f.wakeups);
  std::printf("  peak RSS            %ld kB\n", f.hwm_kb);
  std::printf("  VmSize              %ld kB\n", f.vm_size_kb);
  std::printf("  threads             %d\n", f.threads);
  std::printf("  whole connection    %ld sensor messages, %ld commands sent, %ld acknowledged\n",
              f.sensors_total, f.commands_total, f.acks_total);
  std::fflush(stdout);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Alternates daemon and bridge runs and checks the budget; 0 when every line
// passes.
int run_pairs(const Subject& daemon, const Subject& bridge, int pairs, Duration duration,
              const testing::TempDir& dir, const std::string& markdown) {
  struct Pair {
    Figures daemon, bridge;
  };
  std::vector<Pair> done;
  for (int i = 1; i <= pairs; ++i) {
    Pair p;
    for (const Subject* s : {&daemon, &bridge}) {
      auto f = run_once(*s, /*management=*/false, duration, dir);
      if (!f) return std::fprintf(stderr, "%s\n", f.error().message().c_str()), 1;
      (s->bridge ? p.bridge : p.daemon) = std::move(*f);
    }
    std::printf(
        "pair %d  daemon CPU %.2f %%  p50 %.3f ms | bridge CPU %.2f %%  p50 %.3f ms | "
        "ratios CPU %.2f  p50 %.2f\n"
        "        acknowledged: daemon p50 %.3f ms  p99 %.3f ms | bridge p50 %.3f ms  p99 %.3f ms"
        " | ratios p50 %.2f  p99 %.2f\n"
        "        largest sensor gap: daemon %.1f ms | bridge %.1f ms\n",
        i, p.daemon.cpu, p.daemon.pct(0.5), p.bridge.cpu, p.bridge.pct(0.5),
        p.daemon.cpu / p.bridge.cpu, p.daemon.pct(0.5) / p.bridge.pct(0.5), p.daemon.ack_pct(0.5),
        p.daemon.ack_pct(0.99), p.bridge.ack_pct(0.5), p.bridge.ack_pct(0.99),
        p.daemon.ack_pct(0.5) / p.bridge.ack_pct(0.5),
        p.daemon.ack_pct(0.99) / p.bridge.ack_pct(0.99), p.daemon.sensor_gap_ms,
        p.bridge.sensor_gap_ms);
    std::fflush(stdout);
    done.push_back(std::move(p));
  }
  auto rss = run_once(daemon, /*management=*/true, duration, dir);
  if (!rss) return std::fprintf(stderr, "%s\n", rss.error().message().c_str()), 1;
  print_figures("daemon with management and host statistics", *rss);

  std::vector<double> cpu_ratios, p50_ratios, ack_p50_ratios, ack_p99_ratios, daemon_gaps,
      bridge_gaps;
  for (const Pair& p : done) {
    cpu_ratios.push_back(p.daemon.cpu / p.bridge.cpu);
    p50_ratios.push_back(p.daemon.pct(0.5) / p.bridge.pct(0.5));
    ack_p50_ratios.push_back(p.daemon.ack_pct(0.5) / p.bridge.ack_pct(0.5));
    ack_p99_ratios.push_back(p.daemon.ack_pct(0.99) / p.bridge.ack_pct(0.99));
    daemon_gaps.push_back(p.daemon.sensor_gap_ms);
    bridge_gaps.push_back(p.bridge.sensor_gap_ms);
  }
  struct Line {
    std::string what, figure, limit;
    bool pass;
  };
  const double cpu_ratio = median(cpu_ratios), p50_ratio = median(p50_ratios);
  const double ack_p50_ratio = median(ack_p50_ratios), ack_p99_ratio = median(ack_p99_ratios);
  const double daemon_gap = median(daemon_gaps), bridge_gap = median(bridge_gaps);
  const double worst_daemon_gap = *std::max_element(daemon_gaps.begin(), daemon_gaps.end());
  const double worst_bridge_gap = *std::max_element(bridge_gaps.begin(), bridge_gaps.end());
  const std::vector<Line> lines = {
      {"daemon CPU / bridge CPU (management refused), median of pairs",
       fmt::format("{:.2f}", cpu_ratio), fmt::format("≤ {:.2f}", kCPURatioLimit),
       cpu_ratio <= kCPURatioLimit},
      {"daemon p50 / bridge p50 command-to-wire (management refused), median of pairs",
       fmt::format("{:.2f}", p50_ratio), fmt::format("≤ {:.2f}", kLatencyRatioLimit),
       p50_ratio <= kLatencyRatioLimit},
      {"daemon p50 / bridge p50 command to acknowledgement at the server (management refused), "
       "median of pairs",
       fmt::format("{:.2f}", ack_p50_ratio), fmt::format("≤ {:.2f}", kAckRatioLimit),
       ack_p50_ratio <= kAckRatioLimit},
      {"daemon p99 / bridge p99 command to acknowledgement at the server (management refused), "
       "median of pairs",
       fmt::format("{:.2f}", ack_p99_ratio), fmt::format("≤ {:.2f}", kAckRatioLimit),
       ack_p99_ratio <= kAckRatioLimit},
      {"daemon's largest gap between sensor messages at the server (management refused), median "
       "of pairs; the worst pair and the bridge's beside it",
       fmt::format("{:.1f} ms (worst pair {:.1f} ms; bridge {:.1f} ms, worst {:.1f} ms)",
                   daemon_gap, worst_daemon_gap, bridge_gap, worst_bridge_gap),
       fmt::format("≤ {:.0f} ms", kSensorGapLimitMs), daemon_gap <= kSensorGapLimitMs},
      {"daemon peak RSS (management and host statistics on)", fmt::format("{} kB", rss->hwm_kb),
       fmt::format("≤ {} kB", kPeakRSSLimitKb), rss->hwm_kb > 0 && rss->hwm_kb <= kPeakRSSLimitKb},
  };
  bool pass = true;
  for (const Line& l : lines) {
    std::printf("%s  %s: %s (%s)\n", l.pass ? "PASS" : "FAIL", l.what.c_str(), l.figure.c_str(),
                l.limit.c_str());
    pass = pass && l.pass;
  }

  if (!markdown.empty()) {
    std::ofstream md(markdown);
    md << fmt::format("Paired runs of {:.0f} s each, daemon then bridge, side by side.\n\n",
                      duration.seconds());
    md << "| pair | daemon CPU % | bridge CPU % | CPU ratio | daemon p50 ms | bridge p50 ms | "
          "p50 ratio | daemon p99 ms | bridge p99 ms | daemon wake-ups/s | bridge wake-ups/s |\n"
          "|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (std::size_t i = 0; i < done.size(); ++i) {
      const Pair& p = done[i];
      md << fmt::format(
          "| {} | {:.2f} | {:.2f} | {:.2f} | {:.3f} | {:.3f} | {:.2f} | {:.3f} | {:.3f} | {:.0f} | "
          "{:.0f} |\n",
          i + 1, p.daemon.cpu, p.bridge.cpu, cpu_ratios[i], p.daemon.pct(0.5), p.bridge.pct(0.5),
          p50_ratios[i], p.daemon.pct(0.99), p.bridge.pct(0.99), p.daemon.wakeups,
          p.bridge.wakeups);
    }
    md << fmt::format(
        "\nThe same pairs: the server's send of a command to its acknowledgement read by the "
        "server (every {}th send is {} commands in one TCP segment), and the largest gap between "
        "sensor messages at the server (the robot streams every 15 ms; both programs pass on at "
        "most one frame per 50 ms).\n\n",
        kBurstEvery, kBurstSize);
    md << fmt::format(
        "| pair | daemon ack p50 ms | bridge ack p50 ms | ack p50 ratio | daemon ack p99 ms | "
        "bridge ack p99 ms | ack p99 ratio | daemon largest sensor gap ms | bridge largest sensor "
        "gap ms | daemon gaps over {0:.0f} ms | bridge gaps over {0:.0f} ms |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|\n",
        kSensorGapLimitMs);
    for (std::size_t i = 0; i < done.size(); ++i) {
      const Pair& p = done[i];
      md << fmt::format(
          "| {} | {:.3f} | {:.3f} | {:.2f} | {:.3f} | {:.3f} | {:.2f} | {:.1f} | {:.1f} | {} | {} "
          "|\n",
          i + 1, p.daemon.ack_pct(0.5), p.bridge.ack_pct(0.5), ack_p50_ratios[i],
          p.daemon.ack_pct(0.99), p.bridge.ack_pct(0.99), ack_p99_ratios[i], p.daemon.sensor_gap_ms,
          p.bridge.sensor_gap_ms, p.daemon.sensor_gaps_over, p.bridge.sensor_gaps_over);
    }
    md << fmt::format(
        "\nDaemon with management and host statistics: peak RSS {} kB, VmSize {} kB, {} threads, "
        "CPU {:.2f} %, {:.1f} host statistics/s, acknowledgement p50 {:.3f} ms and p99 {:.3f} ms, "
        "largest sensor gap {:.1f} ms.\n\n",
        rss->hwm_kb, rss->vm_size_kb, rss->threads, rss->cpu, rss->host_stats, rss->ack_pct(0.5),
        rss->ack_pct(0.99), rss->sensor_gap_ms);
    md << "| budget | figure | limit | result |\n|---|---|---|---|\n";
    for (const Line& l : lines)
      md << fmt::format("| {} | {} | {} | {} |\n", l.what, l.figure, l.limit,
                        l.pass ? "PASS" : "FAIL");
  }
  return pass ? 0 : 1;
}

int run(int argc, char** argv) {
  FlagSet flags("bench_control_load");
  Duration* duration = flags.add_duration("duration", Duration(60s), "length of each load run");
  std::string* trundled = flags.add_string(
      "trundled", TRUNDLED_BINARY_DIR "/rover/trundled/cmd/trundled/trundled", "daemon program");
  std::string* bridge =
      flags.add_string("bridge", "", "run this minimal bridge instead of the daemon");
  bool* management =
      flags.add_bool("management", true, "the server accepts the management channel (single runs)");
  std::string* wrap =
      flags.add_string("wrap", "", "command prefix for the daemon, e.g. valgrind options");
  int* pairs = flags.add_int("pairs", 0, "alternate this many daemon and bridge runs");
  std::string* markdown = flags.add_string("markdown", "", "with -pairs, write a table here");
  flags.parse_or_exit(argc, argv);
  if (Error err = testing::enter_private_paths()) {
    std::fprintf(stderr, "no private view of the machine's fixed paths (run as root): %s\n",
                 err.message().c_str());
    return 1;
  }

  testing::TempDir dir;
  const std::string search_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (testing::write_board_tools(dir) + ":" + search_path).c_str(), 1);
  Subject daemon{.program = *trundled, .wrap = *wrap};
  // Under valgrind the daemon starts tens of times slower.
  daemon.connect_limit = wrap->empty() ? Duration(20s) : Duration(300s);
  daemon.config = *json_parse(
      run_program(ProcessSpec{{*trundled, "-print-default-config"}}, Duration(20s), {}).output);
  Subject minimal{
      .bridge = true,
      .program = bridge->empty() ? TRUNDLED_BINARY_DIR "/bench/bench_minimal_bridge" : *bridge,
      .connect_limit = Duration(20s)};

  if (*pairs > 0) return run_pairs(daemon, minimal, *pairs, *duration, dir, *markdown);
  const Subject& subject = bridge->empty() ? daemon : minimal;
  auto f = run_once(subject, *management, *duration, dir);
  if (!f) return std::fprintf(stderr, "%s\n", f.error().message().c_str()), 1;
  print_figures(subject.bridge ? "bridge" : "daemon", *f);
  return 0;
}

}  // namespace
}  // namespace trundled

int main(int argc, char** argv) { return trundled::run(argc, argv); }
