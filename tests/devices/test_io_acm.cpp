// AC metering module against the metering-chip model, and the overcurrent
// protection of the mixed I/O module on the manual clock.
#include "devices/io_fixture.h"

#include <cmath>
#include <cstring>

#include "core/base/bytes.h"
#include "devices/io_acm.h"

namespace {

class IoAcmTest : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    io_acm_reset();
    io_protect_reset();
  }
  float value(const uint8_t* img, int index) {
    uint32_t raw = UTIL_GetDword(img + 4 * index);
    float f;
    std::memcpy(&f, &raw, sizeof f);
    return f;
  }
  void putValue(uint8_t* img, int index, float f) {
    uint32_t raw;
    std::memcpy(&raw, &f, sizeof raw);
    UTIL_PutDword(img + 4 * index, raw);
  }
  int writesTo(uint8_t reg) {
    int n = 0;
    for (const SimI2cRecord& r : log())
      if (r.addr == 0x50 && !r.read && r.len >= 3 && r.data[0] == 0x01 && r.data[1] == reg) ++n;
    return n;
  }
};

TEST_F(IoAcmTest, ConfigureReadingsAndEnergy) {
  plug(0, "id = 0x500F\nva = 2383\nia = 324974\nfreq = 800\nwa = 1000\n");
  identify();
  std::vector<uint8_t> r(176, 0);
  r[0] = 1;  // phase B drives the peaks
  ASSERT_EQ(configure(0, r), IO_OK);
  EXPECT_EQ(SimIo_MeterReg(0x93), 0x04);
  EXPECT_EQ(SimIo_MeterReg(0x94), 0x78);
  uint8_t img[56] = {};
  ASSERT_EQ(send(IO_MSG_GET_AI, 0, img, 28), IO_OK);
  EXPECT_NEAR(value(img, 6), 50.0, 1e-6) << "frequency";
  EXPECT_NEAR(value(img, 3), 1.0, 1e-3) << "current A";
  double k = std::sqrt(1 + std::pow(800 * 0.000240385, 2));
  EXPECT_NEAR(value(img, 0), k * 4.19504e-4 * 2383, 1e-3) << "voltage A";
  float e1 = value(img, 11);
  ASSERT_EQ(send(IO_MSG_GET_AI, 0, img, 28), IO_OK);
  EXPECT_NEAR(e1, 1.87729e-5, 1e-9);
  EXPECT_NEAR(value(img, 11) - e1, 1.87729e-5, 1e-9) << "each pass adds the same energy";
  // Output 7 clears the energy.
  uint8_t q[4] = {0x40, 0, 0, 0};
  ASSERT_EQ(send(IO_MSG_PUT_DQ, 0, q, 1), IO_OK);
  q[0] = 0;
  ASSERT_EQ(send(IO_MSG_GET_AI, 0, img, 28), IO_OK);
  EXPECT_NEAR(value(img, 11), 1.87729e-5, 1e-9);
}

// A stop leaves the program's transformer ratios in place: the first input
// pass after the next start (inputs come before outputs in a scan) converts
// with them, and energy counts on with them.
TEST_F(IoAcmTest, RatiosStayAcrossAStop) {
  plug(0, "id = 0x500F\nva = 2383\nia = 324974\nfreq = 800\nwa = 1000\n");
  identify();
  std::vector<uint8_t> r(176, 0);
  r[36] = 0x0F;  // stop-mask bits of a base module's record: nothing for a meter
  putValue(r.data() + 40, 0, 16000.0f);
  ASSERT_EQ(configure(0, r), IO_OK);
  uint8_t aq[56] = {};
  for (int k = 0; k < 3; ++k) {
    putValue(aq, k, 2.0f);     // PT ratios
    putValue(aq, 3 + k, 3.0f);  // CT ratios
  }
  uint8_t img[56] = {};
  ASSERT_EQ(send(IO_MSG_GET_AI, 0, img, 28), IO_OK);
  ASSERT_EQ(send(IO_MSG_PUT_AQ, 0, aq, 28), IO_OK);
  ASSERT_EQ(send(IO_MSG_GET_AI, 0, img, 28), IO_OK);
  float v = value(img, 0), i = value(img, 3), e = value(img, 11);
  ASSERT_GT(v, 1.0f);
  send(IO_MSG_STOP, 0);
  ASSERT_EQ(send(IO_MSG_GET_AI, 0, img, 28), IO_OK);
  EXPECT_FLOAT_EQ(value(img, 0), v) << "voltage A";
  EXPECT_FLOAT_EQ(value(img, 3), i) << "current A";
  EXPECT_NEAR(value(img, 11) - e, 6 * 1.87729e-5, 1e-9) << "energy counts with PT x CT = 6";
}

