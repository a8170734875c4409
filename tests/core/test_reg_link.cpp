// Register links: width codes, pools, external references, external-object
// entries and the special addresses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/run/main_loop.h"
#include "core/services/rtc.h"
#include "core/services/sys_services.h"
#include "core/tables/mac_id.h"
#include "net/dpr.h"
#include "support/devroot.h"

namespace {

constexpr uint32_t WORD = 3000;
constexpr uint32_t ADDR = 1024 + 16 * WORD;

class RegLink : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    ext_.clear();
    SYS_SetProgramExtRef(nullptr, nullptr);
    SYS_ResetRCBs(0);
  }
  void TearDown() override {
    SYS_SetProgramExtRef(nullptr, nullptr);
    PanelTest::TearDown();
  }
  // External-reference rows {address, attribute}, installed as the page's table.
  void rows(std::vector<std::pair<uint32_t, uint32_t>> r) {
    Bytes b;
    for (auto [a, attr] : r) b.u32(a).u32(attr);
    ext_ = b.vec();
    SYS_SetProgramExtRef(ext_.data(), ext_.data() + ext_.size());
    SYS_ResetRCBs(0);
  }
  std::vector<uint8_t> ext_;
};

TEST_F(RegLink, WidthCodesGiveBitsSizeAndSignFill) {
  plc_reg[WORD] = 0x8001;
  plc_reg[WORD + 1] = 0x0302;
  struct {
    uint32_t code;
    uint16_t bits;
    uint8_t size;
    std::vector<uint8_t> read4;
  } cases[] = {
      {0x0010, 16, 0x82, {0x01, 0x80, 0xFF, 0xFF}},
      {0x0050, 16, 0x02, {0x01, 0x80, 0x00, 0x00}},
      {0x8004, 32, 0x04, {0x01, 0x80, 0x02, 0x03}},
      {0x00C3, 24, 0x03, {0x01, 0x80, 0x02, 0x00}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    RCB* r = SYS_LinkReg(ADDR, c.code);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->bits, c.bits);
    EXPECT_EQ(r->size, c.size);
    uint8_t out[4];
    SYS_ReadReg(out, r, 4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), c.read4);
  }
  // Bit 15 is a byte count only for 16-bit links.
  RCB* r32 = SYS_32LinkReg(ADDR, 0x8004);
  EXPECT_EQ(r32->bits, 4);
}

