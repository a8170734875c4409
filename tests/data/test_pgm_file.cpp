// Application image files through the controller's own command server on the
// real programming port driver (a pseudo-terminal nobody else talks on).
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "comm/talk.h"
#include "core/base/bytes.h"
#include "core/cmd_fixture.h"
#include "core/tables/nvram.h"
#include "data/mcmd.h"
#include "data/pgm_file.h"
#include "devices/char_timer.h"
#include "devices/sci.h"
#include "media_fixture.h"
#include "platform/platform.h"
#include "support/tables.h"

namespace {

using tables::Body;

// Builds application image files by hand or has the controller save them, then drives saving,
// validation and loading against the simulated card and the controller's tables. Loading is a
// sequence of three calls: PGM_ReadHeader opens the connection, ValidatePgm checks and stages the
// file, and LoadPgm brings the staged tables into use. The tests share those tables, MCMD_Errno
// and the one programming port, so several of them check that the connection is closed again after
// success and failure alike. Images with one wrong part and faults set in the platform layer
// produce the refusals.
constexpr uint16_t MODEL = 0x55;
constexpr uint16_t VERSION = 312;  // 3.12

// One record to write. crcDelta is added to the CRC of the body: 0 gives a good record, 1 gives a
// record whose check word disagrees with its body.
struct Rec {
  uint16_t type;
  uint32_t offset;
  Body body;
  int crcDelta = 0;
};

// An image file: header {model, version, count, magic}, then the records.
Body imageFile(uint16_t model, uint16_t version, const std::vector<Rec>& recs, int count = -1) {
  // Version 312 becomes the bytes 12 and 3, minor first. A negative count stores the true number
  // of records; passing 1 with an empty list makes a header that promises more than the file
  // holds.
  Bytes b;
  b.u16(model).u8(static_cast<uint8_t>(version % 100)).u8(static_cast<uint8_t>(version / 100));
  b.u16(static_cast<uint16_t>(count < 0 ? recs.size() : count)).u16(PGM_FILE_MAGIC);
  Body out = b.vec();
  // The eight bytes written so far are padded with zeros to the full header size, because the
  // records start at a fixed offset.
  out.resize(PGM_FILE_HEADER, 0);
  for (const Rec& r : recs) {
    Bytes rec;
    // Twelve bytes precede a body: type, a zero word, offset and size, which is 2 + 2 + 4 + 4.
    rec.u16(r.type).u16(0).u32(r.offset).u32(static_cast<uint32_t>(r.body.size()));
    out.insert(out.end(), rec.vec().begin(), rec.vec().end());
    out.insert(out.end(), r.body.begin(), r.body.end());
    // The sum is cut to 16 bits and stored low byte first, the order in which the python reader of
    // the round-trip test unpacks it.
    const uint16_t c = static_cast<uint16_t>(tables::RefCrc16(r.body) + r.crcDelta);
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

class PgmFiles : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    ResetProtocolState(root_);
    // A fatal assertion inside a helper ends the helper alone, so SetUp has to look for it and
    // stop by itself.
    if (HasFatalFailure()) return;
    RCT_Init();
    // The pseudo-terminal has to stand at the device path before the driver is initialised.
    pty_ = OpenPtyAt(root_.host("/dev/ttySP0"));
    ASSERT_GE(pty_, 0);
    ASSERT_EQ(SCI0_Init(0), 1);
    Cmd_Init();
    // Validation measures a file against these two registers: model 0x56 is refused, version 313
    // is too new for this controller and 311 is accepted.
    SysReg(37) = MODEL;
    SysReg(38) = VERSION;
    SysReg(5) = 0;
  }
  void TearDown() override {
    // SetUp can return before the pseudo-terminal exists; -1 then says there is nothing to close.
    if (pty_ >= 0) ::close(pty_);
    MediaTest::TearDown();
  }
  // The tables a round trip must give back, byte for byte.
  static std::vector<Body> snapshot() {
    // Copies a block's header together with its contents. The length comes from that header and is
    // capped at the table's size, so a damaged length cannot carry the copy past the table.
    auto block = [](const uint8_t* b, uint32_t max) {
      const uint32_t n = std::min(NvHdr_Length(b), max);
      return Body(b, b + NV_HDR + n);
    };
    // A failed comparison prints the position in this list: 0 is the ladder, 6 the fonts, 9 the
    // bitmap slot entries, 12 the security table.
    std::vector<Body> s = {
        block(ladder_bl, NV_LADDER_SIZE),          block(io_config_bl, NV_IOCONFIG_SIZE),
        block(net_config_bl, NV_NETCONFIG_SIZE),   block(vkt_pgm_bl, NV_SCREEN_SIZE),
        block(string_table_bl, NV_STRING_SIZE),    block(text_table_bl, NV_TEXT_SIZE),
        block(font_table_bl, NV_FONT_SIZE),        block(report_table, NV_REPORT_SIZE),
        block(login_tbl, NV_LOGIN_SIZE),
        // The slot entries and the total; the download recomputes the map's own check word.
        Body(ram_map_tbl, ram_map_tbl + NV_MAP_TOTAL), Body(ram_map_tbl + NV_MAP_TOTAL + 4, ram_map_tbl + NV_MAP_SIZE),
        Body(bmp_table, bmp_table + 3 * NV_BMP_SLOT_SIZE),
        Body(reinterpret_cast<uint8_t*>(&plc_reg[REGW_SECURITY]),
             reinterpret_cast<uint8_t*>(&plc_reg[REGW_SECURITY]) + NV_SECURITY_SIZE),
    };
    return s;
  }
  int pty_ = -1;
};

// The seed shifts every pattern, so two seeds give applications that differ in all tables but the
// ladder. A pattern starts with its seed value, which is why the security table of seed 7 starts
// with 13. The 70000 bytes of fonts exceed 65535, so a length kept in 16 bits could not pass the
// round trip.
tables::App sampleApp(uint8_t seed) {
  tables::App a;
  a.ladder = tables::LadderBody({1, 2, 3, tables::END}, 0);
  a.screen = tables::Pattern(3001, seed);
  a.strings = tables::Pattern(700, static_cast<uint8_t>(seed + 1));
  a.texts = tables::Pattern(130, static_cast<uint8_t>(seed + 2));
  a.fonts = tables::Pattern(70000, static_cast<uint8_t>(seed + 3));
  a.report = tables::Pattern(90, static_cast<uint8_t>(seed + 4));
  a.logins = tables::Pattern(64, static_cast<uint8_t>(seed + 5));
  a.security = tables::Pattern(80, static_cast<uint8_t>(seed + 6));
  a.bitmaps = {{0, tables::Pattern(100, seed)}, {1, tables::Pattern(301, seed)}, {2, tables::Pattern(50, seed)}};
  return a;
}

TEST_F(PgmFiles, SavedImageIsReadableOutsideAndLoadsEveryTableBack) {
  tables::Install(sampleApp(7));
  const std::vector<Body> before = snapshot();
  ASSERT_EQ(SavePgm("A:\\APP.PGM"), 0) << MCMD_Errno;
  // A save opens its own connection and has to close it, unlike a header read followed by a
  // validation.
  EXPECT_FALSE(MCMD_IsOpen());

  // Header, magic, section order and every body's CRC, read by an outside parser.
  EXPECT_EQ(python("import sys,struct\n"
                   "d=open(sys.argv[1],'rb').read()\n"
                   "model,minor,major,count,magic=struct.unpack_from('<HBBHH',d,0)\n"
                   "def crc(b):\n"
                   "  c=0xFFFF\n"
                   "  for x in b:\n"
                   "    c^=x\n"
                   "    for _ in range(8): c=(c>>1)^0xA001 if c&1 else c>>1\n"
                   "  return c\n"
                   "p=84; out=[]\n"
                   "for i in range(count):\n"
                   "  t,_,off,size=struct.unpack_from('<HHIi',d,p); p+=12\n"
                   "  if t==9 and off==0xFFFFFFFF:\n"
                   "    out.append('map%d'%size); assert d[p:p+2]==b'\\xff\\xff'; p+=2; continue\n"
                   "  body=d[p:p+size]; p+=size\n"
                   "  ok=crc(body)==struct.unpack_from('<H',d,p)[0]; p+=2\n"
                   "  out.append('%d%s'%(t,'' if ok else '!'))\n"
                   "print(model,major,minor,magic,p==len(d),' '.join(out))\n",
                   {root_.host("/mnt/USB0/APP.PGM")}),
            "85 3 12 7834 True 4 0 5 6 7 10 8 9 9 9 map7 11 24 29 33\n");

  // Another application is installed first; otherwise a load that changed nothing would still
  // compare equal to the snapshot.
  tables::Install(sampleApp(40));
  uint8_t header[PGM_HEADER_COPY], staged[PGM_HEADER_COPY];
  ASSERT_EQ(PGM_ReadHeader(header), 0) << MCMD_Errno;
  EXPECT_EQ(header[0], 40 + 6);  // the running security table
  // Validation stages the file without touching the running tables: header came from the running
  // application (40 + 6), staged comes from the file (7 + 6).
  ASSERT_EQ(ValidatePgm("A:\\APP.PGM", staged), 0) << MCMD_Errno;
  EXPECT_EQ(staged[0], 7 + 6);
  ASSERT_EQ(LoadPgm(), 0) << MCMD_Errno;
  EXPECT_FALSE(MCMD_IsOpen());
  const std::vector<Body> after = snapshot();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    // The sizes must agree first, since std::mismatch reads as many bytes from the second range as
    // the first one holds.
    ASSERT_EQ(after[i].size(), before[i].size()) << "table " << i;
    const auto diff = std::mismatch(before[i].begin(), before[i].end(), after[i].begin());
    EXPECT_TRUE(diff.first == before[i].end())
        << "table " << i << " differs at byte " << (diff.first - before[i].begin());
  }
}

