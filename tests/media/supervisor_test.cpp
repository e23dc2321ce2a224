#include "rover/trundled/media/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rover/trundled/base/files.h"
#include "tests/support/support.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace trundled {
namespace {

using testing::eventually;
using testing::process_alive;
using testing::seconds_since;

// The pid written to a file by a command, once it is there.
pid_t pid_in(const std::string& path) {
  // A number counts only once the text ends in a newline, so a read that catches "123" of
  // "12345\n" is ignored and tried again. With several lines the first pid is taken. If none
  // appears before the polling gives up the result is 0, so callers check for a value above 0
  // before they probe the process.
  pid_t pid = 0;
  eventually([&] {
    Result<std::string> text = read_file(path);
    if (text && !text->empty() && text->back() == '\n') pid = std::atoi(text->c_str());
    return pid > 0;
  });
  return pid;
}

// One profile as YAML, the commands as literal blocks.
std::string profile_yaml(const std::string& id, const std::string& setup, const std::string& run) {
  // Empty text becomes a quoted empty scalar. Other text is indented by four spaces, deeper than
  // the two of its key, which YAML needs to keep a line inside the block: "a\nb" gives "|", "
  // a", "    b". A final newline adds no blank line, since `start` then equals the size and the
  // loop ends.
  auto block = [](const std::string& text) {
    if (text.empty()) return std::string("\"\"\n");
    std::string out = "|\n";
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out += "    " + text.substr(start, end - start) + "\n";
      start = end + 1;
    }
    return out;
  };
  return "- id: " + id + "\n  name: " + id + "\n  setup: " + block(setup) + "  run: " + block(run);
}

// A repository of test profiles, a base directory for the working
// directories and a queue that holds every event of a test.
class SupervisorTest : public ::testing::Test {
 protected:
  // Gives the catalog a file for every category, so a test writes only the ones it needs;
  // profiles() then replaces the empty file.
  SupervisorTest() {
    for (const std::string& category : kMediaCategories) profiles(category, "");
  }
  void profiles(const std::string& category, const std::string& yaml) {
    tmp_.write("repo/rover/profiles/" + category + ".yaml", yaml);
  }
  std::string base() const { return tmp_.file("work"); }
  std::string dir(const std::string& category, const std::string& id) const {
    return base() + "/" + category + "/" + id;
  }

  // Every category disabled; enable() turns one on with a profile.
  static Config disabled() {
    Config config = default_config();
    config.media.video.enabled = config.media.audio_capture.enabled =
        config.media.audio_playback.enabled = false;
    return config;
  }
  static void enable(Config& config, const std::string& category, const std::string& id) {
    MediaConfig& media = config.media;
    auto set = [&](auto& section) {
      section.profile = id;
      section.enabled = true;
    };
    if (category == "video") set(media.video);
    if (category == "audioCapture") set(media.audio_capture);
    if (category == "audioPlayback") set(media.audio_playback);
  }

  MediaSupervisor& make(const Config& config, MediaSupervisorOptions options = fast()) {
    options.base_dir = base();
    options.custom_profile_dir = tmp_.file("custom");
    Result<std::unique_ptr<MediaSupervisor>> made =
        new_media_supervisor(config, tmp_.file("repo"), events_, log_.logger(), options);
    EXPECT_TRUE(made) << made.error().message();
    if (!made) throw std::runtime_error(made.error().message());
    supervisor_ = std::move(made).value();
    return *supervisor_;
  }
  // One profile "p" for `category`, the only category enabled, started.
  MediaSupervisor& start_one(const std::string& category, const std::string& setup,
                             const std::string& run, MediaSupervisorOptions options = fast()) {
    profiles(category, profile_yaml("p", setup, run));
    Config config = disabled();
    enable(config, category, "p");
    MediaSupervisor& supervisor = make(config, options);
    supervisor.start({});
    return supervisor;
  }
  static MediaSupervisorOptions fast() {
    MediaSupervisorOptions options;
    options.restart_delay = Duration(100ms);
    options.drain_limit = Duration(100ms);
    return options;
  }

