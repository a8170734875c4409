// Data logger: register groups sampled by period, trigger and force into the
// raw ring, written as CSV rows to daily or hourly files on the card.
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/tables/nvram.h"
#include "data/scan_services.h"
#include "media_fixture.h"
#include "platform/platform.h"
#include "support/tables.h"

namespace {

// Each status register is a pair in the tests below: a group's code stands in word 904 and its
// ring fill in percent in word 905.
constexpr uint32_t kEnableWord = 900, kStatusWord = 902, kGroupStatusWord = 904, kTriggerWord = 906;
// The table holds bit addresses, so a word's address grows by 16: word 900 is 1024 + 14400 =
// 15424, and bit 3 of it would be 15427.
constexpr uint32_t addr(uint32_t word, int bit = 0) { return 1024 + 16 * word + static_cast<uint32_t>(bit); }

// Types 0 to 12 are accepted and 13 makes the whole table refused. Date and time items (10 and 11)
// take no register and leave reg at 0.
struct Item {
  uint32_t reg;
  uint8_t type;
  std::string name;
};

// dir and folder join into the path, here \LOGS\TANK. With unit 0 the period counts seconds and
// files are hourly (123110.CSV is month 12, day 31, hour 10); with unit 1 it counts minutes and
// files are daily (251231.CSV). A period of 0 leaves only the trigger to start rows.
struct Group {
  std::string folder = "TANK", dir = "\\LOGS";
  uint32_t trigger = 0, status = 0, period = 0, unit = 1;
  uint8_t date = 2, time = 1;  // mm/dd/yyyy, hh:mm:ss
  std::vector<Item> items;
};

// A negative countOverride stores the real number of groups. Any other value goes into the head as
// it is, while the group records stay the same, so a test can claim groups that are not there.
struct Table {
  uint32_t enable = addr(kEnableWord), status = addr(kStatusWord);
  std::vector<Group> groups;
  int countOverride = -1;
  uint32_t magic = 0x444C4F47;
};

// The table body: head, groups, then the string area.
std::vector<uint8_t> Build(const Table& t) {
  std::string strings;
  // Strings lie end to end without terminators, so each reference is an offset into the string
  // area and a length. With the default group, "TANK" is (0, 4), "\LOGS" is (4, 5) and the first
  // item name starts at 9.
  auto text = [&](const std::string& s) {
    uint32_t at = static_cast<uint32_t>(strings.size());
    strings += s;
    return std::make_pair(at, static_cast<uint32_t>(s.size()));
  };
  Bytes groups;
  for (const Group& g : t.groups) {
    auto folder = text(g.folder);
    auto dir = text(g.dir);
    // A group record is 11 double words (44 bytes), followed directly by its items at 16 bytes
    // each. Records therefore vary in size, and a reader must walk them in order to find the next
    // group.
    groups.u32(folder.first).u32(folder.second).u32(g.trigger).u32(g.status).u32(g.period).u32(g.unit);
    groups.u32(dir.first).u32(dir.second).u32(g.date).u32(g.time).u32(static_cast<uint32_t>(g.items.size()));
    for (const Item& i : g.items) {
      auto name = text(i.name);
      groups.u32(i.reg).u32(i.type).u32(name.first).u32(name.second);
    }
  }
  Bytes b;
  // The 24 bytes are the head: five double words and two words. One default group without items
  // gives 24 + 44 + 9 = 77 bytes, which is raised to the minimum of 84.
  const uint32_t length = static_cast<uint32_t>(24 + groups.size() + strings.size());
  b.u32(std::max<uint32_t>(length, 84)).u32(t.magic).u32(0).u32(t.enable).u32(t.status).u16(0);
  b.u16(static_cast<uint16_t>(t.countOverride >= 0 ? t.countOverride : static_cast<int>(t.groups.size())));
  b.raw(groups.vec()).str(strings);
  std::vector<uint8_t> v = b.vec();
  // The padding keeps the body's size equal to the length stored in its first double word, which
  // already had the same minimum of 84 applied.
  if (v.size() < 84) v.resize(84, 0);
  return v;
}

// Drives the logger against the emulated card. A test installs a table, calls LOG_Start, then runs
// cycles with a clock that it sets itself, and at the end reads the files from the host side.
class DataLog : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    pass(8);  // the media state's refresh is complete
    setClock(2025, 12, 31, 10, 0, 0, 4);
    plc_reg[kEnableWord] = 1;
  }
  // Fills system registers 44 to 50 in the order second, minute, hour, day, month, year, weekday,
  // where 1 is Sunday and 7 is Saturday. The tests count on the time holding still until the next
  // call, so that one period gives one row.
  static void setClock(int year, int month, int day, int hour, int minute, int second, int weekday) {
    const uint16_t v[7] = {static_cast<uint16_t>(second), static_cast<uint16_t>(minute), static_cast<uint16_t>(hour),
                           static_cast<uint16_t>(day),    static_cast<uint16_t>(month),  static_cast<uint16_t>(year),
                           static_cast<uint16_t>(weekday)};
    for (int k = 0; k < 7; ++k) SysReg(44 + k) = v[k];
  }
  // Puts the body behind the header and then stores its CRC and length there, which LOG_Start uses
  // to tell a changed table from the one it ran before. Bytes of a longer earlier table may stay
  // behind the new body; the stored length and CRC leave them out.
  static void install(const Table& t) {
    const std::vector<uint8_t> body = Build(t);
    std::memcpy(datalog_table + NV_HDR, body.data(), body.size());
    NvHdr_Set(datalog_table, tables::RefCrc16(body), static_cast<uint32_t>(body.size()));
  }
  // A scan of the logger and a main-loop pass of the media side.
  void cycle(int n = 1) {
    // The logger runs first, so a request it posts in this scan can be served by the pass that
    // follows, before the next scan looks for the result.
    for (int k = 0; k < n; ++k) {
      LOG_Update();
      pass();
    }
  }
  std::string file(const std::string& name) const { return root_.readText("/mnt/USB0/LOGS/TANK/" + name); }
  // Rows of a CSV file as columns joined by '|', one row per line (python3 csv).
  std::string csv(const std::string& name) const {
    // newline='' hands the line ends to the csv module untouched. The output no longer shows them
    // or any quoting, so tests that care about either use file() instead.
    return python(
        "import csv,sys\n"
        "for row in csv.reader(open(sys.argv[1],newline='')): print('|'.join(row))",
        {root_.host("/mnt/USB0/LOGS/TANK/" + name)});
  }
};

