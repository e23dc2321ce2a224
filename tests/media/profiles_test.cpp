/*
 * Checks how media profiles are validated, loaded from YAML, turned into JSON and saved, and then
 * tries the commands of the profiles that ship with the repository. The first tests work on small
 * files in a temporary directory: built-in lists per category, to which a single custom profile
 * may be added. Loading is all or nothing, and a saved profile has to load back unchanged except
 * for its id. The last fixture loads the real profiles with an empty custom directory. It has bash
 * parse their commands, then runs them against recording scripts to see which arguments each
 * program receives.
 */
#include "rover/trundled/media/profiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "rover/trundled/base/files.h"
#include "rover/trundled/base/subprocess.h"
#include "tests/support/support.h"

namespace trundled {

// gtest finds this through the namespace of its argument, so it has to stay beside MediaProfile
// and outside the unnamed namespace. Without it a failed comparison would not show the fields in
// readable form.
void PrintTo(const MediaProfile& p, std::ostream* os) {
  *os << "{" << p.id << ", " << p.name << ", " << p.description << ", " << p.setup << ", " << p.run
      << "}";
}

namespace {

using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

// A bad id, a missing name and a missing run command share this one message, so a test that
// expects it must break just one of them to prove anything.
const std::string kRecordError = "profile requires a lowercase identifier, name, and run command";

// Keeps the order of the list, which is part of what the load tests check.
std::vector<std::string> ids(const std::vector<MediaProfile>& profiles) {
  std::vector<std::string> out;
  for (const MediaProfile& p : profiles) out.push_back(p.id);
  return out;
}

// A repository with one small built-in file per category and an empty custom
// directory beside it.
struct ProfileFiles {
  // Starts each fixture with valid files for all three categories, since a missing built-in file
  // fails the whole load. Tests then overwrite or remove just the one they are about.
  ProfileFiles() {
    builtin("video",
            "- id: v4l2\n  name: Camera\n  run: ffmpeg -i cam\n"
            "- id: second\n  name: Other\n  description: spare\n  setup: true\n"
            "  run: sleep 1\n");
    // The same kind of record in YAML's one-line form, which has to load like the block form.
    builtin("audioCapture", "- {id: alsa, name: Mic, run: arecord}\n");
    builtin("audioPlayback", "- id: alsa\n  name: Speaker\n  run: aplay\n");
  }
  std::string repo() const { return tmp.file("repo"); }
  std::string custom_dir() const { return tmp.file("etc/profiles"); }
  // Writes to the place where the loader looks below the repository. A second call for the same
  // category replaces the file from the constructor.
  std::string builtin(const std::string& category, const std::string& text) const {
    return tmp.write("repo/rover/profiles/" + category + ".yaml", text);
  }
  // The custom directory does not exist until this is first called, or until a save creates it.
  std::string custom(const std::string& category, const std::string& text) const {
    return tmp.write("etc/profiles/" + category + ".yaml", text);
  }
  Result<MediaCatalog> load() const { return load_media_profiles(repo(), custom_dir()); }