TEST_F(PgmFiles, ValidationRefusesBadFilesAndKeepsTheRunningApplication) {
  tables::Install(sampleApp(1));
  // One byte more than 2 MiB (2097152 + 1). A section of type 5 is refused at this size, while
  // type 11 takes it.
  const Body big(2097153, 0x5A);
  // Each row is right except for the part it names. Slots are 262144 bytes apart, so offset 1000
  // starts between two of them and 262145 bytes run one byte out of slot 0. The last row's bodies
  // are accepted singly, but together (3 * 2097152 + 2000) they overflow the staging area.
  struct Case {
    const char* what;
    Body file;
    int result;
  } cases[] = {
      {"no sections", imageFile(MODEL, VERSION, {}), 0},
      {"oversized table", imageFile(MODEL, VERSION, {{5, 0, big}}), CF_BAD_FILE},
      {"fonts of that size", imageFile(MODEL, VERSION, {{11, 0, big}}), 0},
      {"other model", imageFile(MODEL + 1, VERSION, {}), CFM_WRONG_MODEL},
      {"newer firmware", imageFile(MODEL, VERSION + 1, {}), CFM_OLD_FIRMWARE},
      {"older firmware", imageFile(MODEL, VERSION - 1, {}), 0},
      {"bad crc", imageFile(MODEL, VERSION, {{24, 0, tables::Pattern(10), 1}}), CF_BAD_FILE},
      {"bitmap between slots", imageFile(MODEL, VERSION, {{9, 1000, tables::Pattern(10)}}), CF_BAD_FILE},
      {"bitmap past a slot", imageFile(MODEL, VERSION, {{9, 0, Body(262145, 1)}}), CF_BAD_FILE},
      {"preset of 33 bits", imageFile(MODEL, VERSION, {{99, 0, {0, 4, 0, 0, 1, 0, 0, 0, 33}}}), CF_BAD_FILE},
      {"count past the records", imageFile(MODEL, VERSION, {}, 1), CF_BAD_FILE},
      {"staging full",
       imageFile(MODEL, VERSION, {{24, 0, Body(2097152, 1)}, {25, 0, Body(2097152, 2)}, {29, 0, Body(2097152, 3)},
                                  {33, 0, Body(2000, 4)}}),
       CFM_STAGING_FULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root_.writeFile("/mnt/USB0/T.PGM", c.file);
    // Each case needs a fresh connection, because the previous one ended with its connection
    // closed.
    ASSERT_EQ(PGM_ReadHeader(nullptr), 0) << MCMD_Errno;
    EXPECT_EQ(ValidatePgm("A:\\T.PGM", nullptr), c.result);
    // An accepted file leaves the connection open for a load. None follows here, so it is released
    // by hand; a refused file has to close it without help.
    if (c.result == 0) {
      EXPECT_TRUE(MCMD_IsOpen());
      EXPECT_EQ(PGM_Release(), 0);
    }
    EXPECT_FALSE(MCMD_IsOpen());
  }
}

TEST_F(PgmFiles, LoadSendsTheSlotsReadAndRegisterPresets) {
  tables::Install(sampleApp(1));
  // Three bitmap slots, their map, and a preset of register word 3000.
  const uint32_t addr = 1024 + 16 * 3000;
  // Address, value and bit count, low bytes first. Word 3000 lies at bit 1024 + 48000 = 49024 =
  // 0xBF80, so the address bytes are 80 BF 00 00; the value is 0x1234 and 16 is its width in bits.
  Body preset = {static_cast<uint8_t>(addr), static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr >> 16),
                 static_cast<uint8_t>(addr >> 24), 0x34, 0x12, 0, 0, 16};
  // Offsets 0, 262144 and 524288 are slots 0, 1 and 2. The map record has an empty body, so its
  // size field is 0 where a saved image carries a mask such as 7; the slots that were read still
  // have to be loaded.
  root_.writeFile("/mnt/USB0/B.PGM",
                  imageFile(MODEL, VERSION,
                            {{9, 0, tables::Pattern(20, 1)}, {9, 262144, tables::Pattern(30, 2)},
                             {9, 524288, tables::Pattern(40, 3)}, {9, PGM_SLOT_MAP, {}},
                             {99, 0, preset}}));
  ASSERT_EQ(PGM_ReadHeader(nullptr), 0);
  ASSERT_EQ(ValidatePgm("A:\\B.PGM", nullptr), 0) << MCMD_Errno;
  ASSERT_EQ(LoadPgm(), 0) << MCMD_Errno;
  EXPECT_EQ(plc_reg[3000], 0x1234);
  // Slots 0-2 carry what the file gave; slot 3, outside the mask, is emptied.
  EXPECT_EQ(UTIL_GetDword(ram_map_tbl + 4), 20u);
  // An entry is 8 bytes with the length in its second half, so slot 2's length is at 8 * 2 + 4 =
  // 20.
  EXPECT_EQ(UTIL_GetDword(ram_map_tbl + 8 * 2 + 4), 40u);
  EXPECT_EQ(UTIL_GetDword(ram_map_tbl + 8 * 3 + 4), 8u);
  // The total counts the loaded slots, 20 + 30 + 40, and leaves out the 8 of the emptied slot.
  EXPECT_EQ(NvHdr_Length(ram_map_tbl + NV_MAP_TOTAL), 90u);
  EXPECT_EQ(std::memcmp(bmp_table + 262144, tables::Pattern(30, 2).data(), 30), 0);
}