  std::string status(const std::string& category) const {
    auto table = supervisor_->status();
    auto found = table.find(category);
    return found == table.end() ? "" : found->second;
  }
  bool status_becomes(const std::string& category, const std::string& want) const {
    return eventually([&] { return status(category) == want; });
  }

  // Drops the events of an earlier case.
  void forget_events() {
    // The queue is emptied into `seen_` first; clearing `seen_` alone would let events that are
    // still queued turn up in the next case.
    take_events();
    seen_.clear();
  }
  // Takes every event queued so far into `seen_`.
  void take_events() {
    while (auto event = events_->try_pop()) seen_.push_back(std::move(*event));
  }
  // The messages of one event kind for one category, in order.
  std::vector<std::string> messages(const std::string& event, const std::string& category) {
    // `seen_` keeps what earlier calls took, so the result is the whole history since the last
    // clear and not just the new messages. A missing field reads as "" instead of failing.
    take_events();
    std::vector<std::string> out;
    for (const RoverEvent& e : seen_)
      if (e.event == event && e.data.value("category", "") == category)
        out.push_back(e.data.value("message", ""));
    return out;
  }
  // Joins the pieces, because a piece may end in the middle of a line and a search for a whole
  // line would then miss it.
  std::string output(const std::string& category) {
    std::string all;
    for (const std::string& piece : messages("media.output", category)) all += piece;
    return all;
  }

  // Members are destroyed in reverse order, so supervisor_ has to stay last: it goes first, while
  // the directory, the log and the queue it works with still exist.
  testing::TempDir tmp_;
  testing::CapturedLog log_;
  std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>(4096);
  std::vector<RoverEvent> seen_;
  std::unique_ptr<MediaSupervisor> supervisor_;
};

TEST_F(SupervisorTest, AllDisabledReadsDisabledAndStopsAtOnce) {
  // A full queue takes no event, but the status table is kept all the same.
  for (std::size_t capacity : {kEventQueueCapacity, std::size_t{0}}) {
    SCOPED_TRACE(capacity);
    events_ = std::make_shared<EventQueue>(capacity);
    seen_.clear();
    MediaSupervisor& supervisor = make(disabled());
    supervisor.start({});
    ASSERT_TRUE(eventually([&] { return supervisor.status().size() == 3; }));
    EXPECT_EQ(
        supervisor.status(),
        (std::map<std::string, std::string>{
            {"video", "disabled"}, {"audioCapture", "disabled"}, {"audioPlayback", "disabled"}}));
    auto start = std::chrono::steady_clock::now();
    supervisor.stop();
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_EQ(supervisor.status().at("video"), "disabled") << "kept after Stop";
    EXPECT_FALSE(std::filesystem::exists(base())) << "no command ran";

    take_events();
    std::vector<std::string> sent;
    for (const RoverEvent& e : seen_) sent.push_back(json_compact(e.to_json().at("data")));
    if (capacity == 0) {
      EXPECT_THAT(sent, ElementsAre());
    } else {
      EXPECT_THAT(sent, ElementsAre(R"({"category":"video","message":"disabled"})",
                                    R"({"category":"audioCapture","message":"disabled"})",
                                    R"({"category":"audioPlayback","message":"disabled"})"));
      EXPECT_EQ(seen_[0].event, "media.status");
      EXPECT_GT(seen_[0].ts, 1600000000000);
    }
  }
}

TEST_F(SupervisorTest, CatalogThatFailsToLoadMakesNoSupervisor) {
  profiles("audioCapture", "- id: Bad\n  name: x\n  run: y\n");
  MediaSupervisorOptions options = fast();
  options.custom_profile_dir = tmp_.file("custom");
  Result<std::unique_ptr<MediaSupervisor>> made =
      new_media_supervisor(disabled(), tmp_.file("repo"), events_, log_.logger(), options);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "profile requires a lowercase identifier, name, and run command");
}

