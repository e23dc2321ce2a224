// Spawning and reaping: starting programs, waiting for their end, and the
// running-program handle.

#include "rover/trundled/base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <unordered_set>
#include <utility>

#include "rover/trundled/base/poll_wait.h"
#include "rover/trundled/base/process_spawn.h"
#include "rover/trundled/base/text.h"
#include "rover/trundled/base/thread_keeper.h"
#include "rover/trundled/base/thread_name.h"

extern char** environ;

namespace trundled {

namespace {

// Moves a descriptor above the standard streams, so that setting up the
// child's 0, 1 and 2 never overwrites it.
UniqueFd above_std_streams(int fd) {
  UniqueFd held(fd);
  if (fd > STDERR_FILENO) return held;
  return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

std::string signal_name(int sig) {
  // The usual short descriptions, lower-cased: "killed", "terminated", "interrupt".
  if (sig > 0 && sig < 32) {
    if (const char* d = sigdescr_np(sig)) return to_lower(d);
  }
  return "signal " + std::to_string(sig);
}

ProcessExit exit_from_status(int status) {
  ProcessExit e;
  if (WIFEXITED(status)) {
    e.exit_code = WEXITSTATUS(status);
    if (e.exit_code != 0) e.error = Error("exit status " + std::to_string(e.exit_code));
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
    std::string text = "signal: " + signal_name(e.signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
    e.error = Error(text);
  }
  return e;
}

// Keeps the last value of each name, in the position of that last value.
std::vector<std::string> dedup_env(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    auto eq = it->find('=', 1);  // a leading '=' is part of the name
    if (eq == std::string::npos) continue;
    if (seen.insert(it->substr(0, eq)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Why `file` cannot be run as a program: the error number (0 when it can),
// and whether stat gave it (the file is missing or out of reach) rather than
// the check for a directory or for execute permission.
struct NotRunnable {
  int err = 0;
  bool from_stat = false;
};
NotRunnable why_not_runnable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return {errno, true};
  if (S_ISDIR(st.st_mode)) return {EISDIR, false};
  if (faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) return {errno, false};
  return {};
}

}  // namespace

namespace process {

// (Called directly: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.)
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno_error("pipe2", "", errno);
  Pipe p{above_std_streams(fds[0]), above_std_streams(fds[1])};
  if (!p.read.valid() || !p.write.valid()) return errno_error("pipe2", "", errno);
  return p;
}

void set_nonblocking(int fd) {
  if (fd < 0) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    // Take back the SIGPIPE this write raised before unblocking.
    timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = err;
  return n;
}

ProcessExit reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) return exit_from_status(status);
    if (r < 0 && errno == EINTR) continue;
    ProcessExit e;
    e.error = errno_error("wait", "", r < 0 ? errno : ECHILD);
    return e;
  }
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno != EINTR;  // ECHILD: nothing left to wait for
  return info.si_pid != 0;
}

void send_kill(pid_t pid, bool group) {
  if (pid > 0) ::kill(group ? -pid : pid, SIGKILL);
}

Result<pid_t> spawn(const ProcessSpec& spec, const std::array<int, 3>& streams) {
  if (spec.argv.empty()) return Error("exec: no command");
  std::string path = spec.argv[0];
  if (path.find('/') == std::string::npos) {
    auto found = look_path(path);
    if (!found) return found.error();
    path = *found;
  } else if (auto why = why_not_runnable(path); why.err != 0) {
    // posix_spawn reports a failed exec natively, but not under an emulator
    // such as qemu-user (the child exits 127 instead): a program that cannot
    // be run fails here, with the text of the failed exec, either way. The
    // kernel refuses to exec a directory with EACCES.
    return errno_error("fork/exec", path, why.err == EISDIR ? EACCES : why.err);
  }
  if (!spec.cwd.empty()) {
    // Checked here so that a missing directory reads as such, not as an exec failure.
    struct stat st;
    if (::stat(spec.cwd.c_str(), &st) != 0) return errno_error("chdir", spec.cwd, errno);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  for (int target = 0; target < 3; ++target) {
    int fd = streams[static_cast<size_t>(target)];
    if (fd == kInherit) continue;
    if (fd < 0)
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&actions, fd, target);
  }
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  // Descriptors some other part of the daemon opened without close-on-exec
  // (or opened while this child was being set up) stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (spec.env) {
    env_strings = dedup_env(*spec.env);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), env);
  if (rc != 0) return errno_error("fork/exec", path, rc);
  return pid;
}

