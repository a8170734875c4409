// Start-up check of the retained tables: bounds, CRCs, group resets, register
// repairs and the mirrors in system registers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "support/devroot.h"
#include "support/tables.h"

namespace {

using tables::Body;

// A screen program body that asks for fonts (32-bit field at 20 set, 16-bit
// field at 8 of 24 or more).
Body ScreenUsingFonts(bool fonts) {
  Body b = tables::Pattern(40, 3);
  // Both variants carry 24 here, the lowest value that counts, so the 32-bit field alone decides
  // whether the fonts are judged.
  UTIL_PutWord(b.data() + 8, 24);
  UTIL_PutDword(b.data() + 20, fonts ? 1 : 0);
  return b;
}

// Builds an application in which every table passes its check. Some sizes matter to the tests: the
// security block's 80 bytes are the most that is accepted, and the two bitmaps add up to the 1200
// expected as the bitmap total.
tables::App FullApp() {
  tables::App a;
  a.ladder = tables::LadderBody({0x400, 0x401, tables::END}, 0xBF);  // every feature table
  a.io = tables::Pattern(60, 1);
  a.net = tables::Pattern(34, 2);
  a.force = {2, 0, 1, 0, 0x10, 0x04, 0x20, 0x04};
  a.security = tables::Pattern(80, 4);
  a.screen = ScreenUsingFonts(true);
  a.strings = tables::Pattern(100, 5);
  a.texts = tables::Pattern(90, 6);
  a.fonts = tables::Pattern(300, 7);
  a.protocols = tables::Pattern(70, 8);
  a.sms = tables::Pattern(20, 9);
  a.datalog = tables::Pattern(30, 10);
  a.canopen = tables::Pattern(40, 11);
  a.report = tables::Pattern(50, 12);
  a.recipes = tables::Pattern(60, 13);
  a.logins = tables::Pattern(70, 14);
  a.mqtt = tables::Pattern(80, 15);
  a.bitmaps = {{0, tables::Pattern(500, 16)}, {3, tables::Pattern(700, 17)}};
  return a;
}

// Holds a healthy application and the checks that tell a reset group from a kept one. The "kept"
// checks compare with app_, so a test that changes app_ must install it again before the start-up
// check runs.
class NvramTest : public PanelTest {
 protected:
  // Tests also call this in the middle of their bodies to get healthy tables again. The wipe comes
  // before the install so that nothing a previous case damaged or reset is carried over.
  void SetUp() override {
    PanelTest::SetUp();
    tables::Wipe();
    app_ = FullApp();
    tables::Install(app_);
    // These registers get values the start-up check accepts, so a case sees no repair except the
    // one it provokes. Register 167, for example, holds 10, and its accepted range is 2 to 50.
    SysReg(61) = 1;
    SysReg(29) = 5;
    SysReg(32) = 16;
    SysReg(137) = 500;
    SysReg(186) = 15;
    SysReg(167) = 10;
  }

  static uint16_t Crc(const uint8_t* block) { return NvHdr_Crc(block); }
  static uint32_t Len(const uint8_t* block) { return NvHdr_Length(block); }
  // Registers are 16-bit words, so word n starts at byte 2n.
  static uint8_t* Regs(uint32_t word) { return PlcRegBytes() + 2 * word; }

