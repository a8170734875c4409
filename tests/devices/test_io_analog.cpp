// Analogue inputs and outputs against the module models: calibration images,
// range codes, the filter, the row-4 converter with thermocouples and the RTD,
// and the output converters.
#include "devices/io_fixture.h"

#include <cstring>

#include "core/base/bytes.h"
#include "devices/io_analog.h"
#include "devices/io_tables.h"

namespace {

class IoAnalogTest : public IoTest {
 protected:
  // Writes a valid calibration image of 16 gains and offsets at memory page
  // address (the device address holds the upper bits).
  void storeImage(uint32_t at, uint16_t gain, int16_t offset = 0, int only = -1) {
    for (int i = 0; i < 16; ++i) {
      uint16_t g = only < 0 || only == i ? gain : 0x1000;
      int16_t o = only < 0 || only == i ? offset : 0;
      uint32_t a = at + 2 * i, b = at + 32 + 2 * i;
      SimIo_SetMemByte(static_cast<uint8_t>((a >> 7) & 0xFE), a & 0xFF, static_cast<uint8_t>(g));
      SimIo_SetMemByte(static_cast<uint8_t>((a >> 7) & 0xFE), (a + 1) & 0xFF, static_cast<uint8_t>(g >> 8));
      SimIo_SetMemByte(static_cast<uint8_t>((b >> 7) & 0xFE), b & 0xFF, static_cast<uint8_t>(o));
      SimIo_SetMemByte(static_cast<uint8_t>((b >> 7) & 0xFE), (b + 1) & 0xFF, static_cast<uint8_t>(o >> 8));
    }
    uint32_t s = at + 64;
    SimIo_SetMemByte(static_cast<uint8_t>((s >> 7) & 0xFE), s & 0xFF, 0x9E);
    SimIo_SetMemByte(static_cast<uint8_t>((s >> 7) & 0xFE), (s + 1) & 0xFF, 0xF1);
  }
  std::vector<uint8_t> record(std::vector<uint8_t> codes, uint8_t filter = 0) {
    std::vector<uint8_t> r(176, 0);
    for (size_t i = 0; i < codes.size(); ++i) r[2 * i] = codes[i];
    r[8] = filter;
    return r;
  }
  int16_t ai(int k, uint16_t count = 4) {
    uint8_t d[16] = {};
    EXPECT_EQ(send(IO_MSG_GET_AI, 0, d, count), IO_OK);
    std::memcpy(last_, d, sizeof last_);
    return static_cast<int16_t>(UTIL_GetWord(d + 2 * k));
  }
  void setAi(const std::string& id, const std::string& keys) { plug(0, "id = " + id + "\n" + keys); }
  uint8_t last_[16] = {};
};

TEST_F(IoAnalogTest, SocConverterRangesAndSaturation) {
  // Row 1, gain 0x4000 on every pair: the calibrated value is the raw count << 4.
  plug(0, "id = 0xA60F\nai1 = 400\nai2 = 2000\nai3 = 0\nai4 = 4095");
  identify();
  storeImage(0x6500 ^ 0x600, 0x4000);
  ASSERT_EQ(configure(0, record({2, 2, 2, 0})), IO_OK);
  ASSERT_NE(tbl[0].flags & IO_FLAG_CAL_VALID, 0);
  EXPECT_EQ(ai(0), 0) << "6,400: 4 mA";
  EXPECT_EQ(ai(1), 32000);
  EXPECT_EQ(ai(2), -8000) << "0: below 4 mA";
  EXPECT_EQ(ai(3), 0x7FFF) << "full scale saturates";
  // A large gain saturates at 0x7FFF instead of wrapping.
  storeImage(0x6500 ^ 0x600, 0xFFFF);
  ASSERT_EQ(configure(0, record({0, 0, 0, 0})), IO_OK);
  EXPECT_EQ(ai(3), 0x7FFF);
  // Positions past the caller's image are not written.
  uint8_t d[6];
  std::memset(d, 0x55, sizeof d);
  send(IO_MSG_GET_AI, 0, d, 2);
  EXPECT_EQ(d[4], 0x55);
}

TEST_F(IoAnalogTest, FilterSteps) {
  plug(0, "id = 0xA60F\nai1 = 0");
  identify();
  storeImage(0x6500 ^ 0x600, 0x4000);
  ASSERT_EQ(configure(0, record({0, 0, 0, 0}, 3)), IO_OK);
  EXPECT_EQ(ai(0), 0);  // restart
  plug(0, "id = 0xA60F\nai1 = 50");  // 800 after the shift by 4
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(ai(0));
  EXPECT_EQ(got, (std::vector<int>{100, 187, 264, 331}));  // the sum keeps eight times the value
}

// The heaviest filters (shift 16 to 31) hold a steady input above half scale:
// the sum keeps 2^shift times a 16-bit reading without overflowing.
TEST_F(IoAnalogTest, HeavyFilterHoldsASteadyHighInput) {
  for (uint8_t shift : {15, 16, 20, 31}) {
    plug(0, "id = 0xA60F\nai1 = 3000");  // 48,000 after the shift by 4
    identify();
    storeImage(0x6500 ^ 0x600, 0x2000);  // the calibrated value is half the reading
    ASSERT_EQ(configure(0, record({0, 0, 0, 0}, shift)), IO_OK);
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(ai(0), 24000) << "shift " << int(shift) << " pass " << pass;
    // A step down moves the value down, never below the new input.
    plug(0, "id = 0xA60F\nai1 = 1000");
    int16_t v = ai(0);
    EXPECT_LE(v, 24000) << "shift " << int(shift);
    EXPECT_GE(v, 8000) << "shift " << int(shift);
  }
}

TEST_F(IoAnalogTest, ThermocouplesAndRtd) {
  EXPECT_EQ(pt100e_tab[0], 1476);
  EXPECT_EQ(pt100e_tab[128], 14123);
  EXPECT_EQ(pt100e_tab[256], 22737);
  EXPECT_EQ(tc_table(0xFFFF, k_tab), k_tab[511] + ((127 * (k_tab[512] - k_tab[511]) + 64) >> 7) - 5600);
  EXPECT_EQ(tc_table(0xFFFF, k_tab), 33200 - 5600) << "the last segment";

  // Row 4, type K on channel 1 and the RTD on channel 2; gain 0x8000 keeps the
  // count: 512 counts of 64 mV / 32,768 are 1.000 mV, 25.0 degree C.
  plug(0, "id = 0xA20F\nai1 = 512\nai2 = 0x4000\ncj = 0");
  identify();
  storeImage(0x6700 ^ 0x600, 0x8000);
  ASSERT_EQ(configure(0, record({25, 16, 0, 0})), IO_OK);
  for (int i = 0; i < 4; ++i) {
    ai(0);
    advanceCounts(1000);
  }
  EXPECT_NEAR(ai(0), 500, 2) << "1/20 degree C";
  EXPECT_EQ(ai(2), 0) << "cold junction at 0";
  // RTD: (0x4000 x 0x8000) >> 16 is reading 0x2000, table entry 128 (426.15 degree C).
  EXPECT_EQ(ai(1), 14123 - 5600);
  // A warm junction adds its temperature.
  plug(0, "id = 0xA20F\nai1 = 512\nai2 = 0x4000\ncj = 400");  // 25 degree C in 1/16
  advanceCounts(15000);
  for (int i = 0; i < 4; ++i) {
    ai(0);
    advanceCounts(1000);
  }
  EXPECT_EQ(ai(2), 1000) << "1/40 degree C";
  EXPECT_NEAR(ai(0), 988, 2) << "1 mV above a 25 degree C junction is 49.4 degree C";
  // A failed converter read keeps the last value.
  int16_t before = ai(0);
  SimI2c_FailNext(0x9C, 20);
  plug(0, "id = 0xA20F\nai1 = 9000\nai2 = 0x4000\ncj = 400");
  advanceCounts(1000);
  EXPECT_EQ(ai(0), before);
}

TEST_F(IoAnalogTest, OutputConverters) {
  // Row 18, code 9 (bipolar): value 0 is mid-scale plus the offset.
  plug(1, "id = 0x8F0F");
  identify();
  storeImage(0x6200, 0x8000, 5);
  std::vector<uint8_t> r(176, 0);
  r[0] = 9;
  r[2] = 0;
  r[4] = 2;
  r[6] = 0;
  ASSERT_EQ(configure(1, r), IO_OK);
  ASSERT_NE(tbl[1].flags & IO_FLAG_CAL_VALID, 0);
  uint8_t q[8] = {0, 0, 0x00, 0x40, 0x00, 0x7D, 0xFF, 0x7F};  // 0, 16384, 32000, 32767
  ASSERT_EQ(send(IO_MSG_PUT_AQ, 1, q, 4), IO_OK);
  SimIo_Service(true);
  std::string out = root_.readText("/sim/io/slot1.out");
  EXPECT_NE(out.find("aq1 = 2053"), std::string::npos) << out;  // 0x800 + 5
  EXPECT_NE(out.find("aq2 = 2053"), std::string::npos) << out;  // 5 + (16384 x 0x8000 >> 18)
  EXPECT_NE(out.find("aq3 = 4005"), std::string::npos) << out;  // 4-20 mA: 32,000 maps to itself
  EXPECT_NE(out.find("aq4 = 4095"), std::string::npos) << out;  // clamped to 12 bits
  // Row 4: words 8 and 9 to the two converters.
  plug(0, "id = 0xA20F");
  identify();
  ASSERT_EQ(configure(0, record({0, 0, 0, 0})), IO_OK);
  uint8_t w[20] = {};
  UTIL_PutWord(w + 16, 16000);
  ASSERT_EQ(send(IO_MSG_PUT_AQ, 0, w, 10), IO_OK);
  SimIo_Service(true);
  out = root_.readText("/sim/io/slot0.out");
  EXPECT_NE(out.find("aq1 = " + std::to_string((16000 * 0x8021) >> 18)), std::string::npos) << out;
}

}  // namespace
