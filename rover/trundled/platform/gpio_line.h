#pragma once
// One output line of a Linux GPIO character device (a gpiochip), through
// libgpiod: requested with an initial value and a consumer label, set, and
// released. Tests use a double of the same interface.

#include <functional>
#include <memory>
#include <string>

#include "rover/trundled/base/error.h"

namespace trundled {

class GpioLine {
 public:
  virtual ~GpioLine() = default;
  // Drives the line to 0 or 1.
  virtual Error set(int value) = 0;
  // Gives the line back; later sets fail. Idempotent.
  virtual void release() = 0;
};

// Requests line `offset` of the chip named `chip` (for example "gpiochip0")
// as an output at `initial`, labelled `consumer`.
using GpioLineRequester = std::function<Result<std::unique_ptr<GpioLine>>(
    const std::string& chip, unsigned offset, int initial, const std::string& consumer)>;

// The libgpiod implementation. Errors carry libgpiod's reason, for example
// "open /dev/gpiochip0: no such file or directory".
Result<std::unique_ptr<GpioLine>> request_gpio_line(const std::string& chip, unsigned offset,
                                                    int initial, const std::string& consumer);

// The chip a configuration names: "gpiochip0" when empty.
inline std::string gpio_chip_or_default(const std::string& chip) {
  return chip.empty() ? "gpiochip0" : chip;
}

}  // namespace trundled
