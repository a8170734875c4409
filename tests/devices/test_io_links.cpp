// Register links of the I/O configuration that name IEC variables of a
// running application: counter and pulse-channel status as one BOOL per
// bit, compare words packed from BOOLs, readings, presets and set-points in
// the variables' storage, the row-21 diagnostics block by element, and
// links whose variable ends too early, which are left alone.
#include "devices/io_fixture.h"

#include <cstring>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/corvane_bind.h"
#include "iec/t5_code.h"
#include "support/t5_image.h"

namespace {

using t5img::VarLoc;

// Areas of the variable address: 8-bit (BOOLs), 16-bit, 32-bit.
constexpr uint32_t kBool = 6, kInt = 1, kDint = 2;
constexpr uint32_t kBools = 100, kInts = 40, kDints = 40;

class IoLinkTest : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    t5img::App a;
    a.alloc[0] = a.init[0] = a.decl[0] = kBools;
    a.alloc[1] = a.init[1] = a.decl[1] = kInts;
    a.alloc[2] = a.init[2] = a.decl[2] = kDints;
    ASSERT_EQ(t5img::StartApp(t5img::Image(a)), 0);
    Corvane_SetRuntime(1);
    ASSERT_EQ(EnumCorvaneVars(), 1);
  }
  void TearDown() override {
    t5img::StopApp();
    IoTest::TearDown();
  }
  uint8_t* var(uint32_t area, uint32_t index) {
    uint32_t a = VarLoc(area, index);
    return CorvaneCalculateVmDbAddress(&a, 0, 0, nullptr);
  }
  uint32_t reg32(uint16_t r, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(SimFpga_GetReg(static_cast<uint16_t>(r + i))) << (8 * i);
    return v;
  }
  void pass(int slot = 0) {
    uint8_t di[4] = {}, dq[4] = {}, ai[80] = {}, aq[24] = {};
    send(IO_MSG_GET_DI, slot, di, 4);
    send(IO_MSG_PUT_DQ, slot, dq, 4);
    send(IO_MSG_GET_AI, slot, ai, 40);
    send(IO_MSG_PUT_AQ, slot, aq, 12);
  }
};

TEST_F(IoLinkTest, CounterAndPulseLinksReachIecVariables) {
  plug(0, "id = 0xA00F\ncnt1 = 123456");
  identify();
  std::vector<uint8_t> r(176, 0);
  UTIL_PutWord(r.data() + 9, 0x0001 | 0x0040);       // counter 1, stepper on channel 1
  UTIL_PutDword(r.data() + 76, 0x00000501);
  UTIL_PutDword(r.data() + 92, VarLoc(kBool, 10));    // counter status: BOOLs 10..
  UTIL_PutDword(r.data() + 96, VarLoc(kBool, 30));    // compare words: BOOLs 30..
  UTIL_PutDword(r.data() + 100, VarLoc(kInt, 4));     // readings: INTs 4..
  UTIL_PutDword(r.data() + 104, VarLoc(kDint, 2));    // preload and matches: DINTs 2..
  UTIL_PutDword(r.data() + 108, VarLoc(kDint, 10));   // pulse set-points: DINTs 10..
  UTIL_PutDword(r.data() + 112, VarLoc(kBool, 90));   // channel status: BOOLs 90..
  ASSERT_EQ(configure(0, r), IO_OK);

  SimFpga_SetReg(202, 0x0A);  // counter 1 status bits 1 and 3
  SimFpga_SetReg(66, 0x02);   // channel 1 status bit 1
  std::memset(var(kBool, 10), 0x55, 8);
  std::memset(var(kBool, 90), 0x55, 4);
  // Counter 2 is not enabled: its compare word comes from BOOLs 46..61.
  const uint16_t compare = 0xA5C3;
  for (int i = 0; i < 16; ++i) var(kBool, 46)[i] = (compare >> i) & 1;
  UTIL_PutDword(var(kDint, 2), 777);
  UTIL_PutDword(var(kDint, 4), 999);
  uint32_t pulse[5] = {1000, 2000, 100, 5000, 7000};
  for (int i = 0; i < 5; ++i) UTIL_PutDword(var(kDint, 10 + static_cast<uint32_t>(i)), pulse[i]);
  pass();

  EXPECT_EQ(std::vector<uint8_t>(var(kBool, 10), var(kBool, 10) + 8),
            (std::vector<uint8_t>{0, 1, 0, 1, 0x55, 0x55, 0x55, 0x55}))
      << "one BOOL per status bit of counter 1, counter 2's left alone";
  EXPECT_EQ(std::vector<uint8_t>(var(kBool, 90), var(kBool, 90) + 4), (std::vector<uint8_t>{0, 1, 0x55, 0x55}));
  EXPECT_EQ(reg32(224, 2), compare) << "compare word of counter 2 packed from its BOOLs";
  EXPECT_EQ(UTIL_GetDword(var(kInt, 4)), 123456u) << "first reading in INTs 4 and 5";
  EXPECT_EQ(reg32(204, 4), 777u);
  EXPECT_EQ(reg32(212, 4), 999u);
  EXPECT_EQ(reg32(68, 3), 9999u) << "start period from the first DINT";
  EXPECT_EQ(reg32(80, 4), 5000u) << "run count from the fourth";
}