TEST_F(DataLog, EveryItemTypeIsWrittenAsItsText) {
  plc_reg[2000] = 1;
  plc_reg[2001] = 5;
  plc_reg[2002] = 0xFFFE;
  const int32_t big = -100000;
  std::memcpy(&plc_reg[2003], &big, 4);
  plc_reg[2005] = 65535;
  const uint32_t ubig = 4000000000u;
  std::memcpy(&plc_reg[2006], &ubig, 4);
  plc_reg[2008] = 255;
  // Six bytes include the terminating zero, which ends the text inside its 16-byte field, words
  // 2009 to 2016.
  std::memcpy(&plc_reg[2009], "HELLO", 6);
  const float f = 1.5f;
  std::memcpy(&plc_reg[2017], &f, 4);
  // The low word comes first: 0xC0A8 in the second word gives 192.168 and 0x0001 in the first
  // gives 0.1.
  plc_reg[2019] = 0x0001;
  plc_reg[2020] = 0xC0A8;
  const double d = 2.25;
  std::memcpy(&plc_reg[2021], &d, 8);
  Group g;
  g.period = 60;
  g.items = {{addr(2000), 0, "Bit"},     {addr(2001), 1, "Binary"},   {addr(2002), 2, "Signed"},
             {addr(2003), 3, "Long"},    {addr(2005), 4, "Unsigned"}, {addr(2006), 5, "ULong"},
             {addr(2008), 6, "Hex"},     {addr(2009), 7, "Text"},     {addr(2017), 8, "Float"},
             {addr(2019), 9, "Address"}, {0, 10, "Date"},             {0, 11, "Time"},
             {addr(2021), 12, "VeryLongColumnName123"}};
  install({.groups = {g}});
  LOG_Start();
  cycle(40);
  // The row stamp fills the first two columns, while the date and time items come out as empty
  // columns of their own. The last name is cut to 16 characters.
  EXPECT_EQ(csv("251231.CSV"),
            "Date|Time|Bit|Binary|Signed|Long|Unsigned|ULong|Hex|Text|Float|Address|Date|Time|VeryLongColumnNa\n"
            "12/31/2025|10:00:00|1|0000000000000101B|-2|-100000|65535|4000000000|00FFH|HELLO|1.5|192.168.0.1|||2.25\n");
  EXPECT_EQ(file("251231.CSV").substr(0, 10), "Date,Time,");
  EXPECT_NE(file("251231.CSV").find("2.25\r\n"), std::string::npos);
}