// A child killed for overrunning its limit: a deadline that passed.
Error timed_out_error(Duration limit) {
  return Error::with_cause("timed out after " + format_duration(limit), deadline_error());
}

}  // namespace process

using namespace process;

namespace {

enum class WaitEnd { kExited, kStopped, kTimedOut };

// Waits until the child ends, the token is stopped or the deadline (when
// given) passes. Does not reap the child.
WaitEnd wait_exit_or_stop(pid_t pid, std::stop_token stop,
                          std::optional<SteadyClock::time_point> deadline = std::nullopt) {
  UniqueFd exit_fd(open_pidfd(pid));
  StopWake wake(stop);
  while (!stop.stop_requested()) {
    if (has_exited(pid)) return WaitEnd::kExited;
    if (deadline && SteadyClock::now() >= *deadline) return WaitEnd::kTimedOut;
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    if (exit_fd.valid()) fds[n++] = {exit_fd.get(), POLLIN, 0};
    if (wake.fd() >= 0) fds[n++] = {wake.fd(), POLLIN, 0};
    bool complete = exit_fd.valid() && (wake.fd() >= 0 || !stop.stop_possible());
    std::optional<SteadyClock::time_point> until = deadline;
    if (!complete) until = earliest(until, SteadyClock::now() + kFallbackTick);
    ::poll(fds.data(), n, poll_timeout_ms(until));
  }
  return WaitEnd::kStopped;
}

}  // namespace

Result<std::string> look_path(const std::string& name) {
  auto executable = [](const std::string& file) -> Error {
    auto why = why_not_runnable(file);
    if (why.err == 0) return {};
    return why.from_stat ? errno_error("stat", file, why.err) : Error(errno_text(why.err));
  };
  auto failure = [&](const Error& why) { return Error::wrap("exec: " + quote(name), why); };
  if (name.find('/') != std::string::npos) {
    if (Error e = executable(name)) return failure(e);
    return name;
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) dir = ".";
    std::string candidate(dir);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(name);
    if (executable(candidate)) continue;
    if (candidate.front() != '/')
      return failure(Error("cannot run executable found relative to current directory"));
    return candidate;
  }
  return failure(Error("executable file not found in $PATH"));
}

namespace {

// Reaps a program that is left running on a thread of its own. At process
// exit the keeper stops this wait; the program is then left running and is
// reaped by whoever inherits it.
void reap_in_background(pid_t pid) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread reaper([pid, finished](std::stop_token stop) {
    name_this_thread("reaper");
    if (wait_exit_or_stop(pid, stop) == WaitEnd::kExited) reap(pid);
    finished->store(true);
  });
  keep_thread(std::move(reaper), std::move(finished));
}

}  // namespace

Error start_detached_reaped(const ProcessSpec& spec) {
  auto pid = spawn(spec, {-1, -1, -1});
  if (!pid) return pid.error();
  reap_in_background(*pid);
  return {};
}

std::optional<ProcessExit> run_to_end_unless_stopped(const ProcessSpec& spec,
                                                     std::stop_token stop) {
  auto pid = spawn(spec, {-1, -1, -1});
  if (!pid) {
    ProcessExit failed;
    failed.error = pid.error();
    return failed;
  }
  if (wait_exit_or_stop(*pid, stop) == WaitEnd::kExited) return reap(*pid);
  reap_in_background(*pid);
  return std::nullopt;
}