TEST_F(IoAcmTest, SettingsWrittenOnlyWhenChanged) {
  plug(0, "id = 0x500F\nfreq = 400\n");
  identify();
  ASSERT_EQ(configure(0, std::vector<uint8_t>(176, 0)), IO_OK);
  uint8_t img[56] = {};
  ASSERT_EQ(send(IO_MSG_GET_AI, 0, img, 28), IO_OK);  // frequency reading 400
  uint8_t set[56] = {};
  for (int i = 0; i < 6; ++i) putValue(set, i, 1.0f);
  putValue(set, 6, 0.5f);     // CT phase A
  putValue(set, 10, 100.0f);  // sag level
  SimI2c_ClearLog();
  ASSERT_EQ(send(IO_MSG_PUT_AQ, 0, set, 28), IO_OK);
  ASSERT_EQ(send(IO_MSG_PUT_AQ, 0, set, 28), IO_OK);
  EXPECT_EQ(writesTo(0x9E), 1);
  EXPECT_EQ(writesTo(0xBF), 0) << "no phase correction at a frequency reading of 407 or less";
  putValue(set, 10, 120.0f);
  ASSERT_EQ(send(IO_MSG_PUT_AQ, 0, set, 28), IO_OK);
  EXPECT_EQ(writesTo(0x9E), 2);
}

