// The management channel's update command end to end: the daemon runs the
// shipped self-update program at its fixed path, the program checks the
// package files at the location its configuration names, installs the newest
// trundled package for this machine, and reports in the update status file,
// whose changes reach the server as update_status messages. The installation
// itself is a stand-in apt-get (the test must not install into the machine's
// /usr): it unpacks the package into the test's directory and runs the
// package's own postinst, which starts the new version as the real one
// restarts the service.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "rover/trundled/management/management.h"
#include "tests/e2e/rover_fixture.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;

struct Package {
  std::string name;
  std::string version;
  std::string arch;  // this machine's when empty
};

struct UpdateCase {
  std::string label;
  std::vector<Package> packages;  // in the configured directory
  std::string state;              // the final state in the status file
  std::string to_version;
  std::string error;  // a part of the reported error
};

class SelfUpdate : public Rover, public ::testing::WithParamInterface<UpdateCase> {
 protected:
  // A drive command on the newest control connection, acknowledged "ok".
  bool drives() {
    auto conn = server_->latest_connection(ConsoleServer::kControlPath);
    if (!conn) return false;
    const std::string id = "d" + std::to_string(++drives_);
    if (server_->send_text(*conn, R"({"type":"driveDirect","id":")" + id +
                                      R"(","driveDirect":{"left":120,"right":120}})"))
      return false;
    Json ack = next_of_type("ack", 2s);
    return ack.is_object() && ack["id"] == id && ack["status"] == "ok";
  }
  int drives_ = 0;

  // trundled_<version>_<arch>.deb (whatever its package name) whose program tells its version in a
  // marker file and whose postinst starts it.
  void build_package(const Package& p, const std::string& arch) {
    const std::string tree = dir_.file("tree-" + p.version);
    dir_.write("tree-" + p.version + "/DEBIAN/control",
               "Package: " + p.name + "\nVersion: " + p.version + "\nArchitecture: " + arch +
                   "\nMaintainer: tests <tests@localhost>\nDescription: stand-in\n");
    dir_.script("tree-" + p.version + "/DEBIAN/postinst", "\"$TEST_ROOT/usr/bin/trundled\" &\n");
    dir_.script("tree-" + p.version + "/usr/bin/trundled",
                "echo \"trundled " + p.version + " running\" >\"$TEST_ROOT/marker\"\n");
    const std::string deb = dir_.file("packages/trundled_" + p.version + "_" + arch + ".deb");
    std::filesystem::create_directories(dir_.file("packages"));
    RunOutput built =
        run_program(ProcessSpec{{"dpkg-deb", "--root-owner-group", "-Zgzip", "-b", tree, deb}},
                    Duration(20s), {});
    ASSERT_FALSE(built.exit.error) << built.output;
  }
};

