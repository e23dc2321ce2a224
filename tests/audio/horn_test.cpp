// The horn against a stand-in aplay that keeps the raw stream it is fed.

#include "rover/trundled/audio/horn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>

#include "tests/audio/sound_stand_ins.h"

namespace trundled::testing {
namespace {

using namespace std::chrono_literals;

HornConfig horn_config(int channels, Duration max_duration) {
  HornConfig c;
  c.enabled = true;
  c.volume = 0.25;
  c.sample_rate = 8000;  // short streams; the envelope lengths scale with the rate
  c.channels = channels;
  c.sine_gain = 1;
  c.saw_gain = 0.7;
  c.max_duration = max_duration;
  return c;
}

HornPayload payload(std::string action, std::vector<double> freqs = {440},
                    std::string waveform = "sine") {
  return HornPayload{std::move(action), std::move(waveform), std::move(freqs)};
}

Error send(HornSynth& horn, HornPayload command) { return horn.handle_payload(&command); }

// The frames of a raw stream: one sample word per channel.
std::vector<std::vector<int16_t>> frames_of(const std::string& raw, int channels) {
  std::vector<std::vector<int16_t>> frames;
  const std::size_t width = static_cast<std::size_t>(channels) * 2;
  for (std::size_t at = 0; at + width <= raw.size(); at += width) {
    std::vector<int16_t> frame;
    for (int c = 0; c < channels; ++c) {
      const auto lo = static_cast<uint8_t>(raw[at + 2 * c]);
      const auto hi = static_cast<uint8_t>(raw[at + 2 * c + 1]);
      frame.push_back(static_cast<int16_t>(static_cast<uint16_t>(lo | hi << 8)));
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

class Horn : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_ins_.clear();
    // The stand-in reads at once, so unheld a horn would make its whole
    // maximum duration in a few milliseconds.
    stand_ins_.flag("aplay-holds", false);
  }
  SoundStandIns& stand_ins_ = SoundStandIns::get();
  CapturedLog log_;
};

TEST_F(Horn, MaximumDurationFadesOutInWholeBlocksAndStaysSilentUntilOff) {
  HornSynth horn(horn_config(2, 200ms), log_.logger());
  ASSERT_FALSE(send(horn, payload(" On ")));
  ASSERT_TRUE(eventually([&] {
    auto runs = stand_ins_.runs("aplay");
    return runs.size() == 1 && stand_ins_.done(runs[0]);
  }));
  const std::string pid = stand_ins_.runs("aplay")[0];
  EXPECT_EQ(stand_ins_.argv("aplay", pid),
            (std::vector<std::string>{"-q", "-D", "rover_horn", "-f", "S16_LE", "-c", "2", "-r",
                                      "8000", "-t", "raw"}));

  const std::string raw = stand_ins_.raw(pid);
  ASSERT_EQ(raw.size() % (512 * 2 * 2), 0u) << "whole blocks of 512 stereo frames";
  const auto frames = frames_of(raw, 2);
  // 200 ms are 1600 frames; the 60 ms fade-out (480 frames) ends within the
  // fifth block, which is dropped.
  ASSERT_EQ(frames.size(), 2048u);
  EXPECT_EQ(frames[0], (std::vector<int16_t>{0, 0})) << "the attack starts from silence";
  int peak = 0;
  for (const auto& f : frames) {
    ASSERT_EQ(f[0], f[1]) << "channels carry the same word";
    peak = std::max(peak, std::abs(static_cast<int>(f[0])));
  }
  EXPECT_LE(peak, 8191) << "one sine at volume 0.25";
  EXPECT_GE(peak, 8000);
  // Fading: what remains after frame 1600 shrinks toward the end.
  for (std::size_t i = 1600; i < frames.size(); ++i) {
    const double envelope = (480.0 - static_cast<double>(i - 1600)) / 480.0;
    ASSERT_LE(std::abs(static_cast<int>(frames[i][0])), 8191 * envelope + 1) << "frame " << i;
  }

  // Expired: another "on" is ignored until an "off" re-arms the horn.
  ASSERT_FALSE(send(horn, payload("honk", {300, 500})));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stand_ins_.runs("aplay").size(), 1u);
  ASSERT_FALSE(send(horn, payload("off")));
  ASSERT_FALSE(send(horn, payload("START", {300})));
  EXPECT_TRUE(eventually([&] { return stand_ins_.runs("aplay").size() == 2; }));
}

TEST_F(Horn, OffKillsThePlayer) {
  HornSynth horn(horn_config(1, 10s), log_.logger());
  stand_ins_.flag("aplay-holds", true);  // a player taking its time
  ASSERT_FALSE(send(horn, payload("on", {440, 550}, "saw")));
  ASSERT_TRUE(eventually([&] { return stand_ins_.runs("aplay").size() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_FALSE(send(horn, payload("stop")));
  EXPECT_LT(seconds_since(before), 0.05) << "a stop never waits";
  EXPECT_TRUE(eventually([&] { return log_.contains("horn: aplay exit: signal: killed"); }));
  EXPECT_FALSE(stand_ins_.done(stand_ins_.runs("aplay")[0]));
  // A second "on" while sounding changes nothing.
  ASSERT_FALSE(send(horn, payload("on")));
  ASSERT_FALSE(send(horn, payload("on", {600})));
  EXPECT_TRUE(eventually([&] { return stand_ins_.runs("aplay").size() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stand_ins_.runs("aplay").size(), 2u);
}

TEST_F(Horn, DestroyingTheSynthesizerKillsItsPlayer) {
  stand_ins_.flag("aplay-holds", true);
  auto horn = std::make_unique<HornSynth>(horn_config(1, 10s), log_.logger());
  ASSERT_FALSE(send(*horn, payload("on")));
  ASSERT_TRUE(eventually([&] { return stand_ins_.runs("aplay").size() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  horn.reset();
  EXPECT_LT(seconds_since(before), 1.0);
  EXPECT_FALSE(stand_ins_.done(stand_ins_.runs("aplay")[0]));
}

TEST_F(Horn, Commands) {
  struct Case {
    HornPayload command;
    std::string error;  // "" for none
    bool starts;
  };
  const Case cases[] = {
      {payload("  HONK\t"), "", true},
      {payload("on", {0, -5}), "", false},
      {payload("on", {}), "", false},
      // Half the sample rate (8000 Hz here) and above cannot be played.
      {payload("on", {4000, 60000}), "", false},
      {payload("on", {3999}), "", true},
      {payload(" beep "), "unsupported horn action:  beep ", false},
      {payload("off"), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.action);
    stand_ins_.clear();
    HornSynth horn(horn_config(1, 10s), log_.logger());
    const Error err = horn.handle_payload(&c.command);
    EXPECT_EQ(err.message(), c.error);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(eventually([&] { return !stand_ins_.runs("aplay").empty(); }, 200ms), c.starts);
  }
  HornSynth horn(horn_config(1, 10s), log_.logger());
  EXPECT_EQ(horn.handle_payload(nullptr).message(), "horn payload required");
}

// One voice at 8000 Hz and volume 0.25, rendered for 1024 frames (mono).
std::vector<std::vector<int16_t>> render(const std::string& waveform, std::vector<double> freqs,
                                         double saw_gain) {
  HornVoice voice;
  voice.waveform = waveform;
  voice.sample_rate = 8000;
  voice.channels = 1;
  voice.amplitude = 0.25;
  voice.saw_gain = saw_gain;
  voice.max_frames = 1024;
  CollectingWriter w(kHornWriteBuffer);
  EXPECT_FALSE(synth_loop(w.out, voice, freqs, {}));
  EXPECT_FALSE(w.out.flush());
  return frames_of(w.bytes, 1);
}

int peak(const std::vector<std::vector<int16_t>>& frames) {
  int most = 0;
  for (const auto& f : frames) most = std::max(most, std::abs(static_cast<int>(f[0])));
  return most;
}

// The synthesis itself: the tones used, the waveforms and their gains.
TEST(HornSynthesis, WaveformsGainsAndToneLimit) {
  const auto saw = render("saw", {1000}, 1);
  EXPECT_EQ(saw[0][0], 0) << "the envelope starts at 0";
  EXPECT_GE(peak(saw), 8180);
  EXPECT_LE(peak(saw), 8191);
  // The waveform gain scales every sample.
  const auto quieter = render("saw", {1000}, 0.5);
  ASSERT_EQ(quieter.size(), saw.size());
  for (std::size_t i = 0; i < saw.size(); ++i)
    ASSERT_LE(std::abs(quieter[i][0] - saw[i][0] / 2), 1) << "frame " << i;
  // The limit to -1..1 acts only with a gain above 1.
  EXPECT_EQ(peak(render("saw", {1000}, 8)), 32767);
  const auto sine = render("sine", {1000}, 8);
  EXPECT_GE(peak(sine), 8180);
  EXPECT_LE(peak(sine), 8191) << "the sine's own gain, not the sawtooth's";
  // Two tones share the level of one.
  EXPECT_LE(peak(render("sine", {1000, 1500}, 1)), 8191);
}

// However high the frequency, the phase stays within a turn: the samples keep
// to the configured level (a saw stuck at full scale or an overflowing sine
// before).
TEST(HornSynthesis, TonesAboveTheSampleRateStayAtTheirLevel) {
  for (const char* waveform : {"saw", "sine"}) {
    for (double freq : {60000.0, 8000.0, 1e12, 1e300}) {
      SCOPED_TRACE(std::string(waveform) + " " + std::to_string(freq));
      EXPECT_LE(peak(render(waveform, {freq}, 1)), 8191);
    }
  }
}

TEST(HornSynthesis, SineMatchesTheLibrary) {
  double worst = 0;
  for (int i = 0; i <= 200000; ++i) {
    const double x = 2.2 * std::numbers::pi * i / 200000;
    worst = std::max(worst, std::abs(horn_sine(x) - std::sin(x)));
  }
  EXPECT_LT(worst, 1e-15);
}

TEST(BufferedWriterTest, PassesOnWholeBuffers) {
  CollectingWriter w(32768);
  const std::string block(3072, 'x');  // three-channel blocks do not divide the buffer
  for (int i = 0; i < 12; ++i) ASSERT_FALSE(w.out.write(block));
  ASSERT_FALSE(w.out.flush());
  EXPECT_EQ(w.writes, (std::vector<std::size_t>{32768, 4096}));
  std::vector<std::size_t> direct;
  BufferedWriter big(
      [&direct](std::string_view d) {
        direct.push_back(d.size());
        return d.size() > 40000 ? Error("write |1: broken pipe") : Error();
      },
      32768);
  EXPECT_EQ(big.write(std::string(50000, 'x')).message(), "write |1: broken pipe");
  EXPECT_EQ(big.write("y").message(), "write |1: broken pipe");
  EXPECT_EQ(direct, (std::vector<std::size_t>{50000}));
}

}  // namespace
}  // namespace trundled::testing
