/*
 * Exercises the file helpers on real files in temporary directories: descriptor ownership,
 * whole-file reads, atomic replacement, directory creation and finding the running program.
 * Failures are provoked through the system itself, with a file size limit, a directory as rename
 * target or a missing parent, and the error texts are compared in full. Two scoped helpers change
 * process-wide state, the size limit and the sync function, and put it back when they are
 * destroyed. Tests using them therefore depend on where those objects' scopes end.
 */
#include "rover/trundled/base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <vector>

#include "rover/trundled/base/unique_fd.h"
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
  // Drops the file type bits and keeps the permission, set-id and sticky bits. If stat fails, the
  // zeroed struct makes the result 0.
  return st.st_mode & 07777;
}

TEST(UniqueFd, ClosesItsDescriptorUnlessReleased) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // F_GETFD fails when the number names no open descriptor. Numbers are reused, so nothing may be
  // opened between a close and this probe.
  auto open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  {
    UniqueFd first(ends[0]);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): moved from on purpose
    EXPECT_EQ(moved.get(), ends[0]);

    UniqueFd other(ends[1]);
    EXPECT_EQ(other.release(), ends[1]);
    EXPECT_TRUE(open(ends[1])) << "released, not closed";
    // Hands the released descriptor back to an owner, so that the explicit close below has
    // something to close.
    other.reset(ends[1]);
    EXPECT_EQ(other.close(), 0);
    EXPECT_FALSE(open(ends[1]));
    EXPECT_EQ(other.close(), 0) << "nothing left to close";
  }
  EXPECT_FALSE(open(ends[0])) << "closed with its owner";
}

TEST(ReadFile, ContentsAndErrors) {
  TempDir dir;
  // The length is given because the bytes contain a zero; the five are a, zero, b, 0xff and
  // newline.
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

  // Opening a directory for reading succeeds on Linux and only the read fails, which is why this
  // message starts with "read" and not "open".
  auto is_dir = read_file(dir.path());
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message(), "read " + dir.path() + ": is a directory");
  EXPECT_FALSE(is_not_found(is_dir.error()));
  EXPECT_FALSE(is_not_found(Error("open x: no such file or directory"))) << "text is not enough";
}

TEST(ReplaceFileAtomically, NewContentAndModeWhateverTheUmask) {
  TempDir dir;
  const std::string target = dir.write("trundled.json", "old contents that are longer\n", 0644);
  // A umask of 0077 would cut 0640 down to 0600 if the mode were only passed to open, so the check
  // for 0640 below shows that the umask has no say. The umask belongs to the whole process and is
  // put back before the first assertion, which may leave the test early.
  const mode_t old_umask = ::umask(0077);
  Error e = replace_file_atomically(target, "new\n", {".trundled-config-", 0640, ""});
  ::umask(old_umask);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(*read_file(target), "new\n");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"trundled.json"});

  // No mode is given here, so the 0600 expected below is the default of AtomicWrite.
  ASSERT_FALSE(replace_file_atomically(target, "newer", {".trundled-config-"}));
  EXPECT_EQ(*read_file(target), "newer");
  EXPECT_EQ(mode_of(target), 0600u) << "the replaced file takes the new mode";
}

// While alive, writing past `bytes` into any file fails with EFBIG, for root
// too (permission bits do not stop root).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns
    // EFBIG instead.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undone in reverse order: the limit goes first, so that no write can exceed it once the old
  // signal handling is back.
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
    // Returns the path to replace. It runs before the directory is listed, so the files it makes
    // count as the state that must survive.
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
      // The limit covers just this call; left in force, it would also hit test output that goes to
      // a file. With a limit of 4 and a text of 19 bytes, the temporary file already exists when
      // the write fails and has to be removed.
      FileSizeLimit limit(c.size_limit);
      e = replace_file_atomically(target, "more than the limit", c.how);
    } else {
      e = replace_file_atomically(target, "new", c.how);
    }
    ASSERT_TRUE(e);
    std::string pattern = c.error;
    // Each search starts again from the front, so the loop relies on the directory's path not
    // containing DIR.
    for (size_t at; (at = pattern.find("DIR")) != std::string::npos;)
      pattern.replace(at, 3, dir.path());
    EXPECT_TRUE(matches_digits(e.message(), pattern)) << e.message();
    EXPECT_EQ(list_dir(dir.path()), before);
    // Readable only in the first case: in the second the target is a directory, in the third it
    // does not exist. The second case is checked through target/keep below.
    if (auto old = read_file(target)) {
      EXPECT_EQ(*old, old_text);
    }
    if (auto kept = read_file(dir.file("target/keep"))) {
      EXPECT_EQ(*kept, old_text);
    }
  }
}

// While alive, records what each fsync forced to storage (by path) and fails
// the syncs of directories when asked to.
class SyncRecorder {
 public:
  // The hook is a static function with no object to reach, so its records live in statics shared
  // by all recorders. Each new recorder clears them, so one must be gone before the next starts.
  // The state is set up before the hook is installed.
  explicit SyncRecorder(bool fail_directories = false) {
    std::lock_guard lock(mu());
    state() = {{}, fail_directories};
    previous_ = replace_sync_function(&record);
  }
  ~SyncRecorder() { replace_sync_function(previous_); }
  std::vector<std::string> synced() const {
    std::lock_guard lock(mu());
    return state().paths;
  }

