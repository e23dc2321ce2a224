/*
 * Programs the Pi's PWM hardware by writing its GPIO, PWM and clock manager registers. open_pi_pwm
 * finds the peripheral base in the device tree, maps the three blocks and passes them to
 * RegisterPwm, whose mutex serialises register access and close(). InMemoryPwmBlock runs the same
 * register logic over plain arrays, with a recording wrapper in front. The pin-to-channel table
 * decides which pins are acted on.
 */
#include "rover/trundled/platform/pwm/pwm_registers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <thread>

#include "rover/trundled/base/files.h"
#include "rover/trundled/base/unique_fd.h"

namespace trundled {

int pwm_channel(int pin) {
  switch (pin) {
    case 12:
    case 18:
    case 40:
      return 0;
    case 13:
    case 19:
    case 41:
    case 45:
      return 1;
    default:
      return -1;
  }
}

// Pins without PWM also get ALT0 here, so callers check pwm_channel first.
uint32_t pwm_function(int pin) {
  return pin == 18 || pin == 19 ? bcm::kFunctionAlt5 : bcm::kFunctionAlt0;
}

Result<uint32_t> peripheral_base_from_ranges(std::string_view bytes) {
  // Device tree cells are big-endian, so the bytes FE 00 00 00 become 0xFE000000 whatever the
  // host's byte order.
  auto word = [&](std::size_t at) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  if (bytes.size() < 8) return Error("device tree ranges too short");
  uint32_t base = word(4);
  // A zero at offset 4 is taken as the upper half of a 64-bit parent address. The words 7E000000
  // 00000000 FE000000 therefore give 0xFE000000, while 7E000000 3F000000 gives 0x3F000000 at once.
  if (base == 0 && bytes.size() >= 12) base = word(8);
  if (base == 0) return Error("device tree ranges name no peripheral base");
  return base;
}

namespace {

class RegisterPwm : public PwmRegisters {
 public:
  RegisterPwm(PwmRegisterBlocks blocks, std::function<void()> release)
      : b_(blocks), release_(std::move(release)) {}
  ~RegisterPwm() override { close(); }

  void set_pwm_function(int pin) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (pwm_channel(pin) < 0 || !b_.gpio) return;
    // Each function register holds ten pins of three bits. Pin 18 lands in register 1 at shift 24,
    // and the read-modify-write keeps the functions of the other pins there.
    volatile uint32_t& sel = b_.gpio[pin / 10];
    const int shift = (pin % 10) * 3;
    sel = (sel & ~(7u << shift)) | (pwm_function(pin) << shift);
  }

  void set_clock(int pin, int64_t hz) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (pwm_channel(pin) < 0 || hz < 1 || !b_.clock) return;
    // The divisor in 12-bit fixed point: integer part 2..4095, fraction in
    // 1/4096. A fraction needs the MASH filter (stage 1) to take effect.
    const double exact = static_cast<double>(b_.oscillator_hz) / static_cast<double>(hz);
    // With a 19.2 MHz oscillator and hz = 1000000 the ratio is 19.2, so fixed is 78643, divi 19
    // and divf 819.
    auto fixed = static_cast<int64_t>(std::llround(exact * 4096));
    int64_t divi = fixed >> 12;
    int64_t divf = fixed & 0xFFF;
    // Out-of-range requests get the nearest limit instead of an error: asking for 19.2 MHz from a
    // 19.2 MHz oscillator gives divisor 2, hence 9.6 MHz. The upper limit also keeps divi within
    // its 12 bits, clear of the password above it.
    if (divi < 2) divi = 2, divf = 0;
    if (divi > 4095) divi = 4095, divf = 0;
    const uint32_t mash = divf != 0 ? 1u << bcm::kCmMashShift : 0;

    // Stop the clock and let it settle before the divisor changes.
    volatile uint32_t& ctl = b_.clock[bcm::kCmPwmCtl];
    // The clock manager ignores writes without the password in the top byte. The mask clears that
    // byte of the value read back, so that it cannot corrupt the password.
    ctl = bcm::kCmPassword | (ctl & ~bcm::kCmEnable & 0xFFFFFF);
    for (int i = 0; i < b_.busy_polls && (ctl & bcm::kCmBusy) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(b_.busy_poll_micros));
    b_.clock[bcm::kCmPwmDiv] =
        bcm::kCmPassword | (static_cast<uint32_t>(divi) << 12) | static_cast<uint32_t>(divf);
    // Source and MASH are set while the clock is still disabled; a second write then enables it
    // with the same settings.
    ctl = bcm::kCmPassword | mash | bcm::kCmSrcOscillator;
    ctl = bcm::kCmPassword | mash | bcm::kCmSrcOscillator | bcm::kCmEnable;
  }

