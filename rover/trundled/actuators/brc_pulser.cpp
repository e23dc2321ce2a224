#include "rover/trundled/actuators/brc_pulser.h"

#include <algorithm>

#include "rover/trundled/base/thread_name.h"

namespace trundled {

BRCPulser::BRCPulser(BRCConfig cfg, std::shared_ptr<Logger> logger, std::unique_ptr<GpioLine> line,
                     BRCPulserOptions options)
    : cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      line_(std::move(line)),
      opts_(std::move(options)) {
  if (!opts_.wait_until) {
    const Clock* clock = opts_.clock;
    opts_.wait_until = [clock](std::stop_token stop, Clock::TimePoint until) {
      return sleep_for(std::move(stop), until - clock->now());
    };
  }
}

BRCPulser::~BRCPulser() { close(); }

void BRCPulser::start(std::stop_token stop) {
  MutexLock lock(mu_);
  if (closed_ || task_.joinable()) return;
  stop_.emplace(std::move(stop));
  task_ = std::jthread([this, token = stop_->token()] {
    name_this_thread("brc-pulser");
    run(token);
  });
}

void BRCPulser::close() {
  std::jthread task;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The task ends on its own stop token too; Close never waits for a
    // caller that forgot to cancel it.
    if (stop_) stop_->request_stop();
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
  // The line is left high (the robot awake) as it is released.
  if (Error err = line_->set(1); err && logger_)
    logger_->logf("brc release high: {}", err.message());
  line_->release();
}

void BRCPulser::run(std::stop_token stop) {
  const Clock& clock = *opts_.clock;
  const auto every = std::max(cfg_.pulse_every.chrono(), std::chrono::nanoseconds(1));
  // Ticks at start + k x every; one that falls during a pulse is held and
  // starts the next pulse when that one ends, further ones are dropped.
  Clock::TimePoint next = clock.now() + every;
  while (!stop.stop_requested()) {
    pulse_once(stop);
    const Clock::TimePoint now = clock.now();
    if (next <= now) {
      next += every * ((now - next) / every + 1);
      continue;
    }
    if (!opts_.wait_until(stop, next)) break;
    next += every;
  }
}

void BRCPulser::pulse_once(std::stop_token stop) {
  if (Error err = line_->set(0)) {
    if (logger_) logger_->logf("brc pulse low: {}", err.message());
    return;
  }
  opts_.wait_until(stop, opts_.clock->now() + cfg_.pulse_width.chrono());
  if (Error err = line_->set(1)) {
    if (logger_) logger_->logf("brc pulse high: {}", err.message());
  }
}

Result<std::unique_ptr<BRCPulser>> new_brc_pulser(const BRCConfig& cfg,
                                                  std::shared_ptr<Logger> logger,
                                                  BRCPulserOptions options) {
  auto line = options.request(gpio_chip_or_default(cfg.gpio_chip),
                              static_cast<unsigned>(cfg.gpio_pin), 1, "trundled-brc");
  if (!line) return line.error();
  return std::make_unique<BRCPulser>(cfg, std::move(logger), std::move(*line), std::move(options));
}

}  // namespace trundled
