// Register file addressing, access forms and start-time initialisation.
#include <gtest/gtest.h>

#include <cstring>

#include "core/regs/plc_reg.h"
#include "core/run/plc_scan.h"
#include "core/tables/reg_image.h"
#include "core/services/rtc.h"
#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "support/t5_image.h"
#include "support/devroot.h"
#include "core/tables/mac_id.h"

namespace {

class PlcRegTest : public PanelTest {};


TEST_F(PlcRegTest, AddressFormsAndLimits) {
  struct Case {
    uint32_t addr;
    uint32_t bits;
    int64_t byte;  // -1: null
  } cases[] = {
      {1023, 1, -1},
      {1024, 1, 0},
      {1024 + 15, 1, 1},
      {0xCC3FF, 1, 2 * 52223 + 1},           // last bit of word 52223
      {0xCC400, 1, -1},                      // gap after the linear range
      {0x10008000, 16, 2 * 52224},           // window 1
      {0x1000BFFF, 1, 2 * 53247 + 1},
      {0x1000C000, 1, -1},
      {0x1001C000, 16, 2 * 53248},           // window 2
      {0x10020000, 1, -1},
      {0x10030000, 16, 2 * 54272},           // window 3
      {0x10030FF0, 16, 2 * 54527},
      {0x10030FF0, 32, 2 * 54527},           // the last 16 bits land in word 54528
      {0x10030FF8, 32, -1},                  // passes 0x10031010
      {0x10031000, 1, -1},
      {0x10031000, 16, -1},
      {0x10007FFF, 1, -1},
  };
  for (const Case& c : cases) {
    uint8_t* p = PlcReg_Ptr(c.addr, c.bits);
    if (c.byte < 0) {
      EXPECT_EQ(p, nullptr) << std::hex << c.addr << " bits " << std::dec << c.bits;
    } else {
      ASSERT_NE(p, nullptr) << std::hex << c.addr;
      EXPECT_EQ(p - PlcRegBytes(), c.byte) << std::hex << c.addr;
    }
  }
}

TEST_F(PlcRegTest, GetAndSetBitsAndWords) {
  uint8_t one = 1, zero = 0, v = 0xAA;
  ASSERT_TRUE(PlcReg_Set(1024 + 3, &one, 1));
  EXPECT_EQ(PlcRegBytes()[0], 0x08);
  ASSERT_TRUE(PlcReg_Get(&v, 1024 + 3, 1));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(PlcReg_Set(1024 + 3, &zero, 1));
  EXPECT_EQ(PlcRegBytes()[0], 0);

  plc_reg[2000] = 0x1234;
  plc_reg[2001] = 0x5678;
  uint8_t out[4] = {};
  ASSERT_TRUE(PlcReg_Get(out, 1024 + 16 * 2000, 32));
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[3], 0x56);

  // A 12-bit read copies one whole byte and nothing more.
  uint8_t twelve[2] = {0xEE, 0xEE};
  ASSERT_TRUE(PlcReg_Get(twelve, 1024 + 16 * 2000, 12));
  EXPECT_EQ(twelve[0], 0x34);
  EXPECT_EQ(twelve[1], 0xEE);

  // The window-3 word past the addressable area is reachable by a 32-bit access.
  const uint8_t src[4] = {1, 2, 3, 4};
  ASSERT_TRUE(PlcReg_Set(0x10030FF0, src, 32));
  EXPECT_EQ(plc_reg[54527], 0x0201);
  EXPECT_EQ(plc_reg[54528], 0x0403);

  EXPECT_EQ(PlcReg_Get(out, 1023, 16), 0);
  EXPECT_EQ(PlcReg_Set(0xCC400, src, 16), 0);
}

