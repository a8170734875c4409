// Code image: builder layout, check, sizing and the database build.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/base/bytes.h"
#include "iec/t5_code.h"
#include "iec_fixture.h"
#include "support/t5_mbconfig.h"

namespace {

using t5img::App;
using t5img::Body;

// Offsets count from the start of the image. Nothing checks them, so the four bytes read must lie
// inside it.
uint32_t d32(const Body& b, uint32_t at) { return UTIL_GetDword(b.data() + at); }
uint16_t d16(const Body& b, uint32_t at) { return UTIL_GetWord(b.data() + at); }

// The builder's bytes for a small application, computed by hand.
TEST(T5Builder, SmallImageLayout) {
  App a;
  a.name = "Tiny";
  a.alloc[t5img::A8] = 3;
  a.init[t5img::A8] = 2;
  a.decl[t5img::A8] = 3;
  a.init8 = {{1, 0x5A}};
  // Drops the tasks an App has by default, so that the task section's entry in the table must be
  // 0.
  a.tasks = {};
  Body b = t5img::Image(a);
  EXPECT_EQ(d32(b, 0), 1u);         // format
  // 17 words of 4 bytes make 68.
  EXPECT_EQ(d32(b, 4), 68u);        // target record right after the 17-word table
  EXPECT_EQ(std::memcmp(&b[68], "T5RTI\0", 6), 0);
  EXPECT_EQ(std::memcmp(&b[68 + 16], "1.00", 4), 0);
  // The target record covers bytes 68 to 88, and three bytes of padding bring the next record to
  // 92.
  EXPECT_EQ(d32(b, 8), 68u + 21 + 3);  // application record, 4-aligned after 21 bytes
  EXPECT_EQ(std::memcmp(&b[92], "Tiny", 5), 0);
  EXPECT_EQ(d32(b, 92 + 24), 100000u);
  EXPECT_EQ(d32(b, 20), 0u);        // no tasks
  uint32_t sizing = d32(b, 32);
  // The application record takes 44 bytes, which puts the sizing record at 136.
  EXPECT_EQ(sizing, 92u + 44);
  // Counts are stored less one: 3, 2 and 3 appear as 2, 1 and 2. A reader must add the one back,
  // as GetNbData8 does below when it returns 3.
  EXPECT_EQ(d16(b, sizing + 0), 2);  // allocated - 1
  EXPECT_EQ(d16(b, sizing + 2), 1);  // initialised - 1
  EXPECT_EQ(d16(b, sizing + 4), 2);  // declared - 1
  uint32_t init = d32(b, 36);
  EXPECT_EQ(init, sizing + 96);
  // The first word of the initial-value section is the offset of the 8-bit list, again counted
  // from the start of the image.
  uint32_t list8 = d32(b, init);
  EXPECT_EQ(list8, init + 44);
  const uint8_t entry[] = {1, 0, 0x5A, 0, 0, 0};  // {index 1, value, pad}, then index 0
  EXPECT_EQ(std::memcmp(&b[list8], entry, sizeof entry), 0);
  // Only a pointer and a length, so the Body must stay alive and unchanged in size while the view
  // is used.
  T5CodeImage c{b.data(), static_cast<uint32_t>(b.size())};
  EXPECT_EQ(T5VMCode_CheckCode(c), 0);
  EXPECT_EQ(T5VMCode_GetNbData8(c), 3u);
  EXPECT_STREQ(T5VMCode_GetAppName(c), "Tiny");
}

// Images the check refuses, and with which code.
TEST(T5Code, CheckRefusals) {
  App base;
  // One mapped variable gives the map cases further down a record to damage.
  base.map = {{"V", 1, 1}};
  Body good = t5img::Image(base);
  // The undamaged image must pass; otherwise the refusals below could come from something other
  // than the damage each case does.
  ASSERT_EQ(T5VMCode_CheckCode({good.data(), static_cast<uint32_t>(good.size())}), 0);
  struct Case {
    const char* what;
    int code;
    Body image;
  };
  std::vector<Case> cases;
  {
    App a = base;
    // Two faults at once: code 2 rather than 3 shows the order of the checks.
    a.format = 2;
    a.target = "XXXXX";  // format is checked first
    cases.push_back({"format nibble 2", 2, t5img::Image(a)});
  }
  cases.push_back({"format alone, 4 bytes", 2, Body{0x02, 0, 0, 0}});
  // The format is accepted here, but 4 bytes cannot hold the 17-word section table.
  cases.push_back({"format 1 but no section table", 2, Body{0x01, 0, 0, 0}});
  {
    App a = base;
    a.target = "T5RTX";
    cases.push_back({"target", 3, t5img::Image(a)});
  }
  {
    App a = base;
    a.version = "1.10";
    cases.push_back({"version 1.1", 4, t5img::Image(a)});
  }
  {
    Body b = good;
    // Word 16 of the section table, at byte 64, is the map's offset; it now points 8 bytes past
    // the end.
    UTIL_PutDword(b.data() + 4 * 16, static_cast<uint32_t>(b.size()) + 8);
    cases.push_back({"section beyond the image", 2, b});
  }
  {
    Body b = good;
    uint32_t init = UTIL_GetDword(b.data() + 36);
    // Two bytes remain at this offset, enough for an entry's index but not for its value.
    UTIL_PutDword(b.data() + init, static_cast<uint32_t>(b.size()) - 2);  // list runs off the end
    // The index must not be 0, since that would end the list before the missing value is reached.
    b[b.size() - 2] = 1;
    cases.push_back({"initial values leave the image", 2, b});
  }
  {
    Body b = good;
    uint32_t task = UTIL_GetDword(b.data() + 20);
    UTIL_PutWord(b.data() + task + 2, 0xFFF0);  // program list far away
    cases.push_back({"task list outside", 2, b});
  }
  {
    Body b = good;
    uint32_t task = UTIL_GetDword(b.data() + 20);
    // The first word of a task record is its link to the next one. A step of 2 would land inside
    // the same record.
    UTIL_PutWord(b.data() + task, 2);  // a chain link shorter than a record
    cases.push_back({"task chain link", 2, b});
  }
  {
    Body b = good;
    uint32_t map = UTIL_GetDword(b.data() + 64);
    UTIL_PutWord(b.data() + map + 16, 0x7FF0);  // definition longer than the image
    cases.push_back({"map definition outside", 2, b});
  }
  {
    Body b = good;
    uint32_t map = UTIL_GetDword(b.data() + 64);
    UTIL_PutWord(b.data() + map + 4, 9);  // more items than allocated
    cases.push_back({"map count above allocation", 2, b});
  }
  {
    Body b = good;
    uint32_t prg = UTIL_GetDword(b.data() + 56);
    UTIL_PutDword(b.data() + prg, 0x00FFFFFF);
    cases.push_back({"program code outside", 2, b});
  }
  for (const Case& c : cases) {
    T5CodeImage v{c.image.data(), static_cast<uint32_t>(c.image.size())};
    // The exact code tells which check refused. The sizing below reports 1 for each of them, so
    // the reason is only available from CheckCode.
    EXPECT_EQ(T5VMCode_CheckCode(v), c.code) << c.what;
    uint8_t header[T5_DBHEADER];
    EXPECT_EQ(T5VM_GetDBSize(v, header), 1) << c.what;
  }
}

TEST(T5Code, ExtensionTableThresholds) {
  App a;
  a.extCount = 3;
  Body b = t5img::Image(a);
  uint32_t ext = d32(b, 40);
  // Entry e receives 100 + e, so the value a getter returns reveals which entry it read.
  for (uint32_t e = 1; e <= 3; ++e) UTIL_PutDword(b.data() + ext + 4 * e, 100 + e);
  T5CodeImage c{b.data(), static_cast<uint32_t>(b.size())};
  EXPECT_EQ(T5VMCode_MBClientConfig(c), 102u);
  EXPECT_EQ(T5VMCode_AsiConfig(c), 103u);
  // With a table of three entries, this getter and the two after it must report 0.
  EXPECT_EQ(T5VMCode_StaticEvents(c), 0u);
  EXPECT_EQ(T5VMCode_GetHeapSize(c), 0);
  EXPECT_EQ(T5VMCode_GetDefStringTable(c), 0u);
}

class T5Build : public IecTest {};

TEST_F(T5Build, TablesAreEightAligned) {
  uint8_t h[T5_DBHEADER] = {};
  // Table 0 is given as 13 raw bytes and table 1 as 3 elements of 3 bytes. They round up to 16
  // each, so with the 640-byte header the total is 672.
  UTIL_PutDword(T5Db_Desc(h, 0) + T5DESC_RAW, 13);
  UTIL_PutWord(T5Db_Desc(h, 1) + T5DESC_SIZEOF, 3);
  UTIL_PutWord(T5Db_Desc(h, 1) + T5DESC_ALLOC, 3);
  EXPECT_EQ(T5VM_GetTotalDBSize(h), 640u + 16 + 16);
  std::vector<uint8_t> db(T5VM_GetTotalDBSize(h));
  // The build receives only the block and its size, so the descriptors must already stand at the
  // front of the block.
  std::memcpy(db.data(), h, sizeof h);
  ASSERT_EQ(T5VM_BuildDBMainLinks(db.data(), static_cast<uint32_t>(db.size())), 0);
  EXPECT_EQ(T5Db_TableOffset(db.data(), 0), 640u);
  EXPECT_EQ(T5Db_TableOffset(db.data(), 1), 656u);
  // An empty table still gets an offset, here the end of the block.
  EXPECT_EQ(T5Db_TableOffset(db.data(), 2), 672u);
  EXPECT_EQ(T5VM_BuildDBMainLinks(db.data(), 671), 1);  // too small a block
}

// Sizes and counts the device cannot hold are refused by the sizing (1),
// before anything is allocated: each raw table past the bound, the bound
// passed by the sum, and counts past their 16-bit fields.
TEST_F(T5Build, SizingRefusesWhatTheDeviceCannotHold) {
  // This and the CAN definition are captured by reference in the table below, so they must outlive
  // the loop that calls its edits.
  t5mbcfg::Config huge;
  huge.minSize = 0x7FFFFFF0;
  t5img::CanDef can;
  can.appSlots = 0xFFFF;  // 2 x 1 port x 65,535 message records
  // Each edit is applied to a fresh App. In the sum case neither half exceeds the bound by itself;
  // the two together reach it, and the header and other tables carry the total past it.
  const struct {
    const char* what;
    std::function<void(App&)> edit;
  } cases[] = {
      {"Modbus minimum", [&](App& a) { a.mbConfig = t5mbcfg::Entry(huge); }},
      {"heap", [](App& a) { a.heap = 0x7FFFFFF0; }},
      {"complex-type segment", [](App& a) { a.ctSegSize = 0xFFFFFFF0u; }},
      {"STRING data", [](App& a) { a.stringData = 0xFFFFFFF0u; }},
      {"instance data", [](App& a) { a.lastInstance = 1; a.wishedInstanceData = T5_DBMAXSIZE + 1; }},
      {"sum of tables", [](App& a) { a.heap = T5_DBMAXSIZE / 2; a.ctSegSize = T5_DBMAXSIZE / 2; }},
      {"call-stack frames", [](App& a) { a.callStack = 0xFFFF; }},
      {"CAN messages", [&](App& a) { a.canDef = t5img::CanDefinition(can); }},
  };
  for (const auto& c : cases) {
    App a;
    c.edit(a);
    const Body image = t5img::Image(a);
    uint8_t header[T5_DBHEADER];
    EXPECT_EQ(T5VM_GetDBSize(T5CodeImage{image.data(), static_cast<uint32_t>(image.size())}, header), 1) << c.what;
    // The complete start must fail with the sizing's own code and leave neither a database pointer
    // nor a block behind.
    EXPECT_EQ(t5img::StartApp(image), 1) << c.what;
    EXPECT_EQ(pDB, nullptr) << c.what;
    EXPECT_EQ(mmData.vmdb.flags, 0) << c.what << ": no database block";
    // Called after a refused start too, so that each row begins from a stopped runtime.
    t5img::StopApp();
  }
  App fits;
  fits.heap = 1 << 20;
  EXPECT_EQ(t5img::StartApp(t5img::Image(fits)), 0) << "a megabyte of heap fits";
}

// Initial values land only below the initialised count; strings are
// truncated at their maximum; the status record comes from the image.
TEST_F(T5Build, InitialValuesAndStatus) {
  App a;
  a.alloc[t5img::A8] = a.decl[t5img::A8] = 6;
  // Six entries are allocated but only indices below 3 take initial values. The entry for index 4
  // is within the table and must still be ignored.
  a.init[t5img::A8] = 3;
  a.init8 = {{1, 11}, {2, 22}, {4, 44}};
  a.init16 = {{1, 0xBEEF}};
  a.init32 = {{2, 0xCAFEF00D}};
  a.init64 = {{1, 0x0102030405060708ull}};
  a.initTime = {{3, 86399999}};
  a.alloc[t5img::ASTRING] = a.init[t5img::ASTRING] = a.decl[t5img::ASTRING] = 3;
  a.strMax = {4, 10};
  a.initStr = {{1, "ABCDEFG"}, {2, "hi"}};
  start(a);
  uint8_t* d8 = T5Db_Table(pDB, T5TB_DATA8);
  EXPECT_EQ(d8[1], 11);
  EXPECT_EQ(d8[2], 22);
  EXPECT_EQ(d8[4], 0) << "index 4 is not below the initialised count 3";
  EXPECT_EQ(UTIL_GetWord(T5Db_Table(pDB, T5TB_DATA16) + 2), 0xBEEF);
  EXPECT_EQ(UTIL_GetDword(T5Db_Table(pDB, T5TB_DATA32) + 8), 0xCAFEF00Du);
  // The 64-bit value is stored low half first: 0x05060708 at byte 8, then 0x01020304 at byte 12.
  EXPECT_EQ(UTIL_GetDword(T5Db_Table(pDB, T5TB_DATA64) + 8), 0x05060708u);
  EXPECT_EQ(UTIL_GetDword(T5Db_Table(pDB, T5TB_DATA64) + 12), 0x01020304u);
  EXPECT_EQ(UTIL_GetDword(T5Db_Table(pDB, T5TB_TIME) + 12), 86399999u);
  // Maximum, current length, characters, zero. "ABCDEFG" is cut to its maximum of 4 and still gets
  // its terminator.
  const uint8_t s1[] = {4, 4, 'A', 'B', 'C', 'D', 0};
  EXPECT_EQ(std::memcmp(T5Db_String(pDB, 1), s1, sizeof s1), 0);
  const uint8_t s2[] = {10, 2, 'h', 'i', 0};
  EXPECT_EQ(std::memcmp(T5Db_String(pDB, 2), s2, sizeof s2), 0);
  // Used is the initialised count, 3, while Count is the allocated one, 6.
  EXPECT_EQ(T5Db_Used(pDB, T5TB_DATA8), 3);
  EXPECT_EQ(T5Db_Count(pDB, T5TB_DATA8), 6);
  uint8_t* st = T5Db_Table(pDB, T5TB_STATUS);
  EXPECT_STREQ(reinterpret_cast<char*>(st), "Demo");
  EXPECT_EQ(T5Db_Flags(pDB), T5FLAG_BUILD | T5FLAG_RUN);
  EXPECT_EQ(st[T5ST_CSVSEP], ';');
  EXPECT_EQ(st[T5ST_CSVDP], '.');
  EXPECT_EQ(UTIL_GetDword(st + T5ST_TRIGGER), 100000u);
}

TEST_F(T5Build, StringLengthsEndAtTheirFirstZero) {
  App a;
  a.alloc[t5img::ASTRING] = a.init[t5img::ASTRING] = a.decl[t5img::ASTRING] = 4;
  // The table has room for strings 1 to 3, but the list of lengths ends after the first, so
  // strings 2 and 3 must come back as null.
  a.strMax = {5};  // string 1 only
  start(a);
  EXPECT_NE(T5Db_String(pDB, 1), nullptr);
  EXPECT_EQ(T5Db_String(pDB, 2), nullptr);
  EXPECT_EQ(T5Db_String(pDB, 3), nullptr);
}

// A restored database whose string table points outside the string buffer, or
// at a string running past its end, has no string there.
TEST_F(T5Build, StringsOutsideTheStringBufferAreNone) {
  App a;
  a.alloc[t5img::ASTRING] = a.init[t5img::ASTRING] = a.decl[t5img::ASTRING] = 3;
  a.strMax = {4, 10};
  start(a);
  uint8_t* table = T5Db_Table(pDB, T5TB_STRING);
  // String table entries are offsets from the start of the database, so the buffer's bounds are
  // worked out in the same terms.
  const uint32_t buf = static_cast<uint32_t>(T5Db_Table(pDB, T5TB_STRBUF) - pDB);
  const uint32_t end = buf + T5Db_TableSize(pDB, T5TB_STRBUF);
  ASSERT_NE(T5Db_String(pDB, 2), nullptr);
  // Far outside, the first byte after the buffer, just before it, and two bytes before its end,
  // where the two length bytes fit but no text or terminator does.
  for (uint32_t off : {0x41ADC943u, end, buf - 4, end - 2}) {
    SCOPED_TRACE(off);
    // Entries are 4 bytes wide, so byte 8 is the entry of string 2.
    UTIL_PutDword(table + 8, off);
    EXPECT_EQ(T5Db_String(pDB, 2), nullptr);
  }
}

TEST_F(T5Build, TaskCountAndAreaSizing) {
  App a;
  a.tasks.clear();
  // Eight tasks are the most that start; the ninth added below is refused with 36.
  for (int i = 0; i < 8; ++i) a.tasks.push_back({"T" + std::to_string(i), {1}});
  start(a);
  EXPECT_EQ(T5Db_Used(pDB, T5TB_TASK), 8);
  t5img::StopApp();
  a.tasks.push_back({"T8", {1}});
  EXPECT_EQ(t5img::StartApp(t5img::Image(a)), 36);
  EXPECT_EQ(pDB, nullptr);
  EXPECT_EQ(pCode.p, nullptr) << "a failed start leaves no code";

  // Each area has its own error code for an initialised count above the allocated one, so the code
  // tells which area is wrong.
  const struct { int area; int code; } sizing[] = {{t5img::A8, 9},   {t5img::A16, 10},
                                                   {t5img::A32, 11}, {t5img::A64, 19},
                                                   {t5img::ATIME, 13}, {t5img::ASTRING, 20}};
  for (const auto& s : sizing) {
    App b;
    b.init[s.area] = b.alloc[s.area] + 1;
    EXPECT_EQ(t5img::StartApp(t5img::Image(b)), s.code) << s.area;
    EXPECT_EQ(pDB, nullptr);
  }
}

}  // namespace
