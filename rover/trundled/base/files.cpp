/*
 * Reads whole files, replaces files by way of a temporary file and a rename, creates chains of
 * directories and finds the running program's path. Failures wrap the shared errno causes, which
 * is how is_not_found and is_too_large recognise them. Saves and directory creation sync through
 * one process-wide function pointer. The order within a save matters: the data is synced before
 * the rename, the directory after it.
 */
#include "rover/trundled/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>

#include "rover/trundled/base/unique_fd.h"

namespace trundled {

namespace {

// Cuts at the last slash: "a/b" gives "a", "/x" gives "/" and a bare "x" gives ".".
std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Atomic, so that replace_sync_function can swap it while another thread is syncing.
std::atomic<SyncFunction> sync_function{&::fsync};

Error sync_fd(int fd, const std::string& name) {
  if (sync_function.load()(fd) != 0) return errno_error("sync", name, errno);
  return {};
}

// Forces a directory's entries (a rename, a new subdirectory) to storage.
Error sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_error("open", dir, errno);
  UniqueFd closer(fd);
  return sync_fd(fd, dir);
}

std::string random_digits() {
  // One generator per thread needs no lock; a clash between names is left to create_temp.
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::to_string(std::uniform_int_distribution<uint32_t>{}(gen));
}

Error write_all(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("write", name, errno);
    }
    // write may take only part of the data, so the loop goes on with the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates the temporary file with a fresh name; retries only on a name clash.
Result<int> create_temp(const std::string& dir, const std::string& prefix, std::string& name) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    name = (dir == "/" ? "/" : dir + "/") + prefix + random_digits();
    // O_EXCL makes an existing name fail with EEXIST instead of opening that file. On success
    // `name` holds the path that the caller later renames or unlinks.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return errno_error("open", name, errno);
  }
  return errno_error("open", name, EEXIST);
}

}  // namespace

Result<std::string> read_file(const std::string& path, std::size_t limit) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error("open", path, errno);
  UniqueFd closer(fd);
  std::string data;
  struct stat st {};
  // The size is only a hint for the reservation: it can be 0 for files under /proc, and the file
  // may grow. The limit is checked against the bytes actually read.
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    data.reserve(std::min(static_cast<size_t>(st.st_size), limit));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("read", path, errno);
    }
    if (n == 0) return data;
    // Subtracting cannot wrap, since data never exceeds limit, whereas a sum could overflow with
    // the default limit. With limit 10 and 8 bytes held, a chunk of 2 is taken and one of 3 gives
    // EFBIG.
    if (static_cast<size_t>(n) > limit - data.size()) return errno_error("read", path, EFBIG);
    data.append(buf, static_cast<size_t>(n));
  }
}

bool is_not_found(const Error& error) { return error.is(errno_cause(ENOENT)); }

bool is_too_large(const Error& error) { return error.is(errno_cause(EFBIG)); }

namespace {

// Removes `prefix` followed by digits only in `dir`; errors are ignored (a
// leftover that stays costs only its space).
void remove_temp_leftovers(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // With prefix ".cfg-", the name ".cfg-123" is removed, while ".cfg-" and ".cfg-12a" stay.
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
      ::unlink(it->path().c_str());
  }
}

}  // namespace

Error replace_file_atomically(const std::string& path, std::string_view data,
                              const AtomicWrite& how) {
  const std::string dir = directory_of(path);
  // Must come before create_temp, whose new file matches the same pattern and would be deleted
  // too.
  if (how.remove_leftovers) remove_temp_leftovers(dir, how.temp_prefix);
  std::string temp;
  auto created = create_temp(dir, how.temp_prefix, temp);
  if (!created) return created.error();
  UniqueFd fd(*created);
  bool renamed = false;
  // Runs on every return below. It holds references, so it sees the final value of `renamed` and
  // must be declared after both variables.
  struct RemoveUnlessRenamed {
    const std::string& name;
    const bool& renamed;
    ~RemoveUnlessRenamed() {
      if (!renamed) ::unlink(name.c_str());
    }
  } cleanup{temp, renamed};

  // fchmod, not the open mode, so that the umask does not narrow it.
  if (::fchmod(fd.get(), how.mode) != 0) return errno_error("chmod", temp, errno);
  if (Error e = write_all(fd.get(), data, temp)) return e;
  if (Error e = sync_fd(fd.get(), temp)) return e;
  // Closed by hand because close can still report a failed write; at this point the old file is
  // untouched.
  if (int err = fd.close()) return errno_error("close", temp, err);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error e = errno_error("rename", temp + " " + path, errno);
    return how.rename_context.empty() ? e : Error::wrap(how.rename_context, e);
  }
  renamed = true;
  // The rename itself is only durable once the directory is on storage.
  if (Error e = sync_directory(dir); e && how.on_unsynced_directory)
    how.on_unsynced_directory(Error::wrap(path + " is in place but not yet on storage", e));
  return {};
}

// Works from the deepest existing directory down: for "/a/b/c" with only "/a" present, it makes
// "/a/b" and syncs "/a", then makes "/a/b/c" and syncs "/a/b".
Error make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return errno_error("mkdir", path, ENOENT);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errno_error("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this directory.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  // A slash at position 0 means the parent is the root, which ends the recursion.
  if (slash != std::string::npos && slash > 0) {
    if (Error e = make_dirs(trimmed.substr(0, slash), mode)) return e;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno.
    const int err = errno;
    // Someone else may have created it meanwhile.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errno_error("mkdir", path, err);
  }
  return sync_directory(directory_of(trimmed));
}

SyncFunction replace_sync_function(SyncFunction sync) { return sync_function.exchange(sync); }

Result<std::string> executable_path() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n < 0) return errno_error("readlink", "/proc/self/exe", errno);
  // readlink writes no terminator, so its return value sets the length.
  path.resize(static_cast<std::size_t>(n));
  return live_program_path(path);
}

std::string live_program_path(std::string link) {
  // The kernel marks a program file that was removed or replaced while it
  // runs; the path itself then names the replacement, if there is one.
  constexpr std::string_view kDeleted = " (deleted)";
  // The strict size comparison keeps a link that is nothing but the suffix from becoming empty.
  if (link.size() > kDeleted.size() && link.ends_with(kDeleted) &&
      ::access(link.c_str(), F_OK) != 0)
    link.resize(link.size() - kDeleted.size());
  return link;
}

}  // namespace trundled