TEST_F(PlcRegTest, ExternalRegistersFollowTheMode) {
  const uint32_t slot = 7;
  // Byte offset 3 (bits 15-20), bit 5 (bits 12-14).
  const uint32_t addr = 0x80000000u | (3u << 15) | (5u << 12) | slot;
  uint8_t driver[16] = {};
  ExternalRegsOffsets[slot] = driver;
  ExternalRegsSizes[slot] = sizeof driver;

  SysReg(5) = 1;
  uint8_t v = 0xFF;
  EXPECT_TRUE(PlcReg_Get(&v, addr, 1));
  EXPECT_EQ(v, 0);
  EXPECT_EQ(Ext_Obj_Comm_Status[slot][2], 1);
  uint8_t word[2] = {0xFF, 0xFF};
  EXPECT_TRUE(PlcReg_Get(word, addr, 16));
  EXPECT_EQ(word[0], 0);
  EXPECT_EQ(word[1], 0);
  // Outside mode 2 the stand-by area takes writes.
  uint8_t one = 1;
  EXPECT_TRUE(PlcReg_Set(addr, &one, 1));
  EXPECT_EQ(ExternalRegs[slot][3], 0x20);
  EXPECT_EQ(driver[3], 0);

  SysReg(5) = 2;
  Ext_Obj_Comm_Status[slot][2] = 0;
  EXPECT_TRUE(PlcReg_Set(addr, &one, 1));
  EXPECT_EQ(driver[3], 0x20);
  EXPECT_TRUE(PlcReg_Get(&v, addr, 1));
  EXPECT_EQ(v, 1);
  EXPECT_EQ(Ext_Obj_Comm_Status[slot][2], 0);
  ExternalRegsOffsets[slot] = nullptr;
}

TEST_F(PlcRegTest, AccessesPastTheirAreaAreRefused) {
  // Stand-by area of an external slot is 32 bytes; offset 30 with 32 bits runs past it.
  const uint32_t ext = 0x80000000u | (30u << 15) | 1u;
  uint8_t buf[8] = {};
  SysReg(5) = 0;
  EXPECT_EQ(PlcReg_Ptr(ext, 32), nullptr);
  EXPECT_EQ(PlcReg_Get(buf, ext, 32), 0);
  EXPECT_EQ(PlcReg_Set(ext, buf, 32), 0);
  EXPECT_NE(PlcReg_Ptr(ext, 16), nullptr);
  // A linked driver area is bounded by its own size.
  uint8_t driver[4] = {};
  ExternalRegsOffsets[1] = driver;
  ExternalRegsSizes[1] = sizeof driver;
  SysReg(5) = 2;
  EXPECT_EQ(PlcReg_Set(0x80000000u | (2u << 15) | 1u, buf, 32), 0);
  EXPECT_EQ(PlcReg_Set(0x80000000u | (2u << 15) | 1u, buf, 16), 1);
  ExternalRegsOffsets[1] = nullptr;
  // Window 3 near its end: the byte range of the file is the bound.
  EXPECT_EQ(PlcReg_Ptr(0x10030FF0, 32 + 16 * 60), nullptr);
}

TEST_F(PlcRegTest, OldRegisterCopyIsLinearOnly) {
  plc_reg[10] = 0xBEEF;
  PlcOldInit();
  plc_reg[10] = 0;
  uint8_t* p = OldReg_Ptr(1024 + 160, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0] | p[1] << 8, 0xBEEF);
  EXPECT_EQ(OldReg_Ptr(0x10008000, 16), nullptr);
  EXPECT_EQ(OldReg_Ptr(0xCC3F8, 16), nullptr);  // runs past 0xCC400
  EXPECT_NE(OldReg_Ptr(0xCC3F0, 16), nullptr);
}