  // Application group after a corrupt reset: defaults behind zero headers,
  // except the force table and the CANopen table.
  void ExpectApplicationCleared() {
    EXPECT_TRUE(SysReg(4) & 0x04);
    EXPECT_EQ(SysReg(5), 0);
    // A zero length is itself a reason for a reset, as the I/O configuration case below shows.
    // That is why a cleared group is reported again at the next start instead of passing as an
    // empty application.
    for (const uint8_t* b : {ladder_bl, io_config_bl, net_config_bl, promgr_table_bl,
                             sms_table_bl, datalog_table, report_table, recipe_tbl, login_tbl,
                             mqtt_tbl}) {
      EXPECT_EQ(Crc(b), 0);
      EXPECT_EQ(Len(b), 0u);
    }
    // The two bytes form the word 9, the end token, so even behind a zero header the ladder area
    // holds a program that ends at once.
    EXPECT_EQ(ladder[0], 0x09);
    EXPECT_EQ(ladder[1], 0x00);
    EXPECT_EQ(std::memcmp(io_config_bl + 8, io_config_default, 12), 0);
    EXPECT_EQ(net_config_bl[8 + 6], 0x40);
    // Unlike the tables above, this default has a real length and a matching CRC, so it passes
    // when it is judged.
    EXPECT_EQ(Len(copendnet_tbl), 8u);
    EXPECT_EQ(Crc(copendnet_tbl), tables::RefCrc16(tables::App::Empty()));
    // The force table has no header in front of it: its length is in registers 15 and 16 and its
    // CRC in register 25. Cleared, it is four zero bytes with a CRC that matches them.
    EXPECT_EQ(SysRegDword(15), 4u);
    EXPECT_EQ(SysReg(25), tables::RefCrc16(Body(4, 0)));
    EXPECT_EQ(plc_reg[REGW_FORCE_TABLE], 0);
    EXPECT_EQ(SysRegDword(21), 0u);
    EXPECT_EQ(SysReg(28), 0);
    EXPECT_EQ(Regs(REGW_SECURITY)[0], 0);
    // Mirrors follow the headers; the data log keeps complements.
    EXPECT_EQ(SysReg(23), 0);
    EXPECT_EQ(SysRegDword(11), 0u);
    EXPECT_EQ(SysRegDword(17), 0u);
    // The complement of a zero length is 0xFFFFFFFF and that of a zero CRC is 0xFFFF, so a cleared
    // data log reads as all ones here.
    EXPECT_EQ(SysRegDword(145), 0xFFFFFFFFu);
    EXPECT_EQ(SysReg(148), 0xFFFF);
    // A ladder of length 0 has no feature tail, so the feature word falls to 0 with it.
    EXPECT_EQ(NV_EditorFeatures, 0u);
  }

  void ExpectApplicationKept() {
    EXPECT_FALSE(SysReg(4) & 0x04);
    EXPECT_EQ(Len(ladder_bl), app_.ladder.size());
    EXPECT_EQ(std::memcmp(ladder, app_.ladder.data(), app_.ladder.size()), 0);
    EXPECT_EQ(Len(io_config_bl), app_.io.size());
    EXPECT_EQ(Len(mqtt_tbl), app_.mqtt.size());
  }

  void ExpectScreenKept() {
    EXPECT_FALSE(SysReg(4) & 0x4000);
    EXPECT_EQ(Len(vkt_pgm_bl), app_.screen.size());
    EXPECT_EQ(Len(font_table_bl), app_.fonts.size());
    // A map entry takes 8 bytes, the CRC at 0 and the length at 4, so the length of slot 3 is at 3
    // * 8 + 4 = 28. A reset would have left 8 there instead of 700.
    EXPECT_EQ(UTIL_GetDword(ram_map_tbl + 3 * 8 + 4), 700u);
  }

  void ExpectScreenCleared() {
    EXPECT_TRUE(SysReg(4) & 0x4000);
    for (const uint8_t* b : {vkt_pgm_bl, text_table_bl, string_table_bl, font_table_bl}) {
      EXPECT_EQ(Len(b), 0u);
      EXPECT_EQ(Crc(b), 0);
    }
    EXPECT_EQ(std::memcmp(bmp_table, graph_default, 8), 0);
    // All 64 slots get the 8-byte default, including those the application never filled, and each
    // map entry must match the bytes in its slot.
    for (uint32_t n = 0; n < 64; ++n) {
      const uint8_t* slot = bmp_table + n * NV_BMP_SLOT_SIZE;
      EXPECT_EQ(UTIL_GetDword(ram_map_tbl + 8 * n), crc16(slot, 8)) << n;
      EXPECT_EQ(UTIL_GetDword(ram_map_tbl + 8 * n + 4), 8u) << n;
    }
    // The total stays 0 although each slot entry says 8. A zero total fails the check, so the
    // screen group is reported again at the next start.
    EXPECT_EQ(UTIL_GetDword(ram_map_tbl + NV_MAP_TOTAL + 4), 0u);
    EXPECT_EQ(std::memcmp(rom_map_tbl, ram_map_tbl, NV_MAP_SIZE), 0);
    EXPECT_EQ(SysRegDword(113), 0u);
    EXPECT_EQ(SysRegDword(117), 0u);
  }

