#include "tests/support/private_view.h"

#include <fcntl.h>
#include <glob.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rover/trundled/base/unique_fd.h"

namespace trundled::testing {
namespace {

// The directories the daemon (or a test, for /dev) may write.
constexpr const char* kPrivateDirs[] = {"/etc", "/var/lib", "/usr/local", "/dev"};
// Where the daemon looks for accessory boards by default.
constexpr const char* kBoardPatterns[] = {"/dev/ttyACM*", "/dev/ttyUSB*"};

// A mount point as /proc/self/mountinfo writes it (blanks as \040 and so on).
std::string unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The mounts below `dir` that are not below another of them, in mount order.
std::vector<std::string> submounts(const std::string& dir) {
  std::vector<std::string> found;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    point = unescape(point);
    if (!point.starts_with(dir + "/")) continue;
    bool covered = false;
    for (const std::string& f : found)
      covered = covered || point == f || point.starts_with(f + "/");
    if (!covered) found.push_back(point);
  }
  return found;
}

Error mount_error(const std::string& what, int err) { return errno_error("mount", what, err); }

// An empty file or directory to bind `like` onto.
Error make_mount_point(const std::string& path, const std::string& like) {
  struct stat st {};
  if (::stat(like.c_str(), &st) != 0) return errno_error("stat", like, errno);
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(path.c_str(), 0700) != 0) return errno_error("mkdir", path, errno);
    return {};
  }
  const UniqueFd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno_error("open", path, errno);
  return {};
}

// Puts an overlay on `dir` whose upper layer is under `scratch`; the mounts
// below `dir` are carried over, as an overlay would hide them.
Error overlay(const std::string& dir, const std::string& scratch, int index) {
  const std::string base = scratch + "/" + std::to_string(index);
  const std::string upper = base + "/upper", work = base + "/work", keep = base + "/keep";
  for (const std::string& d : {base, upper, work, keep})
    if (::mkdir(d.c_str(), 0700) != 0) return errno_error("mkdir", d, errno);
  const std::vector<std::string> subs = submounts(dir);
  for (std::size_t i = 0; i < subs.size(); ++i) {
    const std::string kept = keep + "/" + std::to_string(i);
    if (Error e = make_mount_point(kept, subs[i])) return e;
    if (::mount(subs[i].c_str(), kept.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return mount_error(subs[i], errno);
  }
  const std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0)
    return mount_error("overlay on " + dir, errno);
  for (std::size_t i = 0; i < subs.size(); ++i) {
    const std::string kept = keep + "/" + std::to_string(i);
    if (::mount(kept.c_str(), subs[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return mount_error(subs[i], errno);
  }
  return {};
}

// Removes, in the private /dev only, the serial devices of real boards.
Error hide_boards() {
  for (const char* pattern : kBoardPatterns) {
    glob_t g{};
    if (::glob(pattern, 0, nullptr, &g) == 0) {
      for (std::size_t i = 0; i < g.gl_pathc; ++i) {
        if (::unlink(g.gl_pathv[i]) != 0) {
          const int err = errno;
          ::globfree(&g);
          return errno_error("unlink", g.gl_pathv[i], err);
        }
      }
    }
    ::globfree(&g);
  }
  return {};
}

}  // namespace

Error enter_private_paths() {
  if (::unshare(CLONE_NEWNS) != 0) return errno_error("unshare", "mount namespace", errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return mount_error("/ private", errno);
  // The upper layers live on a memory file system that no path names once
  // the overlays are in place, so nothing remains on disk afterwards.
  char scratch[] = "/tmp/trundled-private-XXXXXX";
  if (::mkdtemp(scratch) == nullptr) return errno_error("mkdtemp", scratch, errno);
  Error err;
  if (::mount("tmpfs", scratch, "tmpfs", 0, "mode=0700") != 0) {
    err = mount_error(std::string("tmpfs on ") + scratch, errno);
  } else {
    int index = 0;
    for (const char* dir : kPrivateDirs) {
      if (::access(dir, F_OK) != 0) continue;
      if ((err = overlay(dir, scratch, index++))) break;
    }
    if (!err) err = hide_boards();
    ::umount2(scratch, MNT_DETACH);
  }
  ::rmdir(scratch);
  return err;
}

}  // namespace trundled::testing