// Scans from the open post to the row's write post, by the floating-point items in the row.
TEST_F(DataLog, FloatingPointItemsAreFormattedOnePerScan) {
  // Returns the scans from the latest open to the first row write, or -1 if none is posted within
  // 40 scans.
  auto gap = [&](std::vector<Item> items) {
    LOG_ResetState();
    // LOG_Start leaves the table's CRC here. Clearing it makes both runs start as if with a
    // changed table, so their scan counts can be compared.
    SysReg(148) = 0;
    Group g;
    g.period = 60;
    g.items = std::move(items);
    install({.groups = {g}});
    LOG_Start();
    int openAt = -1;
    uint8_t lastRequest = dpram.logger.toggle.request;
    for (int scan = 0; scan < 40; ++scan) {
      LOG_Update();
      // A changed request toggle marks a new post. Starting from the toggle's present value keeps
      // the previous run's last request from being counted.
      if (dpram.logger.toggle.request != lastRequest) {
        lastRequest = dpram.logger.toggle.request;
        if (dpram.logger.subOp == DPRAM_SUB_OPEN) openAt = scan;
        // The limit of 20 tells the row from the header, with word[2] as the byte count:
        // "Date,Time,a,b,c" with CR LF has 17 bytes, while a row with its stamp and three zeros
        // has 27.
        if (dpram.logger.subOp == DPRAM_SUB_WRITE && openAt >= 0 && dpram.logger.word[2] > 20) return scan - openAt;
      }
      pass();
    }
    return -1;
  };
  const int plain = gap({{addr(2000), 2, "a"}, {addr(2001), 2, "b"}, {addr(2002), 2, "c"}});
  // The double at 2002 takes four words, so the third item moves to 2006. Types 8 and 12 both
  // count as floating point, hence the two extra scans expected below.
  const int floats = gap({{addr(2000), 8, "a"}, {addr(2002), 12, "b"}, {addr(2006), 2, "c"}});
  ASSERT_GT(plain, 0);
  EXPECT_EQ(floats, plain + 2);
}

TEST_F(DataLog, AGroupWithoutItemsWritesDateAndTimeOnly) {
  Group g;
  g.period = 60;
  install({.groups = {g}});
  LOG_Start();
  cycle(30);
  EXPECT_EQ(file("251231.CSV"), "Date,Time\r\n12/31/2025,10:00:00\r\n");
}

TEST_F(DataLog, APeriodInMinutesRunsOnAcrossTheWeekEnd) {
  Group g;
  g.period = 10;  // minutes
  install({.groups = {g}});
  LOG_Start();
  // Saturday 27 December 2025, 23:55:00, to Sunday 00:15:00, a minute at a time.
  for (int m = 0; m <= 20; ++m) {
    // m = 4 is 23:59 on Saturday and m = 5 is 00:00 on Sunday. The row forced at 23:55 makes the
    // next ones due at m = 10 (00:05) and m = 20 (00:15), although the weekday falls from 7 to 1
    // in between.
    const int minute = (55 + m) % 60, hour = m < 5 ? 23 : 0;
    if (m < 5) setClock(2025, 12, 27, hour, minute, 0, 7);
    else setClock(2025, 12, 28, hour, minute, 0, 1);
    cycle(12);
  }
  EXPECT_EQ(csv("251227.CSV"), "Date|Time\n12/27/2025|23:55:00\n") << "the first scan forces a row";
  EXPECT_EQ(csv("251228.CSV"), "Date|Time\n12/28/2025|00:05:00\n12/28/2025|00:15:00\n");
}

