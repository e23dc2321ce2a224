/*
 * Small helpers the tests share: a log kept in memory, a temporary directory that removes itself,
 * a run without root's rights, throwaway certificates, polling for a condition, and
 * pseudo-terminals. The classes tie what they set up to their own lifetime and throw when a
 * terminal or directory cannot be made. StoppedTerminal builds on PtyPair, holding the slave side
 * open with its output suspended.
 */
#include "tests/support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace trundled::testing {

CapturedLog::CapturedLog() : shared_(std::make_shared<Shared>()) {
  // The logger's callback holds its own reference, so a logger that outlives this object still
  // writes to live memory.
  auto shared = shared_;
  // The captured logger has no prefix; lines are stored without the time stamp.
  logger_ = std::make_shared<Logger>("", [shared](std::string_view line) {
    // The stamp is 10 characters of date, a space, 15 of time and a space: 27.
    std::string_view text = line;
    // Drop "YYYY/MM/DD HH:MM:SS.uuuuuu " and the newline.
    if (text.size() >= 27) text.remove_prefix(27);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::lock_guard lock(shared->mu);
    shared->lines.emplace_back(text);
  });
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(shared_->mu);
  return shared_->lines;
}

bool CapturedLog::contains(const std::string& needle) const {
  std::lock_guard lock(shared_->mu);
  return std::any_of(shared_->lines.begin(), shared_->lines.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

TempDir::TempDir() {
  std::string tmpl = "/tmp/trundled-test-XXXXXX";
  // mkdtemp writes the chosen name over the Xs, so it needs the string's own buffer.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write access first so that tests of unwritable directories clean up.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  // A directory is visited before the iterator goes down into it, so its permissions are restored
  // in time for that.
  for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
    if (e.is_directory(ec))
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content, int mode) const {
  std::string p = file(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the mode changes. The chmod then sets the mode exactly, whatever the umask.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

std::string TempDir::script(const std::string& name, const std::string& body) const {
  return write(name, "#!/bin/sh\n" + body, 0755);
}

// As root, `fn` runs in a forked child: what it changes in memory is lost to the caller, and only
// the low eight bits of its result come back. Without root it runs directly in this process.
int run_unprivileged(const std::function<int()>& fn) {
  if (geteuid() != 0) return fn();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The group goes first, since after setuid the process may no longer change it. 255 marks a
    // failure here and is returned as -1, so `fn` should not use it. _exit skips the exit handlers
    // and buffers inherited from the parent.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
    _exit(fn());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(path, ec))
    names.push_back(e.path().filename().string());
  // Directory order is unspecified, so sorting lets tests compare whole lists. A path that cannot
  // be opened gives an empty one.
  std::sort(names.begin(), names.end());
  return names;
}

TestCert make_test_cert(const TempDir& dir, const std::string& name, const std::string& alt_names) {
  TestCert c{dir.file(name + ".pem"), dir.file(name + ".key")};
  // The names and paths go into a shell command unquoted, so they must hold no spaces or shell
  // characters.
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=trundled-test -addext subjectAltName=" +
      alt_names + " -keyout " + c.key + " -out " + c.cert + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make a certificate: " + cmd);
  return c;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The sleep is the loop's step, and the check after the loop catches a condition that came true
  // during the last sleep. With a limit of 0 it is still checked once.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    if (done()) return true;
  return done();
}

bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program's name stands in parentheses and may itself hold spaces or ")", so the last one
  // counts: in "42 (a) b) S 1" the state is the S two places on. A zombie (Z) counts as dead.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

PtyPair::PtyPair() {
  master_.reset(::posix_openpt(O_RDWR | O_NOCTTY));
  if (!master_.valid() || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0)
    throw std::runtime_error("cannot open a pseudo-terminal");
  // ptsname returns a static buffer, so the name is copied at once.
  slave_ = ::ptsname(master_.get());
}

PtyPair::~PtyPair() { close_master(); }

void PtyPair::close_master() { master_.reset(); }

StoppedTerminal::StoppedTerminal() {
  fd_.reset(::open(pty_.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  // With output suspended, what is written to the slave side stays queued and does not reach the
  // master.
  if (!fd_.valid() || ::tcflow(fd_.get(), TCOOFF) != 0)
    throw std::runtime_error("cannot stop the output of " + pty_.slave());
}

// Runs before the members are destroyed, so fd_ is still open here.
StoppedTerminal::~StoppedTerminal() { ::tcflow(fd_.get(), TCOON); }

std::string PtyPair::read_master(std::size_t want, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master_.get(), POLLIN, 0};
    // Waits in slices of 100 ms, so the call may overrun its limit by about that much.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master_.get(), buf, sizeof buf);
    // One read may bring more than `want`, and all of it is returned. A failed read is tried again
    // until the deadline, after which the result may be short.
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace trundled::testing
