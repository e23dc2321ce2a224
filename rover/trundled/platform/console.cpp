#include "rover/trundled/platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/error.h"
#include "rover/trundled/base/unique_fd.h"

namespace trundled {

ConsoleNotifier::ConsoleNotifier(std::string path, std::shared_ptr<Logger> logger,
                                 const Clock& clock)
    : path_(std::move(path)), logger_(std::move(logger)), clock_(clock) {}

void ConsoleNotifier::set_events(EventQueue* events) {
  MutexLock lock(mu_);
  events_ = events;
}

std::string ConsoleNotifier::alert_text(int64_t unix_millis, std::string_view message) {
  const UtcTime u =
      utc_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_millis)));
  return fmt::format("\r\n*** rover alert - {:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC ***\r\n{}\r\n",
                     u.year, u.month, u.day, u.hour, u.minute, u.second, message);
}

void ConsoleNotifier::notify(std::string_view message) {
  MutexLock lock(mu_);
  int64_t now = clock_.unix_millis();
  if (events_ != nullptr)
    events_->try_push(RoverEvent{"daemon.notice", now, Json{{"message", std::string(message)}}});

  // Neither the open nor the write may wait: a console whose output is
  // stopped (Ctrl-S, Scroll Lock) must not hold the threads that raise alerts,
  // among them the one that stops the robot. An alert that does not fit now is
  // dropped; its event went out above.
  const UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    log_failure("open", errno_error("open", path_, errno));
    return;
  }
  std::string text = alert_text(now, message);
  ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n < 0) {
    log_failure("write", errno_error("write", path_, errno));
  } else if (static_cast<size_t>(n) != text.size()) {
    log_failure("write", Error(fmt::format("short write {}/{}", n, text.size())));
  }
}

void ConsoleNotifier::log_failure(std::string_view operation, const Error& error) {
  if (!logger_) return;
  logger_->logf("console notification {} failed for {}: {}", operation, path_, error.message());
}

}  // namespace trundled
