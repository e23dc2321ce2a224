#pragma once
// Hardware PWM of the Raspberry Pi through its peripheral registers: a pin's
// function, the PWM clock and a channel's range and data. The real access maps
// the GPIO, PWM and clock manager blocks through /dev/mem; tests use the same
// register logic on an in-memory block.
//
// PWM pins: BCM 12, 18 and 40 drive channel 0; 13, 19, 41 and 45 channel 1
// (40, 41 and 45 only where a board brings them out). Every request for any
// other pin is ignored without an error.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rover/trundled/base/error.h"
#include "rover/trundled/base/mutex.h"

namespace trundled {

class PwmRegisters {
 public:
  virtual ~PwmRegisters() = default;
  // Gives the pin its PWM function (ALT0 or ALT5).
  virtual void set_pwm_function(int pin) = 0;
  // Sets the PWM clock (shared by both channels) to `hz` for a PWM pin.
  virtual void set_clock(int pin, int64_t hz) = 0;
  // Writes the pin's channel: high for `data` counts of every `range` counts
  // when `mark_space`, and enables the channel.
  virtual void write(int pin, uint32_t data, uint32_t range, bool mark_space) = 0;
  // Releases the mapping; the hardware keeps its last settings. Idempotent.
  virtual void close() = 0;
};

// How a user obtains the registers: the real mapping or a test block.
using PwmOpener = std::function<Result<std::unique_ptr<PwmRegisters>>()>;

// Register offsets and bits, in 32-bit words from each block's start.
namespace bcm {
inline constexpr uint32_t kGpioOffset = 0x200000;
inline constexpr uint32_t kPwmOffset = 0x20C000;
inline constexpr uint32_t kClockOffset = 0x101000;
inline constexpr std::size_t kBlockWords = 1024;  // one 4 KiB page per block

inline constexpr std::size_t kPwmCtl = 0x00 / 4;
inline constexpr std::size_t kPwmRng1 = 0x10 / 4;
inline constexpr std::size_t kPwmDat1 = 0x14 / 4;
inline constexpr std::size_t kPwmRng2 = 0x20 / 4;
inline constexpr std::size_t kPwmDat2 = 0x24 / 4;
inline constexpr uint32_t kPwen1 = 1u << 0;
inline constexpr uint32_t kMode1 = 1u << 1;
inline constexpr uint32_t kMsen1 = 1u << 7;
inline constexpr int kChannel2Shift = 8;  // channel 2's bits sit 8 above channel 1's

inline constexpr std::size_t kCmPwmCtl = 0xA0 / 4;
inline constexpr std::size_t kCmPwmDiv = 0xA4 / 4;
inline constexpr uint32_t kCmPassword = 0x5Au << 24;
inline constexpr uint32_t kCmSrcOscillator = 1;
inline constexpr uint32_t kCmEnable = 1u << 4;
inline constexpr uint32_t kCmBusy = 1u << 7;
inline constexpr int kCmMashShift = 9;

inline constexpr uint32_t kFunctionAlt0 = 4;
inline constexpr uint32_t kFunctionAlt5 = 2;

inline constexpr uint32_t kOscillatorHz = 19200000;      // BCM2835, BCM2836, BCM2837
inline constexpr uint32_t kOscillatorHz2711 = 54000000;  // BCM2711
inline constexpr uint32_t kBase2711 = 0xFE000000;
}  // namespace bcm

// The PWM channel (0 or 1) and function code of a pin; -1 for other pins.
int pwm_channel(int pin);
uint32_t pwm_function(int pin);

// The peripheral base address from the bytes of /proc/device-tree/soc/ranges:
// the parent address of the first range (the word at 4, or at 8 when the
// parent has two address cells and that word is 0).
Result<uint32_t> peripheral_base_from_ranges(std::string_view bytes);

// The three register blocks and what they run on.
struct PwmRegisterBlocks {
  volatile uint32_t* gpio = nullptr;
  volatile uint32_t* pwm = nullptr;
  volatile uint32_t* clock = nullptr;
  uint32_t oscillator_hz = bcm::kOscillatorHz;
  // How often set_clock reads BUSY before it goes on regardless, and the pause
  // between reads; a clock that never settles cannot hold the caller.
  int busy_polls = 1000;
  int busy_poll_micros = 10;
};

// The register logic over mapped (or in-memory) blocks. `release` runs once,
// on close or destruction.
std::unique_ptr<PwmRegisters> pwm_registers_on(PwmRegisterBlocks blocks,
                                               std::function<void()> release);

// Where the real mapping comes from.
struct PiPeripheralPaths {
  std::string ranges = "/proc/device-tree/soc/ranges";
  std::string mem = "/dev/mem";
};

// Maps the Pi's GPIO, PWM and clock manager blocks. Errors read like
// "open /dev/mem: permission denied".
Result<std::unique_ptr<PwmRegisters>> open_pi_pwm(const PiPeripheralPaths& paths = {});

// An in-memory register block for tests: the real register logic writes into
// these arrays, and every channel write is also kept in order. Read the
// arrays only while no other thread writes.
class InMemoryPwmBlock : public std::enable_shared_from_this<InMemoryPwmBlock> {
 public:
  std::array<uint32_t, bcm::kBlockWords> gpio{};
  std::array<uint32_t, bcm::kBlockWords> pwm{};
  std::array<uint32_t, bcm::kBlockWords> clock{};
  uint32_t oscillator_hz = bcm::kOscillatorHz;
  int opened = 0;
  int closed = 0;

  // An opener over this block (which it keeps alive).
  PwmOpener opener();

  // The data values of the channel writes so far, in order; safe while the
  // registers are in use.
  std::vector<int> pulses() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return pulses_;
  }
  void record_pulse(uint32_t data) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    pulses_.push_back(static_cast<int>(data));
  }

  // The function code of a pin and the fields of the clock divisor.
  uint32_t function(int pin) const { return (gpio[pin / 10] >> ((pin % 10) * 3)) & 7; }
  uint32_t divisor_integer() const { return (clock[bcm::kCmPwmDiv] >> 12) & 0xFFF; }
  uint32_t divisor_fraction() const { return clock[bcm::kCmPwmDiv] & 0xFFF; }

 private:
  mutable Mutex mu_;
  std::vector<int> pulses_ GUARDED_BY(mu_);
};

}  // namespace trundled