TEST_P(SelfUpdate, RunsFromTheManagementChannel) {
  const UpdateCase& c = GetParam();
  const std::string arch =
      run_program(ProcessSpec{{"dpkg", "--print-architecture"}}, Duration(10s), {}).output;
  const std::string machine = arch.substr(0, arch.find('\n'));
  for (const Package& p : c.packages) build_package(p, p.arch.empty() ? machine : p.arch);

  // The machine's /usr/local, /etc and /var/lib are private here.
  std::filesystem::create_directories("/usr/local/sbin");
  std::filesystem::remove(kSelfUpdateProgram);
  ASSERT_EQ(::symlink(TRUNDLED_SOURCE_DIR "/packaging/trundled-self-update", kSelfUpdateProgram),
            0);
  std::filesystem::create_directories("/etc/trundled");
  std::ofstream("/etc/trundled/self-update.conf")
      << "# where new packages are put\nPACKAGE_FILE = \"" << dir_.file("packages") << "\"\n";
  std::filesystem::remove(kUpdateStatusPath);

  const std::string root = dir_.file("root");
  std::filesystem::create_directories(root);
  dir_.script("bin/dpkg-query",
              "echo \"installed $(cat \"$TEST_ROOT/version\" 2>/dev/null || "
              "echo 1.0)\"\n");
  dir_.script("bin/apt-get",
              "set -e\n"
              "for a; do f=$a; done\n"
              "dpkg-deb -x \"$f\" \"$TEST_ROOT\"\n"
              "dpkg-deb -e \"$f\" \"$TEST_ROOT/DEBIAN\"\n"
              "sleep 1.5\n"  // long enough for the server to see "installing"
              "dpkg-deb -f \"$f\" Version >\"$TEST_ROOT/version\"\n"
              "\"$TEST_ROOT/DEBIAN/postinst\" configure 1.0\n");
  start_sim();
  start_daemon(dir_.file("roomba"), {.path_first = dir_.file("bin"), .env = {"TEST_ROOT=" + root}});
  auto mgmt = server_->wait_connection(ConsoleServer::kManagementPath, Duration(15s));
  ASSERT_TRUE(mgmt) << daemon_log();
  ASSERT_TRUE(next_of_type("hello", 10s, ConsoleServer::kManagementPath).is_object());
  ASSERT_FALSE(server_->send_text(*mgmt, R"({"type":"update","id":"u1","reboot":{"delayMs":50}})"));
  EXPECT_EQ(next_of_type("ack", 10s, ConsoleServer::kManagementPath)["status"], "ok");

  // The statuses the server sees, and the daemon's events, until the final
  // state (and, on failure, the failure event) arrived.
  std::vector<std::string> states;
  std::set<std::string> events;
  Json last;
  const std::string failed = "system.updateFailed";
  for (auto end = std::chrono::steady_clock::now() + 20s;
       states.empty() || states.back() != c.state ||
       (!c.error.empty() && !events.contains(failed));) {
    ASSERT_LT(std::chrono::steady_clock::now(), end)
        << "states " << json_compact(Json(states)) << "\n"
        << daemon_log();
    auto m = server_->wait_message(ConsoleServer::kManagementPath, Duration(1s));
    if (!m) continue;
    Json j = *json_parse(m->data);
    if (j["type"] == "event") events.insert(j["event"].get<std::string>());
    if (j["type"] != "updateStatus") continue;
    last = j["status"];
    states.push_back(last["state"]);
  }
  EXPECT_TRUE(events.contains("system.updateStarting"));
  EXPECT_EQ(events.contains(failed), !c.error.empty());
  EXPECT_EQ(last["fromVersion"], "1.0");
  EXPECT_EQ(last["progress"], 100);
  EXPECT_TRUE(last["time"].is_string());
  if (c.to_version.empty())
    EXPECT_TRUE(last["toVersion"].is_null()) << last;
  else
    EXPECT_EQ(last["toVersion"], c.to_version);
  if (c.error.empty()) {
    EXPECT_TRUE(last["error"].is_null()) << last;
  } else {
    EXPECT_NE(last["error"].get<std::string>().find(c.error), std::string::npos) << last;
  }
  if (c.state == "installed") {
    EXPECT_NE(std::find(states.begin(), states.end(), "installing"), states.end())
        << json_compact(Json(states));
    EXPECT_TRUE(eventually(
        [&] { return slurp(root + "/marker") == "trundled " + c.to_version + " running\n"; }, 10s));
  } else {
    EXPECT_FALSE(std::filesystem::exists(root + "/marker"));
  }

  // Whatever the outcome, a daemon is in control again: it drives the robot
  // and takes the next management command, and control comes back after
  // that one too.
  EXPECT_TRUE(eventually([&] { return drives(); }, 20s)) << daemon_log();
  EXPECT_TRUE(eventually([&] {
    return robot_log().find("drive_direct right=120 left=120") != std::string::npos;
  })) << robot_log();
  auto again = server_->latest_connection(ConsoleServer::kManagementPath);
  ASSERT_TRUE(again) << daemon_log();
  ASSERT_FALSE(server_->send_text(*again, R"({"type":"update","id":"u2"})"));
  Json ack = next_of_type("ack", 10s, ConsoleServer::kManagementPath);
  EXPECT_EQ(ack["id"], "u2");
  EXPECT_EQ(ack["status"], "ok") << ack;
  EXPECT_TRUE(eventually([&] { return drives(); }, 20s)) << daemon_log();
  EXPECT_EQ(stop_daemon(), 0) << daemon_log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfUpdate,
    ::testing::Values(
        UpdateCase{"NewestOfThisMachine",
                   {{"trundled", "2.0"}, {"trundled", "2.1"}, {"trundled", "9.0", "nonesuch"}},
                   "installed",
                   "2.1"},
        UpdateCase{"AlreadyUpToDate", {{"trundled", "1.0"}}, "up-to-date", "1.0"},
        UpdateCase{"OnlyAnotherArchitecture",
                   {{"trundled", "9.0", "nonesuch"}},
                   "failed",
                   "",
                   "no trundled package for"},
        UpdateCase{"AnotherPackageUnderTheName",
                   {{"other", "3.0"}},
                   "failed",
                   "3.0",
                   "is package other, not trundled"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace trundled
