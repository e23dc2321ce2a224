// Horn synthesis speed: one second of a four-tone chord at 48 kHz, two
// channels, through the 32 KiB write buffer into a sink that keeps nothing
// (the player's side is not measured). "realtime" is seconds of sound made
// per second of CPU; the horn must stay far above 1 on a small board.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rover/trundled/audio/horn.h"

namespace trundled {
namespace {

void bm_horn_chord(benchmark::State& state, const std::string& waveform) {
  HornVoice voice;
  voice.waveform = waveform;
  voice.sample_rate = 48000;
  voice.channels = 2;
  voice.amplitude = 0.25;
  voice.max_frames = 48000;
  const std::vector<double> freqs = {392, 494, 587, 698};
  std::size_t bytes = 0;
  for (auto _ : state) {
    BufferedWriter out(
        [&bytes](std::string_view data) {
          bytes += data.size();
          benchmark::DoNotOptimize(data.data());
          return Error();
        },
        kHornWriteBuffer);
    if (synth_loop(out, voice, freqs, {})) state.SkipWithError("write failed");
    out.flush().ignore();  // the sink never fails
  }
  // Frames made (the fade-out included), as seconds of sound.
  const double seconds = static_cast<double>(bytes) / (48000.0 * 2 * 2);
  state.counters["realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(bm_horn_chord, sine, std::string("sine"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_horn_chord, saw, std::string("saw"))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trundled

BENCHMARK_MAIN();
