// Trend files on the simulated card: the writer's rows, names and write
// cycles, and the read machine on files made by python3.
#include <cstring>
#include <string>
#include <vector>

#include "core/tables/nvram.h"
#include "data/trendlog.h"
#include "data/trendread.h"
#include "hmi/pgm.h"
#include "media_fixture.h"
#include "platform/platform.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/trend_files.h"

namespace {

class TrendFiles : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    screens::StringTable t = screens::Strings({{"TREND\\", "A:\\T\\X_", "\\LOGS\\"}});
    tables::Body block = tables::Block(t.body);
    std::memcpy(string_table_bl, block.data(), block.size());
    pPGM_Strings = string_table_bl + NV_HDR + 8;
    names_ = t.offsets;
    mkdirs("/mnt/USB0");
  }
  void setUp(TrendLogRec& r, int pens, uint8_t period = 3, int name = 0) {
    r = TrendLogRec{};
    r.pens = static_cast<uint8_t>(pens);
    r.rowLength = static_cast<uint16_t>(TrendRowLength(pens));
    r.period = period;
    r.baseName = names_[name];
  }
  void sample(TrendLogRec& r, int hour, int minute, int second, std::vector<int32_t> values = {0},
              int day = 15, int month = 3, int year = 24) {
    r.hour = static_cast<uint8_t>(hour);
    r.minute = static_cast<uint8_t>(minute);
    r.second = static_cast<uint8_t>(second);
    r.day = static_cast<uint8_t>(day);
    r.month = static_cast<uint8_t>(month);
    r.year = static_cast<uint8_t>(year);
    for (size_t p = 0; p < values.size() && p < 4; ++p) r.raw[p] = values[p];
    TrendLog_AddSample(&r);
  }
  // One write cycle from its start to its end.
  void cycle(TrendLogRec& r) {
    TrendLogToCF_Scanner(&r);
    ASSERT_TRUE(r.active) << "a cycle starts";
    for (int i = 0; i < 100 && r.active; ++i) {
      pass();
      TrendLogToCF_Scanner(&r);
    }
    ASSERT_FALSE(r.active) << "the cycle ends";
  }
  std::string file(const std::string& path) const { return root_.readText("/mnt/USB0/" + path); }
  // Runs the read machine until its chunk is in or it gave up.
  void read(TrendReadRec& r) {
    for (int i = 0; i < 100 && (r.active || r.requestLength); ++i) {
      TrendReadCF_Scanner(&r);
      pass();
    }
  }
  std::vector<uint32_t> names_;
};

TEST_F(TrendFiles, RowsAtFixedColumns) {
  const struct {
    int pens, hour, year;
    std::vector<int32_t> raw;
    const char* row;
  } cases[] = {
      {1, 0, 24, {-123}, "15-03-2024,12:02:03 AM,-00123\r"},
      {2, 12, 95, {7, 32767}, "15-03-2095,12:02:03 PM,000007,032767\r"},
      {4, 13, 99, {1, -2, 65535, 0}, "15-03-1999,01:02:03 PM,000001,-00002,065535,000000\r"},
      {1, 11, 0, {2000000}, "15-03-2000,11:02:03 AM,999999\r"},
  };
  for (const auto& c : cases) {
    TrendLogRec r;
    setUp(r, c.pens);
    sample(r, c.hour, 2, 3, c.raw, 15, 3, c.year);
    EXPECT_EQ(std::string(r.ring, r.rowLength), c.row);
    EXPECT_EQ(r.pending, TrendRowLength(c.pens));
  }
}

TEST_F(TrendFiles, HeaderOnlyOnCreateInItsOwnCycle) {
  TrendLogRec r;
  setUp(r, 1);
  sample(r, 10, 58, 0, {1});
  sample(r, 10, 58, 1, {2});
  cycle(r);
  EXPECT_EQ(file("TREND/24/240315.CSV"), "Date,Time,Pen1\r");
  cycle(r);
  EXPECT_EQ(file("TREND/24/240315.CSV"),
            "Date,Time,Pen1\r15-03-2024,10:58:00 AM,000001\r15-03-2024,10:58:01 AM,000002\r");
  EXPECT_EQ(r.pending, 0);
  sample(r, 10, 58, 2, {3});
  cycle(r);
  EXPECT_EQ(file("TREND/24/240315.CSV").substr(15 + 60), "15-03-2024,10:58:02 AM,000003\r")
      << "appended, with no second header";
}

