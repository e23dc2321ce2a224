// The shipped self-update program on its own, without the daemon: how it
// reads its configuration, that one update runs at a time, and its hand-off
// into a transient unit under the service. Stand-ins first on PATH play the
// package system: the installed version is 1.0 until an installation writes
// another into the test's directory, and the apt sources offer 3.0.

#include <fcntl.h>
#include <sys/file.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "rover/trundled/base/unique_fd.h"
#include "rover/trundled/management/management.h"
#include "tests/e2e/rover_fixture.h"

namespace trundled {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kProgram = TRUNDLED_SOURCE_DIR "/packaging/trundled-self-update";
constexpr const char* kConf = "/etc/trundled/self-update.conf";
constexpr const char* kLock = "/var/lib/trundled/self-update.lock";

class SelfUpdateProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program writes the machine's fixed paths: only in a private view.
    if (const Error& e = testing::private_paths_error()) GTEST_SKIP() << e.message();
    std::filesystem::remove(kConf);
    std::filesystem::remove(kUpdateStatusPath);
    std::filesystem::create_directories("/etc/trundled");

    // trundled 2.0 for this machine in packages/, also reached through a name
    // with a blank and a '#'.
    const std::string arch =
        run_program(ProcessSpec{{"dpkg", "--print-architecture"}}, Duration(10s), {}).output;
    dir_.write("tree/DEBIAN/control",
               "Package: trundled\nVersion: 2.0\nArchitecture: " + arch.substr(0, arch.find('\n')) +
                   "\nMaintainer: tests <tests@localhost>\nDescription: stand-in\n");
    std::filesystem::create_directories(dir_.file("packages"));
    RunOutput built = run_program(ProcessSpec{{"dpkg-deb", "--root-owner-group", "-Zgzip", "-b",
                                               dir_.file("tree"), dir_.file("packages")}},
                                  Duration(20s), {});
    ASSERT_FALSE(built.exit.error) << built.output;
    std::filesystem::create_directory_symlink(dir_.file("packages"), dir_.file("new # packages"));

    dir_.script("bin/dpkg-query",
                "echo \"installed $(cat \"$TEST_ROOT/version\" 2>/dev/null || "
                "echo 1.0)\"\n");
    dir_.script("bin/apt-cache", "echo '  Candidate: 3.0'\n");
    // Every call is logged, and an installation notes when it could take the
    // update lock: the program must hold it for the whole update.
    const std::string lock_check =
        "flock -n "s + kLock + " true && echo 'lock free' >>\"$TEST_ROOT/apt.log\"\n";
    dir_.script("bin/apt-get",
                "echo \"$*\" >>\"$TEST_ROOT/apt.log\"\n"
                "[ \"$1\" = install ] || exit 0\n" +
                    lock_check +
                    "for a; do f=$a; done\n"
                    "if [ -f \"$f\" ]; then dpkg-deb -f \"$f\" Version; else echo 3.0; fi "
                    ">\"$TEST_ROOT/version\"\n");
  }

  // Runs the program with the stand-ins, behind `wrapper` when given.
  RunOutput run_update_program(const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = {"env", "PATH=" + dir_.file("bin") + ":" + std::getenv("PATH"),
                                     "TEST_ROOT=" + dir_.path()};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.push_back(kProgram);
    return run_program(ProcessSpec{argv}, Duration(30s), {});
  }

  std::string apt_log() { return slurp(dir_.file("apt.log")); }

  TempDir dir_;
};

struct ConfCase {
  std::string label;
  std::string conf;  // @DIR@: the package directory, @ODD@: its name with a blank and a '#'
  std::string state;
  std::string to_version;  // "2.0" from the package directory, "3.0" from the apt sources
  std::string error;       // a part of the reported error; none when empty
  friend void PrintTo(const ConfCase& c, std::ostream* os) { *os << c.label; }
};

class SelfUpdateConf : public SelfUpdateProgram, public ::testing::WithParamInterface<ConfCase> {};

