// System-register validation and the side effects of writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/regs/plc_reg.h"
#include "core/services/rtc.h"
#include "core/regs/sys_reg.h"
#include "devices/touch.h"
#include "hmi/pgm.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

int g_reboots;
void countReboot(int) { ++g_reboots; }

class SysRegTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    g_reboots = 0;
    PLAT_SetRebootHandler(countReboot);
    // With an ID count of 1, register 29 accepts its full table range up to 127, which the
    // row-by-row test relies on.
    SysReg(61) = 1;
  }
  void TearDown() override {
    PLAT_SetRebootHandler(nullptr);
    PanelTest::TearDown();
  }
  static int write(int n, uint32_t value, uint32_t bits) {
    // Twelve bytes cover the widest write made here, 96 bits. The value goes in low byte first and
    // the rest stays zero.
    uint8_t src[12] = {};
    for (int i = 0; i < 4; ++i) src[i] = static_cast<uint8_t>(value >> (8 * i));
    return PlcReg_Set(SR_ADDR(n), src, bits);
  }
};

// Registers whose accepted writes do not simply store the value.
bool hasOwnHandling(int n) { return n == 5 || n == 34 || n == 44 || n == 47 || n == 9; }

TEST_F(SysRegTest, EveryRowValidatesWidthAndLimits) {
  for (int n = 1; n <= SR_COUNT; ++n) {
    const SrInfo& row = *SysReg_Info(n);
    SCOPED_TRACE("system register " + std::to_string(n));
    if (hasOwnHandling(n)) continue;
    // Clears what earlier rows left behind. This wipes register 61 too, so it is set again.
    std::memset(plc_reg, 0, sizeof plc_reg);
    SysReg(61) = 1;
    // Width 0 or a minimum above the maximum marks a register that refuses writes. For width 0 the
    // attempt uses 16 bits, so that a real word is offered, and a single bit must be refused as
    // well.
    if (row.width == 0 || row.min > row.max) {
      const uint16_t before = SysReg(n);
      EXPECT_EQ(write(n, row.min, row.width ? row.width : 16), 0);
      EXPECT_EQ(write(n, 0, 1), 0);
      EXPECT_EQ(SysReg(n), before);
      continue;
    }
    const uint32_t bits = row.width >= 32 ? 32 : 16;
    const uint32_t limit = bits == 32 ? 0xFFFFFFFFu : 0xFFFFu;
    // A table maximum may exceed what the written width can hold, so the highest value tried is
    // cut to 0xFFFF for 16-bit rows.
    const uint32_t top = row.max > limit ? limit : row.max;
    EXPECT_EQ(write(n, row.min, bits), 1);
    EXPECT_EQ(bits == 32 ? SysRegDword(n) : SysReg(n), row.min);
    EXPECT_EQ(write(n, top, bits), 1);
    EXPECT_EQ(bits == 32 ? SysRegDword(n) : SysReg(n), top);
    // With a minimum of 0, subtracting 1 would wrap to the largest value instead of going below
    // the range.
    if (row.min > 0) {
      EXPECT_EQ(write(n, row.min - 1, bits), 0);
    }
    // At the full width there is no value above to try: 0xFFFF + 1 would be sent as 0 in 16 bits.
    // A refused write must leave the previous value in place.
    if (top < limit) {
      EXPECT_EQ(write(n, top + 1, bits), 0);
      EXPECT_EQ(bits == 32 ? SysRegDword(n) : SysReg(n), top);
    }
    if (row.width < 32) {
      EXPECT_EQ(write(n, row.min, row.width + 16), 0);
    }
  }
}