  trundled::testing::TempDir tmp;
};

// Inheriting the files gives each test its own directory and lets it call load() and custom()
// directly.
class ProfilesTest : public ::testing::Test, protected ProfileFiles {};

TEST(ValidateProfileTest, ChecksIdNameAndRun) {
  struct Case {
    MediaProfile profile;
    bool ok;
  };
  // The fields are id, name, description, setup and run. An id starts with a lowercase letter or a
  // digit, and hyphens and underscores may only follow. The newline case catches a pattern whose
  // end anchor also matches before a final line break. A setup command does not make up for a
  // missing run command.
  const Case cases[] = {
      {{"v4l2", "Camera", "", "", "ffmpeg"}, true},
      {{"alsa", "Mic", "", "", "arecord"}, true},
      {{"0cam_a-b", "x", "", "", "y"}, true},
      {{"V4l2", "Camera", "", "", "ffmpeg"}, false},
      {{"-cam", "Camera", "", "", "ffmpeg"}, false},
      {{"_cam", "Camera", "", "", "ffmpeg"}, false},
      {{"cam ", "Camera", "", "", "ffmpeg"}, false},
      {{"cam\n", "Camera", "", "", "ffmpeg"}, false},
      {{"", "Camera", "", "", "ffmpeg"}, false},
      {{"cam", "", "", "", "ffmpeg"}, false},
      {{"cam", "Camera", "", "modprobe x", ""}, false},
  };
  for (const Case& c : cases) {
    Error err = validate_profile(c.profile);
    EXPECT_EQ(err.message(), c.ok ? "" : kRecordError) << ::testing::PrintToString(c.profile);
  }
}

TEST_F(ProfilesTest, LoadsBuiltInThenCustomInFileOrder) {
  // A custom file holds one record, not a list as the built-in files do.
  custom("video", "id: custom\nname: Mine\nrun: ./cam.sh\n");
  Result<MediaCatalog> catalog = load();
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_THAT(ids(catalog->at("video")), ::testing::ElementsAre("v4l2", "second", "custom"));
  // The file has setup: true without quotes. It must arrive as the text of a shell command and not
  // as a boolean.
  EXPECT_EQ(catalog->at("video")[1], (MediaProfile{"second", "Other", "spare", "true", "sleep 1"}));
  EXPECT_EQ(catalog->at("video")[2], (MediaProfile{"custom", "Mine", "", "", "./cam.sh"}));
  // The same identifier in two categories is fine.
  EXPECT_THAT(ids(catalog->at("audioCapture")), ::testing::ElementsAre("alsa"));
  EXPECT_THAT(ids(catalog->at("audioPlayback")), ::testing::ElementsAre("alsa"));

  // The whole text is compared because the order counts: categories by name, profiles in load
  // order and fields in a fixed sequence, with unused fields still present.
  EXPECT_EQ(
      json_compact(catalog_json(*catalog)),
      R"({"audioCapture":[{"id":"alsa","name":"Mic","description":"","setup":"","run":"arecord"}],)"
      R"("audioPlayback":[{"id":"alsa","name":"Speaker","description":"","setup":"","run":"aplay"}],)"
      R"("video":[{"id":"v4l2","name":"Camera","description":"","setup":"","run":"ffmpeg -i cam"},)"
      R"({"id":"second","name":"Other","description":"spare","setup":"true","run":"sleep 1"},)"
      R"({"id":"custom","name":"Mine","description":"","setup":"","run":"./cam.sh"}]})");
}

TEST_F(ProfilesTest, EmptyCatalogIsAnObjectOfEmptyLists) {
  MediaCatalog catalog;
  // The categories have to be entered by hand, as a new catalog has none. The output must hold an
  // empty list for each and not leave it out or write null.
  for (const std::string& category : kMediaCategories) catalog[category] = {};
  EXPECT_EQ(json_compact(catalog_json(catalog)),
            R"({"audioCapture":[],"audioPlayback":[],"video":[]})");
}

TEST_F(ProfilesTest, LoadFailuresEndTheWholeLoad) {
  struct Case {
    std::string what;
    std::string category;
    bool custom_file;                 // the custom file instead of the built-in one
    std::optional<std::string> text;  // nullopt: the file is removed
    Matcher<std::string> error;
  };
  // A valid record that cases build on. Two copies of it give the duplicate id, and one copy
  // before the reserved id shows that the later record is checked as well.
  const std::string one = "- id: a\n  name: A\n  run: r\n";
  // YAML and field errors in a built-in file start with the category, while failures of the record
  // check and id clashes are reported as they are. For a custom file the category prefix must be
  // absent. The id "custom" is refused in a built-in list and required in a custom file.
  const Case cases[] = {
      {"reserved id", "video", false, one + "- id: custom\n  name: C\n  run: r\n",
       Eq("duplicate/reserved profile custom")},
      {"duplicate id", "audioCapture", false, one + one, Eq("duplicate/reserved profile a")},
      {"upper-case id", "video", false, "- id: Cam\n  name: A\n  run: r\n", Eq(kRecordError)},
      {"leading hyphen", "video", false, "- id: -cam\n  name: A\n  run: r\n", Eq(kRecordError)},
      {"leading underscore", "video", false, "- id: _cam\n  name: A\n  run: r\n", Eq(kRecordError)},
      {"empty run with setup", "audioPlayback", false,
       "- id: a\n  name: A\n  setup: s\n  run: ''\n", Eq(kRecordError)},
      {"unknown key", "video", false, "- id: a\n  name: A\n  command: r\n",
       AllOf(StartsWith("video: "), HasSubstr("\"command\""))},
      {"repeated key", "video", false, "- id: a\n  name: A\n  run: r\n  run: s\n",
       AllOf(StartsWith("video: "), HasSubstr("\"run\""))},
      {"value not a string", "video", false, "- id: a\n  name: [A]\n  run: r\n",
       AllOf(StartsWith("video: "), HasSubstr("\"name\""))},
      {"mapping instead of list", "audioCapture", false, "id: a\nname: A\nrun: r\n",
       StartsWith("audioCapture: ")},
      {"broken yaml", "audioPlayback", false, "- id: [a\n", StartsWith("audioPlayback: ")},
      {"missing built-in", "audioCapture", false, std::nullopt,
       AllOf(StartsWith("open "), HasSubstr("audioCapture.yaml: no such file or directory"))},
      {"custom with another id", "audioPlayback", true, "id: default\nname: A\nrun: r\n",
       Eq("custom profile ID must be custom")},
      {"custom failing the record check", "video", true, "id: custom\nname: A\n", Eq(kRecordError)},
      {"custom with unknown key", "video", true, "id: custom\nname: A\nrun: r\ncommand: x\n",
       AllOf(::testing::Not(StartsWith("video")), HasSubstr("\"command\""))},
      {"custom is a list", "video", true, "- id: custom\n  name: A\n  run: r\n",
       ::testing::Not(Eq(""))},
      // Saved again, such a byte would come back as U+FFFD.
      {"text that is not UTF-8", "video", false, "- id: a\n  name: A\n  run: \"cam\x94\"\n",
       AllOf(StartsWith("video: line 3: "), HasSubstr("\"run\" must hold UTF-8 text"))},
      {"custom text that is not UTF-8", "video", true, "id: custom\nname: \"Cam\xC3\"\nrun: r\n",
       HasSubstr("\"name\" must hold UTF-8 text")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reusing one directory would let the broken file of an earlier case fail the load first.
    ProfileFiles files;  // fresh valid files per case
    if (!c.text)
      std::filesystem::remove(files.repo() + "/rover/profiles/" + c.category + ".yaml");
    else if (c.custom_file)
      files.custom(c.category, *c.text);
    else
      files.builtin(c.category, *c.text);
    Result<MediaCatalog> catalog = files.load();
    // One bad file is enough: the other categories are still valid, but no partial catalog is
    // returned.
    ASSERT_FALSE(catalog);
    EXPECT_THAT(catalog.error().message(), c.error);
  }
}

TEST_F(ProfilesTest, MissingCustomDirectoryIsNotAnError) {
  // file() only forms the path, so this directory does not exist. The three categories then come
  // from the built-in files alone.
  Result<MediaCatalog> catalog = load_media_profiles(repo(), tmp.file("nowhere"));
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_EQ(catalog->size(), 3u);
}

TEST_F(ProfilesTest, SaveStoresCustomProfileThatLoadsBack) {
  // Each piece could be misread by YAML if written plainly: the colon and quotes in the name, the
  // leading hash sign, the indented second line, the tab, and the backslash and blank line at the
  // end of the script. All of it must come back byte for byte.
  const MediaProfile tricky{"default", "My \"own\" camera: v2",
                            "# not a comment\n  indented, ünïcödé, tab\there", "",
                            "set -x\nexec ffmpeg -i \"$ROVER_VIDEO_DEVICE\" \\\n  -f rtsp 'x'\n\n"};
  // Errors convert to true, so false means that the save worked.
  ASSERT_FALSE(save_custom_profile("video", tricky, custom_dir()));

  MediaProfile expected = tricky;
  // The given id is not kept. Saving writes "custom", since the loader accepts nothing else in
  // this directory.
  expected.id = "custom";
  Result<MediaCatalog> catalog = load();
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_EQ(catalog->at("video").back(), expected);

  const std::string path = custom_dir() + "/video.yaml";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The wider mask also covers the set-id and sticky bits, so the file has to be exactly 0600. The
  // directory made by the save may be entered and listed by others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(custom_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Keys in their fixed order, all present.
  Result<std::string> text = read_file(path);
  ASSERT_TRUE(text);
  // Holds where each key first appears in the plain text. The profile above must therefore not
  // contain one of these keys with its colon, or the found position could be the wrong one.
  std::vector<std::size_t> at;
  for (const char* key : {"id:", "name:", "description:", "setup:", "run:"}) {
    at.push_back(text->find(key));
    ASSERT_NE(at.back(), std::string::npos) << *text;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << *text;

  // A second save replaces the first in one step.
  ASSERT_FALSE(save_custom_profile("video", {"x", "Second", "", "", "true"}, custom_dir()));
  catalog = load();
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->at("video").back().name, "Second");
  // Only the profile itself is left, so a temporary file from either save would show up here.
  EXPECT_THAT(trundled::testing::list_dir(custom_dir()), ::testing::ElementsAre("video.yaml"));
}

TEST_F(ProfilesTest, FailedSaveKeepsOldProfileAndLeavesNoStrayFile) {
  // The old file must survive the failed saves unchanged, which a save that cut it short before
  // checking its input would break.
  const std::string old_text = "id: custom\nname: Old\nrun: old\n";
  custom("audioCapture", old_text);
  // A directory where the playback file should be makes the final rename fail.
  std::filesystem::create_directories(custom_dir() + "/audioPlayback.yaml/keep");

  struct Case {
    std::string category;
    MediaProfile profile;
    Matcher<std::string> error;
  };
  // The first cases fail before anything is written, on the category (letter case counts) or the
  // record check. The last one is valid and gets as far as the rename, so it is the one that tests
  // the clean-up.
  const Case cases[] = {
      {"Video", {"custom", "A", "", "", "r"}, Eq("unknown media category")},
      {"", {"custom", "A", "", "", "r"}, Eq("unknown media category")},
      {"audioCapture", {"custom", "A", "", "setup", ""}, Eq(kRecordError)},
      {"audioCapture", {"custom", "", "", "", "r"}, Eq(kRecordError)},
      {"audioPlayback", {"custom", "A", "", "", "r"}, HasSubstr("audioPlayback.yaml")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category + "/" + c.profile.name);
    Error err = save_custom_profile(c.category, c.profile, custom_dir());
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), c.error);
    // The listing is the same after each case: two entries, with no temporary file beside them.
    EXPECT_THAT(trundled::testing::list_dir(custom_dir()),
                ::testing::ElementsAre("audioCapture.yaml", "audioPlayback.yaml"));
    EXPECT_EQ(read_file(custom_dir() + "/audioCapture.yaml").value(), old_text);
    // The directory in the way must not be cleared to make room either.
    EXPECT_THAT(trundled::testing::list_dir(custom_dir() + "/audioPlayback.yaml"),
                ::testing::ElementsAre("keep"));
  }
}

TEST_F(ProfilesTest, SaveFailsWhenTheDirectoryCannotBeMade) {
  // A plain file where a parent directory is needed makes creating the path fail for any user,
  // root included, which a test based on permissions would not.
  const std::string blocker = tmp.write("etc-file", "x");
  Error err = save_custom_profile("video", {"custom", "A", "", "", "r"}, blocker + "/profiles");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("not a directory"));
}

