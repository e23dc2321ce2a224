#include "rover/trundled/actuators/gpio_toggle.h"

#include <fmt/format.h>

#include "rover/trundled/base/text.h"

namespace trundled {

namespace {

std::string normalised(std::string_view action) {
  const std::string_view blanks = " \t\n\v\f\r";
  const auto first = action.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  action = action.substr(first, action.find_last_not_of(blanks) - first + 1);
  std::string out(action);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Result<bool> toggleActionTarget(std::string_view action, bool on) {
  const std::string a = normalised(action);
  if (a == "on") return true;
  if (a == "off") return false;
  if (a == "toggle" || a.empty()) return !on;
  return Error(fmt::format("unknown action {}", quote(action)));
}

GPIOToggle::GPIOToggle(std::string name, GPIOToggleConfig cfg, std::unique_ptr<GpioLine> line)
    : name_(std::move(name)), cfg_(std::move(cfg)), line_(std::move(line)), on_(cfg_.InitialOn) {}

void GPIOToggle::Close() {
  MutexLock lock(mu_);
  if (closed_) return;
  // Best effort on the way out: the line is released whatever the write did.
  line_->set(levelOf(on_)).ignore();
  line_->release();
  closed_ = true;
}

Error GPIOToggle::HandleAction(std::string_view action) {
  MutexLock lock(mu_);
  if (closed_) return errorsNewControllerClosed(name_);
  auto target = toggleActionTarget(action, on_);
  if (!target) return target.error();
  return setLocked(*target);
}

bool GPIOToggle::On() const {
  MutexLock lock(mu_);
  return on_;
}

Error GPIOToggle::setLocked(bool state) {
  if (Error err = line_->set(levelOf(state))) return err;
  on_ = state;
  return {};
}

Result<std::shared_ptr<GPIOToggle>> NewGPIOToggle(std::string_view name,
                                                  const GPIOToggleConfig& cfg,
                                                  std::shared_ptr<Logger> logger,
                                                  const GpioLineRequester& request) {
  if (!cfg.Enabled) return Error(fmt::format("{} disabled", name));
  const int initial = cfg.InitialOn != cfg.ActiveLow ? 1 : 0;
  auto line = request(gpio_chip_or_default(cfg.GpioChip), static_cast<unsigned>(cfg.GpioPin),
                      initial, fmt::format("trundled-{}", name));
  if (!line) return Error::wrap("gpio request", line.error());
  auto toggle = std::make_shared<GPIOToggle>(std::string(name), cfg, std::move(*line));
  if (logger)
    logger->logf("{} on GPIO {} (initial={} activeLow={})", name, cfg.GpioPin, cfg.InitialOn,
                 cfg.ActiveLow);
  return toggle;
}

}  // namespace trundled
