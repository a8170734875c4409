// The IEC media file blocks with the media manager: writes and reads through
// the mailbox, group ownership, copy and delete through the worker.
#include <sched.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "data/file_block.h"
#include "ieclib/blocks/t5_pfbctl.h"
#include "media_fixture.h"
#include "platform/platform.h"
#include "support/pfb_app.h"

namespace {

using pfbapp::Inst;

class PfbMedia : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    ASSERT_EQ(pfbapp::Start(), 0);
    v.db = pDB;
    File_Init();
  }
  void TearDown() override {
    // No job outlives its test.
    for (int i = 0; i < 1000000 && (RMBlock_BusyDrives() || PLAT_SignalChildren(PLAT_CHILD_MEDIA_COPY, 0) ||
                                    PLAT_SignalChildren(PLAT_CHILD_MEDIA_DELETE, 0)); ++i)
      sched_yield();
    pfbapp::Stop();
    MediaTest::TearDown();
  }
  void stickIn() {
    insertStick();
    BackTskSample();
    uint32_t t, f;
    CF_GetFreeSpace(FX_DRIVE_B, &t, &f);
  }
  // Calls the instance and the media side until STATUS (DINT s) leaves -2
  // (and -3 while the worker still finishes an earlier job, when `retry`).
  void settle(Inst& in, const std::vector<uint16_t>& ops, uint32_t s, bool retry = false) {
    for (int i = 0; i < 2000000; ++i) {
      in.run(v.db, ops);
      pass();
      if (v.d(s) != -2 && !(retry && v.d(s) == -3)) return;
      sched_yield();
    }
    FAIL() << "still busy";
  }
  // WRITE_CF: type DINT, EN b, MODE 1, FTYPE 2, NAME S1, DATA 10..19 (declared
  // n), COUNT 1, PERLINE 2, FORMAT 3, ENDLINE b2, STATUS s.
  std::vector<uint16_t> write(uint16_t en, uint16_t s, uint16_t declared = 10, uint16_t type = T5C_DINT) {
    return {type, en, 1, 2, 1, 10, declared, 1, 2, 3, 2, s};
  }
  pfbapp::Db v;
};

TEST_F(PfbMedia, WriteCutsTheCountToTheArrayAndOwnsTheGroupUntilEnDrops) {
  for (int k = 0; k < 10; ++k) v.setD(10 + k, 100 + k);
  v.setStr(1, "VALS.CSV");
  v.setD(1, 2);       // open or create
  v.setD(2, 3);       // 32-bit values
  v.setI(1, 20);      // COUNT above the 10 declared
  v.setI(2, 10);      // one line
  v.setD(3, 1);       // text
  v.b(1) = v.b(3) = 1;
  Inst a(t5pfb::WRITE_CF, v.db), b(t5pfb::WRITE_CF, v.db);
  a.run(v.db, write(1, 4));
  EXPECT_EQ(-2, v.d(4));
  b.run(v.db, write(3, 5));
  EXPECT_EQ(-3, v.d(5)) << "the group is owned";
  settle(a, write(1, 4), 4);
  EXPECT_EQ(655360, v.d(4)) << "10 values, result 0";
  EXPECT_EQ("100,101,102,103,104,105,106,107,108,109", root_.readText("/mnt/USB0/VALS.CSV").substr(0, 39));
  b.run(v.db, write(3, 5));
  EXPECT_EQ(-3, v.d(5)) << "finished, the owner keeps the group while EN stays";
  v.b(1) = 0;
  a.run(v.db, write(1, 4));
  EXPECT_EQ(-4, v.d(4));
  settle(b, write(3, 5), 5);
  EXPECT_EQ(655360, v.d(5));
}

TEST_F(PfbMedia, ReadIntoIntsAndTheFileTypesWiderThanTheArray) {
  put("/mnt/USB0/IN.CSV", "7,8,9,10\r\n");
  v.setStr(1, "IN.CSV");
  v.b(1) = 1;
  v.setI(1, 4);  // COUNT
  v.setD(2, 5);  // 16-bit values
  v.setD(3, 1);
  v.setD(5, 0);  // ROW
  Inst r(t5pfb::READ_CF, v.db);
  // READ_CF: type INT, EN, FTYPE 2, NAME S1, ROW 5, COUNT 1, DATA INT 20.. (4), FORMAT 3, STATUS 4.
  const std::vector<uint16_t> ops = {T5C_INT, 1, 2, 1, 5, 1, 20, 4, 3, 4};
  settle(r, ops, 4);
  EXPECT_EQ(4 << 16, v.d(4));
  EXPECT_EQ(7, v.i16(20));
  EXPECT_EQ(10, v.i16(23));
  v.b(1) = 0;
  r.run(v.db, ops);
  // 32-bit file values into a 4-element INT array: only 2 fit.
  v.b(1) = 1;
  v.setD(2, 3);
  v.setI(24, 555);
  settle(r, ops, 4);
  EXPECT_EQ(2 << 16, v.d(4));
  EXPECT_EQ(555, v.i16(24)) << "nothing past DATA";
  // TIME data is refused without a request.
  v.b(1) = 0;
  r.run(v.db, ops);
  v.b(1) = 1;
  r.run(v.db, {T5C_TIME, 1, 2, 1, 5, 1, 20, 4, 3, 4});
  EXPECT_EQ(86, v.d(4));
}

