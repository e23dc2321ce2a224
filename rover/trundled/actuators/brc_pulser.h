#pragma once
// Keeps the robot awake: its BRC input, on a gpiochip line, is pulled low for
// "pulseWidth" every "pulseEvery" (first pulse at once). Idle level is high.

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "rover/trundled/base/clock.h"
#include "rover/trundled/base/log.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/base/stop.h"
#include "rover/trundled/config/config.h"
#include "rover/trundled/platform/gpio_line.h"

namespace trundled {

struct BRCPulserOptions {
  GpioLineRequester request = request_gpio_line;
  const Clock* clock = &system_clock();
  // Waits until `until` on the clock above or until `stop`; false when stopped.
  std::function<bool(std::stop_token, Clock::TimePoint until)> wait_until;
};

class BRCPulser {
 public:
  // Use new_brc_pulser.
  BRCPulser(BRCConfig cfg, std::shared_ptr<Logger> logger, std::unique_ptr<GpioLine> line,
            BRCPulserOptions options);
  // Closes.
  ~BRCPulser();
  BRCPulser(const BRCPulser&) = delete;
  BRCPulser& operator=(const BRCPulser&) = delete;

  // Starts the pulsing task, which runs until `stop` or Close. Once only.
  void start(std::stop_token stop) EXCLUDES(mu_);
  // Ends the task (a pulse in progress is cut short), then leaves the line
  // high and releases it. A second call does nothing.
  void close() EXCLUDES(mu_);

 private:
  void run(std::stop_token stop);
  void pulse_once(std::stop_token stop);

  const BRCConfig cfg_;
  std::shared_ptr<Logger> logger_;
  std::unique_ptr<GpioLine> line_;
  BRCPulserOptions opts_;
  // line_ is the task's while it runs, and Close's once it has joined it.
  Mutex mu_;  // Start and Close
  std::optional<ChildStopSource> stop_ GUARDED_BY(mu_);
  std::jthread task_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Requests the line high with the label "trundled-brc"; a failure is the
// platform's error as it is.
Result<std::unique_ptr<BRCPulser>> new_brc_pulser(const BRCConfig& cfg,
                                                  std::shared_ptr<Logger> logger,
                                                  BRCPulserOptions options = {});

}  // namespace trundled
