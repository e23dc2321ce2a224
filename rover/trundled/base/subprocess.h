#pragma once
// Outside programs, started with posix_spawn from an argument list (never a
// shell). Children are always reaped; a stop token or time-out kills them.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"

namespace trundled {

struct ProcessSpec {
  std::vector<std::string> argv;                 // argv[0] is looked up on PATH when it has no '/'
  std::optional<std::vector<std::string>> env;   // NAME=VALUE list; the daemon's own when empty
  std::string cwd;                               // working directory; the daemon's when empty
  bool new_process_group = false;                // the child leads a process group of its own
  bool kill_group = false;                       // kills go to the whole group (needs new_process_group)
};

// How a finished program ended. `error` follows the usual texts: none for
// status 0, "exit status 3", "signal: killed"; a start failure reads
// `exec: "amixer": executable file not found in $PATH`.
struct ProcessExit {
  Error error;
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
};

struct RunOptions {
  std::optional<Duration> timeout;               // kill the program after this long
  std::size_t output_limit = 64 * 1024;          // combined output kept; the rest is discarded
  std::string input;                             // written to standard input, which is then closed
};

struct RunOutput {
  ProcessExit exit;
  std::string output;  // standard output and standard error, interleaved as they arrived
};

// Runs a program to its end, collecting standard output and standard error
// together. A stopped token or the time-out kills it (SIGKILL). A start
// failure is reported in exit.error.
RunOutput run_program(const ProcessSpec& spec, const RunOptions& options = {},
                      std::stop_token stop = {});

// Starts a program without waiting for it (its standard streams go to
// /dev/null) and reaps it on a thread of its own. Returns the start failure.
Error start_detached_reaped(const ProcessSpec& spec);

// A running program with optional pipes, for long-lived helpers and
// streaming output.
class Subprocess {
 public:
  struct Pipes {
    bool stdin_pipe = false;
    bool stdout_pipe = false;
    bool stderr_pipe = false;
  };
  static Result<Subprocess> start(const ProcessSpec& spec, Pipes pipes);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Kills the program (if still running) and reaps it.
  ~Subprocess();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();

  // Sends SIGKILL to the program, or to its group when spec.kill_group.
  void kill();
  // Waits for the program to end; a stopped token kills it first.
  ProcessExit wait(std::stop_token stop = {});

 private:
  Subprocess() = default;
  void close_fds();
  pid_t pid_ = -1;
  bool kill_group_ = false;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
};

// "%w (%s)": the program's error followed by its collected output.
Error program_error(const RunOutput& out);

}  // namespace trundled