TEST_F(SupervisorTest, ProfileOrDirectoryProblemsEndTheCategoryOnly) {
  profiles("video", profile_yaml("cam", "", "touch ran; exec sleep 30"));
  profiles("audioCapture", profile_yaml("mic", "", "exec sleep 30"));
  struct Case {
    std::string what;
    std::string video_profile;
    bool base_is_a_file;
    std::string status;
  };
  const Case cases[] = {
      {"unknown profile", "nope", false, "unknown profile: nope"},
      {"directory cannot be made", "cam", true, "mkdir " + base() + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forget_events();
    std::filesystem::remove_all(base());
    if (c.base_is_a_file) tmp_.write("work", "not a directory");
    Config config = disabled();
    enable(config, "video", c.video_profile);
    enable(config, "audioCapture", "mic");
    MediaSupervisor& supervisor = make(config);
    supervisor.start({});
    ASSERT_TRUE(status_becomes("video", c.status)) << status("video");
    if (!c.base_is_a_file) {
      EXPECT_TRUE(status_becomes("audioCapture", "running")) << "the other category runs on";
      EXPECT_FALSE(std::filesystem::exists(base() + "/video"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir("video", "cam") + "/ran"));
    supervisor.stop();
    EXPECT_EQ(status("video"), c.status);
    EXPECT_THAT(messages("media.status", "video"), ElementsAre(c.status));
    EXPECT_TRUE(log_.contains("media video: " + c.status));
  }
}

TEST_F(SupervisorTest, EndedRunCommandIsRestartedAfterTheFixedDelay) {
  struct Case {
    std::string run;
    std::string ended;
  };
  const Case cases[] = {
      {"date +%s%N >> starts; exit 0", "<nil>"},
      {"date +%s%N >> starts; echo broken >&2; exit 3", "exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    forget_events();
    std::filesystem::remove_all(base());
    MediaSupervisorOptions options = fast();
    options.restart_delay = Duration(300ms);
    MediaSupervisor& supervisor = start_one("video", "", c.run, options);
    std::vector<long long> starts;
    ASSERT_TRUE(eventually([&] {
      Result<std::string> text = read_file(dir("video", "p") + "/starts");
      starts.clear();
      if (text)
        for (std::size_t at = 0; at < text->size(); at = text->find('\n', at) + 1)
          starts.push_back(std::atoll(text->c_str() + at));
      return starts.size() >= 3;
    }));
    supervisor.stop();
    const std::string exited = "exited (" + c.ended + "); retrying in 300ms";
    std::vector<std::string> statuses = messages("media.status", "video");
    ASSERT_GE(statuses.size(), 5u);
    EXPECT_THAT(std::vector(statuses.begin(), statuses.begin() + 4),
                ElementsAre("running", exited, "running", exited));
    EXPECT_EQ(statuses.back(), "stopped");
    for (std::size_t i = 1; i < starts.size(); ++i)
      EXPECT_GE(starts[i] - starts[i - 1], 300'000'000) << "restart " << i;
    // Failing the same way again and again is logged once.
    int logged = 0;
    for (const std::string& line : log_.lines()) logged += line == "media video: " + exited;
    EXPECT_EQ(logged, 1);
  }
}

TEST_F(SupervisorTest, DefaultDelayReadsTwoSecondsAndStopCutsItShort) {
  MediaSupervisorOptions options;
  options.drain_limit = Duration(100ms);
  MediaSupervisor& supervisor = start_one("video", "", "exit 0", options);
  ASSERT_TRUE(status_becomes("video", "exited (<nil>); retrying in 2s")) << status("video");
  auto start = std::chrono::steady_clock::now();
  supervisor.stop();
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(status("video"), "stopped");
  EXPECT_THAT(messages("media.status", "video"),
              ElementsAre("running", "exited (<nil>); retrying in 2s", "stopped"));
}

TEST_F(SupervisorTest, BackgroundChildOfAnEndedCommandIsKilled) {
  MediaSupervisorOptions options = fast();
  options.restart_delay = Duration(10s);
  MediaSupervisor& supervisor =
      start_one("video", "", "sleep 30 & echo $! >> children; exit 0", options);
  ASSERT_TRUE(status_becomes("video", "exited (<nil>); retrying in 10s")) << status("video");
  pid_t child = pid_in(dir("video", "p") + "/children");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(eventually([&] { return !process_alive(child); }));
  supervisor.stop();
}

TEST_F(SupervisorTest, StoppingKillsTheWholeGroup) {
  // The command leaves a child in the background and waits for it; a stop
  // during the run ends with "stopped", one during the setup fails the setup.
  const std::string waits = "sleep 30 & echo $! > child; wait";
  struct Case {
    std::string what;
    std::string setup, run;
    std::string last;  // empty: the supervisor is destroyed instead of stopped
  };
  const Case cases[] = {
      {"stop while running", "", waits, "stopped"},
      {"stop during setup", waits, "touch ran; exec sleep 30", "setup failed: signal: killed"},
      {"destroyed while running", "", waits, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(base());
    MediaSupervisor& supervisor = start_one("audioPlayback", c.setup, c.run);
    pid_t child = pid_in(dir("audioPlayback", "p") + "/child");
    ASSERT_GT(child, 0);
    auto start = std::chrono::steady_clock::now();
    if (c.last.empty()) {
      supervisor_.reset();
    } else {
      supervisor.stop();
      EXPECT_EQ(status("audioPlayback"), c.last);
      EXPECT_EQ(messages("media.status", "audioPlayback").back(), c.last);
    }
    EXPECT_LT(seconds_since(start), 1.0);
    // Killed before Stop returned; dying may take the kernel a moment.
    EXPECT_TRUE(eventually([&] { return !process_alive(child); }));
    EXPECT_FALSE(std::filesystem::exists(dir("audioPlayback", "p") + "/ran"));
  }
}

TEST_F(SupervisorTest, OutputBecomesEventsAsItArrives) {
  MediaSupervisor& supervisor =
      start_one("audioCapture", "echo preparing", "echo hello; echo oops >&2; exec sleep 30");
  ASSERT_TRUE(eventually([&] {
    std::string all = output("audioCapture");
    return all.find("hello\n") != std::string::npos && all.find("oops\n") != std::string::npos;
  })) << output("audioCapture");
  EXPECT_THAT(output("audioCapture"), StartsWith("preparing\n"));
  EXPECT_EQ(status("audioCapture"), "running");
  supervisor.stop();
}

TEST_F(SupervisorTest, OutputIsCutIntoPiecesOfAtMost4096Bytes) {
  MediaSupervisor& supervisor = make(disabled());
  MediaOutput out(supervisor, "video");
  std::string bytes;
  for (int i = 0; bytes.size() < 10000; ++i) bytes += "line " + std::to_string(i) + "\n";
  bytes.resize(10000);
  EXPECT_EQ(out.write(bytes), 10000u);
  EXPECT_EQ(out.write(""), 0u);
  std::vector<std::string> pieces = messages("media.output", "video");
  std::vector<std::size_t> sizes;
  for (const std::string& piece : pieces) sizes.push_back(piece.size());
  EXPECT_THAT(sizes, ElementsAre(4096u, 4096u, 1808u));
  EXPECT_EQ(pieces[0] + pieces[1] + pieces[2], bytes);
  EXPECT_TRUE(supervisor.status().empty()) << "output is no status";
}

TEST_F(SupervisorTest, FloodingCommandCostsNoMoreThanTheQueue) {
  events_ = std::make_shared<EventQueue>(16);
  MediaSupervisor& supervisor = start_one("video", "", "exec yes");
  ASSERT_TRUE(eventually([&] { return events_->size() == 16; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events_->size(), 16u);
  auto start = std::chrono::steady_clock::now();
  supervisor.stop();
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(status("video"), "stopped") << "kept while the queue is full";
}

TEST_F(SupervisorTest, CommandsGetTheRoverEnvironmentInTheirDirectory) {
  profiles("video", profile_yaml("cam", "", "env > env.txt; pwd > pwd.txt; exec sleep 30"));
  Config config = default_config();
  config.name = "rover-7";
  config.server_url = "wss://[fd00::7]:9443/rover";
  config.media.rtsp_port = 8555;
  config.media.video = {.profile = "cam",
                        .enabled = true,
                        .device = "/dev/video2",
                        .input_format = "yuyv422",
                        .width = 1280,
                        .height = 720,
                        .fps = 15,
                        .bitrate = 1500000,
                        .inverted = true,
                        .sensor_mode = "2028:1520:12:P"};
  config.media.audio_capture.sample_rate = 16000;
  config.media.audio_capture.channels = 1;
  config.media.audio_capture.bitrate = 64000;
  config.media.audio_playback.normalize = false;
  config.media.audio_playback.normalize_filter = "loudnorm";
  Result<Config> loaded = decode_config(config_text(config));  // derives the addresses
  ASSERT_TRUE(loaded) << loaded.error().message();

  ::setenv("ROVER_NAME", "stale", 1);  // the appended value wins
  ::setenv("TRUNDLED_TEST_INHERITED", "kept", 1);
  MediaSupervisor& supervisor = make(*loaded);
  supervisor.start({});
  const std::string work = dir("video", "cam");
  bool written = eventually([&] {
    // pwd.txt is written last; it exists a moment before its line is in.
    Result<std::string> pwd = read_file(work + "/pwd.txt");
    return pwd && !pwd->empty();
  });
  supervisor.stop();
  ::unsetenv("ROVER_NAME");
  ::unsetenv("TRUNDLED_TEST_INHERITED");
  ASSERT_TRUE(written);

  std::map<std::string, std::string> rover;
  std::string inherited;
  std::string text = read_file(work + "/env.txt").value();
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    std::size_t eq = line.find('=');
    if (line.rfind("ROVER_", 0) == 0) rover[line.substr(0, eq)] = line.substr(eq + 1);
    if (line.rfind("TRUNDLED_TEST_INHERITED=", 0) == 0) inherited = line.substr(eq + 1);
  }
  EXPECT_EQ(rover, (std::map<std::string, std::string>{
                       {"ROVER_AUDIO_INPUT_DEVICE", "rover_capture"},
                       {"ROVER_AUDIO_OUTPUT_DEVICE", "rover_forward"},
                       {"ROVER_NAME", "rover-7"},
                       {"ROVER_SERVER_HOST", "fd00::7"},
                       {"ROVER_PROFILE_DIR", work},
                       {"ROVER_REPO_DIR", tmp_.file("repo")},
                       {"ROVER_VIDEO_DEVICE", "/dev/video2"},
                       {"ROVER_VIDEO_INPUT_FORMAT", "yuyv422"},
                       {"ROVER_VIDEO_WIDTH", "1280"},
                       {"ROVER_VIDEO_HEIGHT", "720"},
                       {"ROVER_VIDEO_FPS", "15"},
                       {"ROVER_VIDEO_BITRATE", "1500000"},
                       {"ROVER_VIDEO_INVERTED", "true"},
                       {"ROVER_VIDEO_SENSOR_MODE", "2028:1520:12:P"},
                       {"ROVER_VIDEO_PUBLISH_URL", "rtsp://[fd00::7]:8555/rover-7"},
                       {"ROVER_AUDIO_PUBLISH_URL", "rtsp://[fd00::7]:8555/rover-7-audio"},
                       {"ROVER_AUDIO_PLAYBACK_URL", "rtsp://[fd00::7]:8555/rover-7-fwd"},
                       {"ROVER_AUDIO_SAMPLE_RATE", "16000"},
                       {"ROVER_AUDIO_CHANNELS", "1"},
                       {"ROVER_AUDIO_BITRATE", "64000"},
                       {"ROVER_AUDIO_NORMALIZE", "false"},
                       {"ROVER_AUDIO_NORMALIZE_FILTER", "loudnorm"},
                   }));
  EXPECT_EQ(inherited, "kept");
  EXPECT_EQ(read_file(work + "/pwd.txt").value(), work + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(::umask(::umask(0))));
}

TEST_F(SupervisorTest, SetupsOfDifferentCategoriesNeverOverlap) {
  // Each setup holds a lock directory shared by all categories for a while; a
  // setup that finds it taken fails.
  const std::string setup =
      "mkdir \"$ROVER_PROFILE_DIR/../../setup.lock\"\n"
      "sleep 0.2\n"
      "rmdir \"$ROVER_PROFILE_DIR/../../setup.lock\"";
  Config config = disabled();
  for (const std::string& category : kMediaCategories) {
    profiles(category, profile_yaml("p", setup, "exec sleep 30"));
    enable(config, category, "p");
  }
  MediaSupervisor& supervisor = make(config);
  auto start = std::chrono::steady_clock::now();
  supervisor.start({});
  for (const std::string& category : kMediaCategories)
    EXPECT_TRUE(status_becomes(category, "running")) << category << ": " << status(category);
  EXPECT_GE(seconds_since(start), 0.6);
  supervisor.stop();
  for (const std::string& category : kMediaCategories)
    EXPECT_THAT(messages("media.status", category), ElementsAre("setup", "running", "stopped"));
}

TEST_F(SupervisorTest, SecondStartChangesNothingAndStopAllowsANewStart) {
  MediaSupervisor& supervisor =
      start_one("video", "echo setup >> starts", "echo run >> starts; exec sleep 30");
  auto lines = [&] {
    Result<std::string> text = read_file(dir("video", "p") + "/starts");
    return text ? text.value() : "";
  };
  ASSERT_TRUE(eventually([&] { return lines() == "setup\nrun\n"; })) << lines();
  std::stop_source other;
  supervisor.start(other.get_token());
  other.request_stop();  // not the token in use
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(lines(), "setup\nrun\n");
  EXPECT_EQ(status("video"), "running");

  supervisor.stop();
  supervisor.stop();  // a second Stop does nothing
  EXPECT_EQ(status("video"), "stopped");

  // A new start runs the setup again; the given token stops it as Stop does.
  std::stop_source parent;
  supervisor.start(parent.get_token());
  ASSERT_TRUE(eventually([&] { return lines() == "setup\nrun\nsetup\nrun\n"; })) << lines();
  parent.request_stop();
  EXPECT_TRUE(status_becomes("video", "stopped"));
  supervisor.stop();
}

// The profiles of tools/demo-repo, which `make demo` runs, need no devices.
TEST_F(SupervisorTest, DemoProfilesRunWithoutDevices) {
  Config config = default_config();
  config.name = "demo-rover";
  config.server_url = "ws://127.0.0.1:8080/rover";
  for (const std::string& category : kMediaCategories) enable(config, category, "demo");
  Result<Config> loaded = decode_config(config_text(config));
  ASSERT_TRUE(loaded) << loaded.error().message();
  MediaSupervisorOptions options = fast();
  options.base_dir = base();
  options.custom_profile_dir = tmp_.file("custom");
  Result<std::unique_ptr<MediaSupervisor>> made =
      new_media_supervisor(*loaded, std::string(TRUNDLED_SOURCE_DIR) + "/tools/demo-repo", events_,
                           log_.logger(), options);
  ASSERT_TRUE(made) << made.error().message();
  supervisor_ = std::move(made).value();
  supervisor_->start({});
  const std::map<std::string, std::string> first_line = {
      {"video", "demo camera: frame 1 of demo-rover for rtsp://127.0.0.1:8554/demo-rover\n"},
      {"audioCapture",
       "demo microphone: 48000 Hz, 2 channels from rover_capture for "
       "rtsp://127.0.0.1:8554/demo-rover-audio\n"},
      {"audioPlayback",
       "demo loudspeaker: would play rtsp://127.0.0.1:8554/demo-rover-fwd on rover_forward\n"},
  };
  for (const auto& want : first_line) {
    const std::string& category = want.first;
    EXPECT_TRUE(eventually([&] { return output(category).find(want.second) != std::string::npos; }))
        << category << ": " << output(category);
    EXPECT_EQ(status(category), "running");
  }
  EXPECT_THAT(output("video"), StartsWith("demo camera: 640x480 at 30 fps from /dev/video0"));
  supervisor_->stop();
}

}  // namespace
}  // namespace trundled