TEST_F(SysRegTest, RowsFollowTheRegisterTable) {
  // Limits such as 1 to 0 are deliberate entries for refused writes. Row 49 has sensible limits
  // but width 0, which refuses writes too, and row 63 accepts only 0.
  struct Expect {
    int n;
    uint32_t width, min, max;
  } rows[] = {
      {1, 16, 0, 1023},  {3, 16, 0, 28},      {4, 16, 1, 0},        {5, 16, 0, 4},
      {11, 32, 1, 0},    {12, 0, 1, 0},       {29, 16, 1, 127},     {32, 16, 1, 40},
      {44, 96, 0, 59},   {45, 0, 0, 59},      {47, 48, 1, 31},      {49, 0, 1900, 1999},
      {57, 16, 0, 255},  {63, 16, 0, 0},      {66, 96, 1, 0},       {67, 0, 1, 0},
      {72, 16, 1, 0},    {131, 80, 1, 0},     {155, 16, 135, 1500}, {157, 32, 0, 0xFFFFFFFFu},
      {158, 0, 1, 0},    {167, 16, 2, 50},    {171, 16, 0, 480},    {172, 16, 0, 800},
      {186, 16, 5, 1200}, {187, 16, 1, 0},    {191, 16, 0, 1000},   {192, 16, 0, 1000},
  };
  for (const Expect& e : rows) {
    const SrInfo& r = *SysReg_Info(e.n);
    EXPECT_EQ(r.width, e.width) << e.n;
    EXPECT_EQ(r.min, e.min) << e.n;
    EXPECT_EQ(r.max, e.max) << e.n;
  }
  // Valid numbers run from 1 to 192; outside them the lookup gives null, so callers must check
  // before dereferencing.
  EXPECT_EQ(SysReg_Info(0), nullptr);
  EXPECT_EQ(SysReg_Info(193), nullptr);
}

TEST_F(SysRegTest, RegisterNineStartBypassesTheTable) {
  EXPECT_EQ(write(9, 0x12345678u, 32), 1);  // width 16 would refuse this
  EXPECT_EQ(SysRegDword(9), 0x12345678u);
  const uint8_t src[4] = {1, 2, 3, 4};
  // Addresses count bits, so adding 1 means bit 1 of register 9. The bypass applies only to the
  // register's exact start.
  EXPECT_EQ(PlcReg_Set(SR_ADDR(9) + 1, src, 32), 0);  // a bit inside register 9 is validated
  const uint8_t one = 1;
  EXPECT_EQ(PlcReg_Set(SR_ADDR(9) + 1, &one, 1), 1);
}

TEST_F(SysRegTest, ModeWritesGoThroughTheModeChange) {
  SysReg(4) = 0x01;
  EXPECT_EQ(write(5, 3, 16), 1);
  EXPECT_EQ(SysReg(5), 3);
  // Accepted, yet the mode ends at 0 and not 2. A return of 1 therefore does not mean that the
  // requested mode was reached.
  EXPECT_EQ(write(5, 2, 16), 1);
  EXPECT_EQ(SysReg(5), 0);
  EXPECT_EQ(write(5, 5, 16), 0);
  EXPECT_EQ(write(5, 1, 32), 0);
}

TEST_F(SysRegTest, NetworkIdIsBoundByTheIdCount) {
  SysReg(61) = 2;
  SysReg(4) = 0x20;
  // Two IDs starting at 127 would need 128, so the highest start is 126. The refused write also
  // leaves register 4 alone, while the accepted one clears it.
  EXPECT_EQ(write(29, 127, 16), 0);
  EXPECT_EQ(SysReg(4), 0x20);
  EXPECT_EQ(write(29, 126, 16), 1);
  EXPECT_EQ(SysReg(29), 126);
  EXPECT_EQ(SysReg(4), 0);
}

TEST_F(SysRegTest, PortSetUpRegisterStoresNothing) {
  // Starting from 0 makes a wrongly stored 1 visible.
  SysReg(34) = 0;
  EXPECT_EQ(write(34, 1, 16), 1);
  EXPECT_EQ(SysReg(34), 0);
  EXPECT_EQ(g_reboots, 0);
  EXPECT_EQ(write(34, 0, 16), 1);
  EXPECT_EQ(g_reboots, 1);  // 0 warm-resets the controller
}

