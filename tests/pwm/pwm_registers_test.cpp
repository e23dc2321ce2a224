// The PWM register logic on an in-memory register block, and the failure
// paths of the real mapping.

#include "rover/trundled/platform/pwm/pwm_registers.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace trundled {
namespace {

using namespace bcm;

// The block is held by a shared pointer so that a test can read the registers while regs works on
// them, and still after regs has been reset.
struct Opened {
  std::shared_ptr<InMemoryPwmBlock> block = std::make_shared<InMemoryPwmBlock>();
  std::unique_ptr<PwmRegisters> regs;
  explicit Opened(uint32_t oscillator = kOscillatorHz) {
    block->oscillator_hz = oscillator;
    regs = std::move(block->opener()().value());
  }
};

TEST(PwmRegisters, PinsTakeTheirFunctionChannelAndModeBits) {
  struct Case {
    int pin;
    uint32_t function;
    std::size_t rng, dat;
    uint32_t pwen, msen;
  };
  const Case cases[] = {
      {12, kFunctionAlt0, kPwmRng1, kPwmDat1, 1u << 0, 1u << 7},
      {13, kFunctionAlt0, kPwmRng2, kPwmDat2, 1u << 8, 1u << 15},
      {18, kFunctionAlt5, kPwmRng1, kPwmDat1, 1u << 0, 1u << 7},
      {19, kFunctionAlt5, kPwmRng2, kPwmDat2, 1u << 8, 1u << 15},
  };
  // Control register checks compare the whole word, so each case opens a fresh block; otherwise
  // bits set for one channel would carry over into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    Opened o;
    // A neighbour's function survives.
    o.block->gpio[c.pin / 10] = 1u << (((c.pin % 10) + 1) % 10 * 3);
    // Ten pins share a word, three bits each. Pin 18 uses bits 24 to 26 of word 1 and the seeded
    // bit is 27, in pin 19's field; for pin 19 the modulo wraps round to bit 0, pin 10's field.
    const uint32_t neighbour = o.block->gpio[c.pin / 10];
    o.regs->set_pwm_function(c.pin);
    EXPECT_EQ(o.block->function(c.pin), c.function);
    EXPECT_EQ(o.block->gpio[c.pin / 10] & ~(7u << (c.pin % 10 * 3)), neighbour);

    o.regs->write(c.pin, 1500, 20000, true);
    EXPECT_EQ(o.block->pwm[c.rng], 20000u);
    EXPECT_EQ(o.block->pwm[c.dat], 1500u);
    EXPECT_EQ(o.block->pwm[kPwmCtl], c.pwen | c.msen);
    // The second write reuses the same registers, so passing false has to clear the msen bit left
    // by the first write while pwen stays set.
    o.regs->write(c.pin, 900, 20000, false);
    EXPECT_EQ(o.block->pwm[c.dat], 900u);
    EXPECT_EQ(o.block->pwm[kPwmCtl], c.pwen);
  }
}

TEST(PwmRegisters, OtherPinsAreIgnored) {
  Opened o;
  o.regs->set_pwm_function(17);
  o.regs->set_clock(17, 1000000);
  o.regs->write(17, 1500, 20000, true);
  // Comparing entire blocks means a stray write to any word fails, not just one to the registers
  // the other tests look at.
  const std::array<uint32_t, kBlockWords> zero{};
  EXPECT_EQ(o.block->gpio, zero);
  EXPECT_EQ(o.block->pwm, zero);
  EXPECT_EQ(o.block->clock, zero);
}

TEST(PwmRegisters, ClockDivisorFromTheOscillatorWithThePassword) {
  struct Case {
    uint32_t oscillator;
    int64_t hz;
    uint32_t divi, divf, mash;
  };
  // The fraction is truncated: 0.2 * 4096 = 819.2 gives 819. At 1000 Hz the quotient would be
  // 19200, so the divisor is held at 4095 with no fraction. mash is 1 only where a fraction
  // remains.
  const Case cases[] = {
      {kOscillatorHz, 1000000, 19, 819, 1},  // 19.2 = 19 + 819/4096
      {kOscillatorHz2711, 1000000, 54, 0, 0},
      {kOscillatorHz, 9600000, 2, 0, 0},  // the smallest divisor
      {kOscillatorHz, 1000, 4095, 0, 0},  // the largest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    Opened o(c.oscillator);
    o.block->clock[kCmPwmCtl] = kCmBusy;  // a clock that never settles holds nobody
    o.regs->set_clock(12, c.hz);
    EXPECT_EQ(o.block->divisor_integer(), c.divi);
    EXPECT_EQ(o.block->divisor_fraction(), c.divf);
    EXPECT_EQ(o.block->clock[kCmPwmDiv] >> 24, 0x5Au);
    // Exact equality also shows that the busy bit set beforehand is gone from the final value.
    EXPECT_EQ(o.block->clock[kCmPwmCtl],
              kCmPassword | (c.mash << kCmMashShift) | kCmSrcOscillator | kCmEnable);
  }
}

TEST(PwmRegisters, PeripheralBaseFromDeviceTreeRanges) {
  using testing::bytes;
  EXPECT_EQ(*peripheral_base_from_ranges(bytes({0x7e, 0, 0, 0, 0x20, 0, 0, 0, 1, 0, 0, 0})),
            0x20000000u);
  EXPECT_EQ(*peripheral_base_from_ranges(bytes({0x7e, 0, 0, 0, 0x3f, 0, 0, 0, 1, 0, 0, 0})),
            0x3F000000u);
  // Here the second big-endian word is zero, so the base is taken from the third; in the two cases
  // above it comes from the second.
  EXPECT_EQ(*peripheral_base_from_ranges(
                bytes({0x7e, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0, 0, 0, 1, 0x80, 0, 0})),
            0xFE000000u);
  EXPECT_FALSE(peripheral_base_from_ranges(bytes({0x7e, 0, 0})));
}

TEST(PwmRegisters, MappingFailuresNameTheirCause) {
  testing::TempDir dir;
  PiPeripheralPaths paths{dir.file("ranges"), dir.file("mem")};
  auto missing = open_pi_pwm(paths);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + paths.ranges + ": no such file or directory");

  // With ranges now readable, the failure moves on to mem, which is never created, so no mapping
  // is reached.
  dir.write("ranges", testing::bytes({0x7e, 0, 0, 0, 0x3f, 0, 0, 0, 1, 0, 0, 0}));
  auto no_mem = open_pi_pwm(paths);
  ASSERT_FALSE(no_mem);
  EXPECT_EQ(no_mem.error().message(), "open " + paths.mem + ": no such file or directory");
}

TEST(PwmRegisters, CloseReleasesOnce) {
  Opened o;
  o.regs->close();
  o.regs->close();
  o.regs->write(12, 1500, 20000, true);  // after close: nothing
  o.regs.reset();
  // Two explicit closes and the destructor together must count as one release.
  EXPECT_EQ(o.block->closed, 1);
  EXPECT_EQ(o.block->pwm[kPwmDat1], 0u);
}

}  // namespace
}  // namespace trundled
