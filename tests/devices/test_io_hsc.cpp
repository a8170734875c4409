// Counters and pulse outputs of the base modules in the FPGA model: PWM and
// stepper set-points, ramps, counter readings, compare words and the writes
// a steady set-point saves.
#include "devices/io_fixture.h"

#include <cstring>

#include "core/base/bytes.h"
#include "devices/io_hsc.h"

namespace {

// Register words of the links.
constexpr int kStatusWord = 3000, kCompareWord = 3010, kReadingsWord = 3100, kPresetWord = 3200,
              kPulseWord = 3300, kChanStatusWord = 3400;
uint32_t addr(int word) { return 1024u + 16u * static_cast<uint32_t>(word); }

class IoHscTest : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    plug(0, "id = 0xA00F\ncnt1 = 123456\ncnt2 = 99");
    identify();
  }
  std::vector<uint8_t> record(uint16_t option) {
    std::vector<uint8_t> r(176, 0);
    UTIL_PutWord(r.data() + 9, option);
    UTIL_PutDword(r.data() + 76, 0x00000501);  // counter 1 settings
    UTIL_PutDword(r.data() + 80, 0x00000007);
    UTIL_PutDword(r.data() + 92, addr(kStatusWord));
    UTIL_PutDword(r.data() + 96, addr(kCompareWord));
    UTIL_PutDword(r.data() + 100, addr(kReadingsWord));
    UTIL_PutDword(r.data() + 104, addr(kPresetWord));
    UTIL_PutDword(r.data() + 108, addr(kPulseWord));
    UTIL_PutDword(r.data() + 112, addr(kChanStatusWord));
    return r;
  }
  uint32_t reg32(uint16_t r, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(SimFpga_GetReg(static_cast<uint16_t>(r + i))) << (8 * i);
    return v;
  }
  void setPulse(int c, uint32_t a, uint32_t b, uint32_t acc = 0, uint32_t run = 0, uint32_t dec = 0) {
    uint8_t* p = reinterpret_cast<uint8_t*>(&plc_reg[kPulseWord + 10 * c]);
    UTIL_PutDword(p, a);
    UTIL_PutDword(p + 4, b);
    UTIL_PutDword(p + 8, acc);
    UTIL_PutDword(p + 12, run);
    UTIL_PutDword(p + 16, dec);
  }
  void pass() {
    uint8_t dq[4] = {};
    send(IO_MSG_PUT_DQ, 0, dq, 4);
    send(IO_MSG_GET_AI, 0, ai_, 4);
    send(IO_MSG_PUT_AQ, 0, aq_, 0);
  }
  uint8_t ai_[8] = {}, aq_[2] = {};
};

TEST_F(IoHscTest, PwmSetPoints) {
  ASSERT_EQ(configure(0, record(0x0001 | 0x0010)), IO_OK);
  EXPECT_EQ(SimFpga_GetReg(65), 0x11);
  setPulse(0, 16000, 1000);
  pass();
  EXPECT_EQ(reg32(68, 3), 4999u);
  EXPECT_EQ(reg32(72, 3), 9999u);
  uint32_t frames = SimFpga_RegisterFrames();
  pass();
  pass();
  // A steady set-point costs no writes: each pass reads the two counter
  // readings of counter 1 and the version, the inputs and the status.
  uint32_t perPass = (SimFpga_RegisterFrames() - frames) / 2;
  setPulse(0, 16000, 0);
  pass();
  EXPECT_EQ(reg32(68, 3), 0u);
  EXPECT_EQ(reg32(72, 3), 0u);
  frames = SimFpga_RegisterFrames();
  pass();
  EXPECT_EQ(SimFpga_RegisterFrames() - frames, perPass);
}

// A duty past 32,000 (100 %) keeps the output on for the whole period: the
// on-time never passes the period, nor wraps in its 24-bit register.
TEST_F(IoHscTest, PwmDutyPastFullScaleStaysOn) {
  ASSERT_EQ(configure(0, record(0x0010)), IO_OK);
  struct Case {
    uint32_t duty, freq, on, period;
  } cases[] = {
      {32000, 1000, 9999, 9999},
      {32001, 1000, 9999, 9999},
      {64000, 1, 9999999, 9999999},       // twice full scale: 20,000,000 counts
      {0xFFFFFFFF, 1, 9999999, 9999999},  // past 32 bits of counts
      {1, 1, 311, 9999999},
  };
  for (const Case& c : cases) {
    setPulse(0, c.duty, c.freq);
    pass();
    EXPECT_EQ(reg32(68, 3), c.on) << c.duty << " at " << c.freq << " Hz";
    EXPECT_EQ(reg32(72, 3), c.period) << c.duty << " at " << c.freq << " Hz";
  }
}

