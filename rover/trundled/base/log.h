#pragma once
// The line logger: one line per call, each starting with the prefix, then the
// UTC date and time with microseconds ("2024/05/01 13:02:03.123456 "), then the
// message. Lines from several threads never interleave.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rover/trundled/base/mutex.h"

namespace trundled {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;  // receives a whole line with '\n'

  Logger(std::string prefix, Sink sink) : prefix_(std::move(prefix)), sink_(std::move(sink)) {}

  // The daemon's logger: prefix "trundled: " on standard output.
  static std::shared_ptr<Logger> to_stdout(std::string prefix = "trundled: ");
  // The process's default logger for fatal start-up errors: no prefix, standard error.
  static std::shared_ptr<Logger> to_stderr(std::string prefix = "");

  void log(std::string_view message) EXCLUDES(mu_);

  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    log(fmt::format(format, std::forward<Args>(args)...));
  }

  // "2024/05/01 13:02:03.123456" for the given instant (UTC).
  static std::string timestamp(std::chrono::system_clock::time_point t);

 private:
  const std::string prefix_;
  Mutex mu_;
  const Sink sink_ GUARDED_BY(mu_);  // called under mu_, one line at a time
};

}  // namespace trundled