TEST_F(PgmFiles, FailuresNameTheirStepAndReleaseThePort) {
  tables::Install(sampleApp(1));
  uint8_t header[PGM_HEADER_COPY];
  // While the port is overridden, both entry points stop at the same step and name it in their
  // result.
  ASSERT_EQ(Talk_Override(ProgrammingPort), 1);
  EXPECT_EQ(SavePgm("A:\\X.PGM"), CFM_PORT_LADDER);
  EXPECT_EQ(PGM_ReadHeader(header), CFM_PORT_LADDER);
  Talk_Release(ProgrammingPort);
  // Validation and load without the connection of op 16.
  root_.writeFile("/mnt/USB0/T.PGM", imageFile(MODEL, VERSION, {}));
  // The file itself is good and passes elsewhere after PGM_ReadHeader; the missing connection
  // alone causes the error, and MCMD_Errno tells which step met it.
  EXPECT_EQ(ValidatePgm("A:\\T.PGM", nullptr), CFM_INTERNAL_ERROR);
  EXPECT_EQ(MCMD_Errno, MCMD_ERR_VERSION_CHECK);
  EXPECT_EQ(LoadPgm(), CFM_INTERNAL_ERROR);
  EXPECT_FALSE(MCMD_IsOpen());
  // A file that cannot be made leaves the connection released.
  EXPECT_NE(SavePgm("A:\\NO\\SUCH\\DIR\\X.PGM"), 0);
  EXPECT_FALSE(MCMD_IsOpen());
  // The port works for the next save.
  EXPECT_EQ(SavePgm("A:\\OK.PGM"), 0) << MCMD_Errno;
}

