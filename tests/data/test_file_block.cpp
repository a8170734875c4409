// The ladder file instructions on a real program: CSV blocks through the
// mailbox, copy and delete through the worker on the simulated card and stick.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/file_block.h"
#include "iec/corvane.h"
#include "ladder/ladder.h"
#include "media_fixture.h"
#include "platform/platform.h"
#include "support/ladder_asm.h"
#include "support/ladder_text.h"

namespace {

// Word 0 sits at bit 1024 and each word takes 16 bits, so word 1200 becomes 1024 + 19200 = 20224.
std::string addr(uint32_t word) { return std::to_string(1024 + 16 * word); }


// Builds one CSV instruction: op 251 writes registers to the file and op 250 reads them back. The
// kind goes in the low byte of its token and the options in the high byte, so kind 1 with options
// 2 gives 1 + 512 = 513. The kind must stay below 256 or it would run into the options.
std::string csv(int op, int ch, int kind, int opts, uint32_t data, int type, uint32_t row, uint32_t count,
                uint32_t status, const std::string& file) {
  return "OP " + std::to_string(op) + "; TOK " + std::to_string(ch) + " " + std::to_string(kind | opts << 8) +
         "; DW " + addr(data) + "; TOK " + std::to_string(type) + "; DW " + std::to_string(row) + "; DW " +
         std::to_string(count) + "; DW " + addr(status) + "; " + LadderInlineName(file);
}
std::string copy(int ch, uint32_t status, const std::string& from, const std::string& to) {
  return "OP 249; TOK " + std::to_string(ch) + "; DW " + addr(status) + "; DW 0; " + LadderInlineName(from) + "; " + LadderInlineName(to);
}
std::string del(int ch, uint32_t status, const std::string& what) {
  return "OP 253; TOK " + std::to_string(ch) + "; DW " + addr(status) + "; " + LadderInlineName(what);
}

// User registers, clear of the system registers (words 128 on).
constexpr uint32_t ST = 1200, ST2 = 1210;

// Each test installs a small ladder program, then scans it by hand. Register 0 carries the rungs'
// power, register 9 shows their output, and the words at ST and ST2 receive the status codes.
class FileBlocks : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    Corvane_SetRuntime(0);
    File_Init();     // both channels free, whatever an earlier test left owned
    plc_reg[0] = 1;  // the rungs' power
  }
  void TearDown() override {
    // No job outlives its test.
    plc_reg[0] = 0;
    // With the power already off, this scan makes the installed instruction give up its job.
    // Without a program there is nothing to scan.
    if (installed_) LadderScan();
    // Signal 0 only counts the copy and delete children. The base fixture is taken down once no
    // drive is busy and no child is left, or when the tries run out.
    for (int i = 0; i < 1000000 && (RMBlock_BusyDrives() || PLAT_SignalChildren(PLAT_CHILD_MEDIA_COPY, 0) ||
                                    PLAT_SignalChildren(PLAT_CHILD_MEDIA_DELETE, 0)); ++i)
      sched_yield();
    MediaTest::TearDown();
  }
  // R0.0 powers the body and R9.0 takes the result, so plc_reg[9] & 1 tells whether the
  // instruction reports success.
  void program(const std::string& body) {
    LadderInstall(Ladder("LD R0.0; " + body + "; OUT R9.0; END"));
    installed_ = true;
  }
  void stickIn() {
    insertStick();
    BackTskSample();
    uint32_t t, f;
    // Both sizes are thrown away; the call is made only for its effect on drive B.
    CF_GetFreeSpace(FX_DRIVE_B, &t, &f);
  }
  // Registers are unsigned words while the codes can be negative: 65532 must read as -4.
  int16_t status(uint32_t w = ST) const { return static_cast<int16_t>(plc_reg[w]); }
  // Scans and passes until the status leaves busy (the worker runs meanwhile).
  void settle(uint32_t w = ST) {
    for (int i = 0; i < 2000000; ++i) {
      // The scan comes before the status check, so a code left by an earlier program cannot end
      // the wait. A failed assertion here leaves only settle(), and the test itself goes on.
      ASSERT_EQ(LadderScan(), -1);
      pass();
      if (status(w) != FILE_ST_BUSY) return;
      sched_yield();
    }
    FAIL() << "still busy";
  }
  bool spawned() const {
    // rfind with position 0 can match only at the start of the entry, so "spawn" further along a
    // line does not count.
    for (const std::string& l : root_.hostLog())
      if (l.rfind("spawn", 0) == 0) return true;
    return false;
  }
  bool installed_ = false;
};

