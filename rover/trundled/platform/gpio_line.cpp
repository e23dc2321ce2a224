/*
 * Drives one GPIO output through libgpiod. request_gpio_line opens the chip, looks up the line and
 * claims it as an output, then hands both handles to a GpiodLine, which owns them until release()
 * or destruction. One mutex covers set() and release(), so a set on one thread cannot use handles
 * that another is giving back.
 */
#include "rover/trundled/platform/gpio_line.h"

#include <gpiod.h>

#include <cerrno>

#include "rover/trundled/base/mutex.h"

namespace trundled {

namespace {

class GpiodLine : public GpioLine {
 public:
  GpiodLine(gpiod_chip* chip, gpiod_line* line, std::string name)
      : chip_(chip), line_(line), name_(std::move(name)) {}
  ~GpiodLine() override { release(); }

  Error set(int value) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (line_ == nullptr) return Error("gpio line " + name_ + " released");
    if (gpiod_line_set_value(line_, value != 0 ? 1 : 0) < 0)
      return errno_error("set", name_, errno);
    return {};
  }

  void release() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // The line goes back before the chip closes, because closing the chip frees its line objects.
    // The null checks and resets let the destructor run after an explicit release.
    if (line_ != nullptr) gpiod_line_release(line_);
    if (chip_ != nullptr) gpiod_chip_close(chip_);
    line_ = nullptr;
    chip_ = nullptr;
  }

 private:
  Mutex mu_;
  gpiod_chip* chip_ GUARDED_BY(mu_);
  gpiod_line* line_ GUARDED_BY(mu_);
  std::string name_;  // "gpiochip0 line 4", for messages
};

}  // namespace

Result<std::unique_ptr<GpioLine>> request_gpio_line(const std::string& chip, unsigned offset,
                                                    int initial, const std::string& consumer) {
  gpiod_chip* c = gpiod_chip_open_by_name(chip.c_str());
  if (c == nullptr) return errno_error("open", "/dev/" + chip, errno);
  const std::string name = chip + " line " + std::to_string(offset);
  gpiod_line* line = gpiod_chip_get_line(c, offset);
  if (line == nullptr) {
    // Saved first, since closing the chip may overwrite errno.
    const int err = errno;
    gpiod_chip_close(c);
    return errno_error("get", name, err);
  }
  if (gpiod_line_request_output(line, consumer.c_str(), initial != 0 ? 1 : 0) < 0) {
    const int err = errno;
    gpiod_chip_close(c);
    return errno_error("request", name, err);
  }
  return std::unique_ptr<GpioLine>(std::make_unique<GpiodLine>(c, line, name));
}

}  // namespace trundled
