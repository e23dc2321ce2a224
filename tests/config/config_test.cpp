// The default configuration, the validation rules with their in-place
// changes, the derived media URLs and saving.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <functional>
#include <string>

#include "rover/trundled/base/files.h"
#include "rover/trundled/base/url.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/config/validation.h"
#include "tests/config/config_json.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;
using testing::all;
using testing::edited_config;
using testing::JsonEdit;
using testing::set;

// The defaults as the configuration file prints them, written out by hand.
const char* const kDefaultJSON =
    R"({"piGpio":{"enabled":false,)"
    R"("brc":{"enabled":true,"gpioPin":4,"gpioChip":"gpiochip0","pulseEvery":"1m0s","pulseWidth":"1s"},)"
    R"("cameraServo":{"enabled":false,"pin":12,"freqHz":50,"cycleLen":20000,"minPulseUs":900,)"
    R"("maxPulseUs":2100,"minAngle":-15,"maxAngle":30,"homeAngle":0,"nudgeDegrees":2,)"
    R"("allowRawPulse":false,"invert":false},)"
    R"("headlight":{"enabled":true,"gpioPin":22,"gpioChip":"gpiochip0","initialOn":false,"activeLow":true},)"
    R"("laser":{"enabled":false,"gpioPin":27,"gpioChip":"gpiochip0","initialOn":false,"activeLow":false}},)"
    R"("name":"rover","description":"","color":"","serverUrl":"ws://localhost:8080/rover",)"
    R"("serial":{"device":"/dev/ttyUSB0","baud":115200},)"
    R"("battery":{"full":2068,"warn":1700,"urgent":1650},"maxWheelSpeed":500,)"
    R"("media":{"rtspPort":8554,)"
    R"("video":{"profile":"v4l2","enabled":false,"device":"/dev/video0","inputFormat":"mjpeg",)"
    R"("width":640,"height":480,"fps":30,"bitrate":2000000,"inverted":false,"sensorMode":""},)"
    R"("audioCapture":{"profile":"alsa","enabled":false,"sampleRate":48000,"channels":2,"bitrate":510000},)"
    R"("audioPlayback":{"profile":"alsa","enabled":false,"normalize":true,)"
    R"("normalizeFilter":"dynaudnorm=f=75:g=15:m=10:p=0.9,alimiter=limit=0.85:level=disabled"}},)"
    R"("audio":{"inputDevice":"hw:0,0","outputDevice":"hw:0,0","mixerCard":"0",)"
    R"("outputSampleRate":48000,"outputChannels":2,"ttsEnabled":false,"defaultEngine":"flite",)"
    R"("defaultVoice":"rms","defaultPitch":50},)"
    R"("horn":{"enabled":false,"volume":0.25,"sampleRate":48000,"channels":1,"sineGain":1,)"
    R"("sawGain":0.7,"maxDuration":"10s"},)"
    R"("autoSideBrush":{"enabled":true,"speed":20},)"
    R"("private":{"enabled":false,"safety":{"speedLimitEnabled":false,"speedLimitMaxWheelSpeed":250,)"
    R"("hardOvercurrentEnabled":false,"overcurrentStopMs":300,"hardBumpEnabled":false,)"
    R"("bumpBackoffSpeed":250,"bumpBackoffMs":350,"cliffEnabled":false,"cliffBackoffSpeed":250,)"
    R"("cliffBackoffMs":500,"virtualWallEnabled":true,"virtualWallBackoffSpeed":250,)"
    R"("virtualWallBackoffMs":500,"triggerCooldownMs":800}}})";

TEST(DefaultConfig, PrintsTheDefaults) {
  EXPECT_EQ(json_compact(to_json(default_config())), kDefaultJSON);
  const std::string text = config_text(default_config());
  EXPECT_EQ(text.rfind("{\n  \"piGpio\": {\n    \"enabled\": false,", 0), 0u);
  EXPECT_NE(text.back(), '\n');
}