Result<Subprocess> Subprocess::start(const ProcessSpec& spec, Pipes pipes) {
  Pipe in, out, err;
  auto open = [](bool wanted, Pipe& p) -> Error {
    if (!wanted) return {};
    auto made = make_pipe();
    if (!made) return made.error();
    p = std::move(*made);
    return {};
  };
  if (Error e = open(pipes.stdin_pipe, in)) return e;
  if (Error e = open(pipes.stdout_pipe, out)) return e;
  if (Error e = open(pipes.stderr_pipe, err)) return e;

  int err_stream = pipes.stderr_pipe ? err.write.get() : (pipes.inherit_stderr ? kInherit : -1);
  auto pid = spawn(spec, {pipes.stdin_pipe ? in.read.get() : -1,
                          pipes.stdout_pipe ? out.write.get() : -1, err_stream});
  if (!pid) return pid.error();

  Subprocess p;
  p.mu_ = std::make_unique<Mutex>();
  p.pid_ = *pid;
  p.kill_group_ = spec.kill_group && spec.new_process_group;
  p.in_ = std::move(in.write);
  p.out_ = std::move(out.read);
  p.err_ = std::move(err.read);
  return p;
}

Subprocess::Subprocess(Subprocess&& other) noexcept { *this = std::move(other); }

// The analysis cannot follow the mutex from `other` to this object; nothing
// else uses either object while it is moved.
Subprocess& Subprocess::operator=(Subprocess&& other) noexcept NO_THREAD_SAFETY_ANALYSIS {
  if (this == &other) return *this;
  release();
  mu_ = std::move(other.mu_);
  pid_ = std::exchange(other.pid_, -1);
  kill_group_ = other.kill_group_;
  reaped_ = std::exchange(other.reaped_, false);
  exit_ = std::move(other.exit_);
  in_ = std::move(other.in_);
  out_ = std::move(other.out_);
  err_ = std::move(other.err_);
  return *this;
}

Subprocess::~Subprocess() { release(); }

void Subprocess::release() {
  if (pid_ > 0) {
    MutexLock lock(*mu_);
    if (!reaped_) {
      kill_locked();
      reap(pid_);
      reaped_ = true;
    }
  }
  in_.reset();
  out_.reset();
  err_.reset();
}

void Subprocess::close_stdin() { in_.reset(); }

void Subprocess::kill() {
  if (!mu_ || pid_ <= 0) return;
  MutexLock lock(*mu_);
  kill_locked();
}

void Subprocess::kill_locked() {
  // While not reaped the child (at worst a zombie) holds its number, so the
  // signal cannot reach a stranger.
  if (kill_group_)
    send_kill(pid_, true);
  else if (!reaped_)
    send_kill(pid_, false);
}

ProcessExit Subprocess::wait(Duration limit, std::stop_token stop) {
  if (pid_ <= 0) {
    ProcessExit e;
    e.error = Error("exec: not started");
    return e;
  }
  {
    // kill() reads reaped_ from other threads, under the lock.
    MutexLock lock(*mu_);
    if (reaped_) return exit_;
  }
  // The child stays a zombie until reaped below, so kill() cannot reach a stranger.
  const WaitEnd end = wait_exit_or_stop(pid_, stop, SteadyClock::now() + limit.chrono());
  if (end != WaitEnd::kExited) kill();
  MutexLock lock(*mu_);
  exit_ = reap(pid_);
  reaped_ = true;
  if (end == WaitEnd::kTimedOut) {
    exit_.error = timed_out_error(limit);
    exit_.timed_out = true;
  }
  return exit_;
}

Error write_to_child(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write_without_sigpipe(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("write", "|1", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error program_error(const RunOutput& out) {
  if (!out.exit.error) return {};
  return Error::with_cause(out.exit.error.message() + " (" + out.output + ")", out.exit.error);
}

}  // namespace trundled