 private:
  struct State {
    std::vector<std::string> paths;
    bool fail_directories = false;
  };
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static State& state() {
    static State s;
    return s;
  }
  // Stands in for fsync and looks up the path through /proc while the descriptor is open. A file
  // synced before its rename is therefore recorded under its temporary name. readlink adds no
  // terminator, so the length comes from n, and a failed lookup records an empty path.
  static int record(int fd) {
    char path[4096];
    const ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    struct stat st {};
    ::fstat(fd, &st);
    std::lock_guard lock(mu());
    state().paths.emplace_back(path, n < 0 ? 0 : static_cast<size_t>(n));
    // A refused directory is still recorded, because the path was added above. errno is set as a
    // failing fsync would set it, since the callers build their error text from it.
    if (S_ISDIR(st.st_mode) && state().fail_directories) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  }
  SyncFunction previous_;
};

// A save is only on storage once the rename is: the directory is synced after
// the file. A directory that cannot be synced is told, and the save stands.
// A process killed mid-save leaves its temporary file: the next save of the
// same file removes it, and only names of that form.
TEST(ReplaceFileAtomically, RemovesTheLeftoversOfSavesCutShort) {
  TempDir dir;
  const std::string target = dir.write("trundled.json", "old\n");
  dir.write(".trundled-config-123456", "half");
  // Has the prefix but no digits after it, so it is not a leftover. The next file has digits but
  // another prefix.
  dir.write(".trundled-config-notes", "kept");
  dir.write(".other-123", "kept");
  AtomicWrite how{.temp_prefix = ".trundled-config-"};
  ASSERT_FALSE(replace_file_atomically(target, "one\n", how));
  EXPECT_EQ(list_dir(dir.path()),
            (std::vector<std::string>{".other-123", ".trundled-config-123456",
                                      ".trundled-config-notes", "trundled.json"}))
      << "left alone unless asked";
  how.remove_leftovers = true;
  ASSERT_FALSE(replace_file_atomically(target, "two\n", how));
  EXPECT_EQ(list_dir(dir.path()),
            (std::vector<std::string>{".other-123", ".trundled-config-notes", "trundled.json"}));
  EXPECT_EQ(*read_file(target), "two\n");
}

TEST(ReplaceFileAtomically, ForcesTheFileThenItsDirectoryToStorage) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "directory sync fails" : "all syncs succeed");
    TempDir dir;
    const std::string target = dir.write("trundled.json", "old\n");
    SyncRecorder syncs(fail);
    std::vector<std::string> told;
    AtomicWrite how{".trundled-config-", 0600, ""};
    how.on_unsynced_directory = [&](const Error& e) { told.push_back(e.message()); };
    // Succeeds in both rounds: by the time the directory is synced the new file is in place, so a
    // failure there goes to the callback and not to the result.
    ASSERT_FALSE(replace_file_atomically(target, "new\n", how));
    EXPECT_EQ(*read_file(target), "new\n");
    const auto synced = syncs.synced();
    ASSERT_EQ(synced.size(), 2u);
    // The temporary name, not the target, shows that the file was synced before the rename.
    EXPECT_TRUE(matches_digits(synced[0], dir.path() + "/.trundled-config-#")) << synced[0];
    EXPECT_EQ(synced[1], dir.path());
    if (fail) {
      EXPECT_EQ(told,
                std::vector<std::string>{target + " is in place but not yet on storage: sync " +
                                         dir.path() + ": input/output error"});
    } else {
      EXPECT_TRUE(told.empty());
    }
  }
}

// A new directory's entry lives in its parent: each parent of a directory
// made is synced, and nothing is synced when all exist.
TEST(MakeDirs, ForcesTheParentsOfNewDirectoriesToStorage) {
  TempDir dir;
  {
    SyncRecorder syncs;
    ASSERT_FALSE(make_dirs(dir.file("a/b/c"), 0755));
    // Making a, a/b and a/b/c changes the entries of three parents, which are synced from the top
    // down. The deepest directory, c, is not synced itself.
    EXPECT_EQ(syncs.synced(),
              (std::vector<std::string>{dir.path(), dir.file("a"), dir.file("a/b")}));
  }
  {
    SyncRecorder syncs;
    ASSERT_FALSE(make_dirs(dir.file("a/b/c"), 0755));
    EXPECT_TRUE(syncs.synced().empty());
  }
  // Directory a exists from the steps above, so only d is made and only a is synced. Unlike in a
  // file save, this failure is returned.
  SyncRecorder failing(true);
  EXPECT_EQ(make_dirs(dir.file("a/d"), 0755).message(),
            "sync " + dir.file("a") + ": input/output error");
}

TEST(MakeDirs, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  const std::string deep = dir.file("a/b/c");
  ASSERT_FALSE(make_dirs(deep + "/", 0755));
  // Only the owner's bits are compared, because the umask may remove those of group and others.
  EXPECT_EQ(mode_of(deep) & 0700, 0700u);
  EXPECT_FALSE(make_dirs(deep, 0755)) << "existing directories are fine";

  const std::string file = dir.write("plain", "x");
  Error e = make_dirs(file + "/sub", 0755);
  ASSERT_TRUE(e);
  // The error names the component that is in the way, not the full path asked for.
  EXPECT_EQ(e.message(), "mkdir " + file + ": not a directory");
}

// After an update replaced the program file, /proc/self/exe reads
// "<path> (deleted)"; the path itself names the new program.
TEST(LiveProgramPath, DropsTheDeletedMarkUnlessAFileHasThatName) {
  TempDir dir;
  const std::string program = dir.write("trundled", "");
  EXPECT_EQ(live_program_path(program + " (deleted)"), program);
  EXPECT_EQ(live_program_path(program), program);
  // Here the mark is part of a real file's name, so cutting it off would give a path that does not
  // exist.
  const std::string odd = dir.write("odd (deleted)", "");
  EXPECT_EQ(live_program_path(odd), odd);
  auto self = executable_path();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(::access(self->c_str(), X_OK), 0) << *self;
}

}  // namespace
}  // namespace trundled
