#pragma once
// Tear-downs whose every step must run: a step left out because an earlier
// one threw could leave the robot moving or a thread unjoined.

#include <exception>
#include <string_view>

#include "rover/trundled/base/log.h"

namespace trundled {

// Runs `step`; whatever it throws is logged as "<what> failed: <reason>" and
// goes no further.
template <class Step>
void teardown_step(Logger* log, std::string_view what, Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    if (log != nullptr) log->logf("{} failed: {}", what, e.what());
  } catch (...) {
    if (log != nullptr) log->logf("{} failed", what);
  }
}

}  // namespace trundled
