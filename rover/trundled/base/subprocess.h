#pragma once
// Outside programs, started with posix_spawn from an argument list (never a
// shell). Children are always reaped. Spawning and reaping live in
// subprocess.cpp, the loop that feeds a child and takes its output
// (run_program, run_streaming) in subprocess_pump.cpp, and the reader of a
// child's output lines in child_line_reader.h. Every wait for a program has a time
// limit and a stop token, both required: nothing outside the daemon may hold
// one of its threads for ever.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/base/unique_fd.h"

namespace trundled {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no '/'
  // NAME=VALUE list; the daemon's own environment when absent. When a name
  // appears more than once, the child sees the last value only.
  std::optional<std::vector<std::string>> env;
  std::string cwd;                 // working directory; the daemon's when empty
  bool new_process_group = false;  // the child leads a process group of its own
  bool kill_group = false;         // kills go to the whole group (needs new_process_group)
};

// How a finished program ended. `error` follows the usual texts: none for
// status 0, "exit status 3", "signal: killed"; a start failure reads
// `exec: "amixer": executable file not found in $PATH`.
struct ProcessExit {
  Error error;
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;  // killed because it overran its time limit
};

struct RunOptions {
  std::size_t output_limit = 64 * 1024;  // combined output kept; the rest is discarded
  std::string input;                     // written to standard input, which is then closed
  // How long output is still read after the program has ended, while its
  // background children hold the output open.
  Duration output_grace = std::chrono::seconds(2);
};

struct RunOutput {
  ProcessExit exit;
  std::string output;  // standard output and standard error, interleaved as they arrived
};

// Finds a program as the runner does: a name with a '/' is taken as it is and
// must be an executable file; a bare name is searched on the daemon's PATH.
// Errors read `exec: "amixer": executable file not found in $PATH` or
// `exec: "/x/y": stat /x/y: no such file or directory`.
Result<std::string> look_path(const std::string& name);

// Runs a program to its end, collecting standard output and standard error
// together. The program leads a process group of its own; when it is still
// running after `limit`, or `stop` is requested, the whole group is killed
// (SIGKILL) and the program reaped. An overrun reads "timed out after 2s"; a
// stop "signal: killed"; an already stopped token starts nothing ("not
// started: stopping"). Once the program has ended, output that its background
// children still hold open is read for at most output_grace more. A start
// failure is reported in exit.error.
RunOutput run_program(const ProcessSpec& spec, Duration limit, std::stop_token stop,
                      const RunOptions& options = {});

struct StreamOptions {
  // Each chunk of standard output and of standard error, as it arrives, on
  // the calling thread; a chunk may end anywhere, not only at a line end.
  // Without a taker the stream is read and dropped.
  std::function<void(std::string_view chunk)> on_stdout;
  std::function<void(std::string_view chunk)> on_stderr;
  // How long output is still read after the program has ended, while its
  // background children hold the output open.
  Duration output_grace = std::chrono::seconds(2);
};

// Runs a long-lived program (no time limit) until it ends or `stop` is
// requested, streaming its output to the takers. Its standard input is
// /dev/null. The program leads a process group of its own: a stop kills the
// whole group (SIGKILL, "signal: killed"), and once the program has ended and
// its output has been read (for at most output_grace), the group is killed
// once more, so that nothing the program started outlives the call. The
// runner keeps none of the output, so a flood costs it no memory. An already
// stopped token starts nothing ("not started: stopping"); a start failure is
// the returned error.
ProcessExit run_streaming(const ProcessSpec& spec, std::stop_token stop,
                          const StreamOptions& options);

// Starts a program without waiting for it (its standard streams go to
// /dev/null) and reaps it on a thread of its own. Returns the start failure.
Error start_detached_reaped(const ProcessSpec& spec);

// Runs a program without input, its output discarded, and waits for its end
// however long that takes: for programs that hand the board over (a reboot,
// an update), which must not be cut short. A stop ends only the wait; the
// program goes on and is reaped in the background. Gives the exit (a start
// failure in its error), or nothing when the stop ended the wait.
std::optional<ProcessExit> run_to_end_unless_stopped(const ProcessSpec& spec, std::stop_token stop);

// A running program with optional pipes, for long-lived helpers and
// streaming output.
class Subprocess {
 public:
  struct Pipes {
    bool stdin_pipe = false;
    bool stdout_pipe = false;
    bool stderr_pipe = false;
    // Without a pipe, standard error goes to the daemon's own standard error
    // instead of /dev/null.
    bool inherit_stderr = false;
  };
  static Result<Subprocess> start(const ProcessSpec& spec, Pipes pipes);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Kills the program (if still running) and reaps it.
  ~Subprocess();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  void close_stdin();

  // Sends SIGKILL to the program, or to its group when spec.kill_group. May be
  // called from another thread while wait() runs. With kill_group it still
  // reaches the group's remaining members after wait() has returned (call it
  // right away then: the group's number is free for reuse once they are gone).
  void kill() EXCLUDES(*mu_);
  // Waits for the program to end and reaps it. A program still running after
  // `limit` is killed ("timed out after 2s"), as is one whose `stop` is
  // requested ("signal: killed"); both return promptly. A second call returns
  // the same exit. Not to be called from two threads at once.
  ProcessExit wait(Duration limit, std::stop_token stop) EXCLUDES(*mu_);

 private:
  Subprocess() = default;
  void release();
  void kill_locked() REQUIRES(*mu_);
  // On the heap so that it moves with what it guards. pid_ and kill_group_
  // change only when the object is made or moved.
  std::unique_ptr<Mutex> mu_;  // guards reaped_ against kill() from other threads
  pid_t pid_ = -1;
  bool kill_group_ = false;
  bool reaped_ GUARDED_BY(*mu_) = false;
  ProcessExit exit_ GUARDED_BY(*mu_);
  UniqueFd in_, out_, err_;
};

// Writes all of `data` to a pipe leading to a child (such as stdin_fd()),
// without raising SIGPIPE when the child has gone: that is an error reading
// "write |1: broken pipe".
Error write_to_child(int fd, std::string_view data);

// "%w (%s)": the program's error followed by its collected output, as it is.
// The program's error stays reachable as the cause. No error for a program
// that succeeded.
Error program_error(const RunOutput& out);

}  // namespace trundled
