#pragma once
// Operator alerts on the board's local console (the first virtual terminal),
// each also published as a "daemon.notice" event so the server sees it too.

#include <memory>
#include <string>
#include <string_view>

#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/event.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/mutex.h"

namespace trundled {

inline constexpr const char* kConsolePath = "/dev/tty1";

class ConsoleNotifier {
 public:
  ConsoleNotifier(std::string path, std::shared_ptr<Logger> logger,
                  const Clock& clock = system_clock());

  // Where "daemon.notice" events go; set once at start.
  void set_events(EventQueue* events) EXCLUDES(mu_);

  // Publishes the event (dropped when the queue is full), then writes
  // "\r\n*** rover alert - <UTC time> UTC ***\r\n<message>\r\n" to the console
  // without waiting: a console that cannot take the text now (its output
  // stopped) loses the alert. Failures are only logged.
  void notify(std::string_view message) EXCLUDES(mu_);

  // The console text of one alert at the given wall time (ms since the epoch).
  static std::string alert_text(int64_t unix_millis, std::string_view message);

 private:
  void log_failure(std::string_view operation, const Error& error);

  std::string path_;
  std::shared_ptr<Logger> logger_;
  const Clock& clock_;
  Mutex mu_;  // also one alert at a time on the console
  EventQueue* events_ GUARDED_BY(mu_) = nullptr;
};

// Notify on a notifier that may be absent.
inline void notify(ConsoleNotifier* console, std::string_view message) {
  if (console != nullptr) console->notify(message);
}

}  // namespace trundled