TEST_F(SysRegTest, ClockWritesAreWholeRecords) {
  uint8_t rec[12] = {};
  // Stores word i low byte first. From register 44 the words are second, minute, hour, day, month
  // and year.
  auto put = [&](int i, uint16_t v) {
    rec[2 * i] = static_cast<uint8_t>(v);
    rec[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  };
  put(0, 30); put(1, 15); put(2, 10); put(3, 29); put(4, 2); put(5, 2028);
  EXPECT_EQ(PlcReg_Set(SR_ADDR(44), rec, 16), 0);  // seconds alone
  EXPECT_EQ(PlcReg_Set(SR_ADDR(44), rec, 32), 0);
  ASSERT_EQ(PlcReg_Set(SR_ADDR(44), rec, 96), 1);
  EXPECT_EQ(RTCTime.day, 29);
  EXPECT_EQ(RTCTime.year, 2028);
  EXPECT_EQ(RTCTime.weekday, DayOfWeek(2028, 2, 29) + 1);

  // Only the first three words are sent, so the date set above must survive.
  put(0, 5); put(1, 6); put(2, 7);
  ASSERT_EQ(PlcReg_Set(SR_ADDR(44), rec, 48), 1);  // time of day
  EXPECT_EQ(RTCTime.hour, 7);
  EXPECT_EQ(RTCTime.day, 29);
  // The buffer now starts at register 47, so word 0 is the day, not the seconds.
  put(0, 31); put(1, 12); put(2, 2030);
  ASSERT_EQ(PlcReg_Set(SR_ADDR(47), rec, 48), 1);  // date
  EXPECT_EQ(RTCTime.year, 2030);
  EXPECT_EQ(RTCTime.month, 12);
  EXPECT_EQ(RTCTime.hour, 7);
  put(0, 31); put(1, 2);
  EXPECT_EQ(PlcReg_Set(SR_ADDR(47), rec, 48), 0);  // 31 February
  EXPECT_EQ(PlcReg_Set(SR_ADDR(47), rec, 16), 0);
  bool logged = false;
  // Matches only the start of the line, so the time that follows the date does not matter.
  for (const std::string& l : root_.hostLog()) logged |= l.rfind("rtc set 2030-12-31", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(SysRegTest, HmiSettingsReachTheirServices) {
  EXPECT_EQ(write(180, 2, 16), 1);
  EXPECT_EQ(PGM_popupMode, 2);
  EXPECT_EQ(write(183, 0, 16), 1);
  EXPECT_EQ(beep_enable, 0);
  EXPECT_EQ(write(183, 1, 16), 1);
  EXPECT_EQ(beep_enable, 1);

  // Setting the delay alone does not start the screen saver; register 185 switches it on and then
  // takes the stored delay, 20 units of 6000 counts or 120000.
  EXPECT_EQ(write(186, 20, 16), 1);
  EXPECT_EQ(saver_state, 0);  // 185 still 0
  EXPECT_EQ(write(185, 1, 16), 1);
  EXPECT_EQ(saver_state, 1);
  EXPECT_EQ(saver_preset, 20u * 6000u);
  EXPECT_EQ(write(186, 4, 16), 0);  // below the limit
  EXPECT_EQ(write(185, 0, 16), 1);
  EXPECT_EQ(saver_state, 0);

  EXPECT_EQ(write(167, 1, 16), 0);
  EXPECT_EQ(write(167, 51, 16), 0);
  EXPECT_EQ(write(167, 10, 16), 1);
  EXPECT_EQ(SysReg(167), 10);
}

TEST_F(SysRegTest, WriteSysRemembersTheUserScreen) {
  SYS_WriteSys(1, 17);
  EXPECT_EQ(SysReg(1), 17);
  EXPECT_EQ(SYS_lastLocalUser, 17);
  EXPECT_EQ(SYS_ReadSys(1), 17);
  // The refusal shows only in the register keeping its 0, since the call's result is not looked
  // at.
  SYS_WriteSys(3, 40);  // above 28: refused
  EXPECT_EQ(SysReg(3), 0);
}

}  // namespace