TEST_P(SelfUpdateConf, ReadsTheConfiguration) {
  const ConfCase& c = GetParam();
  std::string conf = c.conf;
  for (const auto& [name, value] : {std::pair{"@DIR@"s, dir_.file("packages")},
                                    std::pair{"@ODD@"s, dir_.file("new # packages")}})
    for (std::size_t at; (at = conf.find(name)) != std::string::npos;)
      conf.replace(at, name.size(), value);
  std::ofstream(kConf) << conf;

  RunOutput out = run_update_program();
  EXPECT_EQ(out.exit.exit_code, c.error.empty() ? 0 : 1) << out.output;
  auto status = json_parse(slurp(kUpdateStatusPath));
  ASSERT_TRUE(status) << out.output;
  EXPECT_EQ((*status)["state"], c.state) << *status;
  EXPECT_EQ((*status)["fromVersion"], "1.0");
  if (c.to_version.empty())
    EXPECT_TRUE((*status)["toVersion"].is_null()) << *status;
  else
    EXPECT_EQ((*status)["toVersion"], c.to_version);
  if (c.error.empty()) {
    EXPECT_TRUE((*status)["error"].is_null()) << *status;
    EXPECT_THAT(apt_log(), Not(HasSubstr("lock free")));
  } else {
    EXPECT_THAT((*status)["error"].get<std::string>(), HasSubstr(c.error));
    EXPECT_THAT(out.output, HasSubstr(c.error));
    EXPECT_EQ(apt_log(), "") << "a refused configuration must come before the package system";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfUpdateConf,
    ::testing::Values(
        ConfCase{"ReadmeLine",
                 "PACKAGE_FILE=@DIR@          # a trundled_*.deb, or a directory: its newest for "
                 "this machine\n",
                 "installed", "2.0", ""},
        ConfCase{"DoubleQuoted", "PACKAGE_FILE = \"@ODD@\"\t# quoted\n", "installed", "2.0", ""},
        ConfCase{"SingleQuoted", "PACKAGE_FILE\t='@ODD@'", "installed", "2.0", ""},
        ConfCase{"CommentLines",
                 "# where packages are put\n\n  \t\n   # indented\nPACKAGE_FILE=@DIR@\n",
                 "installed", "2.0", ""},
        ConfCase{"EmptyFile", "", "installed", "3.0", ""},
        ConfCase{"Export", "export PACKAGE_FILE=@DIR@\n", "failed", "",
                 std::string(kConf) + " line 1: not a KEY=VALUE setting"},
        ConfCase{"UnclosedQuote", "PACKAGE_FILE=\"@DIR@\n", "failed", "",
                 std::string(kConf) + " line 1: not a KEY=VALUE setting"},
        ConfCase{"InvalidUtf8", "# caf\xe9\nPACKAGE_FILE=@DIR@\n", "failed", "",
                 std::string(kConf) + " line 1: not text"},
        ConfCase{"NulByte", "PACKAGE_FILE=@DIR@\n# \0\n"s, "failed", "",
                 std::string(kConf) + " line 2: not text"},
        ConfCase{"UnknownKey", "PACKAGE_FIEL=@DIR@\n", "failed", "",
                 std::string(kConf) + " line 1: unknown key PACKAGE_FIEL"},
        ConfCase{"RepeatedKey", "PACKAGE_FILE=@DIR@\n# again\nPACKAGE_FILE=@DIR@\n", "failed", "",
                 std::string(kConf) + " line 3: PACKAGE_FILE set again (first on line 1)"}),
    [](const auto& info) { return info.param.label; });

// While another update holds the lock, the program fails at once and leaves
// the status file to it.
TEST_F(SelfUpdateProgram, OneUpdateAtATime) {
  std::ofstream(kConf) << "PACKAGE_FILE=" << dir_.file("packages") << "\n";
  std::filesystem::create_directories("/var/lib/trundled");
  const std::string running = R"({"state":"installing","progress":50})";
  std::ofstream(kUpdateStatusPath) << running;
  const UniqueFd held(::open(kLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  RunOutput out = run_update_program();
  EXPECT_EQ(out.exit.exit_code, 1) << out.output;
  EXPECT_THAT(out.output, HasSubstr("another update is running"));
  EXPECT_EQ(slurp(kUpdateStatusPath), running);
  EXPECT_EQ(apt_log(), "");
}

// Under the service the program hands the update to a transient unit; two
// hand-offs in the same second (the stand-in clock stands still) get units of
// their own.
TEST_F(SelfUpdateProgram, EachHandOffHasItsOwnUnit) {
  dir_.script("bin/date", "echo 1700000000\n");
  dir_.script("bin/systemd-run",
              "for a; do case $a in --unit=*) echo \"${a#--unit=}\" >>\"$TEST_ROOT/units\";; "
              "esac; done\n");
  dir_.script("bin/systemctl",
              "case $* in *ActiveState*) echo inactive;; *Result*) echo success;; esac\n");
  // A view of its own in which the program runs in trundled.service under systemd.
  const std::vector<std::string> in_service = {
      "unshare", "--mount", "/bin/sh", "-c",
      "set -e; mount -t tmpfs tmpfs /proc; mkdir /proc/self; "
      "echo 0::/system.slice/trundled.service >/proc/self/cgroup; "
      "mount -t tmpfs tmpfs /run; mkdir -p /run/systemd/system; exec \"$0\""};
  for (int i = 0; i < 2; ++i) {
    RunOutput out = run_update_program(in_service);
    ASSERT_EQ(out.exit.exit_code, 0) << out.output;
  }
  std::istringstream units(slurp(dir_.file("units")));
  std::set<std::string> names;
  for (std::string unit; std::getline(units, unit);) {
    EXPECT_THAT(unit, ::testing::StartsWith("trundled-self-update-"));
    names.insert(unit);
  }
  EXPECT_EQ(names.size(), 2u) << slurp(dir_.file("units"));
  EXPECT_EQ(apt_log(), "");
}

}  // namespace
}  // namespace trundled
