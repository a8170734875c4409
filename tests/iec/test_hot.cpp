// Hot start and on-line change: the compatibility check refuses in its
// order and leaves the application untouched; an accepted change keeps the
// running values and instances and initialises what is new; a hot start
// resumes a stopped application from its saved database.
#include <gtest/gtest.h>

#include <functional>

#include "block_library.h"
#include "core/regs/plc_reg.h"
#include "core/run/plc_scan.h"
#include "iec/target/t5_file.h"
#include "iec/corvane_bind.h"
#include "iec/t5_hot.h"
#include "iec/t5_log.h"
#include "iec/t5_rsc.h"
#include "iec/t5_tic.h"
#include "iec/t5_warm.h"
#include "iec/target/t5_asi.h"
#include "ieclib/stdlib/t5_str.h"
#include "tic_fixture.h"
#include "platform/plat_log.h"

namespace {

using namespace tic;
using A = t5img::App;

class HotTest : public TicTest {
 protected:
  // "@@B" adds 1 to DINT 1; the main program adds 1 to DINT 2, takes the
  // rising edge of BOOL 2 into BOOL 4 (memory BOOL 3) and starts TIME 1.
  t5img::App counting() {
    t5img::App a = app({{8, 2, 2, 5, 197, 4, 2, 3, 275, 1, RET}, {8, 1, 1, 5, RET}});
    a.tasks = {{"Main", {1}}, {"@@B", {2}}};
    a.init32 = {{5, 1}};
    a.activeTimers = 2;
    return a;
  }
};

TEST_F(HotTest, ChangeKeepsValuesSkipsTheStartTaskAndSuppressesEdgesOnce) {
  start(counting());
  cycle(1000);
  EXPECT_EQ(v32(1), 1u);
  EXPECT_EQ(v32(2), 1u);
  EXPECT_EQ(T5Def_Change(pCode, pDB, nullptr, "t5", 2000), 0);
  v8(2) = 1;  // rising edge during the first cycle after the change
  cycle(2010);
  EXPECT_EQ(v32(1), 1u);  // no first cycle: "@@B" did not run again
  EXPECT_EQ(v32(2), 2u);
  EXPECT_EQ(v8(4), 0);    // edge not detected
  EXPECT_EQ(v8(3), 1);    // its memory followed the input
  v8(2) = 0;
  cycle(2020);
  v8(2) = 1;
  cycle(2030);
  EXPECT_EQ(v8(4), 1);  // detected again
  EXPECT_FALSE(stopped());
}

TEST_F(HotTest, HotStartEmptiesRunningTimesAndCountsOn) {
  start(counting());
  cycle(1000);
  cycle(1100);
  EXPECT_EQ(vt(1), 100u);
  EXPECT_EQ(UTIL_GetWord(status() + T5ST_ACTIMECOUNT), 1);
  EXPECT_EQ(T5Def_HotStart(pCode, pDB, "/mnt/cfg/t5.ret", nullptr, 0, "t5", 5000), 0);
  EXPECT_EQ(UTIL_GetWord(status() + T5ST_ACTIMECOUNT), 0);
  cycle(5010);
  EXPECT_EQ(v32(1), 1u);  // no "@@B"
  EXPECT_EQ(v32(2), 3u);
  EXPECT_EQ(vt(1), 100u);  // restarted by the program at 5010: no jump over the stop
  cycle(5020);
  EXPECT_EQ(vt(1), 110u);
}

TEST_F(HotTest, RefusalsLeaveTheApplicationUntouched) {
  start(counting());
  cycle(1000);
  T5VMPrg_SetBreakpoint(pDB, 1, 4, T5BKP_BREAK);
  EXPECT_EQ(T5VM_CanHOTStart(pCode, pDB), T5RET_HOT_BREAKPOINTS);
  T5VMPrg_SetBreakpoint(pDB, 0, 0, T5BKP_FREE);
  EXPECT_EQ(T5VM_CanHOTStart(pCode, pDB), 0);

  // Another build of the application is not this database's code.
  t5img::App other = counting();
  other.buildStamp = 0x0BADF00D;
  t5img::Body img = t5img::Image(other);
  T5CodeImage code{img.data(), static_cast<uint32_t>(img.size())};
  EXPECT_NE(T5VM_CanHOTStart(code, pDB), 0);
  EXPECT_NE(T5Def_HotStart(code, pDB, "/mnt/cfg/t5.ret", nullptr, 0, "t5", 5000), 0);
  EXPECT_EQ(UTIL_GetWord(status() + T5ST_ACTIMECOUNT), 1);  // untouched
  cycle(1010);
  EXPECT_EQ(v32(2), 2u);
  EXPECT_EQ(T5Def_Change(T5CodeImage{}, pDB, nullptr, "t5", 0), T5RET_ERROR);
}

// ---- the compatibility check ----

// An application with a bit of everything the check compares.
A rich() {
  A a = TicTest::app({{8, 1, 1, 5, RET}, {RET}});
  a.programs[1].kind = 1;
  a.strMax = {4, 4};
  a.stringData = 64;
  a.decl[t5img::ASTRING] = a.init[t5img::ASTRING] = 3;
  a.classes = {{1, "TON"}, {2, "TOF"}};
  a.instances = {{1}, {2}};
  a.lastInstance = 3;
  a.wishedInstanceData = 64;
  a.customFunctions = {"ABS"};
  a.xv = {{T5C_DINT, 2}, {T5C_DINT, 3}};
  a.map = {{"Alpha", T5C_DINT, 1}, {"Beta", T5C_DINT, 2}};
  a.hasRetain = true;
  a.retain.crc = 7;
  a.activeTimers = 2;
  a.callStack = 4;
  a.ctSegSize = 16;
  a.buildStamp = 0x1000;
  a.sfcCrc = 0x2000;
  return a;
}

// AS-i configuration with `masters` masters and no variable.
std::function<t5img::Body(uint32_t)> asiMasters(uint16_t masters) {
  return [masters](uint32_t) {
    t5img::Body b(8 + 192 * masters, 0);
    b[0] = 1;
    b[2] = static_cast<uint8_t>(masters);
    return b;
  };
}

class ChangeCheckTest : public TicTest {
 protected:
  int check(const A& a) {
    image_ = t5img::Image(a);
    return T5VM_CanHOTStart(view(image_), pDB);
  }
  // The database without its VM log: what a refusal must leave as it was.
  std::vector<uint8_t> snapshot() {
    std::vector<uint8_t> b(pDB, pDB + mmData.vmdb.size);
    uint32_t log = T5Db_TableOffset(pDB, T5TB_LOG);
    std::fill(b.begin() + log, b.begin() + log + T5Db_TableSize(pDB, T5TB_LOG), 0);
    uint32_t st = T5Db_TableOffset(pDB, T5TB_STATUS);
    b[st + T5ST_LOGCOUNT] = b[st + T5ST_LOGCOUNT + 1] = 0;
    b[st + T5ST_FLAGS] &= static_cast<uint8_t>(~T5FLAG_HASLOG);
    return b;
  }
  void openFile() {
    uint8_t* r = T5VMRsc_GetFreeItem(pDB);
    UTIL_PutWord(r + T5RSC_ID, 1);
    UTIL_PutWord(r + T5RSC_KIND, T5RSC_FILE);
    T5VMRsc_Attach(pDB, r, T5File_Open("/mnt/cfg/open.txt", 1));
  }
  t5img::Body image_;
};

// Each refusal of the check, crafted on its own and with every later one
// added: the first failing row answers, the refusal is logged, and nothing
// of the running application changes.
TEST_F(ChangeCheckTest, RefusalsComeInTheirOrderAndTouchNothing) {
  struct Row {
    int code;
    std::function<void(A&)> code_;
    std::function<void()> db;
  };
  const Row rows[] = {
      {43, [](A& a) { a.format = 2; }, {}},
      {29, {}, [&] { UTIL_PutDword(T5Db_Table(pDB, T5TB_CODE) + T5CD_MAGIC, 0); }},
      {76, [](A& a) { a.word15 = 5; }, {}},
      {44, [](A& a) { a.name = "Other"; }, {}},
      {26, [](A& a) { a.buildStamp += 1; }, {}},
      {72, {}, [&] { T5VMPrg_SetBreakpoint(pDB, 1, 4, T5BKP_BREAK); }},
      {73, {}, [&] { UTIL_PutDword(T5Db_Table(pDB, T5TB_PROG) + T5PRG_SIZE + T5PRG_RESUME, 8); }},
      {27, [](A& a) { a.sfcCrc += 1; }, {}},
      {53, [](A& a) { a.alloc[t5img::A8] = 9; }, {}},
      {23, {}, [&] { openFile(); }},
      {25, [](A& a) { a.activeTimers = 5; }, {}},
      {46, [](A& a) { a.ctSegSize = 32; }, {}},
      {47, [](A& a) { a.busDrivers = t5img::BusDriverList({t5img::BusDriver{"PROFIBUS", {{1, 7}, {2}}}}); }, {}},
      {28, [](A& a) { a.retain.crc = 8; }, {}},
      {48, [](A& a) { a.map.push_back({"Gamma", T5C_DINT, 3}); }, {}},
      {49, [](A& a) { a.tasks = std::vector<t5img::Task>(9, t5img::Task{"T", {1}}); }, {}},
      {37, [](A& a) { a.callStack = 8; }, {}},
      {39, [](A& a) { a.asi = asiMasters(1); }, {}},
      {51, [](A& a) { a.canDef = t5img::CanDefinition(t5img::CanDef{}); }, {}},
  };
  const int n = sizeof rows / sizeof rows[0];
  start(rich());
  ASSERT_EQ(check(rich()), 0);
  for (int i = n - 1; i >= 0; --i) {
    SCOPED_TRACE(rows[i].code);
    A a = rich();
    for (int j = i; j < n; ++j)
      if (rows[j].code_) rows[j].code_(a);
    if (rows[i].db) rows[i].db();
    std::vector<uint8_t> before = snapshot();
    EXPECT_EQ(check(a), rows[i].code);
    EXPECT_EQ(snapshot(), before);
    Log l = pop();
    EXPECT_EQ(l.code, rows[i].code == T5RET_HOT_APPNAME ? T5LOG_HOT_APPNAME : rows[i].code);
  }
}

// The data-layout rows: every area keeps its allocation and never shrinks,
// strings keep their lengths, instances their classes, programs their kinds.
TEST_F(ChangeCheckTest, DataLayoutRefusals) {
  const struct {
    const char* what;
    std::function<void(A&)> change;
    int code;
  } cases[] = {
      {"8-bit allocation", [](A& a) { a.alloc[t5img::A8] = 7; a.init[t5img::A8] = a.decl[t5img::A8] = 7; }, 53},
      {"16-bit allocation", [](A& a) { a.alloc[t5img::A16] = 9; }, 54},
      {"32-bit allocation", [](A& a) { a.alloc[t5img::A32] = 9; }, 55},
      {"64-bit allocation", [](A& a) { a.alloc[t5img::A64] = 9; }, 56},
      {"TIME allocation", [](A& a) { a.alloc[t5img::ATIME] = 9; }, 57},
      {"STRING allocation", [](A& a) { a.alloc[t5img::ASTRING] = 9; }, 58},
      {"8-bit removed", [](A& a) { a.decl[t5img::A8] = 7; }, 153},
      {"16-bit removed", [](A& a) { a.decl[t5img::A16] = 7; }, 154},
      {"32-bit removed", [](A& a) { a.decl[t5img::A32] = 7; }, 155},
      {"64-bit removed", [](A& a) { a.decl[t5img::A64] = 7; }, 156},
      {"TIME removed", [](A& a) { a.decl[t5img::ATIME] = 7; }, 157},
      {"STRING removed", [](A& a) { a.decl[t5img::ASTRING] = 2; }, 158},
      {"strings need more room", [](A& a) { a.strMax = {4, 4, 200}; }, 62},
      {"a string's maximum", [](A& a) { a.strMax = {3, 5}; }, 63},
      {"instance allocation", [](A& a) { a.lastInstance = 4; }, 59},
      {"instance removed", [](A& a) { a.instances.pop_back(); }, 159},
      {"instance data", [](A& a) { a.instances[1].cls = 3; a.classes.push_back({3, "AVERAGEL"}); a.instances.push_back({3}); }, 64},
      {"instance data wished", [](A& a) { a.wishedInstanceData = 4096; }, 64},
      {"instance class", [](A& a) { a.instances[0].cls = 2; }, 65},
      {"custom function allocation", [](A& a) { a.customFunctions.push_back("SEL"); }, 60},
      {"program kind", [](A& a) { a.programs[1].kind = 2; }, 66},
      {"more programs than rows", [](A& a) { a.programs.insert(a.programs.end(), 2, {{RET}}); }, 67},
      {"external allocation", [](A& a) { a.xv.push_back({T5C_DINT, 4}); }, 61},
      {"external removed", [](A& a) { a.xv.pop_back(); a.xvAlloc = 2; }, 161},
  };
  start(rich());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    A a = rich();
    c.change(a);
    EXPECT_EQ(check(a), c.code);
    int code = 0;
    EXPECT_EQ(T5VMHot_PrcVarMap(view(image_), pDB, 0, &code), 0);
    EXPECT_EQ(code, c.code);
  }
  // Added variables, strings, instances and programs fit.
  A grown = rich();
  grown.decl[t5img::A32] = 8;
  grown.strMax = {4, 4, 3};
  grown.decl[t5img::ASTRING] = 4;
  grown.instances.push_back({2});
  grown.programs[0].code = {8, 2, 2, 5, RET};
  EXPECT_EQ(check(grown), 0);
}