  tables::App app_;
};

TEST_F(NvramTest, HealthyApplicationPassesAndMirrorsHeaders) {
  // The first argument forces defaults, the second tells of an aborted application download and
  // the third of an aborted graphics download. The result is 1 only when defaults were forced; a
  // group reset because of damage still returns 0.
  EXPECT_EQ(nvram_init(0, 0, 0), 0);
  ExpectApplicationKept();
  ExpectScreenKept();
  EXPECT_EQ(NV_EditorFeatures, 0xBFu);
  EXPECT_EQ(SysReg(23), tables::RefCrc16(app_.ladder));
  EXPECT_EQ(SysRegDword(11), app_.ladder.size());
  EXPECT_EQ(SysReg(26), tables::RefCrc16(app_.io));
  EXPECT_EQ(SysRegDword(19), 34u);
  EXPECT_EQ(SysReg(125), tables::RefCrc16(app_.screen));
  EXPECT_EQ(SysRegDword(117), 1200u);  // bitmap total
  EXPECT_EQ(SysReg(129), tables::RefCrc16(app_.fonts));
  EXPECT_EQ(SysRegDword(143), app_.sms.size());
  EXPECT_EQ(std::memcmp(io_force, app_.force.data(), app_.force.size()), 0);
}

// One way to damage the healthy application and the group that must be reset for it. Each case
// flags exactly one group, so the other must come through unchanged.
struct Damage {
  const char* what;
  std::function<void()> apply;
  bool appReset;
  bool screenReset;
};

TEST_F(NvramTest, EachDamagedTableResetsItsGroup) {
  // Changes the first byte of the body and leaves the header alone. A CRC-16 detects any change
  // confined to one byte, so the stored CRC is sure to mismatch.
  auto corrupt = [](uint8_t* block) { block[NV_HDR] ^= 0x55; };
  // The zero-length I/O configuration and the oversized ladder carry a CRC computed for their new
  // length, so only the length rule can reject them. Slot 63 holds no bitmap of the application,
  // which shows that entries of unused slots are judged too.
  const Damage cases[] = {
      {"I/O configuration of length 0",
       [] { NvHdr_Set(io_config_bl, crc16(nullptr, 0), 0); }, true, false},
      {"I/O configuration CRC", [&] { corrupt(io_config_bl); }, true, false},
      {"ladder above its bound",
       [] { NvHdr_Set(ladder_bl, crc16(ladder, NV_LADDER_BOUND + 1), NV_LADDER_BOUND + 1); },
       true, false},
      {"ladder CRC", [] { ladder[0] ^= 1; }, true, false},
      {"force table CRC", [] { SysReg(25) ^= 1; }, true, false},
      {"force table above 256 bytes", [] { SysRegSetDword(15, 257); }, true, false},
      {"security block above 80 bytes", [] { SysRegSetDword(21, 81); }, true, false},
      {"protocol drivers", [&] { corrupt(promgr_table_bl); }, true, false},
      {"SMS", [&] { corrupt(sms_table_bl); }, true, false},
      {"data log", [&] { corrupt(datalog_table); }, true, false},
      {"CANopen", [&] { corrupt(copendnet_tbl); }, true, false},
      {"report", [&] { corrupt(report_table); }, true, false},
      {"recipes", [&] { corrupt(recipe_tbl); }, true, false},
      {"logins", [&] { corrupt(login_tbl); }, true, false},
      {"MQTT", [&] { corrupt(mqtt_tbl); }, true, false},
      {"screen program", [&] { corrupt(vkt_pgm_bl); }, false, true},
      {"screen program above 1 MB",
       [] { NvHdr_Set(vkt_pgm_bl, 0, NV_SCREEN_BOUND + 1); }, false, true},
      {"text table", [&] { corrupt(text_table_bl); }, false, true},
      {"string table", [&] { corrupt(string_table_bl); }, false, true},
      {"bitmap total 0", [] { UTIL_PutDword(rom_map_tbl + NV_MAP_TOTAL + 4, 0); }, false, true},
      {"bitmap slot 3", [] { bmp_table[3 * NV_BMP_SLOT_SIZE + 10] ^= 1; }, false, true},
      {"bitmap slot 63 entry above a slot",
       [] { UTIL_PutDword(rom_map_tbl + 63 * 8 + 4, NV_BMP_SLOT_SIZE + 1); }, false, true},
      {"fonts used by the screen program", [&] { corrupt(font_table_bl); }, false, true},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    SetUp();
    d.apply();
    EXPECT_EQ(nvram_init(0, 0, 0), 0);
    if (d.appReset) ExpectApplicationCleared();
    else ExpectApplicationKept();
    if (d.screenReset) ExpectScreenCleared();
    else ExpectScreenKept();

    // The next start sees the same tables: the reset group stays reported,
    // the other group still passes, nothing else changes.
    SysReg(4) = 0;
    // Register 4 was cleared just before, so a fault bit found now was set by this second check
    // and is not left over from the first.
    EXPECT_EQ(nvram_init(0, 0, 0), 0);
    if (d.appReset) ExpectApplicationCleared();
    else ExpectApplicationKept();
    if (d.screenReset) ExpectScreenCleared();
    else ExpectScreenKept();
  }
}

TEST_F(NvramTest, TablesOutsideTheFeaturesAreNotJudged) {
  struct Case {
    const char* what;
    Body ladder;
  } cases[] = {
      {"no feature bits", tables::LadderBody({0x400, tables::END}, 0)},
      {"last byte 0xFF", tables::LadderBody({0x400, tables::END, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF})},
      {"shorter than the feature tail", {0x09, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    app_.ladder = c.ladder;
    // Installing again gives the new ladder a matching header. Otherwise the ladder itself would
    // fail and reset the group, which would hide what the case is about.
    tables::Install(app_);
    // All eight optional tables are damaged at once; if even one were judged, the application bit
    // in register 4 would be set.
    for (uint8_t* b : {promgr_table_bl, sms_table_bl, datalog_table, copendnet_tbl, report_table,
                       recipe_tbl, login_tbl, mqtt_tbl})
      b[NV_HDR] ^= 0x55;
    EXPECT_EQ(nvram_init(0, 0, 0), 0);
    EXPECT_FALSE(SysReg(4) & 0x04);
    EXPECT_EQ(NV_EditorFeatures, 0u);
  }
  // Fonts are not judged for a screen program that uses none.
  SetUp();
  app_.screen = ScreenUsingFonts(false);
  tables::Install(app_);
  font_table_bl[NV_HDR] ^= 1;
  EXPECT_EQ(nvram_init(0, 0, 0), 0);
  EXPECT_FALSE(SysReg(4) & 0x4000);
}

TEST_F(NvramTest, FeatureWordComesFromTheProgramTail) {
  struct Case {
    Body ladder;
    uint32_t features;
  } cases[] = {
      {tables::LadderBody({tables::END}, 0x12345678), 0x12345678},
      {tables::LadderBody({}, 0x8001), 0x8001},                      // exactly 9 bytes
      {{1, 2, 3, 4, 5, 6, 7, 8}, 0},                                 // 8 bytes: no tail
      {{}, 0},
      {tables::LadderBody({tables::END, 0x00FE}), 0},                // last byte 0xFE
  };
  for (const Case& c : cases) {
    // A stale non-zero value shows that a program without a tail sets the word to 0 rather than
    // leaving it as it was.
    NV_EditorFeatures = 0xDEAD;
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!c.ladder.empty()) std::memcpy(ladder, c.ladder.data(), c.ladder.size());
    // The CRC is left at 0 because the feature word is read from the length and the program bytes
    // alone.
    NvHdr_Set(ladder_bl, 0, static_cast<uint32_t>(c.ladder.size()));
    nv_get_features();
    EXPECT_EQ(NV_EditorFeatures, c.features) << c.ladder.size();
  }
}

TEST_F(NvramTest, RunModeStartKeepsTheApplicationButAskedResetsHappen) {
  io_config_bl[NV_HDR] ^= 1;
  SysReg(5) = 2;
  // In run mode the damaged I/O table neither resets the group nor sets its fault bit, and the
  // controller stays in run mode.
  EXPECT_EQ(nvram_init(0, 0, 0), 0);
  EXPECT_EQ(SysReg(5), 2);
  EXPECT_FALSE(SysReg(4) & 0x04);
  EXPECT_EQ(Len(ladder_bl), app_.ladder.size());
  ExpectScreenKept();

  // An aborted application download in run mode: its half-written table must
  // not stay in the running scan.
  SetUp();
  // Filling the header as well gives a length of 0xFFFFFFFF. Run mode alone would leave this table
  // in place; the second argument of the call below makes the reset happen, and it also takes the
  // controller out of run mode.
  std::memset(ladder_bl, 0xFF, 1024);
  SysReg(5) = 2;
  EXPECT_EQ(nvram_init(0, 1, 0), 0);
  ExpectApplicationCleared();
  ExpectScreenKept();

  // An aborted graphics download resets the screen group only.
  SetUp();
  SysReg(5) = 2;
  EXPECT_EQ(nvram_init(0, 0, 1), 0);
  ExpectScreenCleared();
  ExpectApplicationKept();
  // A screen reset does not touch the mode, so the controller goes on running its program.
  EXPECT_EQ(SysReg(5), 2);
}

TEST_F(NvramTest, ForcedDefaultsAreValidAtTheNextStart) {
  // Defaults can be forced by the first argument or by the firmware load flag; both ways must give
  // the same result.
  for (int viaFirmwareFlag = 0; viaFirmwareFlag < 2; ++viaFirmwareFlag) {
    SCOPED_TRACE(viaFirmwareFlag);
    SetUp();
    SysReg(5) = 2;
    SysReg(164) = 0x20;
    SysReg(180) = 1;
    io_config_bl[NV_HDR] ^= 1;  // damage is irrelevant with force
    fwload_set_def = static_cast<uint8_t>(viaFirmwareFlag);
    EXPECT_EQ(nvram_init(viaFirmwareFlag ? 0 : 1, 0, 0), 1);
    // The flag is used up by the start that acts on it; left set, it would wipe the application
    // again at every start.
    EXPECT_EQ(fwload_set_def, 0);
    EXPECT_EQ(SysReg(5), 0);
    EXPECT_EQ(SysReg(164), 0);
    EXPECT_EQ(SysReg(180), 0);
    EXPECT_EQ(SysReg(169), 0x7FFF);
    EXPECT_EQ(SysReg(170), 0x8000);
    EXPECT_EQ(SysReg(167), 2);
    // 0x4004 joins the application bit 0x04 and the screen bit 0x4000. Defaults that were asked
    // for are not a fault, so neither is set.
    EXPECT_FALSE(SysReg(4) & 0x4004);
    // Forced defaults get real lengths and CRCs, where a reset after damage leaves zero headers.
    // This lets the second start below pass without a report.
    EXPECT_EQ(Len(ladder_bl), 2u);
    EXPECT_EQ(Crc(ladder_bl), tables::RefCrc16(Body{0x09, 0x00}));
    EXPECT_EQ(SysRegDword(11), 2u);
    EXPECT_EQ(Len(io_config_bl), 12u);
    EXPECT_EQ(Len(net_config_bl), 34u);
    EXPECT_EQ(SysRegDword(21), 80u);
    EXPECT_EQ(Len(vkt_pgm_bl), 8u);
    EXPECT_EQ(UTIL_GetDword(rom_map_tbl + NV_MAP_TOTAL + 4), 8u);
    // The data log default is 8 bytes long, kept as its complement 0xFFFFFFF7.
    EXPECT_EQ(SysRegDword(145), ~8u);

    SysReg(4) = 0;
    EXPECT_EQ(nvram_init(0, 0, 0), 0);
    EXPECT_EQ(SysReg(4) & 0x4004, 0);
    EXPECT_EQ(Len(ladder_bl), 2u);
  }
}

TEST_F(NvramTest, RegisterRepairs) {
  struct Case {
    int reg;
    uint16_t bad, repaired;
  } cases[] = {
      {5, 3, 0},     {32, 0, 16},  {32, 41, 16},   {33, 2, 0},    {31, 128, 0},
      {137, 499, 500}, {173, 2, 0}, {180, 3, 0},   {183, 2, 1},   {185, 2, 0},
      {186, 4, 15},  {186, 1201, 15}, {152, 4, 0}, {167, 1, 2},   {167, 51, 2},
      {30, 5, 0},
  };
  // The bad values mostly lie just outside a limit, and the repair is a fixed default rather than
  // the nearest limit: 41 in register 32 becomes 16, not 40.
  for (const Case& c : cases) {
    SetUp();
    SysReg(c.reg) = c.bad;
    nvram_init(0, 0, 0);
    EXPECT_EQ(SysReg(c.reg), c.repaired) << "register " << c.reg;
  }
  // Values in range stay.
  SetUp();
  // These are the highest values accepted; one more in any of them is repaired, as the cases above
  // show.
  SysReg(186) = 1200;
  SysReg(167) = 50;
  SysReg(32) = 40;
  nvram_init(0, 0, 0);
  EXPECT_EQ(SysReg(186), 1200);
  EXPECT_EQ(SysReg(167), 50);
  EXPECT_EQ(SysReg(32), 40);

  // Network ID: register 61 first, then 29 against 128 minus 61; a repaired
  // ID is reported in bit 0x20 of register 4.
  struct NetCase {
    uint16_t sr61, sr29, want61, want29;
    bool reported;
  } netCases[] = {
      {0, 0, 1, 127, true},
      {8, 121, 8, 120, true},
      {8, 120, 8, 120, false},
  };
  // The order shows in the first case: 61 goes from 0 to 1, and only then is the limit for 29
  // worked out as 128 - 1 = 127. With 61 at 8 the limit is 120, so 121 is lowered to it and 120
  // stays.
  for (const NetCase& c : netCases) {
    SCOPED_TRACE(testing::Message() << "61=" << c.sr61 << " 29=" << c.sr29);
    SetUp();
    SysReg(61) = c.sr61;
    SysReg(29) = c.sr29;
    nvram_init(0, 0, 0);
    EXPECT_EQ(SysReg(61), c.want61);
    EXPECT_EQ(SysReg(29), c.want29);
    EXPECT_EQ((SysReg(4) & 0x20) != 0, c.reported);
  }

  // Always: on-line programming control word cleared, bits 14 and 15 of 154 cleared.
  SetUp();
  plc_reg[REGW_OLP_CONTROL] = 0x1234;
  SysReg(154) = 0xFFFF;
  nvram_init(0, 0, 0);
  EXPECT_EQ(plc_reg[REGW_OLP_CONTROL], 0);
  // 0xFFFF without its two top bits is 0x3FFF; the other fourteen bits must survive.
  EXPECT_EQ(SysReg(154), 0x3FFF);
}

}  // namespace
