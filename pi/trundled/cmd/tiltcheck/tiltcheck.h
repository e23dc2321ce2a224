#pragma once
// tiltcheck: sweeps a servo on a hardware PWM pin of the board through a fixed
// sequence of pulse widths, printing each, so that wiring and pulse limits
// can be checked on the bench. Pulse widths only: no angles, no rate limit.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "rover/trundled/base/duration.h"
#include "rover/trundled/platform/pwm/pwm_registers.h"

namespace trundled {

struct TiltcheckEnv {
  PwmOpener open = [] { return open_pi_pwm(); };
  // Where the log lines and the usage go.
  std::ostream* err = nullptr;  // standard error when null
  // The pause between pulse adjustments.
  std::function<void(Duration)> sleep;
};

// Runs the tool with its arguments (without the program name) and gives the
// exit status: 0 after a complete run, 1 after a failed check or mapping, 2
// for a bad option; a help request prints the usage and gives 0.
int run_tiltcheck(const std::vector<std::string>& args, TiltcheckEnv env = {});

}  // namespace trundled