TEST_F(ChangeCheckTest, BreakpointsThenAnOpenFileThenAnAsiMaster) {
  start(rich());
  T5VMPrg_SetBreakpoint(pDB, 1, 4, T5BKP_BREAK);
  EXPECT_EQ(check(rich()), T5RET_HOT_BREAKPOINTS);
  T5VMPrg_SetBreakpoint(pDB, 0, 0, T5BKP_FREE);
  EXPECT_EQ(check(rich()), 0);
  openFile();
  EXPECT_EQ(check(rich()), T5RET_HOT_RESOURCES);
  T5VMRsc_FreeAll(pDB);
  EXPECT_EQ(check(rich()), 0);
  A asi = rich();
  asi.asi = asiMasters(1);
  EXPECT_EQ(check(asi), T5RET_ASI);
}

// ---- changes and hot starts through the hosting layer ----

class ChangeTest : public TicTest {
 protected:
  void SetUp() override {
    TicTest::SetUp();
    blocklib::Install(root_);
  }
  // DINT 1 += DINT 5; rising edge of BOOL 2 into BOOL 4 (memory BOOL 3);
  // USERCOUNT instance 1 counts into DINT 3. "@@B" adds 1 to DINT 8.
  static A running() {
    A a = TicTest::app({{8, 1, 1, 5, 197, 4, 2, 3, 287, 1, 1, 3, RET}, {8, 8, 8, 5, RET}});
    a.tasks = {{"Main", {1}}, {"@@B", {2}}};
    a.alloc[t5img::A32] = 9;
    a.init[t5img::A32] = a.decl[t5img::A32] = 6;
    a.init32 = {{5, 1}, {6, 10}, {7, 77}};
    a.decl[t5img::ASTRING] = a.init[t5img::ASTRING] = 2;
    a.strMax = {8, 8};
    a.stringData = 64;
    a.initStr = {{1, "first"}, {2, "new"}};
    a.classes = {{1, "USERCOUNT"}};
    a.instances = {{1, 0, 0, "a"}};
    a.lastInstance = 2;
    a.wishedInstanceData = 64;
    a.steps = 3;
    return a;
  }
  // The same application with DINTs 6 and 7, string 2 and a second
  // instance added; the program also adds DINT 6 to DINT 2 and runs it.
  static A changed() {
    A a = running();
    a.programs[0].code = {8, 1, 1, 5, 8, 2, 2, 6, 197, 4, 2, 3, 287, 1, 1, 3, 287, 2, 1, 4, RET};
    a.init[t5img::A32] = a.decl[t5img::A32] = 8;
    a.decl[t5img::ASTRING] = a.init[t5img::ASTRING] = 3;
    a.instances.push_back({1, 0, 0, "b"});
    return a;
  }
  uint8_t& stepActive(uint32_t s) { return T5Db_Table(pDB, T5TB_STEP)[12 * s + 8]; }
  uint32_t stepStamp(uint32_t s) { return UTIL_GetDword(T5Db_Table(pDB, T5TB_STEP) + 12 * s + 4); }
};

