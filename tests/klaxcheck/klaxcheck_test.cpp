// klaxcheck run in-process against the stand-in aplay, which keeps the raw
// stream it is fed.

#include "pi/trundled/cmd/klaxcheck/klaxcheck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>

#include "tests/audio/sound_stand_ins.h"

namespace trundled::testing {
namespace {

// The usage text is kept apart from the log, because flag errors are checked in the one and option
// errors in the other.
struct Outcome {
  int status;
  std::vector<std::string> log;
  std::string usage;
};

Outcome klax(const std::vector<std::string>& args) {
  Outcome out;
  std::ostringstream usage;
  // The log callback gets a string_view, so each line is copied into a string that outlives the
  // call.
  out.status = klaxcheck::run(
      args, [&out](std::string_view line) { out.log.emplace_back(line); }, usage);
  out.usage = usage.str();
  return out;
}

// The strength of one frequency in mono 16-bit samples (Goertzel), relative
// to full scale.
double strength(const std::string& raw, double freq, double rate) {
  const std::size_t n = raw.size() / 2;
  const double coeff = 2 * std::cos(2 * std::numbers::pi * freq / rate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The low byte comes first. Both bytes pass through uint8_t so that a negative char cannot
    // spill sign bits into the other half: 0x01 0xe0 becomes 0xe001, which as int16_t is -8191.
    const auto word = static_cast<int16_t>(static_cast<uint16_t>(
        static_cast<uint8_t>(raw[2 * i]) | static_cast<uint8_t>(raw[2 * i + 1]) << 8));
    const double s0 = word / 32767.0 + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // A steady sine of amplitude A gives about A / 2 here, whatever the length. Empty input would
  // divide zero by zero, so the caller checks the size first.
  return std::sqrt(s1 * s1 + s2 * s2 - coeff * s1 * s2) / static_cast<double>(n);
}

class Klaxcheck : public ::testing::Test {
 protected:
  // The fixture refers to one shared object, so the records of an earlier test have to go before
  // this one counts its own runs.
  void SetUp() override { stand_ins_.clear(); }
  SoundStandIns& stand_ins_ = SoundStandIns::get();
};

TEST_F(Klaxcheck, DefaultRunPlaysTheThreeTones) {
  const Outcome out = klax({});
  ASSERT_EQ(out.status, 0) << (out.log.empty() ? "" : out.log.back());
  EXPECT_EQ(out.log, (std::vector<std::string>{"Horn verification complete"}));
  const auto runs = stand_ins_.runs("aplay");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(
      stand_ins_.argv("aplay", runs[0]),
      (std::vector<std::string>{"-q", "-f", "S16_LE", "-c", "1", "-r", "48000", "-t", "raw"}));
  const std::string raw = stand_ins_.raw(runs[0]);
  // Two seconds of 48000 mono frames at two bytes each: 2 * 48000 * 2 = 192000.
  ASSERT_EQ(raw.size(), 192000u);
  EXPECT_EQ(raw.substr(0, 2), std::string(2, '\0')) << "the attack starts from silence";
  // Each tone of a sawtooth chord at 0.25 / 3 has a fundamental of about
  // 0.083 / pi; frequencies between them are nearly empty.
  for (double tone : {440.0, 550.0, 660.0}) EXPECT_GT(strength(raw, tone, 48000), 0.01) << tone;
  for (double gap : {495.0, 605.0, 715.0, 1000.0})
    EXPECT_LT(strength(raw, gap, 48000), 0.001) << gap;
}

TEST_F(Klaxcheck, WholeBlocksThenTheRemainder) {
  // A buffer of one byte hands on every block as it is written.
  CollectingWriter blocks(1);
  ASSERT_FALSE(klaxcheck::synth_chord(blocks.out, {440, 550, 660}, 48000, 1,
                                      std::chrono::seconds(2), 0.25, std::chrono::milliseconds(20),
                                      std::chrono::milliseconds(60)));
  // 96000 frames make 192000 bytes, which is 187 blocks of 1024 (191488 bytes) and a last one of
  // 512.
  std::vector<std::size_t> expected(187, 1024);
  expected.push_back(512);
  EXPECT_EQ(blocks.writes, expected);

  // Without attack the first frame is at full envelope: a sawtooth starts at -1.
  CollectingWriter direct(32768);
  ASSERT_FALSE(klaxcheck::synth_chord(direct.out, {440, 550}, 8000, 2,
                                      std::chrono::milliseconds(10), 0.25, Duration(), Duration()));
  // The 320 bytes do not fill the 32768-byte buffer, so they are collected only with this flush.
  ASSERT_FALSE(direct.out.flush());
  const std::string& raw = direct.bytes;
  ASSERT_EQ(raw.size(), 80u * 2 * 2);
  // The two tones share the volume and both start at -1: 2 * -0.125 * 32767 is -8191.75, cut to
  // -8191, or 0xe001 with the low byte first.
  EXPECT_EQ(raw.substr(0, 4), bytes({0x01, 0xe0, 0x01, 0xe0}));  // -8191 on both channels
}

TEST_F(Klaxcheck, PlayerDeviceComesLast) {
  // Values come both as the next argument and after an equals sign, and either form has to reach
  // the player.
  ASSERT_EQ(
      klax({"-device", "plughw:1,0", "-duration=100ms", "-channels", "2", "-rate=8000"}).status, 0);
  const auto runs = stand_ins_.runs("aplay");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(stand_ins_.argv("aplay", runs[0]),
            (std::vector<std::string>{"-q", "-f", "S16_LE", "-c", "2", "-r", "8000", "-t", "raw",
                                      "-D", "plughw:1,0"}));
  EXPECT_EQ(stand_ins_.raw(runs[0]).size(), 800u * 2 * 2);
}

TEST_F(Klaxcheck, OptionChecks) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // the last log line
  };
  // Limits are tried from both sides: volume 1 passes and 0 fails, and an attack plus release of
  // 2s fits a duration of 2s but not 1.9s. One nanosecond passes the option checks yet holds no
  // whole frame, so that error comes from the synthesis.
  const Case cases[] = {
      {{"-rate", "0"}, 1, "rate must be > 0 (got 0)"},
      {{"-channels=-1"}, 1, "channels must be > 0 (got -1)"},
      {{"-duration", "0s"}, 1, "duration must be > 0 (got 0s)"},
      {{"-volume", "1.5"}, 1, "volume must be within (0,1] (got 1.500)"},
      {{"-volume", "0"}, 1, "volume must be within (0,1] (got 0.000)"},
      {{"-volume", "1", "-duration", "100ms"}, 0, "Horn verification complete"},
      {{"-release", "-1ms"}, 1, "attack/release must be >= 0"},
      {{"-freqs", "440,abc"}, 1, "parse freqs: invalid freq \"abc\""},
      {{"-freqs", "440,-5"}, 1, "parse freqs: freq must be > 0 (got -5.000)"},
      {{"-freqs", " , "}, 1, "no frequencies provided"},
      {{"-attack", "1s", "-release", "1s", "-duration", "1.9s"},
       1,
       "attack+release must be <= duration (1s + 1s > 1.9s)"},
      {{"-attack", "1s", "-release", "1s", "-duration", "2s", "-rate", "8000"},
       0,
       "Horn verification complete"},
      {{"-duration", "1ns", "-attack", "0s", "-release", "0s"}, 1, "synth: duration too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const Outcome out = klax(c.args);
    EXPECT_EQ(out.status, c.status);
    ASSERT_FALSE(out.log.empty());
    EXPECT_EQ(out.log.back(), c.message);
  }
  // An unknown flag ends with status 2, while asking for help is no error. rfind with position 0
  // can match only at the start, so it serves as a prefix test.
  const Outcome bad = klax({"-loud"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.usage.rfind("flag provided but not defined: -loud\nUsage of klaxcheck:\n", 0), 0u);
  EXPECT_NE(bad.usage.find("Comma-separated frequencies in Hz"), std::string::npos);
  const Outcome help = klax({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.usage.rfind("Usage of klaxcheck:\n", 0), 0u);
}

TEST(ParseFreqs, KeepsOrderAndSkipsBlanks) {
  auto freqs = klaxcheck::parse_freqs(" 440 , 550,,660.5 ");
  ASSERT_TRUE(freqs);
  EXPECT_EQ(*freqs, (std::vector<double>{440, 550, 660.5}));
  // Blank input parses to an empty list rather than an error; it is the run that refuses a list
  // without frequencies.
  EXPECT_TRUE(klaxcheck::parse_freqs("  ")->empty());
}

}  // namespace
}  // namespace trundled::testing