TEST_F(TrendFiles, RowsOfTwoHoursGoInTwoCycles) {
  TrendLogRec daily;
  setUp(daily, 1);
  root_.writeText("/mnt/USB0/TREND/24/240315.CSV", "");
  mkdirs("/mnt/USB0/TREND/24");
  root_.writeText("/mnt/USB0/TREND/24/240315.CSV", "Date,Time,Pen1\r");
  sample(daily, 10, 59, 59, {1});
  sample(daily, 11, 0, 0, {2});
  cycle(daily);
  EXPECT_EQ(file("TREND/24/240315.CSV"), "Date,Time,Pen1\r15-03-2024,10:59:59 AM,000001\r");
  cycle(daily);
  EXPECT_EQ(file("TREND/24/240315.CSV").size(), 15u + 60u) << "11:00 follows in the same daily file";

  TrendLogRec hourly;
  setUp(hourly, 1, TREND_PERIOD_HOURLY);
  sample(hourly, 10, 59, 59, {1});
  sample(hourly, 11, 0, 0, {2});
  for (int i = 0; i < 4; ++i) cycle(hourly);  // header and rows of each file
  EXPECT_EQ(file("TREND/24/031510.CSV"), "Date,Time,Pen1\r15-03-2024,10:59:59 AM,000001\r");
  EXPECT_EQ(file("TREND/24/031511.CSV"), "Date,Time,Pen1\r15-03-2024,11:00:00 AM,000002\r");
}

TEST_F(TrendFiles, RingsHold34RowsOfOnePenOr20OfFour) {
  for (const auto& [pens, rows] : {std::pair{1, 34}, std::pair{4, 20}}) {
    TrendLogRec r;
    setUp(r, pens);
    for (int i = 0; i <= rows; ++i) sample(r, 9, 0, i, {i, i, i, i});
    EXPECT_EQ(r.pending, rows * TrendRowLength(pens)) << pens;
    EXPECT_EQ(r.oldest, 1) << "the first row was dropped";
  }
}

TEST_F(TrendFiles, AFullRingDropsItsOldestRow) {
  TrendLogRec r;
  setUp(r, 1);
  mkdirs("/mnt/USB0/TREND/24");
  root_.writeText("/mnt/USB0/TREND/24/240315.CSV", "Date,Time,Pen1\r");
  for (int i = 0; i < 35; ++i) sample(r, 9, 0, i, {i});
  EXPECT_EQ(r.pending, 34 * 30) << "34 rows of 30 bytes";
  cycle(r);
  cycle(r);  // the ring wraps: its end, then its start
  std::string f = file("TREND/24/240315.CSV");
  ASSERT_EQ(f.size(), 15u + 34u * 30u);
  EXPECT_EQ(f.substr(15, 30), "15-03-2024,09:00:01 AM,000001\r") << "row 0 was dropped";
  EXPECT_EQ(f.substr(15 + 33 * 30, 30), "15-03-2024,09:00:34 AM,000034\r");
}

// A sample that comes while the write of a full ring is in flight drops the
// oldest row, which that write is carrying to the card anyway: once the
// write is done the new row waits as the one row left, and reaches the file.
TEST_F(TrendFiles, ARowTakenWhileAFullRingIsWrittenIsKept) {
  TrendLogRec r;
  setUp(r, 1);
  mkdirs("/mnt/USB0/TREND/24");
  root_.writeText("/mnt/USB0/TREND/24/240315.CSV", "Date,Time,Pen1\r");
  for (int i = 0; i < 34; ++i) sample(r, 9, 0, i, {i});
  TrendLogToCF_Scanner(&r);
  for (int i = 0; i < 100 && r.state != TLS_WRITE_WAIT; ++i) {
    pass();
    TrendLogToCF_Scanner(&r);
  }
  ASSERT_EQ(r.state, TLS_WRITE_WAIT) << "the ring's 34 rows in flight";
  sample(r, 9, 0, 34, {34});
  for (int i = 0; i < 100 && r.active; ++i) {
    pass();
    TrendLogToCF_Scanner(&r);
  }
  ASSERT_FALSE(r.active);
  EXPECT_EQ(r.pending, 30) << "the new row waits";
  cycle(r);
  sample(r, 9, 0, 35, {35});
  cycle(r);
  const std::string f = file("TREND/24/240315.CSV");
  ASSERT_EQ(f.size(), 15u + 36u * 30u) << f;
  for (int i = 0; i < 36; ++i) {
    char row[32];
    std::snprintf(row, sizeof row, "15-03-2024,09:00:%02d AM,%06d\r", i, i);
    EXPECT_EQ(f.substr(15 + 30 * static_cast<size_t>(i), 30), row) << i;
  }
}