TEST_F(FileBlocks, CsvWriteAndReadMoveRegistersThroughTheCard) {
  plc_reg[1100] = 11;
  plc_reg[1101] = 22;
  plc_reg[1102] = 33;
  // Row 3 is given, yet the values are expected at the very start of the new file.
  program(csv(251, 0, 1, 2, 1100, 5, 3, 3, ST, "DATA.CSV"));
  ASSERT_EQ(LadderScan(), -1);
  // The first scan only starts the block; the file is handled during the passes that settle()
  // makes.
  EXPECT_EQ(status(), FILE_ST_BUSY);
  settle();
  EXPECT_EQ(status(), 0);
  // The word after the status holds the number of values moved.
  EXPECT_EQ(plc_reg[ST + 1], 3);
  EXPECT_TRUE(plc_reg[9] & 1);
  EXPECT_EQ(root_.readText("/mnt/USB0/DATA.CSV").substr(0, 8), "11,22,33");

  // Unpowered: the channel is freed and the pair shows -4.
  plc_reg[0] = 0;
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(status(), FILE_ST_UNPOWERED);
  EXPECT_EQ(plc_reg[ST + 1], 0);
  plc_reg[0] = 1;

  // The read goes to other registers, 1300 to 1302, so the values found there must have come from
  // the file.
  program(csv(250, 0, 1, 0, 1300, 5, 0, 3, ST, "DATA.CSV"));
  settle();
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(plc_reg[1300], 11);
  EXPECT_EQ(plc_reg[1302], 33);
  EXPECT_EQ(plc_reg[ST + 1], 3);
}

TEST_F(FileBlocks, RefusalsAtStart) {
  stickIn();
  struct Case {
    const char* what;
    std::string insn;
    int16_t first;
  } cases[] = {
      {"4,097 values", csv(250, 0, 1, 0, 1300, 5, 0, 4097, ST, "D.CSV"), CF_INVALID},
      {"4,096 values", csv(250, 0, 1, 0, 1300, 5, 0, 4096, ST, "D.CSV"), FILE_ST_BUSY},
      {"block past the registers", csv(250, 0, 1, 0, PLC_REG_WORDS - 2, 5, 0, 3, ST, "D.CSV"), CF_INVALID},
      {"channel 2", csv(250, 2, 1, 0, 1300, 5, 0, 1, ST, "D.CSV"), CF_INVALID},
      {"copy of nothing", copy(0, ST, "", "B:\\X"), CF_NO_FILE},
      {"path off the medium", del(0, ST, "A:\\..\\..\\etc\\passwd"), CF_INVALID},
  };
  // The register block starts at PLC_REG_WORDS - 2, so its third value would fall one word past
  // the end. Among the counts, 4,096 is the largest taken and 4,097 is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dpram_Init();
    // The accepted 4,096-value read leaves channel 0 owned, and the next cases would find it busy
    // without this.
    File_Init();  // a new program: both channels free
    program(c.insn);
    ASSERT_EQ(LadderScan(), -1);
    EXPECT_EQ(status(), c.first);
    // The output stays off for the accepted read too, since busy is not yet done.
    EXPECT_FALSE(plc_reg[9] & 1);
  }
  EXPECT_FALSE(spawned());
}

TEST_F(FileBlocks, SecondInstructionOnABusyChannelWaitsForTheOwnersPower) {
  put("/mnt/USB0/D.CSV", "1,2,3\r\n");
  program(csv(250, 0, 1, 0, 1300, 5, 0, 3, ST, "D.CSV") + "; POP; LD R0.0; LD R0.1; " +
          csv(250, 0, 1, 0, 1310, 5, 0, 3, ST2, "D.CSV") + "; POP");
  // Bit 0 powers the first block and bit 1 the second, so 3 runs both on channel 0 and 2 leaves
  // only the second.
  plc_reg[0] = 3;
  settle();
  EXPECT_EQ(status(), 0);
  // The first block has finished, but it keeps the channel for as long as its rung has power.
  EXPECT_EQ(status(ST2), FILE_ST_CHANNEL_BUSY);
  plc_reg[0] = 2;  // first rung off
  // The second block must take the channel within the first scan: settle() returns on any status
  // but busy, so a channel-busy code still standing would end the wait early.
  settle(ST2);
  EXPECT_EQ(status(), FILE_ST_UNPOWERED);
  EXPECT_EQ(status(ST2), 0);
  EXPECT_EQ(plc_reg[1312], 3);
}

TEST_F(FileBlocks, CopyWithWildcardsReachesTheStickAndDeleteRemoves) {
  stickIn();
  put("/mnt/USB0/LOG/a.csv", "1\r\n");
  put("/mnt/USB0/LOG/B.CSV", "2\r\n");
  put("/mnt/USB0/LOG/C.TXT", "3\r\n");
  program(copy(0, ST, "A:\\LOG\\*.CSV", "B:\\SAVE\\"));
  settle();
  ASSERT_EQ(status(), 0);
  EXPECT_TRUE(plc_reg[9] & 1);
  EXPECT_EQ(root_.readText("/mnt/USB1/SAVE/a.csv"), "1\r\n");
  EXPECT_EQ(root_.readText("/mnt/USB1/SAVE/B.CSV"), "2\r\n");
  EXPECT_FALSE(root_.exists("/mnt/USB1/SAVE/C.TXT"));

  // One scan without power frees channel 0, so the delete starts fresh.
  plc_reg[0] = 0;
  LadderScan();
  plc_reg[0] = 1;
  program(del(0, ST, "B:\\SAVE\\b.csv"));
  settle();
  EXPECT_EQ(status(), 0);
  EXPECT_FALSE(root_.exists("/mnt/USB1/SAVE/B.CSV"));
  EXPECT_TRUE(root_.exists("/mnt/USB1/SAVE/a.csv"));
}