TEST_F(DataLog, TriggersCountRisingEdgesAndMeetPeriodsInOneRow) {
  Group edgeOnly;
  edgeOnly.folder = "EDGE";
  edgeOnly.trigger = addr(kTriggerWord, 0);
  Group both;
  both.folder = "BOTH";
  both.trigger = addr(kTriggerWord, 0);
  both.period = 30;
  both.unit = 0;  // seconds, hourly files
  plc_reg[kTriggerWord] = 1;  // already set when logging starts: no edge
  install({.groups = {edgeOnly, both}});
  LOG_Start();
  cycle(30);
  // The bit must be seen low by at least one scan, or setting it again would be no rising edge.
  plc_reg[kTriggerWord] = 0;
  cycle(2);
  setClock(2025, 12, 31, 10, 0, 30, 4);  // the period is due as the trigger rises
  plc_reg[kTriggerWord] = 1;
  cycle(30);
  auto rows = [&](const std::string& folder, const std::string& name) {
    const std::string t = root_.readText("/mnt/USB0/LOGS/" + folder + "/" + name);
    // The header's line end is taken off, leaving the number of data rows.
    return std::count(t.begin(), t.end(), '\n') - 1;
  };
  // The group without a period gets no forced first row, so its only row is the edge's.
  EXPECT_EQ(rows("EDGE", "251231.CSV"), 1);
  EXPECT_EQ(rows("BOTH", "123110.CSV"), 2) << "the forced row, then one for period and edge";
}

TEST_F(DataLog, FilesAreNamedFromTheRowStampEvenAfterMidnight) {
  Group hourly;
  hourly.folder = "H";
  hourly.unit = 0;
  hourly.period = 3600;
  Group daily;
  daily.folder = "D";
  daily.period = 60;
  setClock(2025, 12, 31, 23, 59, 59, 4);
  install({.groups = {hourly, daily}});
  LOG_Start();
  LOG_Update();  // both rows sampled
  // Stops further sampling, so the rows written after midnight can only be the two already in the
  // ring. A name taken from the clock at writing time would give 260101.CSV.
  plc_reg[kEnableWord] = 0;
  setClock(2026, 1, 1, 0, 0, 5, 5);
  cycle(40);
  EXPECT_TRUE(root_.exists("/mnt/USB0/LOGS/H/123123.CSV"));
  EXPECT_TRUE(root_.exists("/mnt/USB0/LOGS/D/251231.CSV"));
  EXPECT_FALSE(root_.exists("/mnt/USB0/LOGS/D/260101.CSV"));
}

// Only the file a group is writing carries the system mark its creation set,
// on the card as on the internal flash.
TEST_F(DataLog, TheSystemAttributeMovesToTheFileBeingWritten) {
  for (const char* dir : {"\\LOGS", "Z:\\LOGS"}) {
    SCOPED_TRACE(dir);
    const std::string folder = std::string(dir) + "\\TANK\\";
    Group g;
    g.dir = dir;
    g.unit = 0;
    g.period = 3600;
    setClock(2025, 12, 31, 10, 0, 0, 4);
    install({.groups = {g}});
    LOG_Start();
    cycle(30);
    uint32_t a = 0, b = 0;
    ASSERT_EQ(_fxe_file_attributes_read(&Cf_Media, (folder + "123110.CSV").c_str(), &a), FX_SUCCESS);
    EXPECT_EQ(a & FX_SYSTEM, FX_SYSTEM);
    // One hour on, the 3600-second period is due and the hourly name changes as well. Both are
    // needed: without a new row no new file would be opened.
    setClock(2025, 12, 31, 11, 0, 0, 4);
    cycle(30);
    ASSERT_EQ(_fxe_file_attributes_read(&Cf_Media, (folder + "123110.CSV").c_str(), &a), FX_SUCCESS);
    ASSERT_EQ(_fxe_file_attributes_read(&Cf_Media, (folder + "123111.CSV").c_str(), &b), FX_SUCCESS);
    EXPECT_EQ(a & FX_SYSTEM, 0u) << "the old file lost it";
    EXPECT_EQ(b & FX_SYSTEM, FX_SYSTEM) << "the new file carries it";
  }
}