TEST(DefaultConfig, ReadsBackWithDerivedURLs) {
  Result<Config> loaded = decode_config(config_text(default_config()));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(json_compact(to_json(*loaded)), kDefaultJSON);
  EXPECT_EQ(loaded->media.video.publish_url, "rtsp://localhost:8554/rover");
  EXPECT_EQ(loaded->media.audio_capture.publish_url, "rtsp://localhost:8554/rover-audio");
  EXPECT_EQ(loaded->media.audio_playback.forward_url, "rtsp://localhost:8554/rover-fwd");
  EXPECT_EQ(json_compact(to_json(*loaded)).find("rtsp:"), std::string::npos)
      << "derived URLs are never written";

  const nlohmann::json media = loaded->media_metadata();
  EXPECT_EQ(media.at("video").at("publishUrl"), "rtsp://localhost:8554/rover");
  EXPECT_EQ(media.at("audioCapture").at("publishUrl"), "rtsp://localhost:8554/rover-audio");
  EXPECT_EQ(media.at("audioPlayback").at("forwardUrl"), "rtsp://localhost:8554/rover-fwd");
  EXPECT_EQ(
      media.dump().rfind(R"({"audioCapture":{"bitrate":510000,"channels":2,"enabled":false,)", 0),
      0u);
}

using Check = std::function<void(const Config&)>;

struct RuleCase {
  std::string name;
  JsonEdit edit;
  std::string error;  // "" when the configuration loads
  Check check = nullptr;
};

JsonEdit servo(JsonEdit edit) {
  return all({set("/piGpio/enabled", true), set("/piGpio/cameraServo/enabled", true), edit});
}

