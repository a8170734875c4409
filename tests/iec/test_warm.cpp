// Retained variables: the runs written to t5.ret at stop in their order, read
// back at a warm start only from a whole file of the same layout, the file
// replaced whole whatever cuts the write, and the register backup's copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "core/regs/plc_reg.h"
#include "core/tables/reg_backup.h"
#include "core/tables/reg_image.h"
#include "iec/corvane.h"
#include "ieclib/stdlib/t5_str.h"
#include "iec/t5_tic.h"
#include "iec/t5_reg_backup.h"
#include "iec/t5_warm.h"
#include "platform/platform.h"
#include "tic_fixture.h"

namespace {

using namespace tic;
using A = t5img::App;
using Body = std::vector<uint8_t>;

constexpr char kRetain[] = "/mnt/cfg/t5.ret";
constexpr uint32_t kCrc = 0x00C0FFEE;

// One retained run per area: 8-bit 2..3, 16-bit 1..2, 32-bit 3..4, 64-bit 1,
// TIME 1, STRING 1..2 (maximum 4 and 3), complex-type bytes 8..11.
A retained() {
  A a = TicTest::app({{RET}});
  a.strMax = {4, 3, 5};
  a.ctSegSize = 16;
  a.init8 = {{2, 20}, {5, 50}};
  a.init32 = {{3, 300}, {6, 600}};
  a.hasRetain = true;
  a.retain.count[t5img::A8] = 2;
  a.retain.first[t5img::A8] = 2;
  a.retain.count[t5img::A16] = 2;
  a.retain.first[t5img::A16] = 1;
  a.retain.count[t5img::A32] = 2;
  a.retain.first[t5img::A32] = 3;
  a.retain.count[t5img::A64] = 1;
  a.retain.first[t5img::A64] = 1;
  a.retain.count[t5img::ATIME] = 1;
  a.retain.first[t5img::ATIME] = 1;
  a.retain.count[t5img::ASTRING] = 2;
  a.retain.first[t5img::ASTRING] = 1;
  a.retain.crc = kCrc;
  a.retain.ctLength = 4;
  a.retain.ctOffset = 8;
  return a;
}

class RetainTest : public TicTest {
 protected:
  void put16(uint32_t i, uint16_t v) { UTIL_PutWord(T5Db_Table(pDB, T5TB_DATA16) + 2 * i, v); }
  void put32(uint32_t i, uint32_t v) { UTIL_PutDword(T5Db_Table(pDB, T5TB_DATA32) + 4 * i, v); }
  uint8_t* seg() { return T5Db_Table(pDB, T5TB_CTSEG); }
  void setString(uint32_t i, const std::string& s) {
    T5VMStr_AscForce(T5Db_String(pDB, i), s.data(), static_cast<uint32_t>(s.size()));
  }
  // Values of the retained runs (and of variables beside them).
  void fill(uint32_t gen) {
    v8(2) = static_cast<uint8_t>(gen);
    v8(3) = static_cast<uint8_t>(gen + 1);
    v8(5) = 99;  // not retained
    put16(1, static_cast<uint16_t>(0x1100 + gen));
    put16(2, 0x2200);
    put32(3, 0x33330000u + gen);
    put32(4, 0x44440000u);
    put32(6, 66);  // not retained
    UTIL_PutDword(T5Db_Table(pDB, T5TB_DATA64) + 8, 0x55555555u);
    UTIL_PutDword(T5Db_Table(pDB, T5TB_DATA64) + 12, gen);
    setT(1, 7000 + gen);
    setString(1, "ab");
    setString(2, "xyz");
    std::memcpy(seg() + 8, "SEGM", 4);
  }
  // The file those values make, built from the layout, independently of the writer.
  static Body expected(uint32_t gen) {
    Bytes b;
    b.u32(kCrc);
    b.u8(static_cast<uint8_t>(gen)).u8(static_cast<uint8_t>(gen + 1));
    b.u16(static_cast<uint16_t>(0x1100 + gen)).u16(0x2200);
    b.u32(0x33330000u + gen).u32(0x44440000u);
    b.u32(0x55555555u).u32(gen);
    b.u32(7000 + gen);
    b.u8(4).u8(2).str("ab").u8(0).u8(0).u8(0);  // maximum, length, characters, NUL
    b.u8(3).u8(3).str("xyz").u8(0);
    b.str("SEGM");
    return b.vec();
  }
};

TEST_F(RetainTest, RunsAreWrittenInOrderAtStopAndComeBackAtAWarmStart) {
  start(retained());
  fill(5);
  ASSERT_EQ(_Stop(), 0);
  EXPECT_EQ(root_.readFile(kRetain), expected(5));
  EXPECT_FALSE(root_.exists("/mnt/cfg/t5.ret.tmp"));

  start(retained());
  EXPECT_EQ(v8(2), 5);
  EXPECT_EQ(v8(3), 6);
  EXPECT_EQ(v8(5), 50) << "not retained: initial value";
  EXPECT_EQ(v16(1), 0x1105);
  EXPECT_EQ(v32(3), 0x33330005u);
  EXPECT_EQ(v32(6), 600u);
  EXPECT_EQ(v64(1), 0x0000000555555555ull);
  EXPECT_EQ(vt(1), 7005u);
  EXPECT_EQ(str(1), "ab");
  EXPECT_EQ(str(2), "xyz");
  EXPECT_EQ(std::memcmp(seg() + 8, "SEGM", 4), 0);
  EXPECT_TRUE(UTIL_GetDword(status() + T5ST_FLAGS2) & T5FLAG2_WARM);

  // A cold start (warm 0) never reads the file.
  t5img::StopApp();
  root_.writeFile(kRetain, expected(9));
  T5MM_Open(&mmData, T5FILE_PATH);
  ASSERT_EQ(_Start(T5StartInfo{0, 0, "t5"}), 0);
  EXPECT_EQ(v8(2), 20);
}

// Only a whole file of this layout is applied; anything else leaves every
// initial value, and a start never fails for it.
TEST_F(RetainTest, FilesNotWholeOrForeignLeaveTheInitialValues) {
  Body good = expected(5);
  Body foreign = good;
  UTIL_PutDword(foreign.data(), kCrc + 1);
  const struct {
    const char* what;
    Body file;
  } cases[] = {
      {"one byte short", Body(good.begin(), good.end() - 1)},
      {"one byte long", [&] { Body b = good; b.push_back(0); return b; }()},
      {"other layout", foreign},
      {"CRC only", Body(good.begin(), good.begin() + 4)},
      // STRING 1's record (maximum 4) follows CRC, 8, 16, 32, 64-bit and TIME runs.
      {"string maximum", [&] { Body b = good; b[30] = 9; return b; }()},
      {"string length", [&] { Body b = good; b[31] = 5; return b; }()},
      {"empty", Body{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root_.writeFile(kRetain, c.file);
    start(retained());
    EXPECT_EQ(v8(2), 20);
    EXPECT_EQ(v8(3), 0);
    EXPECT_EQ(v32(3), 300u);
    EXPECT_EQ(str(1), "");
    EXPECT_EQ(T5VMWarm_LoadFromFile(pDB, kRetain), 0);
    EXPECT_EQ(v8(2), 20);
    t5img::StopApp();
  }
  // A whole file that cannot be opened or read is not applied either, and the
  // load says so.
  for (int kind : {PLAT_FAULT_OPEN, PLAT_FAULT_READ}) {
    SCOPED_TRACE(kind);
    start(retained());
    root_.writeFile(kRetain, good);
    PLAT_FaultSet(kind, 1);
    EXPECT_EQ(T5VMWarm_LoadFromFile(pDB, kRetain), 0);
    PLAT_FaultClear();
    EXPECT_EQ(v8(2), 20);
    EXPECT_EQ(v32(3), 300u);
    EXPECT_EQ(T5VMWarm_LoadFromFile(pDB, kRetain), 1);
    EXPECT_EQ(v8(2), 5);
    t5img::StopApp();
    PLAT_Unlink(kRetain);
  }
  root_.writeFile(kRetain, good);
  start(retained());
  EXPECT_EQ(v8(2), 5);
  EXPECT_EQ(T5VMWarm_CanLoad(pCode, kRetain), 1);
}

// The layout CRC decides: another retained set ignores the old file and
// replaces it at the next stop; without retained variables the file goes.
TEST_F(RetainTest, TheLayoutDecidesAndNoRetainedVariableRemovesTheFile) {
  start(retained());
  fill(5);
  ASSERT_EQ(_Stop(), 0);
  A other = retained();
  other.retain.count[t5img::A32] = 1;
  other.retain.crc = kCrc + 1;
  start(other);
  EXPECT_EQ(v8(2), 20) << "the old file is ignored";
  EXPECT_EQ(T5VMWarm_CanLoad(pCode, kRetain), 0);
  ASSERT_EQ(_Stop(), 0);
  Body file = root_.readFile(kRetain);
  ASSERT_GE(file.size(), 4u);
  EXPECT_EQ(UTIL_GetDword(file.data()), kCrc + 1);
  EXPECT_EQ(file.size(), expected(5).size() - 4);

  start(TicTest::app({{RET}}));
  ASSERT_EQ(_Stop(), 0);
  EXPECT_FALSE(root_.exists(kRetain));
}

TEST_F(RetainTest, TwentyThousandRetainedDintsRoundTrip) {
  A a = TicTest::app({{RET}});
  constexpr uint32_t n = 20000;
  a.alloc[t5img::A32] = a.init[t5img::A32] = a.decl[t5img::A32] = n + 1;
  a.hasRetain = true;
  a.retain.count[t5img::A32] = n;
  a.retain.first[t5img::A32] = 1;
  a.retain.crc = 77;
  start(a);
  for (uint32_t i = 1; i <= n; ++i) put32(i, i * 2654435761u);
  ASSERT_EQ(_Stop(), 0);
  EXPECT_EQ(root_.readFile(kRetain).size(), 4u + 4u * n);
  start(a);
  for (uint32_t i = 1; i <= n; ++i) ASSERT_EQ(v32(i), i * 2654435761u) << i;
}

// A save cut at any write, sync or rename leaves the old or the new file
// whole; a failed save answers 0 and keeps the old one.
TEST_F(RetainTest, ASaveCutAtAnyStepLeavesAWholeFile) {
  start(retained());
  fill(1);
  T5VMWarm_ShutDown(pDB, kRetain);
  ASSERT_EQ(root_.readFile(kRetain), expected(1));
  int before = 0, after = 0;
  bool completed = false;
  for (int step = 1; step < 20 && !completed; ++step) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      fill(2);
      PLAT_FaultSet(PLAT_FAULT_CUT, step);
      T5VMWarm_ShutDown(pDB, kRetain);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    completed = !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    Body f = root_.readFile(kRetain);
    if (f == expected(1)) {
      ASSERT_FALSE(completed) << "step " << step;
      ++before;
    } else {
      ASSERT_EQ(f, expected(2)) << "step " << step;
      ++after;
      root_.writeFile(kRetain, expected(1));
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);

  for (int kind : {PLAT_FAULT_WRITE, PLAT_FAULT_SYNC, PLAT_FAULT_RENAME}) {
    SCOPED_TRACE(kind);
    fill(3);
    PLAT_FaultSet(kind, 1);
    EXPECT_EQ(T5VMWarm_SaveToFile(pDB, kRetain), 0);
    PLAT_FaultClear();
    EXPECT_EQ(root_.readFile(kRetain), expected(1));
  }
  EXPECT_EQ(T5VMWarm_SaveToFile(pDB, kRetain), 1);
  EXPECT_EQ(root_.readFile(kRetain), expected(3));
}

// The register backup stores the retained values in T5_BKP.RET and brings
// them back, the file then replacing t5.ret.
TEST_F(RetainTest, RegisterBackupCarriesTheRetainedValues) {
  start(retained());
  fill(4);
  t5_reg_store_backup();
  EXPECT_EQ(root_.readFile("/mnt/cfg/T5_BKP.RET"), expected(4));
  fill(8);
  t5_reg_load_backup();
  EXPECT_EQ(v8(2), 4);
  EXPECT_EQ(v32(3), 0x33330004u);
  EXPECT_EQ(root_.readFile(kRetain), expected(4));
  EXPECT_FALSE(root_.exists("/mnt/cfg/t5.ret.tmp"));
}

// A register backup whose retained values cannot be written fails whole:
// the old retain backup and the old register backup stay, and the failure
// shows in the persistent status word.
TEST_F(RetainTest, ARegisterBackupWhoseRetainedValuesFailKeepsTheOldBackup) {
  start(retained());
  Corvane_SetRuntime(1);
  ASSERT_EQ(CrtAutoSaveRegFile(), 1);
  fill(4);
  ASSERT_EQ(StoreBBRAM(), 1);
  const Body registers = root_.readFile("/mnt/cfg/bkpreg.dta");
  ASSERT_EQ(root_.readFile("/mnt/cfg/T5_BKP.RET"), expected(4));
  for (int kind : {PLAT_FAULT_WRITE, PLAT_FAULT_SYNC, PLAT_FAULT_RENAME}) {
    SCOPED_TRACE(kind);
    fill(6);
    plc_reg[3000] = static_cast<uint16_t>(kind);
    PersStatus_Put(0);
    PLAT_FaultSet(kind, 1);
    EXPECT_EQ(StoreBBRAM(), 0);
    PLAT_FaultClear();
    EXPECT_EQ(root_.readFile("/mnt/cfg/T5_BKP.RET"), expected(4));
    EXPECT_EQ(root_.readFile("/mnt/cfg/bkpreg.dta"), registers);
    EXPECT_NE(PersStatus_Get() & PSTAT_REG_SAVE, 0);
    EXPECT_FALSE(root_.exists("/mnt/cfg/T5_BKP.RET.tmp"));
  }
  Corvane_SetRuntime(0);
}

TEST_F(RetainTest, CloneOfADatabaseImage) {
  uint8_t none[T5_DBHEADER + T5CODEDESC_SIZE] = {};
  UTIL_PutDword(none + T5_DESC * T5TB_CODE, T5_DBHEADER);
  EXPECT_EQ(T5VMClone_GetSize(none), 0u);
  EXPECT_EQ(T5VMClone_Build(none, none, T5CodeImage{}), 1);

  A a = retained();
  a.map = {{"Level", T5C_INT, 1}};
  start(a);
  uint32_t size = T5VMClone_GetSize(pDB);
  uint32_t tables = 0;
  for (int t : {T5TB_STRING, T5TB_MAP, T5TB_MAPHASH, T5TB_XV, T5TB_MBC}) tables += (T5Db_TableSize(pDB, t) + 7) & ~7u;
  EXPECT_EQ(size, 752u + tables);
  Body copy(size);
  ASSERT_EQ(T5VMClone_Build(pDB, copy.data(), pCode), 0);
  EXPECT_EQ(std::memcmp(T5Db_Table(copy.data(), T5TB_CODE), T5Db_Table(pDB, T5TB_CODE), T5CODEDESC_SIZE - 4), 0);
  EXPECT_EQ(std::memcmp(T5Db_Table(copy.data(), T5TB_MAP), T5Db_Table(pDB, T5TB_MAP), T5Db_TableSize(pDB, T5TB_MAP)), 0);
  EXPECT_LE(T5Db_TableOffset(copy.data(), T5TB_MBC) + T5Db_TableSize(copy.data(), T5TB_MBC), size);
}

}  // namespace
