// Program images on internal flash: ladder.pgm, config.pgm and the network
// configuration file; the IEC application carried in the ladder program.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <iterator>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/services/sys_services.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_image.h"
#include "iec/corvane.h"
#include "ladder/lad_decode.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/tables.h"

namespace {

using tables::Body;

// Paths as the code under test sees them. The tests reach the same files through root_, which maps
// a path to its place on the host.
constexpr const char* kLadder = "/mnt/cfg/ladder.pgm";
constexpr const char* kConfig = "/mnt/cfg/config.pgm";
constexpr const char* kNet = "/mnt/cfg/netconfig.pgm";

// Builds an application whose tables each get a different seed offset, so a body loaded into the
// wrong table fails the comparison. Only the screen, fonts and MQTT bodies grow with big;
// app.force is left as App sets it up.
tables::App SampleApp(uint8_t seed, size_t big = 300) {
  tables::App a;
  a.ladder = tables::LadderBody({0x400, 0x401, tables::END}, 0x8001);
  a.ladder.insert(a.ladder.begin(), 4, seed);  // keeps programs of two apps apart
  a.io = tables::Pattern(60, seed + 1);
  a.net = tables::Pattern(34, seed + 2);
  a.security = tables::Pattern(80, seed + 4);
  a.screen = tables::Pattern(big, seed + 5);
  a.strings = tables::Pattern(100, seed + 6);
  a.texts = tables::Pattern(90, seed + 7);
  a.fonts = tables::Pattern(big, seed + 8);
  a.protocols = tables::Pattern(70, seed + 9);
  a.sms = tables::Pattern(21, seed + 10);  // odd length
  a.datalog = tables::Pattern(30, seed + 11);
  a.parm = tables::Pattern(16, seed + 12);
  a.canopen = tables::Pattern(40, seed + 13);
  a.report = tables::Pattern(50, seed + 14);
  a.recipes = tables::Pattern(60, seed + 15);
  a.logins = tables::Pattern(70, seed + 16);
  a.mqtt = tables::Pattern(big, seed + 17);
  a.bitmaps = {{0, tables::Pattern(1500, seed + 18)}};
  return a;
}

// The header and body of a table equal the description's.
bool Holds(const uint8_t* block, const Body& body) {
  // Block() puts the header in front of the body, so this one comparison also covers the stored
  // length and CRC. Bytes behind the block are ignored.
  Body want = tables::Block(body);
  return std::memcmp(block, want.data(), want.size()) == 0;
}

// Which of the two applications the tables hold: 0, 1, or -1 when neither
// whole (a mixture or damage).
int WhichApp(const tables::App* apps[2]) {
  for (int i = 0; i < 2; ++i) {
    const tables::App& a = *apps[i];
    // The security block has no header in memory: its bytes lie in the registers, with the length
    // in SysReg(21) and the CRC in SysReg(28). That is why it is compared apart from the Holds()
    // tables.
    const uint8_t* sec = PlcRegBytes() + 2 * REGW_SECURITY;
    bool whole = Holds(ladder_bl, a.ladder) && Holds(io_config_bl, a.io) &&
                 Holds(net_config_bl, a.net) && Holds(vkt_pgm_bl, a.screen) &&
                 Holds(string_table_bl, a.strings) && Holds(text_table_bl, a.texts) &&
                 Holds(font_table_bl, a.fonts) && Holds(promgr_table_bl, a.protocols) &&
                 Holds(sms_table_bl, a.sms) && Holds(datalog_table, a.datalog) &&
                 Holds(flash_parm_tbl, a.parm) && Holds(copendnet_tbl, a.canopen) &&
                 Holds(report_table, a.report) && Holds(recipe_tbl, a.recipes) &&
                 Holds(login_tbl, a.logins) && Holds(mqtt_tbl, a.mqtt) &&
                 std::memcmp(sec, a.security.data(), a.security.size()) == 0 &&
                 SysReg(21) == a.security.size() && SysReg(28) == tables::RefCrc16(a.security) &&
                 std::memcmp(rom_map_tbl, tables::BitmapMap(a).data(), NV_MAP_SIZE) == 0 &&
                 std::memcmp(bmp_table, a.bitmaps.at(0).data(), a.bitmaps.at(0).size()) == 0;
    if (whole) return i;
  }
  return -1;
}

// Starts each test with wiped tables, a zero status word and the IEC runtime off, so status bits
// and table contents seen later come from the test itself.
class ProgramImageTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    tables::Wipe();
    PersStatus_Put(0);
    Corvane_SetRuntime(0);
    // The register image exists, as on a unit after its first start: saving
    // the application also saves the registers.
    CrtAutoSaveRegFile();
  }
  void TearDown() override {
    CorvaneStop();
    PanelTest::TearDown();
  }
  mode_t Mode(const char* path) {
    struct stat st;
    EXPECT_EQ(stat(root_.host(path).c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  // Returns the names in the fixed order of the list, so results compare directly with a literal
  // vector. The .new files and pgm.commit are listed too: a result of just the three .pgm names
  // also shows that no working file of a save is left. bmpslots.pgm is not looked for.
  std::vector<std::string> CfgFiles() {
    std::vector<std::string> names;
    for (const char* n : {"ladder.pgm", "config.pgm", "netconfig.pgm", "pgm.commit",
                          "ladder.pgm.new", "config.pgm.new", "netconfig.pgm.new"})
      if (root_.exists(std::string("/mnt/cfg/") + n)) names.push_back(n);
    return names;
  }
};

TEST_F(ProgramImageTest, SaveWritesTheFileFormatsAndLoadRestoresEveryTable) {
  tables::App app = SampleApp(0x20);
  tables::Install(app);
  StartWatchdog();
  ASSERT_NE(SaveProgram(), 0);
  EXPECT_EQ(PersStatus_Get(), 0);
  // The watchdog is held off around the long syncs of config.pgm and of the
  // bitmap-slot file, and runs again after each.
  EXPECT_EQ(root_.hostLog(), (std::vector<std::string>{"watchdog open", "watchdog timeout 5",
                                                       "watchdog magic close", "watchdog open",
                                                       "watchdog timeout 5", "watchdog magic close",
                                                       "watchdog open", "watchdog timeout 5"}));
  // The log above is two entries from StartWatchdog() and three (close, open, timeout) for each of
  // the two pauses, 2 + 3 + 3 = 8. The device must be open again once the save returns.
  EXPECT_GE(wdog, 0);
  StopWatchdog();

  // The expected files are built by the test support from the description, so these compare the
  // exact bytes on flash and not just what the loader accepts.
  EXPECT_EQ(root_.readFile(kLadder), tables::LadderPgm(app));
  EXPECT_EQ(root_.readFile(kConfig), tables::ConfigPgm(app));
  EXPECT_EQ(root_.readFile(kNet), tables::NetConfigPgm(app));
  for (const char* f : {kLadder, kConfig, kNet}) EXPECT_EQ(Mode(f), 0600u) << f;
  EXPECT_EQ(CfgFiles(), (std::vector<std::string>{"ladder.pgm", "config.pgm", "netconfig.pgm"}));

  tables::Wipe();
  // The security bytes are cleared by hand because they live among the registers. Bytes left there
  // by Install() could otherwise make the comparison pass without a load.
  std::memset(PlcRegBytes() + 2 * REGW_SECURITY, 0, 80);
  ASSERT_EQ(LoadProgram(), 1);
  EXPECT_TRUE(LadDecode_Info().built);  // the loaded ladder program is decoded for the scans
  // The block length counts bytes and the decoder counts 16-bit words, hence the division by two.
  EXPECT_EQ(LadDecode_Info().words, NvHdr_Length(ladder_bl) / 2);
  const tables::App* apps[2] = {&app, &app};
  EXPECT_EQ(WhichApp(apps), 0);
  EXPECT_EQ(PersStatus_Get(), 0);
  // A successful load leaves these eight register bytes zero; the damaged-file test checks that a
  // failed load leaves them as they were.
  EXPECT_EQ(std::memcmp(&plc_reg[REGW_WATCHBAT], "\0\0\0\0\0\0\0\0", 8), 0);

  // The loaded application (with the force table its registers bring) passes
  // the start-up check.
  SysRegSetDword(15, 4);
  // The force table's CRC is entered by hand from the description, together with the other
  // registers set here, before nvram_init() runs its check.
  SysReg(25) = tables::RefCrc16(app.force);
  SysReg(61) = 1;
  SysReg(29) = 1;
  EXPECT_EQ(nvram_init(0, 0, 0), 0);
  EXPECT_EQ(SysReg(4) & 0x4004, 0);
}

TEST_F(ProgramImageTest, BitmapSlotsBeyondTheStoredTotalSurviveARestart) {
  // Slots live at slot x 262,144; config.pgm keeps only the first T bytes.
  tables::App app = SampleApp(0x30);
  // Slot 40 starts at 40 x 262,144 = 10,485,760 and has an odd length. Slot 63 starts at
  // 16,515,072 and is completely full, so its last byte is the last of the 16,777,216-byte store.
  app.bitmaps = {{0, tables::Pattern(1000, 1)}, {40, tables::Pattern(3001, 2)},
                 {63, tables::Pattern(262144, 3)}};
  tables::Install(app);
  ASSERT_NE(SaveProgram(), 0);
  {
    std::vector<uint8_t> got = root_.readFile(kConfig), want = tables::ConfigPgm(app);
    // i stops at the first differing byte or at the end of the shorter file. Equal sizes together
    // with i == got.size() therefore mean identical files, and a failure names the offset.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(i, got.size()) << "first difference at " << i;  // format unchanged
  }
  tables::Wipe();
  ASSERT_EQ(LoadProgram(), 1);
  for (const auto& [slot, bytes] : app.bitmaps)
    EXPECT_EQ(std::memcmp(bmp_table + slot * NV_BMP_SLOT_SIZE, bytes.data(), bytes.size()), 0)
        << "slot " << slot;
  SysReg(61) = 1;
  SysReg(29) = 1;
  SysRegSetDword(15, 4);
  SysReg(25) = tables::RefCrc16(app.force);
  nvram_init(0, 0, 0);
  EXPECT_EQ(SysReg(4) & 0x4000, 0);  // every slot passes the start-up check

  // A damaged slot file is a failed application load.
  std::vector<uint8_t> f = root_.readFile("/mnt/cfg/bmpslots.pgm");
  ASSERT_GT(f.size(), 10u);
  // One missing byte must be enough to fail the load, and it is reported with the same bit, 0x100,
  // as damage in config.pgm.
  f.resize(f.size() - 1);
  root_.writeFile("/mnt/cfg/bmpslots.pgm", f);
  EXPECT_EQ(LoadProgram(), 0);
  EXPECT_NE(PersStatus_Get() & 0x100, 0);
}

TEST_F(ProgramImageTest, MissingFilesAreNotAnError) {
  tables::App app = SampleApp(0x30);
  tables::Install(app);
  // No program file has been written yet, so the load reports success and must leave the installed
  // tables alone.
  EXPECT_EQ(LoadProgram(), 1);
  const tables::App* apps[2] = {&app, &app};
  EXPECT_EQ(WhichApp(apps), 0);  // nothing changed

  // Files written before the network configuration had a file of its own.
  root_.writeFile(kLadder, tables::LadderPgm(app));
  root_.writeFile(kConfig, tables::ConfigPgm(app));
  tables::Wipe();
  EXPECT_EQ(LoadProgram(), 1);
  // The MQTT block is the last piece of config.pgm, so finding it intact shows that the load read
  // the file to its end although netconfig.pgm is absent.
  EXPECT_TRUE(Holds(mqtt_tbl, app.mqtt));
  EXPECT_EQ(PersStatus_Get(), 0);

  // Deleting with only config.pgm present.
  PLAT_Unlink(kLadder);
  EXPECT_EQ(DeleteProgram(), 1);
  EXPECT_FALSE(root_.exists(kConfig));
  // A second delete finds nothing to remove and still succeeds.
  EXPECT_EQ(DeleteProgram(), 1);
}

// Each case damages one file in one way and expects exactly one status bit: 0x40 for the ladder
// program, 0x100 for config.pgm and netconfig.pgm.
TEST_F(ProgramImageTest, DamagedFilesFailWithTheirStatusBit) {
  tables::App app = SampleApp(0x40);
  Body ladderFile = tables::LadderPgm(app);
  Body configFile = tables::ConfigPgm(app);
  // Header plus body, 8 + 300 = 308 bytes. Cutting half of that, 154, from the end of config.pgm
  // stops inside the MQTT body.
  const size_t mqttPiece = 8 + app.mqtt.size();

  // Takes the body by value, so the intact image stays usable for the other cases.
  auto cut = [](Body b, size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  // config.pgm with one NvBlockHdr piece's length replaced. Pieces in order:
  // I/O, security, screen, map, store, strings ...
  auto withStringsLength = [&](uint32_t len) {
    Body b = configFile;
    // Offset of the strings header: I/O 68, security 84, screen 308, map 520 and store 1500 add up
    // to 2480. The security piece has a 4-byte header where the others have 8. The length is the
    // second dword of the strings header, at 2484.
    size_t at = 8 + app.io.size() + 4 + app.security.size() + 8 + app.screen.size() + 520 + 1500;
    UTIL_PutDword(b.data() + at + 4, len);
    return b;
  };
  auto withSecurityLength = [&](uint16_t len) {
    Body b = configFile;
    UTIL_PutWord(b.data() + 8 + app.io.size(), len);
    // Eight bytes are added behind the original 80 so that the body really is 88 long and the
    // following pieces still start where the length says. The refusal then comes from the 80-byte
    // limit and not from pieces out of step.
    b.insert(b.begin() + 8 + app.io.size() + 4 + 80, 8, 0x77);
    return b;
  };
  auto withBitmapTotal = [&](uint32_t total) {
    Body b = configFile;
    // The total is the last dword of the 520-byte map piece, at 460 + 516 = 976. The case below
    // stores 16,777,217, one more than 64 slots of 262,144 bytes.
    UTIL_PutDword(b.data() + 8 + app.io.size() + 84 + 8 + app.screen.size() + 516, total);
    return b;
  };
  Body badCrc = ladderFile;
  badCrc.back() ^= 1;
  // With the 8-byte header this length gives NV_LADDER_SIZE + 1, one byte more than the table.
  // Only 16 body bytes follow, so the file is also shorter than it claims.
  Body tooLong = tables::BlockWith(0, NV_LADDER_SIZE - 7, Body(16, 1));

  // An empty net means that no netconfig.pgm exists for the case. bit is compared with the whole
  // status word, so an additional bit fails the case too.
  struct Case {
    const char* what;
    Body ladder, config, net;
    uint16_t bit;
  } cases[] = {
      {"ladder one byte short", cut(ladderFile, 1), configFile, {}, 0x40},
      {"ladder header cut", Body(ladderFile.begin(), ladderFile.begin() + 5), configFile, {}, 0x40},
      {"ladder CRC", badCrc, configFile, {}, 0x40},
      {"ladder longer than its table", tooLong, configFile, {}, 0x40},
      {"config one byte short", ladderFile, cut(configFile, 1), {}, 0x100},
      {"config cut inside the MQTT piece", ladderFile, cut(configFile, mqttPiece / 2), {}, 0x100},
      {"config cut in the first header", ladderFile, Body(configFile.begin(), configFile.begin() + 3),
       {}, 0x100},
      {"strings longer than their table", ladderFile, withStringsLength(520185), {}, 0x100},
      {"security block longer than 80 bytes", ladderFile, withSecurityLength(88), {}, 0x100},
      {"bitmap store longer than 16 MB", ladderFile, withBitmapTotal(16777217), {}, 0x100},
      {"network configuration cut", ladderFile, configFile, cut(tables::NetConfigPgm(app), 1), 0x100},
      {"network configuration too long", ladderFile, configFile,
       tables::BlockWith(0, 4089, Body(4089, 1)), 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs the fixture's set-up again for every case, because a status bit or table left by the
    // previous one would disturb the exact comparisons below.
    SetUp();
    // Marker that a failed load must leave in place; the check after the load looks for it.
    std::memcpy(&plc_reg[REGW_WATCHBAT], "WATCHBAT", 8);
    std::memcpy(ladder, "KEEPME", 6);
    root_.writeFile(kLadder, c.ladder);
    root_.writeFile(kConfig, c.config);
    if (c.net.empty()) PLAT_Unlink(kNet);
    else root_.writeFile(kNet, c.net);
    EXPECT_EQ(LoadProgram(), 0);
    EXPECT_EQ(PersStatus_Get(), c.bit);
    EXPECT_EQ(std::memcmp(&plc_reg[REGW_WATCHBAT], "WATCHBAT", 8), 0);
    // Pieces go into their tables as they are read, so the I/O block, first in the file, is
    // already loaded when a later piece fails. The size test leaves out the case cut to 3 bytes,
    // where not even the first header is complete.
    if (c.bit == 0x100 && c.config.size() > 100) {
      EXPECT_TRUE(Holds(io_config_bl, app.io));  // read before the damage
    }
  }
  // A stored length beyond the ladder table is refused before the body is read.
  SetUp();
  std::memcpy(ladder, "KEEPME", 6);
  root_.writeFile(kLadder, tooLong);
  // The loop above cannot tell a refused length from a body that ran short, as both give 0x40. The
  // untouched bytes in the table do show it.
  EXPECT_EQ(LoadLadder(), 0);
  EXPECT_EQ(std::memcmp(ladder, "KEEPME", 6), 0);
}

// A file that cannot be opened or read: the load fails with its bit, no table
// holds a valid block that is neither the old nor the new application's (the
// start-up check refuses a damaged one), and the start-up's next attempt takes
// the application whole.
TEST_F(ProgramImageTest, AnApplicationThatCannotBeReadIsReportedAndTakenWholeByTheNextAttempt) {
  tables::App app = SampleApp(0x60);
  root_.writeFile(kLadder, tables::LadderPgm(app));
  root_.writeFile(kConfig, tables::ConfigPgm(app));
  root_.writeFile(kNet, tables::NetConfigPgm(app));
  const tables::App* apps[2] = {&app, &app};
  const std::pair<const uint8_t*, const Body*> blocks[] = {
      {ladder_bl, &app.ladder},         {io_config_bl, &app.io},       {net_config_bl, &app.net},
      {vkt_pgm_bl, &app.screen},        {string_table_bl, &app.strings}, {text_table_bl, &app.texts},
      {font_table_bl, &app.fonts},      {promgr_table_bl, &app.protocols}, {sms_table_bl, &app.sms},
      {datalog_table, &app.datalog},    {flash_parm_tbl, &app.parm},   {copendnet_tbl, &app.canopen},
      {report_table, &app.report},      {recipe_tbl, &app.recipes},    {login_tbl, &app.logins},
      {mqtt_tbl, &app.mqtt}};
  // Fails the first, second, third and so on open (then read) call of a load, one per pass. The
  // pass in which the load succeeds is taken as the one beyond its last call and ends the loop;
  // 100 only bounds it.
  for (int kind : {PLAT_FAULT_OPEN, PLAT_FAULT_READ}) {
    bool pastTheLastCall = false;
    int failures = 0;
    for (int nth = 1; !pastTheLastCall && nth < 100; ++nth) {
      SCOPED_TRACE(testing::Message() << "fault " << kind << " at call " << nth);
      tables::Wipe();
      std::memset(PlcRegBytes() + 2 * REGW_SECURITY, 0, 80);
      PersStatus_Put(0);
      PLAT_FaultSet(kind, nth);
      const int first = LoadProgram();
      // The fault is cleared before anything else is done, so that the second attempt below runs
      // undisturbed.
      PLAT_FaultClear();
      if (first) {
        pastTheLastCall = true;
        EXPECT_EQ(WhichApp(apps), 0);
        continue;
      }
      ++failures;
      EXPECT_NE(PersStatus_Get() & (PSTAT_LADDER_LOAD | PSTAT_APP_LOAD), 0) << "the failure is reported";
      for (size_t t = 0; t < std::size(blocks); ++t) {
        const uint8_t* block = blocks[t].first;
        // After a failed load a table may be in three states: still wiped, with length and CRC
        // zero; partly written, so that its CRC does not match; or completely loaded. A matching
        // CRC over any other content would get past the start-up check.
        const bool untouched = NvHdr_Length(block) == 0 && NvHdr_Crc(block) == 0;
        const bool damaged = crc16(block + NV_HDR, NvHdr_Length(block)) != NvHdr_Crc(block);
        EXPECT_TRUE(untouched || damaged || Holds(block, *blocks[t].second))
            << "table " << t << " holds a block of neither application";
      }
      // The tables are not wiped first: the second attempt has to succeed on top of whatever the
      // failed one left behind.
      EXPECT_EQ(LoadProgram(), 1) << "the start-up's next attempt";
      EXPECT_EQ(WhichApp(apps), 0);
    }
    // Guards against a test that proves nothing: the loop must have ended with a successful load,
    // and at least one fault must have hit.
    EXPECT_TRUE(pastTheLastCall);
    EXPECT_GT(failures, 0);
  }
}

// A save that cannot complete returns 0, sets its own bit (0x20 for the ladder program, 0x80 for
// the rest) and leaves the earlier files byte for byte. Both files are compared because a failure
// in the configuration part must not leave a new ladder.pgm beside the old config.pgm.
TEST_F(ProgramImageTest, FailedSaveKeepsTheOldApplication) {
  tables::App oldApp = SampleApp(0x50);
  tables::Install(oldApp);
  ASSERT_NE(SaveProgram(), 0);
  Body oldLadder = root_.readFile(kLadder), oldConfig = root_.readFile(kConfig);

  struct Case {
    const char* what;
    void (*damage)();
    uint16_t bit;
  } cases[] = {
      {"erased ladder header", [] { std::memset(ladder_bl, 0xFF, 8); }, 0x20},
      {"erased bitmap map", [] { std::memset(rom_map_tbl, 0xFF, NV_MAP_SIZE); }, 0x80},
      {"erased MQTT header", [] { std::memset(mqtt_tbl, 0xFF, 8); }, 0x80},
      {"security length above 80", [] { SysReg(21) = 81; }, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PersStatus_Put(0);
    // Another application is installed before the damage, so any part of it that reached flash
    // would differ from the saved files.
    tables::Install(SampleApp(0x60));
    c.damage();
    EXPECT_EQ(SaveProgram(), 0);
    EXPECT_EQ(PersStatus_Get(), c.bit);
    EXPECT_EQ(root_.readFile(kLadder), oldLadder);
    EXPECT_EQ(root_.readFile(kConfig), oldConfig);
    EXPECT_EQ(CfgFiles(), (std::vector<std::string>{"ladder.pgm", "config.pgm", "netconfig.pgm"}));
  }
}

TEST_F(ProgramImageTest, IecApplicationInTheLadderProgram) {
  Body code = tables::Pattern(333, 9);
  Body bindings = tables::Pattern(64, 1);
  tables::App app = SampleApp(0x70);
  app.ladder = tables::IecBody(code, bindings);
  root_.writeFile(kLadder, tables::LadderPgm(app));

  ASSERT_EQ(LoadLadder(), 1);
  EXPECT_EQ(Corvane_RuntimeOn(), 1);
  // The code starts 16 bytes into the ladder program and the bindings follow it without padding,
  // here at 16 + 333 = 349, an odd offset.
  EXPECT_EQ(corvane_code_ptr, ladder + 16);
  EXPECT_EQ(CorvaneI0_VarLoc, ladder + 16 + code.size());
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), code);
  EXPECT_EQ(Mode("/mnt/cfg/t5.cod"), 0600u);

  // Rewritten on every load, and when the program is saved.
  PLAT_Unlink("/mnt/cfg/t5.cod");
  ASSERT_EQ(LoadLadder(), 1);
  EXPECT_TRUE(root_.exists("/mnt/cfg/t5.cod"));
  // A save must replace existing contents of t5.cod, not merely create the file when it is absent.
  root_.writeText("/mnt/cfg/t5.cod", "stale");
  ASSERT_EQ(SaveLadder(), 1);
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), code);
  EXPECT_EQ(Corvane_RuntimeOn(), 1);

  // A plain ladder program stops being an IEC application.
  app.ladder = tables::LadderBody({tables::END}, 0);
  root_.writeFile(kLadder, tables::LadderPgm(app));
  ASSERT_EQ(LoadLadder(), 1);
  EXPECT_EQ(Corvane_RuntimeOn(), 0);
  EXPECT_EQ(CorvaneI0_VarLoc, nullptr);

  // A code length that does not fit in the program is a load failure.
  for (uint32_t badLength : {334u + 64u + 1u, 0xFFFFFFF0u}) {
    // Code and bindings take 333 + 64 = 397 bytes, so 399 is just too long. 0xFFFFFFF0 plus the 16
    // bytes in front of the code wraps to 0 in 32 bits, so a limit check done by such an addition
    // would let it through.
    SCOPED_TRACE(badLength);
    PersStatus_Put(0);
    // Removes the file of the earlier load, so that its absence afterwards shows the refused
    // program wrote none.
    PLAT_Unlink("/mnt/cfg/t5.cod");
    app.ladder = tables::IecBody(code, bindings, badLength);
    root_.writeFile(kLadder, tables::LadderPgm(app));
    EXPECT_EQ(LoadLadder(), 0);
    EXPECT_EQ(PersStatus_Get(), 0x40);
    EXPECT_EQ(Corvane_RuntimeOn(), 0);
    EXPECT_FALSE(root_.exists("/mnt/cfg/t5.cod"));
  }
  // The code may fill the program exactly.
  app.ladder = tables::IecBody(code, {});
  root_.writeFile(kLadder, tables::LadderPgm(app));
  EXPECT_EQ(LoadLadder(), 1);
  EXPECT_EQ(Corvane_RuntimeOn(), 1);
}

// A save killed at any moment leaves the old or the new application whole.
TEST_F(ProgramImageTest, KilledSaveLeavesOneApplicationWhole) {
  // Three bodies of 600,000 bytes each make the save long enough for kills to land at different
  // points of it.
  const tables::App a = SampleApp(0x11, 600000), b = SampleApp(0x99, 600000);
  const tables::App* apps[2] = {&a, &b};
  tables::Install(a);
  ASSERT_NE(SaveProgram(), 0);

  // Time one save to spread the kills over it.
  struct timespec t0, t1;
  tables::Install(b);
  clock_gettime(CLOCK_MONOTONIC, &t0);
  ASSERT_NE(SaveProgram(), 0);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  // Microseconds; the nanosecond part may be negative. From 1.9 s to 2.1 s gives 1,000,000 -
  // 800,000 = 200,000.
  long saveUs = (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000;
  if (saveUs < 200) saveUs = 200;
  std::printf("one save: %ld us\n", saveUs);

  // Saves the child completed, counted in memory shared with it.
  auto* done = static_cast<volatile int*>(
      mmap(nullptr, 2 * sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  // The mapping has to be shared, since after fork() the child's writes to ordinary memory would
  // not reach the parent. done[0] counts finished saves, done[1] holds the duration of the child's
  // second one.
  ASSERT_NE(done, MAP_FAILED);
  int seen[2] = {0, 0};
  for (int round = 0; round < 16; ++round) {
    done[0] = 0;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop and so never returns into the test framework; only
      // SIGKILL ends it.
      for (int i = 0;; ++i) {
        struct timespec s0, s1;
        clock_gettime(CLOCK_MONOTONIC, &s0);
        // Alternates the two applications, so each save replaces the other one on flash. Adding
        // round also swaps which comes first from one round to the next.
        tables::Install(*apps[(i + round) & 1]);
        SaveProgram();
        clock_gettime(CLOCK_MONOTONIC, &s1);
        // Written before done[0] becomes 2, the value the parent waits for, so the parent reads
        // the pace of this round and not of the last.
        if (i == 1) done[1] = static_cast<int>((s1.tv_sec - s0.tv_sec) * 1000000L + (s1.tv_nsec - s0.tv_nsec) / 1000);
        done[0] = i + 1;
      }
    }
    // Once the child runs at its steady pace, kill it somewhere in a save.
    while (done[0] < 2) usleep(500);
    long pace = done[1] > saveUs ? done[1] : saveUs;
    // Spreads the kills over almost three saves. With a pace of 1600 us, round 0 waits 0, round 1
    // waits 300 and round 15 waits 4500 us.
    usleep(static_cast<useconds_t>((pace * 3 * round) / 16));
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so that it cannot still be writing while the parent
    // loads the files.
    waitpid(pid, &status, 0);

    tables::Wipe();
    PersStatus_Put(0);
    ASSERT_EQ(LoadProgram(), 1) << "round " << round;
    int which = WhichApp(apps);
    // Must be an ASSERT: the next line uses the result as an index, and -1 lies outside seen.
    ASSERT_NE(which, -1) << "round " << round;
    ++seen[which];
    // Whatever working files the killed save left must be gone after the load.
    EXPECT_EQ(CfgFiles(), (std::vector<std::string>{"ladder.pgm", "config.pgm", "netconfig.pgm"}));
  }
  // The counts are printed and not checked, because where a kill lands depends on timing.
  std::printf("kills found the first application %d times, the second %d times\n", seen[0], seen[1]);
}

}  // namespace