TEST(ValidateConfig, RefusesWithItsMessage) {
  const std::string bad_url = "serverUrl must be ws://host[:port]/rover or wss://host[:port]/rover";
  const RuleCase cases[] = {
      {"colour word", set("/color", "red"), R"(color must be #RRGGBB, got "red")"},
      {"colour quoted as written", set("/color", " #12345\t"),
       R"(color must be #RRGGBB, got " #12345\t")"},
      {"other scheme", set("/serverUrl", "http://h/rover"), bad_url},
      {"trailing slash", set("/serverUrl", "ws://h/rover/"), bad_url},
      {"root path", set("/serverUrl", "ws://h/"), bad_url},
      {"query", set("/serverUrl", "ws://h/rover?x=1"), bad_url},
      {"fragment", set("/serverUrl", "ws://h/rover#f"), bad_url},
      {"no host", set("/serverUrl", "ws:///rover"), bad_url},
      {"not a URL", set("/serverUrl", "rover"), bad_url},
      {"serial device", set("/serial/device", ""), "serial device/baud required"},
      {"battery", set("/battery/full", 0), "battery thresholds required"},
      {"servo pin", servo(set("/piGpio/cameraServo/pin", 0)), "cameraServo: pin must be > 0"},
      {"servo frequency", servo(set("/piGpio/cameraServo/freqHz", 0)),
       "cameraServo: freqHz must be > 0"},
      {"servo cycle", servo(set("/piGpio/cameraServo/cycleLen", -1)),
       "cameraServo: cycleLen must be > 0"},
      {"servo pulse", servo(set("/piGpio/cameraServo/minPulseUs", 0)),
       "cameraServo: minPulseUs/maxPulseUs invalid"},
      {"servo equal pulses", servo(set("/piGpio/cameraServo/maxPulseUs", 900)),
       "cameraServo: minPulseUs/maxPulseUs cannot be equal"},
      {"servo angles", servo(set("/piGpio/cameraServo/minAngle", 30)),
       "cameraServo: minAngle must be less than maxAngle"},
      {"headlight pin", all({set("/piGpio/enabled", true), set("/piGpio/headlight/gpioPin", 0)}),
       "headlight: gpioPin must be > 0"},
      {"laser pin",
       all({set("/piGpio/enabled", true), set("/piGpio/laser/enabled", true),
            set("/piGpio/laser/gpioPin", 0)}),
       "laser: gpioPin must be > 0"},
      {"brc pin", all({set("/piGpio/enabled", true), set("/piGpio/brc/gpioPin", -1)}),
       "piGpio.brc: nonnegative pin and positive pulse durations required"},
      {"brc pulse", all({set("/piGpio/enabled", true), set("/piGpio/brc/pulseWidth", "0s")}),
       "piGpio.brc: nonnegative pin and positive pulse durations required"},
      {"audio routing", set("/audio/mixerCard", "0\n1"),
       "audio.mixerCard must be a nonempty single-line ALSA identifier"},
  };
  for (const RuleCase& c : cases) {
    Result<Config> r = decode_config(edited_config(c.edit));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(ValidateConfig, ChangesInPlace) {
  const RuleCase cases[] = {
      {"colour normalised", set("/color", "  #00ff7f "), "",
       [](const Config& c) { EXPECT_EQ(c.color, "#00FF7F"); }},
      {"blank colour", set("/color", "   "), "", [](const Config& c) { EXPECT_EQ(c.color, ""); }},
      {"wss with port", set("/serverUrl", "WSS://example.org:443/rover"), "",
       [](const Config& c) {
         EXPECT_EQ(c.media.video.publish_url, "rtsp://example.org:8554/rover");
       }},
      {"server endpoints", set("/serverUrl", "wss://op:pw@[fd00::7]:9443/rover"), "",
       [](const Config& c) {
         EXPECT_EQ(c.server.control.redacted(), "wss://[fd00::7]:9443/rover");
         EXPECT_EQ(c.server.management.redacted(), "wss://[fd00::7]:9443/rover/management");
         EXPECT_EQ(c.server.control.userinfo, "op:pw");
         EXPECT_EQ(c.server.management.userinfo, "op:pw");
         EXPECT_EQ(c.server.host, "fd00::7");
       }},
      {"servo limits swapped",
       servo(all({set("/piGpio/cameraServo/minPulseUs", 2100),
                  set("/piGpio/cameraServo/maxPulseUs", 900)})),
       "",
       [](const Config& c) {
         EXPECT_EQ(c.pi_gpio.camera_servo.min_pulse_us, 900);
         EXPECT_EQ(c.pi_gpio.camera_servo.max_pulse_us, 2100);
         EXPECT_TRUE(c.pi_gpio.camera_servo.invert);
       }},
      {"servo home clamped and nudge filled",
       servo(all(
           {set("/piGpio/cameraServo/homeAngle", 90), set("/piGpio/cameraServo/nudgeDegrees", 0)})),
       "",
       [](const Config& c) {
         EXPECT_EQ(c.pi_gpio.camera_servo.home_angle, 30);
         EXPECT_EQ(c.pi_gpio.camera_servo.nudge_degrees, 2);
       }},
      {"servo ignored while the board pins are off",
       all({set("/piGpio/cameraServo/enabled", true), set("/piGpio/cameraServo/pin", 0),
            set("/piGpio/headlight/gpioPin", 0)}),
       "", [](const Config& c) { EXPECT_EQ(c.pi_gpio.camera_servo.pin, 0); }},
      {"chips filled in",
       all({set("/piGpio/enabled", true), set("/piGpio/brc/gpioChip", ""),
            set("/piGpio/headlight/gpioChip", ""), set("/piGpio/brc/gpioPin", 0)}),
       "",
       [](const Config& c) {
         EXPECT_EQ(c.pi_gpio.brc.gpio_chip, "gpiochip0");
         EXPECT_EQ(c.pi_gpio.headlight.gpio_chip, "gpiochip0");
       }},
      {"brc chip filled while the board pins are off", set("/piGpio/brc/gpioChip", ""), "",
       [](const Config& c) { EXPECT_EQ(c.pi_gpio.brc.gpio_chip, "gpiochip0"); }},
      {"video defaults",
       all({set("/media/video/inputFormat", " MJPEG\t"), set("/media/video/width", 0),
            set("/media/video/height", -1), set("/media/video/fps", 0),
            set("/media/video/bitrate", 0)}),
       "",
       [](const Config& c) {
         const VideoMediaConfig& v = c.media.video;
         EXPECT_EQ(v.input_format, "mjpeg");
         EXPECT_EQ(v.width, 640);
         EXPECT_EQ(v.height, 480);
         EXPECT_EQ(v.fps, 30);
         EXPECT_EQ(v.bitrate, 2000000);
       }},
      {"capture and playback defaults",
       all({set("/media/audioCapture/sampleRate", 0), set("/media/audioCapture/channels", 0),
            set("/media/audioCapture/bitrate", 0),
            set("/media/audioPlayback/normalizeFilter", "")}),
       "",
       [](const Config& c) {
         EXPECT_EQ(c.media.audio_capture.sample_rate, 48000);
         EXPECT_EQ(c.media.audio_capture.channels, 2);
         EXPECT_EQ(c.media.audio_capture.bitrate, 510000);
         EXPECT_EQ(c.media.audio_playback.normalize_filter,
                   default_config().media.audio_playback.normalize_filter);
       }},
      {"speech defaults",
       all({set("/audio/defaultEngine", ""), set("/audio/defaultVoice", ""),
            set("/audio/defaultPitch", 0)}),
       "",
       [](const Config& c) {
         EXPECT_EQ(c.audio.default_engine, "flite");
         EXPECT_EQ(c.audio.default_voice, "rms");
         EXPECT_EQ(c.audio.default_pitch, 50);
       }},
      {"loud horn", set("/horn/volume", 3), "",
       [](const Config& c) { EXPECT_EQ(c.horn.volume, 1); }},
      {"horn defaults",
       all({set("/horn/volume", 0), set("/horn/sampleRate", 0), set("/horn/channels", 0),
            set("/horn/sineGain", 0), set("/horn/sawGain", -1), set("/horn/maxDuration", "0s")}),
       "",
       [](const Config& c) {
         EXPECT_EQ(c.horn.volume, 0.25);
         EXPECT_EQ(c.horn.sample_rate, 48000);
         EXPECT_EQ(c.horn.channels, 1);
         EXPECT_EQ(c.horn.sine_gain, 1);
         EXPECT_EQ(c.horn.saw_gain, 0.7);
         EXPECT_EQ(c.horn.max_duration, Duration(1200ms));
       }},
      {"duration read form", set("/horn/maxDuration", "1000ms"), "",
       [](const Config& c) { EXPECT_EQ(c.horn.max_duration, Duration(1s)); }},
      {"side brush high", set("/autoSideBrush/speed", 300), "",
       [](const Config& c) { EXPECT_EQ(c.auto_side_brush.speed, 127); }},
      {"side brush low", set("/autoSideBrush/speed", -300), "",
       [](const Config& c) { EXPECT_EQ(c.auto_side_brush.speed, -127); }},
      {"side brush off", set("/autoSideBrush/speed", 0), "",
       [](const Config& c) { EXPECT_EQ(c.auto_side_brush.speed, 0); }},
      {"name escaped in URLs", set("/name", "my rover/2"), "",
       [](const Config& c) {
         EXPECT_EQ(c.media.video.publish_url, "rtsp://localhost:8554/my%20rover%2F2");
         EXPECT_EQ(c.media.audio_capture.publish_url, "rtsp://localhost:8554/my%20rover%2F2-audio");
         EXPECT_EQ(c.media.audio_playback.forward_url, "rtsp://localhost:8554/my%20rover%2F2-fwd");
       }},
  };
  for (const RuleCase& c : cases) {
    Result<Config> r = decode_config(edited_config(c.edit));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    c.check(*r);
  }
}

TEST(ValidateAudioRoutingTest, ChecksEachDeviceValue) {
  struct Case {
    std::string input, output, card;
    std::string error;  // empty: valid
  };
  const std::string bad = " must be a nonempty single-line ALSA identifier";
  const Case cases[] = {
      {"hw:0,0", "hw:0,0", "0", ""},
      {"USB Audio Device", "plughw:CARD=Headphones, DEV=0", "Head phones", ""},
      {"quote\"and\\slash\t", "hw:0,0", "0", ""},
      {"", "hw:0,0", "0", "audio.inputDevice" + bad},
      {"hw:0,0", std::string("hw\0:0", 5), "0", "audio.outputDevice" + bad},
      {"hw:0,0", "hw:0,0\r", "0", "audio.outputDevice" + bad},
      {"hw:0,0", "hw:0,0", "0\n", "audio.mixerCard" + bad},
      {"hw:0,0", "hw:0,0", "", "audio.mixerCard" + bad},
  };
  for (const Case& c : cases) {
    AudioConfig audio = default_config().audio;
    audio.input_device = c.input;
    audio.output_device = c.output;
    audio.mixer_card = c.card;
    Error err = validate_audio_routing(audio);
    EXPECT_EQ(err.message(), c.error)
        << ::testing::PrintToString(c.input) << " " << ::testing::PrintToString(c.output) << " "
        << ::testing::PrintToString(c.card);
  }
}

TEST(RtspURL, Table) {
  const struct {
    std::string host;  // as the server endpoints hold it: no port, no brackets
    std::string name;
    int port;
    std::string want;  // URL, or the error text
  } cases[] = {
      {"H", "rover 1", 8554, "rtsp://H:8554/rover%201"},
      {"::1", "r", 9000, "rtsp://[::1]:9000/r"},
      {"fe80::1", "r", 0, "rtsp://[fe80::1]:8554/r"},
      {"h.example", "a/b", 554, "rtsp://h.example:554/a%2Fb"},
      {"h", "a-_.~$&+:=@z%?#é", 8554, "rtsp://h:8554/a-_.~$&+:=@z%25%3F%23%C3%A9"},
      {"", "r", 8554, "serverUrl missing host"},
      {"h", "", 8554, "missing stream name for publishUrl"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = rtsp_url(c.host, c.name, c.port);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.host << " " << c.name;
  }
}

// Refused server URLs are in ValidateConfig.RefusesWithItsMessage.
TEST(ServerEndpoints, HostAndManagementComeFromTheServerURL) {
  const struct {
    std::string server;
    std::string host;
    std::string management;
  } cases[] = {
      {"wss://H:443/rover", "H", "wss://H:443/rover/management"},
      {"ws://[::1]:8080/rover", "::1", "ws://[::1]:8080/rover/management"},
      {"ws://user:pw@h.example/rover", "h.example", "ws://h.example/rover/management"},
  };
  for (const auto& c : cases) {
    Result<ServerEndpoints> got = derive_server_endpoints(c.server);
    ASSERT_TRUE(got) << c.server;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->management.redacted(), c.management);
    EXPECT_EQ(got->management.userinfo, got->control.userinfo) << "the login goes to both";
  }
}

TEST(NormalizeHexColor, Table) {
  const struct {
    std::string in;
    std::string want;  // normalised text, or the error text
  } cases[] = {
      {"#a1b2c3", "#A1B2C3"},
      {" #00ff7f\n", "#00FF7F"},
      {"#ABCDEF", "#ABCDEF"},
      {"", ""},
      {" \t", ""},
      {"red", R"(color must be #RRGGBB, got "red")"},
      {"#12345", R"(color must be #RRGGBB, got "#12345")"},
      {"#1234567", R"(color must be #RRGGBB, got "#1234567")"},
      {"#12345g", R"(color must be #RRGGBB, got "#12345g")"},
      {"123456", R"(color must be #RRGGBB, got "123456")"},
      {"# 12345", R"(color must be #RRGGBB, got "# 12345")"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = normalize_hex_color(c.in);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.in;
  }
}

TEST(LoadConfig, ReadErrorUnchanged) {
  testing::TempDir dir;
  const std::string path = dir.file("absent.json");
  EXPECT_EQ(load_config(path).error().message(), read_file(path).error().message());
  Result<Config> loaded = load_config(dir.write("c.json", config_text(default_config())));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->name, "rover");
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SaveConfig, ReplacesTheFile) {
  testing::TempDir dir;
  const std::string path = dir.write("trundled.json", "old\n", 0644);
  Config config = default_config();
  config.name = "saved";
  ASSERT_FALSE(save_config(path, config));
  const std::string text = read_file(path).value();
  EXPECT_EQ(text, config_text(config) + "\n");
  EXPECT_EQ(text.rfind("{\n  \"piGpio\": {\n    \"enabled\": false,\n    \"brc\": {\n      ", 0),
            0u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"trundled.json"});
  Result<Config> loaded = load_config(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->name, "saved");
}

TEST(SaveConfig, FailedRenameLeavesTheTarget) {
  testing::TempDir dir;
  // A directory in the target's place: the rename fails.
  const std::string inside = dir.write("blocked/inside", "keep");
  const Error e = save_config(dir.file("blocked"), default_config());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("replace configuration: ", 0), 0u) << e.message();
  EXPECT_EQ(read_file(inside).value(), "keep");
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"blocked"});
}

// Lowers the file size limit so that writing the new file fails, whoever runs
// the test (directory permissions do not bind root).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(SaveConfig, FailedWriteLeavesTheOldFile) {
  testing::TempDir dir;
  const std::string path = dir.write("trundled.json", "old\n", 0644);
  {
    FileSizeLimit limit(64);
    EXPECT_TRUE(save_config(path, default_config()));
  }
  EXPECT_EQ(read_file(path).value(), "old\n");
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"trundled.json"});
}

TEST(SaveConfig, UnwritableDirectoryLeavesTheOldFile) {
  testing::TempDir dir;
  const std::string path = dir.write("trundled.json", "old\n", 0644);
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  // Directory permissions do not bind root, so the save runs as nobody.
  EXPECT_EQ(testing::run_unprivileged([&] { return save_config(path, default_config()) ? 1 : 0; }),
            1);
  EXPECT_EQ(read_file(path).value(), "old\n");
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"trundled.json"});
}

}  // namespace
}  // namespace trundled