// While writes fail (a full disk, an I/O error) the trend file keeps what it
// had, with no partial row, and the rows wait in the ring; once writes go
// through each row is in the file exactly once.
TEST_F(TrendFiles, FailedWritesKeepTheFileAndTheRows) {
  TrendLogRec r;
  setUp(r, 1);
  mkdirs("/mnt/USB0/TREND/24");
  const std::string head = "Date,Time,Pen1\r15-03-2024,09:00:00 AM,000000\r";
  const struct {
    int kind, nth;
  } faults[] = {{PLAT_FAULT_DISK_FULL, 1}, {PLAT_FAULT_WRITE, 1}};
  for (const auto& f : faults) {
    SCOPED_TRACE(testing::Message() << "fault " << f.kind);
    root_.writeText("/mnt/USB0/TREND/24/240315.CSV", head);
    sample(r, 9, 1, f.kind, {f.kind});
    ASSERT_EQ(r.pending, 30);
    PLAT_FaultSet(f.kind, f.nth);
    for (int i = 0; i < 40; ++i) {
      TrendLogToCF_Scanner(&r);
      pass();
      if (f.kind == PLAT_FAULT_DISK_FULL) {
        ASSERT_EQ(file("TREND/24/240315.CSV"), head) << "pass " << i;
      }
    }
    if (f.kind == PLAT_FAULT_DISK_FULL) {
      EXPECT_EQ(r.pending, 30) << "the row waits";
    }
    PLAT_FaultClear();
    for (int i = 0; i < 200 && (r.pending || r.active); ++i) {
      TrendLogToCF_Scanner(&r);
      pass();
    }
    EXPECT_EQ(r.pending, 0);
    EXPECT_EQ(file("TREND/24/240315.CSV"),
              head + "15-03-2024,09:01:0" + std::to_string(f.kind) + " AM,00000" + std::to_string(f.kind) + "\r");
  }
}

// A cut in the middle of a write leaves part of a row (or of the header) at
// the end of the file. After the restart the read-back sees only whole rows,
// and the writer cuts the part back before its next row.
TEST_F(TrendFiles, PartOfARowLeftByACutIsNeverReadAndIsCutBack) {
  const std::string head = "Date,Time,Pen1\r";
  std::string rows;
  for (int i = 0; i < 10; ++i) rows += "15-03-2024,09:00:0" + std::to_string(i) + " AM,00000" + std::to_string(i) + "\r";
  const std::string part = "15-03-2024,09:00:1";
  mkdirs("/mnt/USB0/TREND/24");
  root_.writeText("/mnt/USB0/TREND/24/240315.CSV", head + rows + part);

  // The last two rows, counted from the end, and a read that would reach past
  // the last whole row.
  TrendReadRec& h = HistReadConfig;
  std::snprintf(h.path, sizeof h.path, "A:\\TREND\\24\\240315.CSV");
  h.headerLength = static_cast<uint8_t>(TrendHeaderLength(1));
  h.seekFromEnd = 1;
  h.offset = 2 * 30;
  h.requestLength = 2 * 30;
  read(h);
  ASSERT_EQ(h.readComplete, 1);
  EXPECT_EQ(h.offsetUsed, 15u + 8 * 30);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(TrendReadBuff), h.transferred), rows.substr(8 * 30));
  h.readComplete = 0;
  h.offset = 9 * 30 + 15;
  h.requestLength = 3 * 30;
  read(h);
  ASSERT_EQ(h.readComplete, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(TrendReadBuff), h.transferred), rows.substr(9 * 30))
      << "the part of a row is not read";

  TrendLogRec r;
  setUp(r, 1);
  sample(r, 9, 1, 0, {7});
  cycle(r);
  EXPECT_EQ(file("TREND/24/240315.CSV"), head + rows + "15-03-2024,09:01:00 AM,000007\r");

  // A cut inside the header: the file starts again with its header.
  root_.writeText("/mnt/USB0/TREND/24/240315.CSV", "Date,Ti");
  sample(r, 9, 2, 0, {8});
  cycle(r);
  cycle(r);
  EXPECT_EQ(file("TREND/24/240315.CSV"), head + "15-03-2024,09:02:00 AM,000008\r");

  // Another writer's file (another header) is left as it is.
  const std::string other = "Date,Time,Pen1,Pen2\r15-03-2024,09:00:00 AM,000001,000002\r";
  root_.writeText("/mnt/USB0/TREND/24/240315.CSV", other);
  sample(r, 9, 3, 0, {9});
  cycle(r);
  EXPECT_EQ(file("TREND/24/240315.CSV"), other + "15-03-2024,09:03:00 AM,000009\r");
}

