#include "rover/trundled/base/log.h"

#include <cstdio>

#include "rover/trundled/base/clock.h"

namespace trundled {

namespace {

Logger::Sink file_sink(std::FILE* out) {
  return [out](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  };
}

}  // namespace

std::shared_ptr<Logger> Logger::to_stdout(std::string prefix) {
  return std::make_shared<Logger>(std::move(prefix), file_sink(stdout));
}

std::shared_ptr<Logger> Logger::to_stderr(std::string prefix) {
  return std::make_shared<Logger>(std::move(prefix), file_sink(stderr));
}

void Logger::log(std::string_view message) {
  std::string line = prefix_;
  line += timestamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  MutexLock lock(mu_);
  if (sink_) sink_(line);
}

std::string Logger::timestamp(std::chrono::system_clock::time_point t) {
  const UtcTime u = utc_time(t);
  // Zero padding keeps the columns aligned: 42 microseconds print as .000042.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06}", u.year, u.month, u.day, u.hour,
                     u.minute, u.second, u.micros);
}

}  // namespace trundled