TEST_F(ChangeTest, AnAcceptedChangeKeepsWhatRunsAndInitialisesWhatIsNew) {
  start(running());
  for (uint32_t t = 1000; t < 1030; t += 10) cycle(t);
  ASSERT_EQ(v32(1), 3u);
  ASSERT_EQ(v32(3), 3u);
  T5VMStr_AscForce(T5Db_String(pDB, 1), "kept", 4);
  uint8_t* db = pDB;
  root_.writeFile("/mnt/cfg/t5.upd", t5img::Image(changed()));
  blocklib::ClearJournal(root_);
  v8(2) = 1;  // a rising edge pending across the change
  PLAT_LogResetState();
  testing::internal::CaptureStderr();
  ASSERT_EQ(_Change(T5StartInfo{1, 0, "t5"}), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("T5VM_CanHOTStart = true"), std::string::npos);
  EXPECT_EQ(pDB, db) << "the database never moves";
  EXPECT_EQ(OLPMode, 1);
  EXPECT_EQ(plc_reg[REGW_OLP_CONTROL] & 0x03, 0x03);
  std::string j = blocklib::Journal(root_);
  EXPECT_NE(j.find("USERCOUNT:8@3 USERCOUNT:11@3 USERCOUNT:6@0 USERCOUNT:12=b USERCOUNT:11@0"), std::string::npos)
      << j;
  EXPECT_EQ(j.find("USERCOUNT:6@3"), std::string::npos) << "the kept instance is not initialised";
  EXPECT_EQ(v32(1), 3u);
  EXPECT_EQ(v32(6), 10u);
  EXPECT_EQ(v32(7), 77u);
  EXPECT_EQ(str(1), "kept");
  EXPECT_EQ(str(2), "new");

  cycle(1030);
  EXPECT_EQ(v32(1), 4u) << "counters keep counting";
  EXPECT_EQ(v32(2), 10u) << "the new code runs";
  EXPECT_EQ(v32(3), 4u) << "the kept instance keeps its data";
  EXPECT_EQ(v32(4), 1u) << "the new instance starts from its init";
  EXPECT_EQ(v32(8), 1u) << "no first cycle: \"@@B\" ran once, at the start";
  EXPECT_EQ(v8(4), 0) << "no edge in the cycle after the change";
  EXPECT_EQ(v8(3), 1);
  EXPECT_FALSE(stopped());
  // Stop writes the new code back.
  t5img::Body upd = root_.readFile("/mnt/cfg/t5.upd");
  ASSERT_EQ(_Stop(), 0);
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), upd);
}

