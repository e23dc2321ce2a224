/*
 * Drives one on/off output through a requested GPIO line, keeping the logical state apart from the
 * electrical level. The factory requests the line at its starting level and hands it over; each
 * action word is then resolved to a target state and written. One mutex guards both state and
 * line, and once the line is released, actions are refused.
 */
#include "rover/trundled/actuators/gpio_toggle.h"

#include <fmt/format.h>

#include "rover/trundled/base/text.h"

namespace trundled {

namespace {

std::string normalised(std::string_view action) {
  const std::string_view blanks = " \t\n\v\f\r";
  const auto first = action.find_first_not_of(blanks);
  // Blank input becomes an empty string, which toggle_action_target takes as a toggle.
  if (first == std::string_view::npos) return {};
  action = action.substr(first, action.find_last_not_of(blanks) - first + 1);
  std::string out(action);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Result<bool> toggle_action_target(std::string_view action, bool on) {
  const std::string a = normalised(action);
  if (a == "on") return true;
  if (a == "off") return false;
  if (a == "toggle" || a.empty()) return !on;
  // Quotes the text as received, not the trimmed lower-case form.
  return Error(fmt::format("unknown action {}", quote(action)));
}

GPIOToggle::GPIOToggle(std::string name, GPIOToggleConfig cfg, std::unique_ptr<GpioLine> line)
    : name_(std::move(name)), cfg_(std::move(cfg)), line_(std::move(line)), on_(cfg_.initial_on) {}

void GPIOToggle::close() {
  MutexLock lock(mu_);
  // The line is already released after the first call, so a repeat must not reach it.
  if (closed_) return;
  // Best effort on the way out: the line is released whatever the write did.
  line_->set(level_of(on_)).ignore();
  line_->release();
  closed_ = true;
}

Error GPIOToggle::handle_action(std::string_view action) {
  MutexLock lock(mu_);
  if (closed_) return errors_new_controller_closed(name_);
  // State is read and written under one lock, so two simultaneous toggles cancel out instead of
  // both starting from the same state.
  auto target = toggle_action_target(action, on_);
  if (!target) return target.error();
  return set_locked(*target);
}

bool GPIOToggle::on() const {
  MutexLock lock(mu_);
  return on_;
}

Error GPIOToggle::set_locked(bool state) {
  // A failed write leaves on_ unchanged, so the next toggle asks for the same state again.
  if (Error err = line_->set(level_of(state))) return err;
  on_ = state;
  return {};
}

Result<std::shared_ptr<GPIOToggle>> new_gpio_toggle(std::string_view name,
                                                    const GPIOToggleConfig& cfg,
                                                    std::shared_ptr<Logger> logger,
                                                    const GpioLineRequester& request) {
  if (!cfg.enabled) return Error(fmt::format("{} disabled", name));
  // Same rule as level_of: off with active-low wiring gives false != true, so the line starts at
  // 1.
  const int initial = cfg.initial_on != cfg.active_low ? 1 : 0;
  auto line = request(gpio_chip_or_default(cfg.gpio_chip), static_cast<unsigned>(cfg.gpio_pin),
                      initial, fmt::format("trundled-{}", name));
  if (!line) return Error::wrap("gpio request", line.error());
  auto toggle = std::make_shared<GPIOToggle>(std::string(name), cfg, std::move(*line));
  if (logger)
    logger->logf("{} on GPIO {} (initial={} activeLow={})", name, cfg.gpio_pin, cfg.initial_on,
                 cfg.active_low);
  return toggle;
}

}  // namespace trundled