// A save that fails (a write, the sync or the rename, a full card) answers the
// failure and leaves the old image whole; a save that runs through replaces it.
TEST_F(PgmFiles, FailedSaveKeepsTheOldImageWhole) {
  tables::Install(sampleApp(1));
  // Both reference images come from real saves. Seed 9 stays installed, so a save that succeeds in
  // the loop below must reproduce newImage exactly.
  ASSERT_EQ(SavePgm("A:\\APP.PGM"), 0) << MCMD_Errno;
  const std::vector<uint8_t> oldImage = root_.readFile("/mnt/USB0/APP.PGM");
  tables::Install(sampleApp(9));
  ASSERT_EQ(SavePgm("A:\\APP.PGM"), 0) << MCMD_Errno;
  const std::vector<uint8_t> newImage = root_.readFile("/mnt/USB0/APP.PGM");
  ASSERT_GT(newImage.size(), 70000u);  // more than one piece written
  ASSERT_NE(oldImage, newImage);
  // The nth call of that kind fails. The second sync is the one case where the save still counts
  // as done, because the new image already has its name by then.
  struct Fault {
    int kind, nth;
    bool fails;
  } faults[] = {{PLAT_FAULT_WRITE, 1, true},  {PLAT_FAULT_WRITE, 2, true},   {PLAT_FAULT_SYNC, 1, true},
                {PLAT_FAULT_RENAME, 1, true}, {PLAT_FAULT_DISK_FULL, 1, true}, {PLAT_FAULT_SYNC, 2, false}};
  for (const Fault& f : faults) {
    SCOPED_TRACE(testing::Message() << "fault " << f.kind << " at call " << f.nth);
    // The previous round may have replaced the image, so the old one is put back before the fault
    // is armed.
    root_.writeFile("/mnt/USB0/APP.PGM", oldImage);
    PLAT_FaultSet(f.kind, f.nth);
    const int r = SavePgm("A:\\APP.PGM");
    // The fault is cleared before the checks, so that it cannot strike a later operation.
    PLAT_FaultClear();
    EXPECT_FALSE(MCMD_IsOpen());
    EXPECT_FALSE(root_.exists("/mnt/USB0/APP.PGM~"));
    if (f.fails) {
      EXPECT_NE(r, 0);
      EXPECT_EQ(root_.readFile("/mnt/USB0/APP.PGM"), oldImage);
    } else {
      EXPECT_EQ(r, 0) << "the folder's sync comes after the rename";
      EXPECT_EQ(root_.readFile("/mnt/USB0/APP.PGM"), newImage);
    }
  }
  // A first save that fails leaves no file behind.
  PLAT_FaultSet(PLAT_FAULT_WRITE, 2);
  // The second write fails, so one piece of the new file had already been written and has to be
  // removed.
  EXPECT_NE(SavePgm("A:\\FIRST.PGM"), 0);
  PLAT_FaultClear();
  EXPECT_FALSE(root_.exists("/mnt/USB0/FIRST.PGM"));
  EXPECT_FALSE(root_.exists("/mnt/USB0/FIRST.PGM~"));
}

}  // namespace
