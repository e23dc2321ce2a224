// Cost of one host-statistics collection, without the CPU-use window (which
// only waits): the /proc and /sys reads, statvfs, and the firmware tool run
// twice (a stand-in answers, as vcgencmd does on a board). The CPU time shown
// is the daemon's own; the tool runs' time is their own processes'.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "rover/trundled/telemetry/host_stats.h"
#include "tests/support/board_tools.h"

namespace trundled {
namespace {

void bm_collect_host_stats(benchmark::State& state) {
  testing::TempDir dir;
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (testing::write_board_tools(dir) + ":" + path).c_str(), 1);
  TelemetrySources sources;
  sources.cpu_window = Duration(0);
  for (auto _ : state) {
    HostStats stats = collect_host_stats({}, sources);
    if (!stats.core_voltage_v) state.SkipWithError("the stand-in firmware tool did not answer");
    benchmark::DoNotOptimize(stats);
  }
  ::setenv("PATH", path.c_str(), 1);
}
BENCHMARK(bm_collect_host_stats)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trundled

BENCHMARK_MAIN();