// Settings past what a chip register holds come out as the device's own
// conversion makes them, saturated at the ends (NaN as 0), on every build.
TEST_F(IoAcmTest, SettingsPastTheirRegisterSaturate) {
  plug(0, "id = 0x500F\nfreq = 800\n");
  identify();
  ASSERT_EQ(configure(0, std::vector<uint8_t>(176, 0)), IO_OK);
  uint8_t img[56] = {};
  ASSERT_EQ(send(IO_MSG_GET_AI, 0, img, 28), IO_OK);  // frequency reading 800
  const double k = std::sqrt(1 + std::pow(800 * 0.000240385, 2));
  struct Case {
    const char* name;
    float phaseA, zeroCross, sag, vPeak;
    int phaseReg, zeroCrossReg, sagReg, vPeakReg;
  } cases[] = {
      {"huge", -1e20f, 1e20f, 1e20f, -1e20f, 63, 0xFFFF, 0xFF, 0xFF},
      // The sag and peak levels keep the low byte of their count (300.5, 7.5).
      {"ordinary", -0.1f, 0.0384f, static_cast<float>(300.5 * k / 0.23362815), static_cast<float>(4.1947 * k * 7.5),
       5, 1000, 44, 7},
      {"huge negative", 1e20f, -1e20f, -1e20f, 1e20f, 0xC0, 0, 0xFF, 0xFF},
      {"not a number", NAN, NAN, NAN, NAN, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t set[56] = {};
    for (int i = 0; i < 6; ++i) putValue(set, i, 1.0f);
    putValue(set, 6, c.phaseA);
    putValue(set, 9, c.zeroCross);
    putValue(set, 10, c.sag);
    putValue(set, 12, c.vPeak);
    ASSERT_EQ(send(IO_MSG_PUT_AQ, 0, set, 28), IO_OK);
    EXPECT_EQ(SimIo_MeterReg(0xBF), c.phaseReg);
    EXPECT_EQ(SimIo_MeterReg(0x9B), c.zeroCrossReg);
    EXPECT_EQ(SimIo_MeterReg(0x9E), c.sagReg);
    EXPECT_EQ(SimIo_MeterReg(0x9F), c.vPeakReg);
  }
}

TEST_F(IoAcmTest, InstantaneousElementTripsAndResets) {
  uint32_t base = 100;
  uint16_t* w = &plc_reg[base + 1983];  // bit address 16 x (base + 2047)
  w[0] = 0x1;  // input 1
  w[1] = 500;  // pickup
  w[2] = 0;    // no delay
  int32_t high[4] = {600, 0, 0, 0}, low[4] = {400, 0, 0, 0};
  protect_relay(high, 4, 15, base, true);
  EXPECT_EQ(w[5], 0) << "the first pass only notes the pickup";
  protect_relay(high, 4, 15, base, true);
  EXPECT_EQ(w[5], 1);
  EXPECT_EQ(w[4], 1);
  protect_relay(low, 4, 15, base, true);
  EXPECT_EQ(w[5], 0);
  EXPECT_EQ(w[4], 1) << "trip bits latch";
}

TEST_F(IoAcmTest, TimeOvercurrentCurveReachesItsTime) {
  uint32_t base = 200;
  uint16_t* w = &plc_reg[base + 1983];  // bit address 16 x (base + 2047)
  w[6] = 0x1;
  w[7] = 100;  // pickup: M = 2 at 200
  w[8] = 5;    // curve 5: p 1, A 13.5, B 0
  w[9] = 10;   // time dial
  w[10] = 1;
  int32_t v[4] = {200, 0, 0, 0};
  protect_relay(v, 4, 15, base, true);  // starts the element
  uint64_t ticks = 0;
  while (w[13] == 0 && ticks < 200000) {
    advanceCounts(100);
    ticks += 100;
    protect_relay(v, 4, 15, base, true);
  }
  EXPECT_EQ(w[13], 1);
  EXPECT_NEAR(static_cast<double>(ticks), 135000.0, 100.0) << "13.5 s";
  EXPECT_EQ(w[12], 1);
}

// An element counts only the time it is enabled: one switched on long after
// the run started (or switched off half-way) starts from its own pickup.
TEST_F(IoAcmTest, ElementsCountOnlyTheTimeTheyAreEnabled) {
  uint32_t base = 300;
  uint16_t* w = &plc_reg[base + 1983];  // bit address 16 x (base + 2047)
  w[1] = 100;                           // instantaneous pickup
  w[2] = 100;                           // 100 ms delay
  w[7] = 100;                           // time-overcurrent pickup: M = 2 at 200
  w[8] = 5;                             // curve 5: p 1, A 13.5, B 0
  w[9] = 10;                            // time dial: 13.5 s at M = 2
  w[10] = 1;
  int32_t v[4] = {200, 0, 0, 0};
  protect_relay(v, 4, 15, base, true);  // running, both elements off
  advanceCounts(36000000);              // an hour
  w[6] = 0x1;
  protect_relay(v, 4, 15, base, true);
  EXPECT_EQ(w[13], 0) << "the hour before it was enabled does not count";
  advanceCounts(130000);
  protect_relay(v, 4, 15, base, true);
  EXPECT_EQ(w[13], 0) << "13 s of 13.5";
  advanceCounts(10000);
  protect_relay(v, 4, 15, base, true);
  EXPECT_EQ(w[13], 1) << "14 s";

  // The instantaneous element picks up, is switched off before its delay ran
  // out, and switched on again a second later: its delay starts anew.
  w[0] = 0x1;
  protect_relay(v, 4, 15, base, true);
  advanceCounts(500);
  protect_relay(v, 4, 15, base, true);
  ASSERT_EQ(w[5], 0) << "50 ms of 100";
  w[0] = 0;
  protect_relay(v, 4, 15, base, true);
  advanceCounts(10000);
  w[0] = 0x1;
  protect_relay(v, 4, 15, base, true);
  EXPECT_EQ(w[5], 0) << "picked up again just now";
  advanceCounts(500);
  protect_relay(v, 4, 15, base, true);
  EXPECT_EQ(w[5], 0) << "50 ms after the new pickup";
  advanceCounts(600);
  protect_relay(v, 4, 15, base, true);
  EXPECT_EQ(w[5], 1) << "110 ms after it";
}

}  // namespace