// The worker's names are upper case; the media's own names are found in any
// case, for the source, the target folder and what delete removes.
TEST_F(FileBlocks, NamesOnTheMediaMatchInAnyCase) {
  stickIn();
  put("/mnt/USB0/log/Day1.csv", "1\r\n");
  mkdirs("/mnt/USB1/save");
  program(copy(0, ST, "A:\\LOG\\DAY1.CSV", "B:\\SAVE\\"));
  settle();
  ASSERT_EQ(status(), 0);
  EXPECT_EQ(root_.readText("/mnt/USB1/save/Day1.csv"), "1\r\n");
  // A separate upper-case folder would mean the copy had made its own instead of using the
  // existing "save".
  EXPECT_FALSE(root_.exists("/mnt/USB1/SAVE"));

  plc_reg[0] = 0;
  LadderScan();
  plc_reg[0] = 1;
  program(del(0, ST, "A:\\Log\\day1.CSV"));
  settle();
  EXPECT_EQ(status(), 0);
  EXPECT_FALSE(root_.exists("/mnt/USB0/log/Day1.csv"));
  EXPECT_TRUE(root_.exists("/mnt/USB0/log"));
}

TEST_F(FileBlocks, CopyFailuresReportWithoutAJob) {
  mkdirs("/mnt/USB0/LOG");
  put("/mnt/USB0/LOG/X.TXT", "x");
  // No stick: its drive is not mounted.
  program(copy(0, ST, "A:\\LOG\\X.TXT", "B:\\SAVE\\"));
  // One scan is enough, as a missing drive is refused before any work is handed over.
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(status(), CF_NOT_PRESENT);
  // The error stays while powered.
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(status(), CF_NOT_PRESENT);
  plc_reg[0] = 0;
  LadderScan();
  plc_reg[0] = 1;
  stickIn();
  // LOG holds only X.TXT, so the pattern finds nothing; the target folder must not be made either.
  program(copy(0, ST, "A:\\LOG\\*.CSV", "B:\\SAVE\\"));
  settle();
  EXPECT_EQ(status(), CF_NO_FILE);
  EXPECT_FALSE(spawned());
  EXPECT_FALSE(root_.exists("/mnt/USB1/SAVE"));
}

TEST_F(FileBlocks, RemovingPowerStopsARunningCopy) {
  stickIn();
  // A copy that cannot end by itself: its source is a pipe nobody writes.
  ASSERT_EQ(::mkfifo(root_.host("/mnt/USB0/PIPE.CSV").c_str(), 0644), 0);
  program(copy(0, ST, "A:\\PIPE.CSV", "B:\\P.CSV"));
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(status(), FILE_ST_BUSY);
  int tracked = 0;
  // The child starts some time after the scan, on the worker's side, so the test polls until it is
  // counted. Cutting power earlier might stop the job before any copy was running.
  for (int i = 0; i < 2000000 && !tracked; ++i) {
    tracked = PLAT_SignalChildren(PLAT_CHILD_MEDIA_COPY, 0);
    sched_yield();
  }
  ASSERT_EQ(tracked, 1);
  plc_reg[0] = 0;
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(status(), FILE_ST_UNPOWERED);
  // The status changes in the scan itself, but the child needs time to end.
  for (int i = 0; i < 2000000 && PLAT_SignalChildren(PLAT_CHILD_MEDIA_COPY, 0); ++i) sched_yield();
  EXPECT_EQ(PLAT_SignalChildren(PLAT_CHILD_MEDIA_COPY, 0), 0);
  EXPECT_EQ(CopyRet, FILE_ST_UNPOWERED);
}

TEST(FilePattern, MatchesLikeTheCardsNames) {
  struct Case {
    const char* pattern;
    const char* name;
    int match;
  } cases[] = {
      {"A*.C?V", "ABC.CSV", 1}, {"A*.C?V", "ABC.CSVX", 0}, {"A*.C?V", "A.CV", 0},
      {"*", "", 1},             {"?", "", 0},              {"*.CSV", "X.CSV.CSV", 1},
  };
  // The whole name must match, so "ABC.CSVX" fails on its last letter. "?" needs exactly one
  // character while "*" accepts none, and "X.CSV.CSV" matches only if the star reaches past the
  // first ".CSV".
  for (const Case& c : cases) EXPECT_EQ(TestForMatchingFilename(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  char text[] = "abc.Csv1";
  StrUpper(text);
  EXPECT_STREQ(text, "ABC.CSV1");
}

}  // namespace
