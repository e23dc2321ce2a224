#pragma once
// The client of the voxhelm speech daemon, a long-running program that
// speaks one text after another: started on demand, ready once it prints its
// first line, then one JSON request line on its input and one JSON answer
// line on its output per utterance. It is killed on any failure, on overrun
// and at the end of each control connection; the next request starts a fresh
// one.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "rover/trundled/base/child_line_reader.h"
#include "rover/trundled/base/duration.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/base/subprocess.h"

namespace trundled {

inline constexpr const char* kVoxhelmProgram = "/usr/local/bin/voxhelm-daemon";

struct VoxhelmOptions {
  std::string program = kVoxhelmProgram;
  // How long a start waits for the ready line at most (a caller's earlier
  // deadline or stop ends it sooner); the program is killed after that.
  Duration ready_timeout = std::chrono::seconds(30);
};

class VoxhelmDaemon {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  explicit VoxhelmDaemon(std::shared_ptr<Logger> log, VoxhelmOptions options = {});
  // Kills a running program.
  ~VoxhelmDaemon();
  VoxhelmDaemon(const VoxhelmDaemon&) = delete;
  VoxhelmDaemon& operator=(const VoxhelmDaemon&) = delete;

  // Makes sure the program runs and is ready.
  Error start(std::stop_token stop) EXCLUDES(mu_);
  // Speaks one text and waits for its answer until `deadline` ("context
  // deadline exceeded") or `stop` ("context canceled").
  Error speak(std::stop_token stop, Deadline deadline, const std::string& text,
              const std::string& voice, double pitch, double speed) EXCLUDES(mu_);
  // Stops the program; waits for an utterance in progress.
  void shutdown() EXCLUDES(mu_);

  // The request line for one utterance, line feed included.
  static std::string request_line(const std::string& text, const std::string& voice, double pitch,
                                  double speed);

 private:
  Error start_locked(std::stop_token stop, Deadline deadline) REQUIRES(mu_);
  void stop_locked() REQUIRES(mu_);

  std::shared_ptr<Logger> log_;
  const VoxhelmOptions opts_;
  Mutex mu_;  // held for the whole of every operation
  std::optional<Subprocess> cmd_ GUARDED_BY(mu_);
  std::optional<ChildLineReader> scanner_ GUARDED_BY(mu_);
};

}  // namespace trundled