TEST_F(ChangeTest, ARefusedChangeLeavesValuesCodeAndCycle) {
  start(running());
  cycle(1000);
  A other = changed();
  other.decl[t5img::A32] = 5;  // a variable removed
  root_.writeFile("/mnt/cfg/t5.upd", t5img::Image(other));
  const uint8_t* code = pCode.p;
  std::vector<uint8_t> before(pDB, pDB + mmData.vmdb.size);
  EXPECT_EQ(_Change(T5StartInfo{1, 0, "t5"}), 155);
  EXPECT_EQ(pCode.p, code);
  EXPECT_EQ(pop().code, 155);
  EXPECT_EQ(std::vector<uint8_t>(pDB, pDB + mmData.vmdb.size), before);
  cycle(1010);
  EXPECT_EQ(v32(1), 2u);
  EXPECT_EQ(v32(2), 0u) << "the old code runs";
  EXPECT_EQ(mmData.change.flags, 0) << "the change released";
}

// A change that fails while rebuilding (here an external variable of no
// storage class) is a completed stop: no database, no row, nothing enumerated;
// START works again on the stored code.
TEST_F(ChangeTest, AChangeFailingInItsRebuildIsACompletedStop) {
  A a = running();
  a.xv = {{T5C_DINT, 1}};
  start(a);
  CorvaneBuildRegRows();
  corvane_variables_enumerateded = 1;
  A bad = changed();
  bad.xv = {{99, 1}};
  root_.writeFile("/mnt/cfg/t5.upd", t5img::Image(bad));
  PLAT_LogResetState();
  testing::internal::CaptureStderr();
  EXPECT_EQ(_Change(T5StartInfo{1, 0, "t5"}), T5RET_XV);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("BuilHot answered 34"), std::string::npos);
  EXPECT_EQ(pDB, nullptr);
  EXPECT_EQ(pCode.p, nullptr);
  EXPECT_EQ(iVmAlive, T5VM_DEAD);
  EXPECT_EQ(corvane_variables_enumerateded, 0);
  EXPECT_EQ(BoolSysEntries + WordSREntries + WordInputEntries + WordOutputEntries, 0u);
  _VMThread(nullptr);
  ASSERT_EQ(_Start(T5StartInfo{1, 0, "t5"}), 0);
  cycle(1000);
  EXPECT_EQ(v32(1), 1u);
}

