// Speaking one payload: the engines' command lines and the failures, with
// stand-in flite and espeak on PATH.

#include "rover/trundled/audio/speech.h"

#include <gtest/gtest.h>

#include "tests/audio/sound_stand_ins.h"

namespace trundled::testing {
namespace {

using namespace std::chrono_literals;

// Returned by value, so each test can blank the voice, switch the engine or turn speech off in its
// own copy.
AudioConfig speech_config() {
  AudioConfig a;
  a.tts_enabled = true;
  a.default_engine = "flite";
  a.default_voice = "rms";
  a.default_pitch = 50;
  return a;
}

// The defaults leave the choice to the config: with speech_config(), say("hi") runs flite with
// voice rms, and pitch 0 on espeak becomes 50. The initialiser is positional, so it depends on the
// order of TtsPayload's members.
TtsPayload say(std::string text, std::string engine = "", std::string voice = "",
               double pitch = 0) {
  return TtsPayload{std::move(text), std::move(engine), std::move(voice), pitch, 0, true};
}

class Speech : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_ins_.clear();
    stand_ins_.flag("engine-fails", false);
    stand_ins_.flag("engine-holds", false);
  }
  // The arguments of the one engine run, as "<engine> <arg> <arg> ...".
  std::vector<std::string> only_run() {
    std::vector<std::string> all;
    // Both engines are searched, so a second run or a run of the wrong engine lengthens the list
    // and fails the comparison.
    for (const char* engine : {"flite", "espeak"})
      for (const std::string& pid : stand_ins_.runs(engine)) {
        all.push_back(engine);
        for (const std::string& a : stand_ins_.argv(engine, pid)) all.push_back(a);
      }
    return all;
  }
  SoundStandIns& stand_ins_ = SoundStandIns::get();
};

TEST_F(Speech, EngineCommandLines) {
  struct Case {
    const char* name;
    TtsPayload payload;
    AudioConfig audio;
    std::vector<std::string> run;
  };
  AudioConfig no_voice = speech_config();
  no_voice.default_voice = "";
  AudioConfig espeak_default = speech_config();
  espeak_default.default_engine = " ESPEAK ";
  const std::string cut(600, 'a');
  // 600 characters take 1200 bytes. A cut at 512 characters keeps 1024 bytes; a cut at 512 bytes
  // would keep only 256 characters.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xc3\xa9";  // é, two bytes each
  // A pitch of 0 takes the default 50, 150 is capped at 99 and 7.9 loses its fraction. The --
  // keeps a text such as -w /tmp/x hi from being read as options.
  const Case cases[] = {
      {"espeak_default_pitch",
       say("hello", "E", "", 0),
       speech_config(),
       {"espeak", "-p", "50", "--", "hello"}},
      {"espeak_pitch_capped",
       say("hello", "e", "", 150),
       speech_config(),
       {"espeak", "-p", "99", "--", "hello"}},
      {"espeak_pitch_truncated",
       say("hello", "espeak", "", 7.9),
       speech_config(),
       {"espeak", "-p", "7", "--", "hello"}},
      {"espeak_text_like_an_option",
       say("-w /tmp/x hi", "espeak"),
       speech_config(),
       {"espeak", "-p", "50", "--", "-w /tmp/x hi"}},
      {"espeak_by_default_engine", say("hi"), espeak_default, {"espeak", "-p", "50", "--", "hi"}},
      {"flite_without_voice", say(" hi there ", "F"), no_voice, {"flite", "-t", "hi there"}},
      {"flite_default_voice", say("hi"), speech_config(), {"flite", "-voice", "rms", "-t", "hi"}},
      {"flite_own_voice",
       say("hi", " Flite ", " kal16 "),
       speech_config(),
       {"flite", "-voice", "kal16", "-t", "hi"}},
      {"cut_to_512", say(cut, "f"), no_voice, {"flite", "-t", std::string(512, 'a')}},
      {"cut_counts_code_points", say(wide, "f"), no_voice, {"flite", "-t", wide.substr(0, 1024)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, only_run() would also return the runs of the earlier cases.
    stand_ins_.clear();
    EXPECT_FALSE(speak_payload({}, &c.payload, c.audio, nullptr, 5s));
    EXPECT_EQ(only_run(), c.run);
  }
}

TEST_F(Speech, Failures) {
  TtsPayload quiet = say("hello");
  quiet.speak = false;
  AudioConfig off = speech_config();
  off.tts_enabled = false;
  struct Case {
    const char* name;
    std::optional<TtsPayload> payload;
    AudioConfig audio;
    std::string error;
    std::size_t runs;
  };
  // Each case expects no engine run, so a refusal must come before an engine is started. An empty
  // error means success: a payload with speak off is no failure.
  const Case cases[] = {
      {"not_spoken", quiet, speech_config(), "", 0},
      {"missing", std::nullopt, speech_config(), "tts payload required", 0},
      {"disabled", say("hi"), off, "tts disabled on rover", 0},
      {"blank_text", say(" \t\n "), speech_config(), "tts text required", 0},
      {"unknown_engine", say("hi", " Festival "), speech_config(),
       "unsupported tts engine: festival", 0},
      {"voxhelm_without_daemon", say("hi", "GoogleTTS"), speech_config(), "voxhelm unavailable", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_ins_.clear();
    const Error err = speak_payload({}, c.payload ? &*c.payload : nullptr, c.audio, nullptr, 5s);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(stand_ins_.runs("flite").size() + stand_ins_.runs("espeak").size(), c.runs);
  }
}

TEST_F(Speech, EngineFailureCarriesItsOutputAndTheDeadlineEndsIt) {
  stand_ins_.flag("engine-fails", true);
  const TtsPayload hello = say("hello", "e");
  EXPECT_EQ(speak_payload({}, &hello, speech_config(), nullptr, 5s).message(),
            "tts exec failed: exit status 3 (bad voice\n)");
  stand_ins_.flag("engine-fails", false);
  stand_ins_.flag("engine-holds", true);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(speak_payload({}, &hello, speech_config(), nullptr, 200ms).message(),
            "tts exec failed: timed out after 200ms ()");
  EXPECT_LT(seconds_since(before), 2.0);
  std::stop_source connection;
  // The stop comes at 100ms, well before the 5s limit, so the kill is due to the token. Declared
  // after connection, the thread is joined before connection goes.
  std::jthread ender([&connection] {
    std::this_thread::sleep_for(100ms);
    connection.request_stop();
  });
  EXPECT_EQ(speak_payload(connection.get_token(), &hello, speech_config(), nullptr, 5s).message(),
            "tts exec failed: signal: killed ()");
}

}  // namespace
}  // namespace trundled::testing