// The profiles that ship in the repository.
class BuiltInProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The custom directory exists but is empty, so the catalog holds only what ships. A fatal
    // failure here keeps the test body from running on an empty catalog.
    Result<MediaCatalog> loaded = load_media_profiles(TRUNDLED_SOURCE_DIR, empty_.path());
    ASSERT_TRUE(loaded) << loaded.error().message();
    catalog_ = std::move(loaded).value();
  }
  // The result points into catalog_ and stays valid only as long as that is unchanged. An unknown
  // category throws from at(), while an unknown id gives null.
  const MediaProfile* find(const std::string& category, const std::string& id) const {
    for (const MediaProfile& p : catalog_.at(category))
      if (p.id == id) return &p;
    return nullptr;
  }
  trundled::testing::TempDir empty_;
  MediaCatalog catalog_;
};

TEST_F(BuiltInProfilesTest, HoldTheDefaultProfiles) {
  EXPECT_NE(find("video", "v4l2"), nullptr);
  EXPECT_NE(find("audioCapture", "alsa"), nullptr);
  EXPECT_NE(find("audioPlayback", "alsa"), nullptr);
}

TEST_F(BuiltInProfilesTest, CommandsAreValidBashUsingOnlyKnownVariables) {
  // These are the variables a shipped command may read. A new one has to be added here before a
  // profile uses it, and a misspelt name fails the test instead of expanding to nothing on the
  // rover.
  const std::set<std::string> known = {
      "ROVER_AUDIO_INPUT_DEVICE",    "ROVER_AUDIO_OUTPUT_DEVICE", "ROVER_NAME",
      "ROVER_SERVER_HOST",           "ROVER_PROFILE_DIR",         "ROVER_REPO_DIR",
      "ROVER_VIDEO_DEVICE",          "ROVER_VIDEO_INPUT_FORMAT",  "ROVER_VIDEO_WIDTH",
      "ROVER_VIDEO_HEIGHT",          "ROVER_VIDEO_FPS",           "ROVER_VIDEO_BITRATE",
      "ROVER_VIDEO_INVERTED",        "ROVER_VIDEO_SENSOR_MODE",   "ROVER_VIDEO_PUBLISH_URL",
      "ROVER_AUDIO_PUBLISH_URL",     "ROVER_AUDIO_PLAYBACK_URL",  "ROVER_AUDIO_SAMPLE_RATE",
      "ROVER_AUDIO_CHANNELS",        "ROVER_AUDIO_BITRATE",       "ROVER_AUDIO_NORMALIZE",
      "ROVER_AUDIO_NORMALIZE_FILTER"};
  for (const auto& [category, profiles] : catalog_) {
    for (const MediaProfile& p : profiles) {
      for (const std::string* command : {&p.setup, &p.run}) {
        SCOPED_TRACE(category + "/" + p.id + ": " + *command);
        // The setup command is optional.
        if (command->empty()) continue;
        // With -n bash only parses the command, so nothing is started and the media programs need
        // not be installed.
        RunOutput out = run_program({{"/bin/bash", "-n", "-c", *command}},
                                    Duration(std::chrono::seconds(20)), {});
        EXPECT_FALSE(out.exit.error) << out.exit.error.message() << " " << out.output;
        for (std::size_t at = command->find("ROVER_"); at != std::string::npos;
             at = command->find("ROVER_", at + 1)) {
          // A name ends at the first character that cannot belong to it. In "-r $ROVER_VIDEO_FPS
          // -g" it starts at 4 and ends at 19, which gives ROVER_VIDEO_FPS. If it runs to the end
          // of the command, the length is larger than what is left and substr stops there.
          std::size_t end = command->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", at);
          std::string name = command->substr(at, end - at);
          EXPECT_TRUE(known.count(name)) << name;
        }
      }
    }
  }
}

