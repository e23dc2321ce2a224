#include "rover/trundled/base/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "tests/base/pattern.h"
#include "tests/support/support.h"

namespace trundled {
namespace {

using testing::list_dir;
using testing::matches_digits;
using testing::TempDir;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ReadFile, ContentsAndErrors) {
  TempDir dir;
  const std::string bytes("a\0b\xff\n", 5);
  auto got = read_file(dir.write("f", bytes));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, bytes);

  auto missing = read_file(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.file("missing") + ": no such file or directory");
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_TRUE(is_not_found(Error::wrap("load", missing.error()))) << "wrapping keeps the cause";

  auto is_dir = read_file(dir.path());
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message(), "read " + dir.path() + ": is a directory");
  EXPECT_FALSE(is_not_found(is_dir.error()));
  EXPECT_FALSE(is_not_found(Error("open x: no such file or directory"))) << "text is not enough";
}

TEST(ReplaceFileAtomically, NewContentAndModeWhateverTheUmask) {
  TempDir dir;
  const std::string target = dir.write("trundled.json", "old contents that are longer\n", 0644);
  const mode_t old_umask = ::umask(0077);
  Error e = replace_file_atomically(target, "new\n", {".trundled-config-", 0640, ""});
  ::umask(old_umask);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(*read_file(target), "new\n");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"trundled.json"});

  ASSERT_FALSE(replace_file_atomically(target, "newer", {".trundled-config-"}));
  EXPECT_EQ(*read_file(target), "newer");
  EXPECT_EQ(mode_of(target), 0600u) << "the replaced file takes the new mode";
}

// While alive, writing past `bytes` into any file fails with EFBIG, for root
// too (permission bits do not stop root).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(ReplaceFileAtomically, FailureLeavesOldFileAndNoStrayFile) {
  const std::string old_text = "{\"old\": true}\n";
  const struct {
    const char* name;
    std::function<std::string(const TempDir&)> target;  // prepares the directory
    AtomicWrite how;
    rlim_t size_limit;  // 0: none
    const char* error;  // DIR stands for the directory, # for digits
  } cases[] = {
      {"write fails past the file size limit",
       [&](const TempDir& d) { return d.write("trundled.json", old_text, 0644); },
       {".trundled-config-", 0600, "replace configuration"},
       4,
       "write DIR/.trundled-config-#: file too large"},
      {"rename onto a directory fails",
       [&](const TempDir& d) {
         d.write("target/keep", old_text);
         return d.file("target");
       },
       {".profile-", 0600, "replace configuration"},
       0,
       "replace configuration: rename DIR/.profile-# DIR/target: is a directory"},
      {"missing directory",
       [&](const TempDir& d) { return d.file("nowhere/trundled.json"); },
       {".trundled-config-", 0600, ""},
       0,
       "open DIR/nowhere/.trundled-config-#: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = c.target(dir);
    const auto before = list_dir(dir.path());
    Error e;
    if (c.size_limit > 0) {
      FileSizeLimit limit(c.size_limit);
      e = replace_file_atomically(target, "more than the limit", c.how);
    } else {
      e = replace_file_atomically(target, "new", c.how);
    }
    ASSERT_TRUE(e);
    std::string pattern = c.error;
    for (size_t at; (at = pattern.find("DIR")) != std::string::npos;)
      pattern.replace(at, 3, dir.path());
    EXPECT_TRUE(matches_digits(e.message(), pattern)) << e.message();
    EXPECT_EQ(list_dir(dir.path()), before);
    if (auto old = read_file(target)) {
      EXPECT_EQ(*old, old_text);
    }
    if (auto kept = read_file(dir.file("target/keep"))) {
      EXPECT_EQ(*kept, old_text);
    }
  }
}

TEST(MakeDirs, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  const std::string deep = dir.file("a/b/c");
  ASSERT_FALSE(make_dirs(deep + "/", 0755));
  EXPECT_EQ(mode_of(deep) & 0700, 0700u);
  EXPECT_FALSE(make_dirs(deep, 0755)) << "existing directories are fine";

  const std::string file = dir.write("plain", "x");
  Error e = make_dirs(file + "/sub", 0755);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "mkdir " + file + ": not a directory");
}

// After an update replaced the program file, /proc/self/exe reads
// "<path> (deleted)"; the path itself names the new program.
TEST(LiveProgramPath, DropsTheDeletedMarkUnlessAFileHasThatName) {
  TempDir dir;
  const std::string program = dir.write("trundled", "");
  EXPECT_EQ(live_program_path(program + " (deleted)"), program);
  EXPECT_EQ(live_program_path(program), program);
  const std::string odd = dir.write("odd (deleted)", "");
  EXPECT_EQ(live_program_path(odd), odd);
  auto self = executable_path();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(::access(self->c_str(), X_OK), 0) << *self;
}

}  // namespace
}  // namespace trundled
