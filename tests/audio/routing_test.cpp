/*
 * Checks the ALSA configuration text built from an AudioConfig, then its installation on disk. The
 * text tests compare strings only, first the whole text and then selected lines with awkward
 * values. The installation tests run configure_audio in a temporary directory and look at the
 * file, its mode and ALSA_CONFIG_PATH. That variable belongs to the whole process, so the fixture
 * clears it before each test and puts the old value back afterwards.
 */
#include "rover/trundled/audio/routing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/support.h"

namespace trundled {
namespace {

AudioConfig default_audio() {
  AudioConfig audio;
  audio.input_device = "hw:0,0";
  audio.output_device = "hw:0,0";
  audio.mixer_card = "0";
  audio.output_sample_rate = 48000;
  audio.output_channels = 2;
  return audio;
}

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// expected text.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AudioConfigurationTest, DefaultsGiveTheWholeRoutingText) {
  // Compared as a whole because the parts refer to each other by name: the three softvol devices
  // feed rover_mix, so speech, horn and forwarded sound can play together, each with its own
  // volume control on the mixer card.
  const std::string expected =
      "</usr/share/alsa/alsa.conf>\n"
      "pcm.rover_capture { type plug slave.pcm \"hw:0,0\" }\n"
      "pcm.rover_mix {\n"
      " type dmix\n"
      " ipc_key 70601\n"
      " ipc_key_add_uid true\n"
      " slave { pcm \"hw:0,0\" format S16_LE rate 48000 channels 2 }\n"
      "}\n"
      "pcm.rover_tts_volume {\n"
      " type softvol\n"
      " slave.pcm \"rover_mix\"\n"
      " control { name \"TTSMaster\" card \"0\" }\n"
      " min_dB -60.0\n"
      " max_dB 12.0\n"
      "}\n"
      "pcm.rover_tts { type plug slave.pcm \"rover_tts_volume\" }\n"
      "pcm.rover_horn_volume {\n"
      " type softvol\n"
      " slave.pcm \"rover_mix\"\n"
      " control { name \"HornMaster\" card \"0\" }\n"
      " min_dB -60.0\n"
      " max_dB 12.0\n"
      "}\n"
      "pcm.rover_horn { type plug slave.pcm \"rover_horn_volume\" }\n"
      "pcm.rover_forward_volume {\n"
      " type softvol\n"
      " slave.pcm \"rover_mix\"\n"
      " control { name \"ForwardMaster\" card \"0\" }\n"
      " min_dB -60.0\n"
      " max_dB 12.0\n"
      "}\n"
      "pcm.rover_forward { type plug slave.pcm \"rover_forward_volume\" }\n"
      "pcm.!default { type asym playback.pcm \"rover_tts\" capture.pcm \"rover_capture\" }\n"
      "ctl.!default { type hw card \"0\" }\n";
  EXPECT_EQ(audio_configuration(default_audio()), expected);
}

TEST(AudioConfigurationTest, EmbeddedValuesAreEscapedAndNumbersBare) {
  AudioConfig audio = default_audio();
  // The value itself is plughw:"USB\Mic". Each quote and the backslash need a backslash in front,
  // or the string would end early in the ALSA file.
  audio.input_device = "plughw:\"USB\\Mic\"";
  // A real tab, which must come out as the two characters \t.
  audio.output_device = "hw:1,0\tx";
  audio.mixer_card = "Card \"B\"";
  audio.output_sample_rate = 44100;
  audio.output_channels = 1;
  const std::string text = audio_configuration(audio);

  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 34u);
  // getline drops the line ends, so the count alone does not show that the last line has one.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[1], "pcm.rover_capture { type plug slave.pcm \"plughw:\\\"USB\\\\Mic\\\"\" }");
  EXPECT_EQ(lines[6], " slave { pcm \"hw:1,0\\tx\" format S16_LE rate 44100 channels 1 }");
  EXPECT_EQ(lines[27], " control { name \"ForwardMaster\" card \"Card \\\"B\\\"\" }");
  EXPECT_EQ(lines[33], "ctl.!default { type hw card \"Card \\\"B\\\"\" }");
  // The same settings give the same text again.
  EXPECT_EQ(audio_configuration(audio), text);
}

class ConfigureAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("ALSA_CONFIG_PATH");
    // Copied at once, because the pointer from getenv may not survive the unsetenv below.
    if (old) saved_ = old;
    // Kept apart from the value so that TearDown can tell a variable set to an empty string from
    // one that was not set.
    had_ = old != nullptr;
    // With the variable cleared, a value found later can only come from configure_audio.
    unsetenv("ALSA_CONFIG_PATH");
  }
  void TearDown() override {
    if (had_)
      setenv("ALSA_CONFIG_PATH", saved_.c_str(), 1);
    else
      unsetenv("ALSA_CONFIG_PATH");
  }
  trundled::testing::TempDir tmp_;
  std::string saved_;
  bool had_ = false;
};

TEST_F(ConfigureAudioTest, InstallsPrivateFileAndPointsAlsaAtIt) {
  const std::string dir = tmp_.file("var/lib/trundled");
  const std::string path = dir + "/asound.conf";
  // A longer file left from an earlier start is truncated.
  tmp_.write("var/lib/trundled/asound.conf", std::string(5000, 'x'), 0600);

  // The file already exists here, so this covers replacing one; the next test covers creating it.
  ASSERT_FALSE(configure_audio(default_audio(), dir));

  EXPECT_EQ(slurp(path), audio_configuration(default_audio()));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask includes the set-ID and sticky bits, so the mode has to be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const char* env = std::getenv("ALSA_CONFIG_PATH");
  // Building a std::string from a null pointer is undefined, so the test must stop here when the
  // variable is unset.
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(std::string(env), path);
}

TEST_F(ConfigureAudioTest, CreatesMissingDirectoriesWithMode0755) {
  // Neither level exists yet, so both have to be created.
  const std::string dir = tmp_.file("a/b");
  ASSERT_FALSE(configure_audio(default_audio(), dir));
  struct stat st {};
  ASSERT_EQ(stat(tmp_.file("a").c_str(), &st), 0);
  // Only the permission bits count here: a directory can inherit the set-group-ID bit from its
  // parent.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir + "/asound.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ConfigureAudioTest, FileInPlaceOfDirectoryIsReturnedAndEnvLeftAlone) {
  // A regular file stands where a parent directory is needed, so creating the directory below it
  // fails even for root, which a mode without write permission would not ensure.
  const std::string blocker = tmp_.write("lib", "not a directory");
  Error err = configure_audio(default_audio(), blocker + "/trundled");
  ASSERT_TRUE(err);
  // The message has to name the path as well as the cause, so that the log shows which part is in
  // the way.
  EXPECT_NE(err.message().find(blocker), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();
  // The variable is left unset after a failure, so ALSA is not pointed at a file that was never
  // written.
  EXPECT_EQ(std::getenv("ALSA_CONFIG_PATH"), nullptr);
}

}  // namespace
}  // namespace trundled