// Every width a link can have, read into destinations of every common size,
// from plain words (aligned, at a byte, at a bit, moved by an offset), from an
// address no register answers and from special numbers: the bytes of the
// link, then 0xFF for a signed link whose top byte is negative, else 0.
TEST_F(RegLink, ReadsOfEveryWidthAndSpecialNumberFillAsTheLinkSays) {
  plc_reg[WORD] = 0x8001;
  plc_reg[WORD + 1] = 0x0302;
  plc_reg[WORD + 2] = 0xF0E0;
  plc_reg[REGW_DST] = 0x8005;
  plc_reg[REGW_POWER_STATUS + 1] = 0x7F06;
  plc_reg[REGW_FPGA_MODE] = 0x9ABC;
  plc_reg[REGW_FPGA_MODE + 1] = 0x1234;
  rows({{RCB_SP_DST, 0}, {RCB_SP_POWER_FIRST, 0}, {RCB_SP_FPGA_MODE, 0}, {997, 0}, {RCB_SP_WEB_RUNNING, 0}});
  using V = std::vector<uint8_t>;
  struct Case {
    uint32_t link, code;
    int32_t offset;
    V want;  // as many bytes as are read
  } cases[] = {
      // Signed and unsigned words, narrower and wider destinations.
      {ADDR, 0x0010, 0, {0x01, 0x80}},
      {ADDR, 0x0010, 0, {0x01, 0x80, 0xFF, 0xFF}},
      {ADDR, 0x0010, 0, {0x01}},
      {ADDR, 0x0010, 0, {0x01, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {ADDR, 0x0010, 16, {0x02, 0x03, 0x00, 0x00}},
      {ADDR, 0x0050, 0, {0x01, 0x80}},
      {ADDR, 0x0050, 0, {0x01, 0x80, 0x00, 0x00}},
      {ADDR, 0x8002, 0, {0x01, 0x80, 0x00, 0x00}},
      {ADDR, 0x00C2, 32, {0xE0, 0xF0, 0x00, 0x00}},
      // Double words: the sign from the top byte only.
      {ADDR, 0x0020, 0, {0x01, 0x80, 0x02, 0x03}},
      {ADDR, 0x0020, 0, {0x01, 0x80, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00}},
      {ADDR, 0x0020, 16, {0x02, 0x03, 0xE0, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {ADDR, 0x0020, 16, {0x02, 0x03}},
      {ADDR, 0x8004, 16, {0x02, 0x03, 0xE0, 0xF0, 0x00, 0x00}},
      // Bytes, bits and odd widths.
      {ADDR, 0x0008, 0, {0x01, 0x00}},
      {ADDR, 0x0008, 8, {0x80, 0xFF, 0xFF, 0xFF}},
      {ADDR, 0x0048, 8, {0x80, 0x00}},
      {ADDR, 0x0001, 0, {0x01, 0x00}},
      {ADDR, 0x0001, 15, {0x01, 0x00}},
      {ADDR, 0x0001, 1, {0x00, 0x00}},
      {ADDR, 0x00C3, 0, {0x01, 0x80, 0x02, 0x00}},
      {ADDR, 0x0018, 8, {0x80, 0x02, 0x03, 0x00}},
      {ADDR, 0x0010, 8, {0x80, 0x02, 0x00, 0x00}},
      {ADDR, 0x0000, 0, {0x00, 0x00}},
      // No register behind the address.
      {40, 0x0010, 0, {0x00, 0x00, 0x00, 0x00}},
      // Special numbers: their value, filled as the link's width says.
      {2, 0x0010, 0, {0x05, 0x80, 0xFF, 0xFF}},
      {2, 0x0050, 0, {0x05, 0x80, 0x00, 0x00}},
      {2, 0x0010, 0, {0x05, 0x80}},
      {3, 0x0010, 0, {0x06, 0x7F, 0x00, 0x00}},
      {4, 0x8004, 0, {0xBC, 0x9A, 0x34, 0x12}},
      {4, 0x0010, 0, {0xBC, 0x9A, 0xFF, 0xFF}},
      {5, 0x0010, 0, {0x00, 0x00, 0x00, 0x00}},
      {6, 0x0010, 0, {0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "link " << c.link << " code 0x" << std::hex << c.code << std::dec
                                    << " offset " << c.offset << " bytes " << c.want.size());
    RCB* r = SYS_LinkReg(c.link, c.code);
    ASSERT_NE(r, nullptr);
    SYS_ModLink(r, c.offset);
    uint8_t out[12];
    std::memset(out, 0xA5, sizeof out);
    SYS_ReadReg(out, r, static_cast<uint32_t>(c.want.size()));
    EXPECT_EQ(V(out, out + c.want.size()), c.want);
    EXPECT_EQ(out[c.want.size()], 0xA5) << "a byte past the destination";
  }
  uint8_t out[4] = {7, 7, 7, 7};
  SYS_ReadReg(out, SYS_LinkReg(ADDR, 0x0010), 0);
  EXPECT_EQ(V(out, out + 4), (V{7, 7, 7, 7}));
  SYS_ReadReg(out, nullptr, 4);
  EXPECT_EQ(V(out, out + 4), (V{7, 7, 7, 7}));
}

TEST_F(RegLink, ReadAndWriteStopAtTheLinksBytes) {
  RCB* r = SYS_LinkReg(ADDR, 0x8002);  // 2 bytes
  plc_reg[WORD + 1] = 0x7777;
  const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SYS_WriteReg(r, src, sizeof src);
  EXPECT_EQ(plc_reg[WORD], 0x0201);
  EXPECT_EQ(plc_reg[WORD + 1], 0x7777);
  SYS_WriteReg(r, src, 1);  // the rest zero-filled
  EXPECT_EQ(plc_reg[WORD], 0x0001);
  uint8_t big[300];
  std::memset(big, 0xEE, sizeof big);
  RCB* wide = SYS_LinkReg(ADDR, 0x807F);  // 127 bytes
  SYS_ReadReg(big, wide, sizeof big);
  EXPECT_EQ(big[0], 0x01);
  EXPECT_EQ(big[127], 0x00);   // beyond the link: filled, not read
  EXPECT_EQ(big[299], 0x00);
  SYS_ReadReg(big, nullptr, 4);
  SYS_WriteReg(nullptr, src, 4);
}

TEST_F(RegLink, LinkOneIsMarkedAndThePagePoolHolds1224) {
  RCB* one = SYS_LinkReg(1, 0x50);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->marker, 1);
  EXPECT_EQ(one->base, 1u);
  for (int i = 1; i < RCB_PAGE_POOL; ++i) ASSERT_NE(SYS_LinkReg(ADDR, 0x50), nullptr) << i;
  EXPECT_EQ(SYS_LinkReg(ADDR, 0x50), nullptr);
  SYS_ResetRCBs(0);
  EXPECT_NE(SYS_LinkReg(ADDR, 0x50), nullptr);
}

TEST_F(RegLink, RowsResolveAndExternalObjectsAreDecoded) {
  const uint32_t attr = (0x5u << 4) | (0x3u << 13) | (0x1u << 25) | (1u << 27) | (0xABu << 17) | 0x3u;
  rows({{ADDR, 0}, {0x80000007u, attr}, {1005, 0}});
  RCB* plain = SYS_LinkReg(2, 0x50);
  EXPECT_EQ(plain->address, ADDR);
  RCB* ext = SYS_LinkReg(3, 0x50);
  EXPECT_EQ(ext->address, 0x80000007u | (0x5u << 12) | (0x3u << 21));
  // Status byte 0x53 exceeds 4: the first of attribute bits 26-28 set (27) gives 3 + 4 + 2.
  EXPECT_EQ(Ext_Obj_Comm_Status[7][0], 9);
  EXPECT_EQ(Ext_Obj_Comm_Status[7][1], 0xAB);
  EXPECT_EQ(SYS_LinkReg(40, 0x50)->address, 0u);  // past the table

  // A special number re-pointed onto a marked link serves itself.
  RCB* one = SYS_LinkReg(1, 0x50);
  SYS_ChgLink(one, 1005, 0x50);
  EXPECT_EQ(one->address, 1005u);
  SYS_ModLink(plain, 16);
  EXPECT_EQ(plain->address, ADDR + 16);
  EXPECT_EQ(plain->base, ADDR);
}

// A row number with no table behind it (a screen program without external
// references) or far past the table resolves to no address.
TEST_F(RegLink, RowsWithoutATableResolveToNothing) {
  for (uint32_t link : {2u, 31u, 1023u}) EXPECT_EQ(SYS_LinkReg(link, 0x50)->address, 0u) << link;
  rows({{ADDR, 0}});
  EXPECT_EQ(SYS_LinkReg(2, 0x50)->address, ADDR);
  EXPECT_EQ(SYS_LinkReg(3, 0x50)->address, 0u);
  EXPECT_EQ(SYS_LinkReg(1023, 0x50)->address, 0u);
}

TEST_F(RegLink, TimeZoneAndUtcSpecials) {
  rows({{RCB_SP_TIMEZONE, 0}, {RCB_SP_UTC_TIME, 0}, {RCB_SP_UTC_DATE, 0}});
  // A time record: seconds, minutes, hours.
  RCB* tz = SYS_LinkReg(2, 0x8006);
  plc_reg[REGW_TIMEZONE] = static_cast<uint16_t>(-90);
  int16_t words[3];
  SYS_ReadReg(words, tz, 6);
  EXPECT_EQ(words[0], 0);
  EXPECT_EQ(words[1], -30);
  EXPECT_EQ(words[2], -1);
  const int16_t set[3] = {0, 30, 2};
  UtcUpdated = 0;
  SYS_WriteReg(tz, set, 6);
  EXPECT_EQ(static_cast<int16_t>(plc_reg[REGW_TIMEZONE]), 150);
  EXPECT_EQ(UtcUpdated, 1);
  for (uint32_t link : {3u, 4u}) {
    UtcUpdated = 0;
    RCB* r = SYS_LinkReg(link, 0x8006);
    const uint16_t v[3] = {11, 12, 13};
    SYS_WriteReg(r, v, 6);
    EXPECT_EQ(UtcUpdated, 1) << link;
    uint32_t first = REGW_UTC + (link == 3 ? 0 : 3);
    EXPECT_EQ(plc_reg[first + 2], 13) << link;
  }
  // An impossible time or date is not taken: the UTC words keep what they
  // hold and no re-derivation of the local time is asked for.
  struct Bad {
    uint32_t link;
    uint16_t v[3];
  };
  const Bad bad[] = {{3, {0, 0, 24}},    {3, {60, 0, 0}},   {3, {0, 60, 0}},     {4, {31, 4, 2024}},
                     {4, {29, 2, 2023}}, {4, {1, 13, 2024}}, {4, {0, 1, 2024}}, {4, {1, 1, 2037}}};
  for (const Bad& b : bad) {
    const uint16_t before[6] = {plc_reg[REGW_UTC],     plc_reg[REGW_UTC + 1], plc_reg[REGW_UTC + 2],
                                plc_reg[REGW_UTC + 3], plc_reg[REGW_UTC + 4], plc_reg[REGW_UTC + 5]};
    UtcUpdated = 0;
    SYS_WriteReg(SYS_LinkReg(b.link, 0x8006), b.v, 6);
    EXPECT_EQ(UtcUpdated, 0) << b.v[0] << " " << b.v[1] << " " << b.v[2];
    for (int k = 0; k < 6; ++k) EXPECT_EQ(plc_reg[REGW_UTC + k], before[k]) << k;
  }
  UtcUpdated = 0;
  const uint16_t leapDay[3] = {29, 2, 2024};
  SYS_WriteReg(SYS_LinkReg(4, 0x8006), leapDay, 6);
  EXPECT_EQ(UtcUpdated, 1);
  EXPECT_EQ(plc_reg[REGW_UTC + 3], 29);
}

// Flag words, MAC texts and the kernel revision text read from where the
// network side, the identity record and the hardware check keep them.
TEST_F(RegLink, FlagWordsMacTextsAndKernelRevision) {
  std::vector<uint8_t> id(TINY_IMAGE_SIZE, 0);
  const uint8_t macs[12] = {0x02, 0x50, 0x4E, 0x01, 0x02, 0x03, 0x02, 0x50, 0x4E, 0xA0, 0xB0, 0xC0};
  std::copy(macs, macs + 12, id.begin() + TINY_MAC);
  root_.writeFile("/mnt/cfg/TINYIMGE.BIN", id);
  root_.setUname("Linux panel 2.6 #1");  // an odd text: build 0, the text kept
  SYS_HardwareCheck();
  Dpr_Configuration[1].dhcpEnabled = 1;
  Dpr_Configuration[1].protocolEnables = PE_MODBUS | PE_HTTP;
  Dpr_Configuration[1].serviceOptions = SO_DNS;

  rows({{RCB_SP_FLAGS0, 0}, {RCB_SP_FLAGS1, 0}, {RCB_SP_MAC0, 0}, {RCB_SP_MAC1, 0}, {RCB_SP_KERNEL, 0}});
  RCB* flags1 = SYS_LinkReg(3, 0x8004);
  uint8_t f[4];
  SYS_ReadReg(f, flags1, 4);
  EXPECT_EQ(std::vector<uint8_t>(f, f + 4), (std::vector<uint8_t>{1, PE_MODBUS | PE_HTTP, 0, SO_DNS}));
  const uint8_t set[4] = {0, PE_SRTP, AO_ADDR_REG, SO_NTP};
  SYS_WriteReg(SYS_LinkReg(2, 0x8004), set, 4);
  EXPECT_EQ(Dpr_Configuration[0].protocolEnables, PE_SRTP);
  EXPECT_EQ(Dpr_Configuration[0].addressOptions, AO_ADDR_REG);
  EXPECT_EQ(Dpr_Configuration[0].serviceOptions, SO_NTP);
  EXPECT_EQ(Dpr_Configuration[1].protocolEnables, PE_MODBUS | PE_HTTP) << "interface 1 untouched";

  char text[20];
  for (auto [link, want] : {std::pair{4u, "02:50:4E:01:02:03"}, std::pair{5u, "02:50:4E:A0:B0:C0"}}) {
    RCB* mac = SYS_LinkReg(link, 0x8014);
    std::memset(text, 0x55, sizeof text);
    SYS_ReadReg(text, mac, sizeof text);
    EXPECT_STREQ(text, want);
    SYS_WriteReg(mac, "11:11:11:11:11:11", 18);  // read-only
    SYS_ReadReg(text, mac, sizeof text);
    EXPECT_STREQ(text, want);
  }

  RCB* rev = SYS_LinkReg(6, 0x800A);
  std::memset(text, 0x55, sizeof text);
  SYS_ReadReg(text, rev, 10);
  EXPECT_STREQ(text, "2.6");
  EXPECT_EQ(KernelBuildNumber(), 0);
}

}  // namespace