TEST_F(IoLinkTest, LinksWhoseVariablesEndTooEarlyAreLeftAlone) {
  plug(0, "id = 0xA00F\ncnt1 = 123456\ncnt2 = 99");
  identify();
  std::vector<uint8_t> r(176, 0);
  UTIL_PutWord(r.data() + 9, 0x0003 | 0x0010);
  UTIL_PutDword(r.data() + 92, VarLoc(kBool, kBools - 6));   // counter 2's four BOOLs would pass the end
  UTIL_PutDword(r.data() + 100, VarLoc(kInt, kInts - 6));    // counter 2's readings would pass the end
  UTIL_PutDword(r.data() + 104, VarLoc(kDint, kDints - 4));  // counter 2's presets would pass the end
  UTIL_PutDword(r.data() + 108, VarLoc(kDint, kDints - 3));  // channel 1's five values do not fit
  ASSERT_EQ(configure(0, r), IO_OK);
  SimFpga_SetReg(202, 0x0F);
  SimFpga_SetReg(234, 0x0F);
  UTIL_PutDword(var(kDint, kDints - 4), 4444);
  UTIL_PutDword(var(kDint, kDints - 3), 1000);
  UTIL_PutDword(var(kDint, kDints - 2), 1000);
  pass();
  EXPECT_EQ(std::vector<uint8_t>(var(kBool, kBools - 6), var(kBool, kBools - 6) + 6),
            (std::vector<uint8_t>{1, 1, 1, 1, 0, 0})) << "counter 1 fits, counter 2 does not";
  EXPECT_EQ(UTIL_GetDword(var(kInt, kInts - 6)), 123456u) << "counter 1's readings fit";
  EXPECT_EQ(reg32(204, 4), 4444u);
  EXPECT_EQ(reg32(236, 4), 0u) << "counter 2's presets have no room";
  EXPECT_EQ(reg32(72, 3), 0u) << "no set-point from a block that does not fit";
}

TEST_F(IoLinkTest, Row21DiagnosticsUseTheVariablesElements) {
  plug(0, "id = 0xDF0E");
  identify();
  for (uint32_t area : {kInt, kDint}) {
    SCOPED_TRACE(area);
    const uint32_t width = area == kDint ? 4 : 2;
    std::vector<uint8_t> r(176, 0);
    UTIL_PutDword(r.data() + 140, VarLoc(area, 20));
    uint8_t* block = var(area, 20);
    std::memset(block, 0xEE, 10 * width);
    ASSERT_EQ(configure(0, r), IO_OK);
    // The controller's identity words land in elements 1 and 2, zero-extended.
    EXPECT_EQ(UTIL_GetWord(block + width), 0x2101u);
    EXPECT_EQ(UTIL_GetWord(block + 2 * width), 0x0003u);
    if (width == 4) {
      EXPECT_EQ(UTIL_GetWord(block + 2 * width + 2), 0u);
    }
    // Diagnostics the program asks for in element 0 (bits 0 and 2) arrive in elements 3 and 5.
    std::memset(block, 0, width);
    block[0] = 0x05;
    uint8_t ai[80] = {};
    send(IO_MSG_GET_AI, 0, ai, 40);
    EXPECT_EQ(UTIL_GetWord(block + 3 * width), 0u);
    EXPECT_EQ(block[4 * width], 0xEE) << "element 4 was not asked for";
    EXPECT_EQ(UTIL_GetWord(block + 5 * width), 0u);
  }
}

}  // namespace