TEST_F(DataLog, AChangedTableRecreatesTheFilesAndAnUnchangedOneAppends) {
  Group g;
  g.period = 1;  // a minute
  g.items = {{addr(2000), 4, "Level"}};
  install({.groups = {g}});
  LOG_Start();
  EXPECT_EQ(SysReg(148), NvHdr_Crc(datalog_table));
  EXPECT_EQ(SysRegDword(145), NvHdr_Length(datalog_table));
  cycle(30);
  LOG_Start();  // unchanged: the writer goes on where it was
  setClock(2025, 12, 31, 10, 1, 0, 4);
  cycle(30);
  EXPECT_EQ(csv("251231.CSV"), "Date|Time|Level\n12/31/2025|10:00:00|0\n12/31/2025|10:01:00|0\n");
  // A new column name alone changes the table's CRC. The file of the same day is then created
  // anew, so the two earlier rows are gone from the expected text.
  g.items[0].name = "Height";
  install({.groups = {g}});
  LOG_Start();
  setClock(2025, 12, 31, 10, 2, 0, 4);
  cycle(30);
  EXPECT_EQ(csv("251231.CSV"), "Date|Time|Height\n12/31/2025|10:02:00|0\n");
}

// What a cut write left at the end of the group's file before the next row
// is appended: part of a row or of the header goes; a file whose start is
// not this group's header is another writer's and keeps every byte, the row
// starting a line of its own after its last line.
TEST_F(DataLog, AnAppendCutsOnlyWhatACutWriteOfItsOwnLeft) {
  Group g;
  g.period = 1;  // a minute
  g.items = {{addr(2000), 4, "Level"}};
  install({.groups = {g}});
  LOG_Start();
  cycle(30);
  LOG_Start();  // unchanged: the next rows append
  const std::string header = "Date,Time,Level\r\n", first = "12/31/2025,10:00:00,0\r\n";
  ASSERT_EQ(file("251231.CSV"), header + first);
  struct Case {
    const char* what;
    // after is what must remain ahead of the new row. For the other writer's file ending in CR
    // only the LF is added, which completes its line end without an empty line.
    std::string before, after;
  } cases[] = {
      {"part of a row", header + first + "12/31/20", header + first},
      {"part of the header", "Date,Ti", header},
      {"another writer's file", "A,B\r\n1,2", "A,B\r\n1,2\r\n"},
      {"another writer's file ending in CR", "A,B\r\n1,2\r", "A,B\r\n1,2\r\n"},
      {"a whole last row", header + first, header + first},
  };
  int minute = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root_.writeText("/mnt/USB0/LOGS/TANK/251231.CSV", c.before);
    setClock(2025, 12, 31, 10, minute, 0, 4);
    cycle(30);
    char row[48];
    // minute advances only here, after the clock was set from it, so each case has a row due one
    // minute after the last and an expected text that matches.
    std::snprintf(row, sizeof row, "12/31/2025,10:%02d:00,0\r\n", minute++);
    EXPECT_EQ(file("251231.CSV"), c.after + row);
  }
}

TEST_F(DataLog, AWriteErrorEmptiesTheRingAndShowsItsCodeUntilTheNextRow) {
  Group g;
  g.period = 1;
  g.unit = 0;
  g.status = addr(kGroupStatusWord);
  install({.groups = {g}});
  LOG_Start();
  cycle(30);
  ASSERT_TRUE(root_.exists("/mnt/USB0/LOGS/TANK/123110.CSV"));
  PLAT_FaultSet(PLAT_FAULT_DISK_FULL, 1);
  for (int s = 1; s <= 5; ++s) {  // rows pile up faster than they are written
    setClock(2025, 12, 31, 10, 0, s, 4);
    // Without a media pass no request is served, so the five rows gather in the ring before the
    // failing write is carried out.
    LOG_Update();
  }
  cycle(20);
  PLAT_FaultClear();
  EXPECT_EQ(plc_reg[kGroupStatusWord], CF_WRITE_FAILED);
  EXPECT_EQ(plc_reg[kGroupStatusWord + 1], 0) << "the ring is empty";
  const std::string before = file("123110.CSV");
  setClock(2025, 12, 31, 10, 0, 30, 4);
  plc_reg[kEnableWord] = 1;
  cycle(30);
  EXPECT_EQ(plc_reg[kGroupStatusWord], 0);
  const std::string after = file("123110.CSV");
  EXPECT_EQ(after.substr(0, before.size()), before);
  // The failure discards all the rows waiting in the ring, not just the one being written. The
  // next good row also sets the group's code back to 0.
  EXPECT_EQ(after.substr(before.size()), "12/31/2025,10:00:30\r\n") << "rows 1-5 are gone";
}

