// Command-to-wire delay while the sensor watchdog recovers the robot's
// sensor stream: the control client runs in this process on a stand-in robot
// whose stream stays silent, so that the watchdog restarts the stream over and
// over (every idle period of 100 ms here, a pause of 50 ms between its two
// commands, as in the daemon), while a server sends a drive command every
// 10 ms. Each command's delay is measured from the server's send to its bytes
// on the robot's side of the serial line; a run reports its largest delay,
// and the program the minimum, median and maximum of those over the runs.
//
//   bench_recovery_stall [-runs 5] [-duration 5s]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "rover/trundled/base/flags.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/control/ws_client.h"
#include "rover/trundled/platform/serial_port.h"
#include "tests/support/raw_ws_server.h"
#include "tests/support/server_frame.h"
#include "tests/support/stand_in_robot.h"

namespace trundled {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Drive Direct with both wheels at `speed`: unique bytes per command.
std::string drive_bytes(int speed) {
  const auto hi = static_cast<char>((speed >> 8) & 0xFF);
  const auto lo = static_cast<char>(speed & 0xFF);
  return std::string{static_cast<char>(145), hi, lo, hi, lo};
}

// One run: the largest command-to-wire delay in milliseconds, or nothing when
// the run could not be set up.
std::optional<double> run_once(Duration length) {
  testing::StandInRobot robot;
  robot.stream(false);
  auto port = open_serial_port(robot.device(), 115200);
  if (!port) {
    fmt::print(stderr, "open robot port: {}\n", port.error().message());
    return std::nullopt;
  }
  auto log = std::make_shared<Logger>("", [](std::string_view) {});
  auto adapter = std::make_shared<SerialAdapter>(std::move(*port), log);

  testing::RawWsServer server({});
  Config config = default_config();
  config.name = "bench";
  config.audio.tts_enabled = false;
  config.horn.enabled = false;
  config.auto_side_brush.enabled = false;
  config.server_url = server.url();
  config.server = derive_server_endpoints(config.server_url).value();

  WSClientOptions options;
  options.sensor_idle = std::chrono::milliseconds(100);
  options.recovery_spacing = std::chrono::milliseconds(0);
  options.recovery_pause = std::chrono::milliseconds(50);
  WSClientDeps deps;
  deps.adapter = adapter;
  deps.logger = log;
  auto client = new_ws_client({}, config, std::move(deps), options);

  std::stop_source stop;
  std::jthread runner([&] { client->run(stop.get_token()).ignore(); });
  std::unique_ptr<testing::RawWsConnection> conn = server.accept({}, 5000ms);
  if (!conn) {
    fmt::print(stderr, "the client did not connect\n");
    stop.request_stop();
    return std::nullopt;
  }
  // The client's messages (hello, acknowledgements) are read and dropped, so
  // that its outbound queue never backs up.
  std::atomic<bool> reading{true};
  std::jthread reader([&] {
    while (reading) {
      const testing::ClientRead r = conn->next(50ms);
      if (r.kind == testing::ClientRead::kEnd || r.kind == testing::ClientRead::kReset) return;
    }
  });

  struct Sent {
    Steady::time_point at;
    std::string bytes;
  };
  std::vector<Sent> sent;
  const Steady::time_point end = Steady::now() + length.chrono();
  for (int i = 1; Steady::now() < end; ++i) {
    const int speed = 1 + i % 400;
    const std::string text =
        fmt::format(R"({{"id":"{}","driveDirect":{{"left":{},"right":{}}}}})", i, speed, speed);
    // A server's frames go unmasked; the reader only reads, so sending from
    // here beside it is safe on a socket.
    const Steady::time_point at = Steady::now();
    if (!conn->send(testing::server_frame(0x81, text))) break;
    sent.push_back({at, drive_bytes(speed)});
    std::this_thread::sleep_until(at + 10ms);
  }
  std::this_thread::sleep_for(200ms);  // the last commands reach the wire

  double worst = 0;
  std::size_t lost = 0;
  for (const Sent& s : sent) {
    const std::optional<Steady::time_point> arrived = robot.arrival(s.bytes, s.at);
    if (!arrived) {
      ++lost;
      continue;
    }
    worst = std::max(worst, std::chrono::duration<double, std::milli>(*arrived - s.at).count());
  }
  reading = false;
  stop.request_stop();
  runner.join();
  reader.join();
  if (lost > 0) fmt::print(stderr, "{} of {} commands never reached the wire\n", lost, sent.size());
  fmt::print("run: {} commands, largest command-to-wire delay {:.1f} ms\n", sent.size(), worst);
  return worst;
}

}  // namespace
}  // namespace trundled

int main(int argc, char** argv) {
  using namespace trundled;
  FlagSet flags("bench_recovery_stall");
  int* runs = flags.add_int("runs", 5, "number of runs");
  Duration* duration =
      flags.add_duration("duration", Duration(std::chrono::seconds(5)), "length of each run");
  flags.parse_or_exit(argc, argv);
  std::vector<double> worst;
  for (int i = 0; i < *runs; ++i)
    if (std::optional<double> w = run_once(*duration)) worst.push_back(*w);
  if (worst.empty()) return 1;
  std::sort(worst.begin(), worst.end());
  fmt::print(
      "largest command-to-wire delay per run: min {:.1f} ms, median {:.1f} ms, max {:.1f} ms\n",
      worst.front(), worst[worst.size() / 2], worst.back());
  return 0;
}