// STOP then HOTSTART resumes counters, instances and SFC steps from the
// saved database without the first-run actions.
TEST_F(ChangeTest, HotStartResumesWhereTheStopLeft) {
  start(running());
  for (uint32_t t = 1000; t < 1050; t += 10) cycle(t);
  stepActive(2) = 1;
  ASSERT_EQ(v32(1), 5u);
  ASSERT_EQ(v32(8), 1u);
  EXPECT_EQ(_HotStart(T5StartInfo{1, 0, "t5"}), 1) << "refused while an application runs";
  ASSERT_EQ(_Stop(), 0);
  _VMThread(nullptr);
  blocklib::ClearJournal(root_);
  ASSERT_EQ(_HotStart(T5StartInfo{0, 0, "t5"}), 0);
  EXPECT_EQ(iVmAlive, T5VM_ALIVE);
  EXPECT_EQ(CorvaneFirstRun, 0) << "no first-run actions";
  EXPECT_NE(blocklib::Journal(root_).find("USERCOUNT:8@5"), std::string::npos) << blocklib::Journal(root_);
  EXPECT_EQ(stepActive(2), 1);
  EXPECT_EQ(stepStamp(2), UTIL_GetDword(status() + T5ST_CURTIME)) << "the step's time counts from now";
  uint32_t now = UTIL_GetDword(status() + T5ST_CURTIME);
  cycle(now + 10);
  EXPECT_EQ(v32(1), 6u);
  EXPECT_EQ(v32(3), 6u);
  EXPECT_EQ(v32(8), 1u) << "\"@@B\" did not run again";

  // Without a saved database there is nothing to resume.
  ASSERT_EQ(_Stop(), 0);
  _VMThread(nullptr);
  std::remove(root_.host("/t5.hot").c_str());
  EXPECT_EQ(_HotStart(T5StartInfo{0, 0, "t5"}), 1);
  EXPECT_EQ(pCode.p, nullptr);
}

// The undo takes the database back to the previous code's counts and
// clears the recorded build stamp, so that no further change attaches.
TEST_F(ChangeTest, UndoReturnsToThePreviousCode) {
  start(running());
  cycle(1000);
  t5img::Body before = t5img::Image(running()), after = t5img::Image(changed());
  ASSERT_EQ(T5Def_Change(view(after), pDB, nullptr, "t5", 2000), 0);
  EXPECT_EQ(T5Db_Count(pDB, T5TB_DATA32), 8);
  ASSERT_EQ(T5Def_UndoChange(view(before), pDB, nullptr, "t5", 3000), 0);
  EXPECT_EQ(T5Db_Count(pDB, T5TB_DATA32), 6);
  EXPECT_EQ(T5Db_Count(pDB, T5TB_STRING), 2);
  EXPECT_EQ(v32(1), 1u) << "values stay";
  EXPECT_EQ(UTIL_GetDword(T5Db_Table(pDB, T5TB_CODE) + T5CD_STAMP), 0u);
  EXPECT_EQ(T5VM_CanHOTStart(view(after), pDB), T5RET_HOT_STAMP);
}

}  // namespace