// Rows of 492 bytes: the 84th and later ones wrap around the end of the ring.
TEST_F(DataLog, RowsComeOutWholeAcrossTheEndOfTheRing) {
  Group g;
  g.period = 1;
  g.unit = 0;
  // Texts lie eight words (16 bytes) apart, so none overlaps its neighbour. Only the first one and
  // the number at 2000 change from row to row.
  for (int i = 0; i < 29; ++i) g.items.push_back({addr(2100 + 8 * i), 7, "T" + std::to_string(i)});
  g.items.push_back({addr(2000), 3, "N"});
  install({.groups = {g}});
  LOG_Start();
  for (int k = 0; k < 100; ++k) {
    // k = 75 gives 10:01:15. All 100 rows stay within one hour and so in one file.
    setClock(2025, 12, 31, 10, k / 60, k % 60, 4);
    const int32_t n = 1000 + k;
    std::memcpy(&plc_reg[2000], &n, 4);
    char word[8] = {};
    std::snprintf(word, sizeof word, "%s", k % 2 ? "odd" : "even");
    // The whole zero-filled buffer is copied, so "odd" leaves nothing of the "even" before it.
    std::memcpy(&plc_reg[2100], word, sizeof word);
    cycle(12);  // a row every other scan would fill the ring: the writer keeps up
  }
  cycle(40);
  // Column 2 is the first text and the last column is the number. Checking both against the row's
  // index shows a lost, repeated or shifted row as well as one joined wrongly at the ring's end.
  const std::string rows = python(
      "import csv,sys\n"
      "r=list(csv.reader(open(sys.argv[1],newline='')))[1:]\n"
      "print(len(r), all(row[-1]==str(1000+k) and row[2]==('odd' if k%2 else 'even') for k,row in enumerate(r)))",
      {root_.host("/mnt/USB0/LOGS/TANK/123110.CSV")});
  EXPECT_EQ(rows, "100 True\n");
}

TEST_F(DataLog, AFullRingDropsSamplesAndShowsFill100) {
  Group g;
  g.period = 1;
  g.unit = 0;
  g.status = addr(kGroupStatusWord);
  for (int i = 0; i < 30; ++i) g.items.push_back({addr(2000), 7, "T" + std::to_string(i)});  // 492-byte rows
  install({.groups = {g}});
  // With the card out, sampling goes on but nothing leaves the ring, so 100 rows of 492 bytes
  // (49200 in all) are enough to fill it.
  pullCard();
  BackTskSample();
  sysDTic += 200;
  pass(8);
  ASSERT_NE(SysReg(175), 0);
  LOG_Start();
  for (int s = 0; s < 100; ++s) {
    setClock(2025, 12, 31, 10, s / 60, s % 60, 4);
    cycle();
  }
  EXPECT_EQ(plc_reg[kGroupStatusWord + 1], 100);
  EXPECT_EQ(plc_reg[kStatusWord], SysReg(175)) << "the media status";
}

TEST_F(DataLog, AnOccupiedAreaIsTriedAgainWithoutLosingRows) {
  Group g;
  g.period = 60;
  g.status = addr(kGroupStatusWord);
  install({.groups = {g}});
  LOG_Start();
  LOG_Update();  // sampled; the writer resumes
  CfFile other{};
  ASSERT_EQ(CFDL_Open(&other, "\\OTHER.TXT", CF_OPEN_CREATE), -2);  // another user holds the area
  LOG_Update();  // the row is taken
  LOG_Update();  // its make-directory finds the area occupied
  // An occupied area is no error: the group's code stays 0 and the row is kept. The passes in
  // cycle() then serve the other request, and the logger's next try gets through.
  EXPECT_EQ(plc_reg[kGroupStatusWord], 0);
  cycle(30);
  EXPECT_EQ(file("251231.CSV"), "Date,Time\r\n12/31/2025,10:00:00\r\n");
  CF_Close(&other);
}