// Runs the real commands against stand-in programs that record their
// arguments, one per line.
TEST_F(BuiltInProfilesTest, CommandsHandTheSettingsToTheirPrograms) {
  // Its scripts write their arguments to files of their own, so a command that pipes one program
  // into another can be checked on both sides.
  trundled::testing::TempDir bin;
  for (const char* program : {"ffmpeg", "rpicam-vid"})
    bin.script(program,
               std::string("printf '%s\\n' \"$@\" > \"") + bin.file(program) + ".args\"\n");
  // The script directory leads the PATH and so hides any installed ffmpeg. The space in the video
  // device is there to test quoting: an unquoted variable would split into "/dev/video" and "0"
  // and the expected line would be missing.
  const std::vector<std::string> base_env = {
      "PATH=" + bin.path() + ":/usr/bin:/bin",
      "ROVER_VIDEO_DEVICE=/dev/video 0",
      "ROVER_VIDEO_INPUT_FORMAT=mjpeg",
      "ROVER_VIDEO_WIDTH=640",
      "ROVER_VIDEO_HEIGHT=480",
      "ROVER_VIDEO_FPS=30",
      "ROVER_VIDEO_BITRATE=2000000",
      "ROVER_VIDEO_SENSOR_MODE=",
      "ROVER_VIDEO_PUBLISH_URL=rtsp://host:8554/rover",
      "ROVER_AUDIO_INPUT_DEVICE=rover_capture",
      "ROVER_AUDIO_OUTPUT_DEVICE=rover_forward",
      "ROVER_AUDIO_PUBLISH_URL=rtsp://host:8554/rover-audio",
      "ROVER_AUDIO_PLAYBACK_URL=rtsp://host:8554/rover-fwd",
      "ROVER_AUDIO_SAMPLE_RATE=48000",
      "ROVER_AUDIO_CHANNELS=2",
      "ROVER_AUDIO_BITRATE=510000",
      "ROVER_AUDIO_NORMALIZE_FILTER=dynaudnorm=f=75,alimiter=limit=0.85",
  };
  // Each case looks at one program of one command, so a command that runs two programs takes two
  // cases.
  struct Case {
    std::string category, id, program;
    std::vector<std::string> env;
    std::vector<std::string> present;  // lines that must be among the arguments
    std::vector<std::string> absent;
  };
  // At two channels the Opus limit is 512000, so the configured 510000 passes through. With one
  // channel it must be cut to 256000.
  const Case cases[] = {
      {"video",
       "v4l2",
       "ffmpeg",
       {"ROVER_VIDEO_INVERTED=false"},
       {"-nostats", "v4l2", "-input_format", "mjpeg", "640x480", "30", "/dev/video 0", "2000000",
        "rtsp", "tcp", "rtsp://host:8554/rover"},
       {"hflip,vflip"}},
      // No input format: the camera's own choice.
      {"video", "v4l2", "ffmpeg", {"ROVER_VIDEO_INPUT_FORMAT="}, {"v4l2"}, {"-input_format", ""}},
      {"video", "v4l2", "ffmpeg", {"ROVER_VIDEO_INVERTED=true"}, {"hflip,vflip"}, {}},
      {"video",
       "libcamera",
       "rpicam-vid",
       {"ROVER_VIDEO_INVERTED=true", "ROVER_VIDEO_SENSOR_MODE=2028:1520:12:P"},
       {"640", "480", "30", "2000000", "--hflip", "--vflip", "--mode", "2028:1520:12:P"},
       {}},
      {"video",
       "libcamera",
       "rpicam-vid",
       {"ROVER_VIDEO_INVERTED=false"},
       {},
       {"--mode", "--hflip"}},
      {"video",
       "libcamera",
       "ffmpeg",
       {"ROVER_VIDEO_INVERTED=false"},
       {"rtsp://host:8554/rover"},
       {}},
      {"audioCapture",
       "alsa",
       "ffmpeg",
       {},
       {"-nostats", "alsa", "rover_capture", "libopus", "510000", "48000", "2",
        "rtsp://host:8554/rover-audio"},
       {}},
      // Opus takes at most 256 kbit/s per channel.
      {"audioCapture", "alsa", "ffmpeg", {"ROVER_AUDIO_CHANNELS=1"}, {"256000", "1"}, {"510000"}},
      {"audioPlayback",
       "alsa",
       "ffmpeg",
       {"ROVER_AUDIO_NORMALIZE=true"},
       {"-nostats", "rtsp://host:8554/rover-fwd", "-af", "dynaudnorm=f=75,alimiter=limit=0.85",
        "alsa", "rover_forward"},
       {}},
      {"audioPlayback",
       "alsa",
       "ffmpeg",
       {"ROVER_AUDIO_NORMALIZE=false"},
       {"rover_forward"},
       {"-af", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category + "/" + c.id + " " + c.program + " " + ::testing::PrintToString(c.env));
    const MediaProfile* profile = find(c.category, c.id);
    ASSERT_NE(profile, nullptr);
    // Removes the record of the previous case. If the program is not started this time, reading
    // the file fails instead of passing on old arguments.
    std::filesystem::remove(bin.file(c.program + ".args"));
    std::vector<std::string> env = base_env;
    // The settings of the case follow the base list and are expected to win over an entry of the
    // same name, as ROVER_AUDIO_CHANNELS=1 does over 2.
    env.insert(env.end(), c.env.begin(), c.env.end());
    // With pipefail a failure of any program in a pipeline counts, and not just that of the last
    // one; -e ends the script at the first failed command.
    RunOutput out =
        run_program({{"/bin/bash", "-e", "-o", "pipefail", "-c", profile->run}, env, bin.path()},
                    Duration(std::chrono::seconds(20)), {});
    ASSERT_FALSE(out.exit.error) << out.exit.error.message() << " " << out.output;
    Result<std::string> args = read_file(bin.file(c.program + ".args"));
    ASSERT_TRUE(args) << args.error().message();
    std::vector<std::string> lines;
    // Each argument ends with a newline, so find() succeeds on every round. For "-r\n30\n" the
    // rounds start at 0 and 3, give "-r" and "30", and stop at 6, the size of the text.
    for (std::size_t start = 0; start < args->size();) {
      std::size_t end = args->find('\n', start);
      lines.push_back(args->substr(start, end - start));
      start = end + 1;
    }
    // Whole lines are compared, so an expected "2" is not satisfied by 2000000. Order is not
    // checked, only that each argument is there.
    for (const std::string& want : c.present) EXPECT_THAT(lines, ::testing::Contains(want));
    for (const std::string& not_want : c.absent)
      EXPECT_THAT(lines, ::testing::Not(::testing::Contains(not_want)));
  }
}

}  // namespace
}  // namespace trundled