TEST_F(PlcRegTest, FullInitialisation) {
  tinyImage[10] = 0x12;
  tinyImage[11] = 0x34;
  tinyImage[12] = 0x56;
  tinyImage[13] = 0x78;
  for (uint32_t w : {0u, 500u, 2000u, 53248u, 52224u}) plc_reg[w] = 0x5555;
  plc_reg[320] = 0x7777;  // force table image: never cleared
  PlcRegInit(1);
  EXPECT_EQ(SysReg(38), 1550);
  EXPECT_EQ(SysReg(155), 1500);
  EXPECT_EQ(SysRegDword(53), 0xFFFFFFFFu);
  EXPECT_EQ(SysRegDword(35), 0x12345678u);
  EXPECT_EQ(SysReg(60), 2);
  EXPECT_EQ(SysReg(43), 255);
  EXPECT_EQ(SysReg(57), 255);
  EXPECT_EQ(std::memcmp(&plc_reg[REGW_WATCHBAT], "WATCHBAT", 8), 0);
  EXPECT_EQ(PlcBatCheck(), 1);
  EXPECT_EQ(PlcRegBytes()[64], 0x40);
  for (uint32_t w : {0u, 500u, 2000u, 53248u, 52224u}) EXPECT_EQ(plc_reg[w], 0) << w;
  EXPECT_EQ(plc_reg[320], 0x7777);
}

TEST_F(PlcRegTest, PartialInitialisationKeepsRetainedAreas) {
  plc_reg[0] = 0x1111;      // retained bits
  plc_reg[2000] = 0x2222;   // general registers
  plc_reg[53300] = 0x3333;  // window 2, retained
  plc_reg[52300] = 0x4444;  // window 1, not retained
  plc_reg[600] = 0x5555;    // discrete outputs
  PlcRegInit(0);
  EXPECT_EQ(plc_reg[0], 0x1111);
  EXPECT_EQ(plc_reg[2000], 0x2222);
  EXPECT_EQ(plc_reg[53300], 0x3333);
  EXPECT_EQ(plc_reg[52300], 0);
  EXPECT_EQ(plc_reg[600], 0);
  EXPECT_EQ(PlcBatCheck(), 0);
}

TEST_F(PlcRegTest, ClockFailingItsCheckGetsTheDefault) {
  // A clock reading the year 2150 fails the check: the default is written.
  root_.writeText("/sim/rtc", "5680281600 " + std::to_string(time(nullptr)) + "\n");
  RTCClose();
  PlcRegInit(1);
  EXPECT_EQ(SysReg(4) & 0x200, 0x200);
  EXPECT_EQ(SysReg(49), 1900);
  EXPECT_EQ(SysReg(47), 1);
  EXPECT_EQ(SysReg(48), 1);
  bool written = false;
  for (const std::string& l : root_.hostLog()) written |= l == "rtc set 1900-01-01 00:00:00";
  EXPECT_TRUE(written);

  // A clock that reads back a valid time keeps bit 0x200 clear, and UTC is
  // derived from it with the time zone of word 54289.
  root_.writeText("/sim/rtc", "1781222400 " + std::to_string(time(nullptr)) + "\n");  // 2026-06-12
  RTCClose();
  SysReg(4) = 0;
  plc_reg[REGW_TIMEZONE] = 60;
  PlcRegInit(0);
  EXPECT_EQ(SysReg(4) & 0x200, 0);
  EXPECT_EQ(SysReg(49), 2026);
  EXPECT_EQ(Rtc_UtcWords()->hour, (SysReg(46) + 23) % 24);
}

// IEC variable access through a small database.
class IecAccessTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    t5img::App app;
    app.alloc[t5img::A8] = app.init[t5img::A8] = app.decl[t5img::A8] = 8;
    app.alloc[t5img::A16] = app.init[t5img::A16] = app.decl[t5img::A16] = 4;
    app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 2;
    app.strMax = {5};
    ASSERT_EQ(t5img::StartApp(t5img::Image(app)), 0);
    a8_ = T5Db_Table(pDB, T5TB_DATA8);
    a16_ = T5Db_Table(pDB, T5TB_DATA16);
    str_ = T5Db_String(pDB, 1);
    ASSERT_NE(str_, nullptr);
    Corvane_SetRuntime(1);
    corvane_variables_enumerateded = 1;
  }
  void TearDown() override {
    t5img::StopApp();
    Corvane_SetRuntime(0);
    PanelTest::TearDown();
  }
  static uint32_t addr(uint32_t area, uint32_t index, uint32_t bit = 0) {
    return 0xC0000000u | area << 26 | bit << 20 | index;
  }
  uint8_t* a8_ = nullptr;
  uint8_t* a16_ = nullptr;
  uint8_t* str_ = nullptr;
};