TEST_F(DataLog, ATableBeyondTheLimitsIsNotUsed) {
  Group good;
  good.period = 60;
  good.items = {{addr(2000), 2, "x"}};
  Group badType = good;
  badType.items[0].type = 13;
  Group tooWide = good;
  // That makes 508 bytes, one item more than the 30-text row of 492 bytes that another test logs.
  tooWide.items.assign(31, {addr(2000), 7, "t"});  // 12 + 31 x 16 raw bytes
  Group longPath = good;
  longPath.dir = "\\" + std::string(500, 'D');
  Table tooMany;
  tooMany.groups.assign(11, good);
  Table countPastEnd{.groups = {good}};
  countPastEnd.countOverride = 3;
  Table wrongMagic{.groups = {good}};
  wrongMagic.magic = 0x12345678;
  const Table bad[] = {{.groups = {badType}}, {.groups = {tooWide}}, {.groups = {longPath}},
                       tooMany,               countPastEnd,         wrongMagic};
  // Each table breaks a single rule. The 0xAAAA mark shows that a refused table is ignored as a
  // whole, down to its status register.
  for (const Table& t : bad) {
    LOG_ResetState();
    plc_reg[kStatusWord] = 0xAAAA;
    install(t);
    LOG_Start();
    cycle(20);
    EXPECT_EQ(plc_reg[kStatusWord], 0xAAAA) << "no status written";
  }
  EXPECT_FALSE(root_.exists("/mnt/USB0/LOGS"));
  // The same group in a valid table is logged, so the refusals above come from the altered values
  // and not from the setup.
  LOG_ResetState();
  install({.groups = {good}});
  LOG_Start();
  cycle(20);
  EXPECT_NE(plc_reg[kStatusWord], 0xAAAA);
  EXPECT_TRUE(root_.exists("/mnt/USB0/LOGS/TANK/251231.CSV"));
}

TEST_F(DataLog, WithoutAnEnableRegisterNothingIsSampledButStatusIsWritten) {
  Group g;
  g.period = 60;
  g.status = addr(kGroupStatusWord);
  // SetUp has set word 900, but this table does not point to it. The marks below tell a status or
  // fill of 0 that was written from one that was never touched.
  Table t{.enable = 0, .groups = {g}};
  plc_reg[kStatusWord] = 0xAAAA;
  plc_reg[kGroupStatusWord + 1] = 0xAAAA;
  install(t);
  LOG_Start();
  cycle(20);
  EXPECT_NE(plc_reg[kStatusWord], 0xAAAA);
  EXPECT_EQ(plc_reg[kGroupStatusWord + 1], 0);
  EXPECT_FALSE(root_.exists("/mnt/USB0/LOGS"));
}

}  // namespace

namespace {

// An IEC application's variable that ends its area four bytes on: a text
// item on it takes those four bytes and zeros, never the bytes past the area.
std::vector<uint8_t>* g_iecArea;
bool iecYes() { return true; }
// Gives the start of the area for whatever address is asked, which holds here because both items
// use the same one. iecRoom then reports the full four bytes as readable.
uint8_t* iecAddress(PlcRegAddr, uint8_t*) { return g_iecArea->data(); }
uint32_t iecRoom(PlcRegAddr) { return static_cast<uint32_t>(g_iecArea->size()); }

TEST_F(DataLog, AnIecVariableAtTheEndOfItsAreaIsReadNoFurther) {
  std::vector<uint8_t> area = {'A', 'B', 'C', 'D'};
  g_iecArea = &area;
  PlcReg_SetIecPort({iecYes, iecYes, iecAddress, iecRoom, nullptr, nullptr});
  Group g;
  g.period = 60;
  // Both items want more than the four bytes there are: the text 16 and the double 8.
  g.items = {{0xC0000000u, 7, "Text"}, {0xC0000000u, 12, "Double"}};
  install({.groups = {g}});
  LOG_Start();
  cycle(40);
  // Must come before the test ends: the port's functions reach a local vector through g_iecArea,
  // and a later test would read it after its lifetime.
  PlcReg_SetIecPort({});
  // The expected double is built from the four real bytes and four zeros, then printed with %g, so
  // the comparison needs no hand-written number.
  const uint8_t raw[8] = {'A', 'B', 'C', 'D', 0, 0, 0, 0};
  double d;
  std::memcpy(&d, raw, sizeof d);
  char text[32];
  std::snprintf(text, sizeof text, "%g", d);
  EXPECT_EQ(csv("251231.CSV"), "Date|Time|Text|Double\n12/31/2025|10:00:00|ABCD|" + std::string(text) + "\n");
}

}  // namespace