  void write(int pin, uint32_t data, uint32_t range, bool mark_space) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const int channel = pwm_channel(pin);
    if (channel < 0 || !b_.pwm) return;
    const int shift = channel * bcm::kChannel2Shift;
    // Range and data go in before the enable bit, so a channel that was off starts with the new
    // values.
    b_.pwm[channel == 0 ? bcm::kPwmRng1 : bcm::kPwmRng2] = range;
    b_.pwm[channel == 0 ? bcm::kPwmDat1 : bcm::kPwmDat2] = data;
    // Both channels share this control register. Starting from its current value leaves the other
    // channel's bits alone; for channel 1 the shift moves enable to bit 8 and mark-space to bit
    // 15.
    uint32_t ctl = b_.pwm[bcm::kPwmCtl];
    ctl &= ~(bcm::kMode1 << shift);  // PWM, not serialiser
    if (mark_space)
      ctl |= bcm::kMsen1 << shift;
    else
      ctl &= ~(bcm::kMsen1 << shift);
    ctl |= bcm::kPwen1 << shift;
    b_.pwm[bcm::kPwmCtl] = ctl;
  }

  void close() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!release_) return;
    // Null block pointers turn later register calls into no-ops through their own checks.
    b_.gpio = b_.pwm = b_.clock = nullptr;
    auto release = std::move(release_);
    release_ = nullptr;
    // Runs with mu_ held, so no register access can overlap the unmapping.
    release();
  }

 private:
  Mutex mu_;
  PwmRegisterBlocks b_ GUARDED_BY(mu_);  // with the registers it points at
  std::function<void()> release_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<PwmRegisters> pwm_registers_on(PwmRegisterBlocks blocks,
                                               std::function<void()> release) {
  return std::make_unique<RegisterPwm>(blocks, std::move(release));
}

Result<std::unique_ptr<PwmRegisters>> open_pi_pwm(const PiPeripheralPaths& paths) {
  auto ranges = read_file(paths.ranges);
  if (!ranges) return ranges.error();
  auto base = peripheral_base_from_ranges(*ranges);
  if (!base) return Error::wrap(paths.ranges, base.error());

  const UniqueFd fd(::open(paths.mem.c_str(), O_RDWR | O_SYNC | O_CLOEXEC));
  if (!fd.valid()) return errno_error("open", paths.mem, errno);
  constexpr std::size_t kPage = bcm::kBlockWords * 4;
  void* blocks[3] = {MAP_FAILED, MAP_FAILED, MAP_FAILED};
  const uint32_t offsets[3] = {bcm::kGpioOffset, bcm::kPwmOffset, bcm::kClockOffset};
  for (int i = 0; i < 3; ++i) {
    // 64-bit offsets: the BCM2711's blocks lie above 2 GiB, past a 32-bit off_t.
    blocks[i] = ::mmap64(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(),
                         static_cast<off64_t>(*base) + offsets[i]);
    if (blocks[i] == MAP_FAILED) {
      const int err = errno;
      // Only the blocks before i were mapped, so a failure at i = 2 undoes two mappings.
      for (int j = 0; j < i; ++j) ::munmap(blocks[j], kPage);
      return errno_error("mmap", paths.mem, err);
    }
  }
  // The descriptor is closed on the way out; the mappings stay.
  PwmRegisterBlocks regs;
  regs.gpio = static_cast<volatile uint32_t*>(blocks[0]);
  regs.pwm = static_cast<volatile uint32_t*>(blocks[1]);
  regs.clock = static_cast<volatile uint32_t*>(blocks[2]);
  // The divisor is computed from this rate, so the wrong oscillator would scale every PWM clock
  // frequency.
  regs.oscillator_hz = *base == bcm::kBase2711 ? bcm::kOscillatorHz2711 : bcm::kOscillatorHz;
  // The release owns the three mappings made above.
  return pwm_registers_on(regs, [blocks] {
    for (void* b : blocks) ::munmap(b, kPage);
  });
}

namespace {

// Keeps each channel write of a pin with PWM in the block's record.
class RecordingPwm : public PwmRegisters {
 public:
  RecordingPwm(std::unique_ptr<PwmRegisters> inner, std::shared_ptr<InMemoryPwmBlock> block)
      : inner_(std::move(inner)), block_(std::move(block)) {}
  void set_pwm_function(int pin) override { inner_->set_pwm_function(pin); }
  void set_clock(int pin, int64_t hz) override { inner_->set_clock(pin, hz); }
  void write(int pin, uint32_t data, uint32_t range, bool mark_space) override {
    // Recorded before forwarding, so a write made after close() still counts as a pulse although
    // no register changes.
    if (pwm_channel(pin) >= 0) block_->record_pulse(data);
    inner_->write(pin, data, range, mark_space);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<PwmRegisters> inner_;
  std::shared_ptr<InMemoryPwmBlock> block_;
};

}  // namespace

PwmOpener InMemoryPwmBlock::opener() {
  // Needs the block to be owned by a shared_ptr already. The opener, the release callback and the
  // wrapper each hold a reference, which keeps the arrays alive while registers point into them.
  std::shared_ptr<InMemoryPwmBlock> self = shared_from_this();
  return [self]() -> Result<std::unique_ptr<PwmRegisters>> {
    ++self->opened;
    PwmRegisterBlocks regs;
    regs.gpio = self->gpio.data();
    regs.pwm = self->pwm.data();
    regs.clock = self->clock.data();
    regs.oscillator_hz = self->oscillator_hz;
    // Nothing clears a BUSY bit in plain memory, so a test that sets it waits for just three short
    // polls.
    regs.busy_polls = 3;
    regs.busy_poll_micros = 1;
    return std::unique_ptr<PwmRegisters>(
        std::make_unique<RecordingPwm>(pwm_registers_on(regs, [self] { ++self->closed; }), self));
  };
}

}  // namespace trundled