TEST_F(IecAccessTest, WordsBitsAndStrings) {
  const uint8_t v[2] = {0x34, 0x12};
  ASSERT_TRUE(PlcReg_Set(addr(1, 1), v, 16));
  EXPECT_EQ(a16_[2], 0x34);
  EXPECT_EQ(a16_[3], 0x12);
  uint8_t bit = 0;
  ASSERT_TRUE(PlcReg_Get(&bit, addr(1, 1, 12), 1));
  EXPECT_EQ(bit, 1);

  // STRING: at most min(capacity, count / 8) bytes, length byte updated.
  const char text[] = "ABCDEFGHIJ";
  ASSERT_TRUE(PlcReg_Set(addr(4, 1), text, 40));
  EXPECT_EQ(str_[1], 5);
  EXPECT_EQ(std::memcmp(str_ + 2, "ABCDE", 5), 0);
  EXPECT_EQ(str_[7], 0);  // nothing past the capacity
  EXPECT_EQ(PlcReg_Set(addr(4, 1), text, 64), 0);  // count / 8 above the capacity

  // Past the end of an area.
  EXPECT_EQ(PlcReg_Set(addr(1, 3), v, 32), 0);
  EXPECT_EQ(PlcReg_Set(addr(1, 4), v, 16), 0);

  // Area 7 stores nothing but accepts.
  EXPECT_TRUE(PlcReg_Set(addr(7, 0), v, 16));
}

TEST_F(IecAccessTest, OnlineProgrammingAndEnumeration) {
  const uint8_t v[2] = {1, 0};
  OLPMode = 1;
  EXPECT_EQ(PlcReg_Set(addr(0, 0), v, 8), 0);
  EXPECT_EQ(a8_[0], 0);
  // A read is handled like an external register: zeros outside mode 2.
  a8_[0] = 9;
  uint8_t out = 0xFF;
  SysReg(5) = 1;
  EXPECT_TRUE(PlcReg_Get(&out, addr(0, 0), 8));
  EXPECT_EQ(out, 0);
  OLPMode = 0;
  corvane_variables_enumerateded = 0;
  EXPECT_EQ(PlcReg_Set(addr(0, 0), v, 8), 0);
  EXPECT_EQ(PlcReg_Set(0xFFFFFFFFu, v, 8), 0);
}

TEST_F(IecAccessTest, PackedBooleansAndBitValues) {
  // Area 6: register bits become one byte per BOOL and back.
  const uint8_t bits[1] = {0x05};
  ASSERT_TRUE(PlcReg_Set(addr(6, 0), bits, 8));
  EXPECT_EQ(a8_[0], 1);
  EXPECT_EQ(a8_[1], 0);
  EXPECT_EQ(a8_[2], 1);
  uint8_t back[1] = {0};
  ASSERT_TRUE(PlcReg_Get(back, addr(6, 0), 8));
  EXPECT_EQ(back[0], 0x05);
  // Bit number with a count above 1: one 0/1 value per 16-bit element.
  a16_[0] = 0x02;
  a16_[2] = 0x00;
  uint8_t vals[2] = {9, 9};
  ASSERT_TRUE(PlcReg_Get(vals, addr(1, 0, 1), 32));
  EXPECT_EQ(vals[0], 1);
  EXPECT_EQ(vals[1], 0);
  EXPECT_EQ(PlcReg_Set(addr(1, 0, 1), vals, 32), 0);
}

}  // namespace