// The PWM clock divisor (25,000 / base frequency - 1) at and past its end: a
// base frequency above 25,000 takes the fastest clock, not the slowest.
TEST_F(IoHscTest, PwmClockDivisorAtItsLimits) {
  struct Case {
    uint16_t freq;
    uint32_t divisor;
  } cases[] = {{1, 24999}, {1000, 24}, {12500, 1}, {25000, 0}, {25001, 0}, {65535, 0}};
  for (const Case& c : cases) {
    std::vector<uint8_t> r = record(0x0010);
    r[172] = 1;
    UTIL_PutWord(r.data() + 174, c.freq);
    ASSERT_EQ(configure(0, r), IO_OK);
    EXPECT_EQ(SimFpga_GetReg(6), 1) << c.freq;
    EXPECT_EQ(reg32(7, 2), c.divisor) << c.freq;
  }
}

TEST_F(IoHscTest, StepperRamps) {
  struct Case {
    uint32_t s, r, n, step, fraction;
  } cases[] = {
      {10000, 5000, 100, 49, 0xFFFF},
      {10000, 5000, 7000, 0, 2},
      {10000, 5000, 10000, 1, 0x7FFF},
      {10000, 5000, 300, 15, 0x8000 | (300 / (5000 % 300) - 1)},
      {5000, 10000, 100, 0, 0},  // starting faster than running
      {10000, 5000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t step, fraction;
    io_hsc_ramp(c.s, c.r, c.n, &step, &fraction);
    EXPECT_EQ(step, c.step) << c.n;
    EXPECT_EQ(fraction, c.fraction) << c.n;
  }
  ASSERT_EQ(configure(0, record(0x0040)), IO_OK);
  EXPECT_EQ(SimFpga_GetReg(65), 0x12);
  setPulse(0, 1000, 2000, 100, 5000, 7000);
  pass();
  EXPECT_EQ(reg32(68, 3), 9999u);
  EXPECT_EQ(reg32(72, 3), 4999u);
  EXPECT_EQ(reg32(76, 4), 100u);
  EXPECT_EQ(reg32(80, 4), 5000u);
  EXPECT_EQ(reg32(88, 2), 0xFFFFu);
  EXPECT_EQ(reg32(92, 4), 49u);
  EXPECT_EQ(reg32(90, 2), 2u);
  EXPECT_EQ(reg32(96, 4), 0u);
}

TEST_F(IoHscTest, CountersReadingsCompareWordsAndPresets) {
  ASSERT_EQ(configure(0, record(0x0001)), IO_OK);
  EXPECT_EQ(reg32(194, 4), 0x000005FFu) << "mode word with the low byte forced at configure";
  plc_reg[kCompareWord + 1] = 0x1234;  // counter 2, not enabled
  plc_reg[kReadingsWord + 4] = 0xBEEF;  // counter 2's reading stays untouched
  uint8_t* pre = reinterpret_cast<uint8_t*>(&plc_reg[kPresetWord]);
  UTIL_PutDword(pre, 777);
  pass();
  EXPECT_EQ(SimFpga_GetReg(3), 1) << "counting";
  EXPECT_EQ(SimFpga_GetReg(194), 0x01) << "settings low byte at the first run";
  EXPECT_EQ(plc_reg[kReadingsWord] | plc_reg[kReadingsWord + 1] << 16, 123456);
  EXPECT_EQ(plc_reg[kReadingsWord + 4], 0xBEEF);
  EXPECT_EQ(reg32(224, 2), 0x1234u) << "compare word of counter 2";
  EXPECT_EQ(reg32(204, 4), 777u);
  plc_reg[kCompareWord + 1] = 0x4321;
  pass();
  EXPECT_EQ(reg32(224, 2), 0x4321u) << "on every output pass";
  // A stop clears the counters; the first run writes the preload again.
  send(IO_MSG_STOP, 0);
  EXPECT_EQ(SimFpga_GetReg(3), 0);
  SimFpga_SetReg(204, 0);
  pass();
  EXPECT_EQ(reg32(204, 4), 777u);
}

TEST_F(IoHscTest, CountersReadingsFollowEachOtherFourWordsApart) {
  ASSERT_EQ(configure(0, record(0x0003)), IO_OK);
  SimFpga_SetReg(252, 0x22);  // counter 2's second reading
  plc_reg[kReadingsWord + 8] = 0xBEEF;
  pass();
  EXPECT_EQ(plc_reg[kReadingsWord] | plc_reg[kReadingsWord + 1] << 16, 123456);
  EXPECT_EQ(plc_reg[kReadingsWord + 4] | plc_reg[kReadingsWord + 5] << 16, 99);
  EXPECT_EQ(plc_reg[kReadingsWord + 6], 0x22);
  EXPECT_EQ(plc_reg[kReadingsWord + 8], 0xBEEF) << "nothing past counter 2's four words";
}

}  // namespace
