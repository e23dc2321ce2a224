#pragma once
// An on/off output (headlight or laser) on one gpiochip line. Active-low
// wiring is handled here: "on" always means lit.

#include <memory>
#include <string>

#include "rover/trundled/actuators/controllers.h"
#include "rover/trundled/base/mutex.h"
#include "rover/trundled/platform/gpio_line.h"

namespace trundled {

// The state an action asks for, given the present one: "on", "off", "toggle"
// in any case and with surrounding blanks; empty toggles. Anything else is
// "unknown action %q". Every on/off output follows these rules.
Result<bool> toggle_action_target(std::string_view action, bool on);

class GPIOToggle : public ToggleController {
 public:
  // Use new_gpio_toggle.
  GPIOToggle(std::string name, GPIOToggleConfig cfg, std::unique_ptr<GpioLine> line);

  std::string backend_description() const override { return "native GPIO"; }
  // Sets the line once more to its present level and releases it; the output
  // stays as it is.
  void close() override;
  GPIOToggleConfig configuration() const override { return cfg_; }
  // "on", "off", "toggle" in any case and with surrounding blanks; empty toggles.
  Error handle_action(std::string_view action) override;
  bool on() const override;

 private:
  Error set_locked(bool state) REQUIRES(mu_);
  int level_of(bool state) const { return state != cfg_.active_low ? 1 : 0; }

  const std::string name_;
  const GPIOToggleConfig cfg_;
  mutable Mutex mu_;
  const std::unique_ptr<GpioLine> line_ PT_GUARDED_BY(mu_);
  bool on_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// "<name> disabled", "gpio request: %w", or the toggle at its initial state.
Result<std::shared_ptr<GPIOToggle>> new_gpio_toggle(
    std::string_view name, const GPIOToggleConfig& cfg, std::shared_ptr<Logger> logger,
    const GpioLineRequester& request = request_gpio_line);

}  // namespace trundled