TEST_F(TrendFiles, ASecondGraphWaitsForTheWriter) {
  TrendLogRec a, b;
  setUp(a, 1);
  setUp(b, 2, 3, 2);
  sample(a, 8, 0, 0, {1});
  sample(b, 8, 0, 0, {2, 3});
  TrendLogToCF_Scanner(&a);
  ASSERT_TRUE(a.active);
  TrendLogToCF_Scanner(&b);
  EXPECT_FALSE(b.active) << "one trend file is written at a time";
  for (int i = 0; i < 100 && a.active; ++i) {
    pass();
    TrendLogToCF_Scanner(&a);
    TrendLogToCF_Scanner(&b);
    EXPECT_FALSE(a.active && b.active);
  }
  cycle(b);
  cycle(b);
  EXPECT_EQ(file("LOGS/24/240315.CSV"), "Date,Time,Pen1,Pen2\r15-03-2024,08:00:00 AM,000002,000003\r")
      << "a leading backslash is skipped";
}

TEST_F(TrendFiles, BaseNameWithoutFinalBackslashJoinsTheYear) {
  TrendLogRec r;
  setUp(r, 1, 3, 1);
  sample(r, 8, 0, 0, {5});
  cycle(r);
  cycle(r);
  EXPECT_EQ(file("T/X_24/240315.CSV"), "Date,Time,Pen1\r15-03-2024,08:00:00 AM,000005\r");
}

TEST_F(TrendFiles, RowsWaitWhileTheCardIsOut) {
  TrendLogRec r;
  setUp(r, 1);
  sample(r, 8, 0, 0, {5});
  pullCard();
  cycle(r);
  EXPECT_EQ(r.pending, 30) << "the row stays";
  insertCard();
  for (int i = 0; i < 4 && r.pending; ++i) cycle(r);
  EXPECT_EQ(file("TREND/24/240315.CSV"), "Date,Time,Pen1\r15-03-2024,08:00:00 AM,000005\r");
}

TEST_F(TrendFiles, ReadStartsAtTheRowsThatExist) {
  const std::string path = "/mnt/USB0/TREND/24/031510.CSV";
  ASSERT_TRUE(trends::Write(root_.host(path), {1, "2024-03-15 10:00:00", 1, 100}));
  const uint32_t size = 15 + 100 * 30;
  TrendReadRec& r = HistReadConfig;
  std::snprintf(r.path, sizeof r.path, "A:\\TREND\\24\\031510.CSV");
  r.headerLength = 15;
  r.requestLength = 34 * 30;
  r.seekFromEnd = 1;
  r.offset = 300 * 30;
  read(r);
  ASSERT_EQ(r.readComplete, 1);
  EXPECT_EQ(r.offsetUsed, 15u) << "300 rows back on 100 rows: the first data row";
  EXPECT_EQ(r.transferred, 34u * 30u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(TrendReadBuff), 30), "15-03-2024,10:00:00 AM,000000\r");

  r.readComplete = 0;
  r.offset = 1000000;
  r.requestLength = 34 * 30;
  read(r);
  ASSERT_EQ(r.readComplete, 1);
  EXPECT_EQ(r.offsetUsed, size - 34 * 30) << "past the end: the last chunk";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(TrendReadBuff) + 33 * 30, 30), "15-03-2024,10:01:39 AM,000099\r");

  r.readComplete = 0;
  std::snprintf(r.path, sizeof r.path, "A:\\TREND\\24\\031511.CSV");
  r.requestLength = 30;
  read(r);
  EXPECT_EQ(r.lastResult, 66);
  EXPECT_EQ(r.readComplete, 0);
  EXPECT_EQ(r.active, 0);
}

}  // namespace