TEST_F(PfbMedia, CopyAndDeleteThroughTheWorker) {
  stickIn();
  put("/mnt/USB0/A.TXT", "alpha");
  // COPY_CF: EN, SOURCE, DEST, STATUS; DELETE_CF: EN, PATH, STATUS. The
  // runtime initialises every instance at the start.
  Inst c(t5pfb::COPY_CF, v.db), d(t5pfb::DELETE_CF, v.db);
  v.b(1) = 1;
  v.setStr(1, "A:\\A.TXT");
  v.setStr(2, "");
  c.run(v.db, {1, 1, 2, 4});
  EXPECT_EQ(66, v.d(4)) << "empty destination";
  EXPECT_EQ(0, RMBlock_BusyDrives());
  v.setStr(2, "B:\\B.TXT");
  settle(c, {1, 1, 2, 4}, 4);
  EXPECT_EQ(0, v.d(4));
  EXPECT_EQ("alpha", root_.readText("/mnt/USB1/B.TXT"));
  v.setStr(3, "B:\\B.TXT");
  d.run(v.db, {1, 3, 5});
  EXPECT_EQ(-3, v.d(5)) << "the copy instance owns the group";
  // Two long paths do not fit the instance's image: refused, no owner.
  v.b(1) = 0;
  c.run(v.db, {1, 1, 2, 4});
  v.b(1) = 1;
  v.setStr(1, "A:\\" + std::string(200, 'a'));
  v.setStr(2, "B:\\" + std::string(200, 'b'));
  c.run(v.db, {1, 1, 2, 4});
  EXPECT_EQ(86, v.d(4));
  v.b(2) = 1;
  settle(d, {2, 3, 5}, 5, true);
  EXPECT_EQ(0, v.d(5));
  EXPECT_FALSE(root_.exists("/mnt/USB1/B.TXT"));
}

TEST_F(PfbMedia, EnDroppingDuringACopyStopsIt) {
  stickIn();
  // A copy that cannot end by itself: its source is a pipe nobody writes.
  ASSERT_EQ(::mkfifo(root_.host("/mnt/USB0/PIPE.CSV").c_str(), 0644), 0);
  Inst c(t5pfb::COPY_CF, v.db), d(t5pfb::DELETE_CF, v.db);
  v.b(1) = 1;
  v.setStr(1, "A:\\PIPE.CSV");
  v.setStr(2, "B:\\P.CSV");
  c.run(v.db, {1, 1, 2, 4});
  EXPECT_EQ(-2, v.d(4));
  int tracked = 0;
  for (int i = 0; i < 2000000 && !tracked; ++i) {
    tracked = PLAT_SignalChildren(PLAT_CHILD_MEDIA_COPY, 0);
    sched_yield();
  }
  ASSERT_EQ(tracked, 1);
  v.b(1) = 0;
  c.run(v.db, {1, 1, 2, 4});
  EXPECT_EQ(-4, v.d(4));
  for (int i = 0; i < 2000000 && PLAT_SignalChildren(PLAT_CHILD_MEDIA_COPY, 0); ++i) sched_yield();
  EXPECT_EQ(PLAT_SignalChildren(PLAT_CHILD_MEDIA_COPY, 0), 0);
  // The group is free again.
  v.b(2) = 1;
  v.setStr(3, "B:\\NONE.TXT");
  d.run(v.db, {2, 3, 5});
  EXPECT_NE(-3, v.d(5));
}

TEST_F(PfbMedia, RenameOwnsItsGroupAndReportsTheMediaResult) {
  put("/mnt/USB0/OLD.CSV", "1\r\n");
  Inst r(t5pfb::RENAME_CF, v.db);
  v.b(1) = 1;
  v.setStr(1, "OLD.CSV");
  v.setStr(2, "NEW.CSV");
  settle(r, {1, 1, 2, 4}, 4);
  EXPECT_EQ(0, v.d(4));
  EXPECT_TRUE(root_.exists("/mnt/USB0/NEW.CSV"));
  v.b(1) = 0;
  r.run(v.db, {1, 1, 2, 4});
  v.b(1) = 1;
  settle(r, {1, 1, 2, 4}, 4);
  EXPECT_EQ(66, v.d(4)) << "the old name is gone";
}

}  // namespace
