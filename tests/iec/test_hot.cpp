// Hot start and on-line change handlers: the database continues with the
// code it was built from, without a first cycle; a change suppresses edges
// for one cycle; refusals leave the application untouched.
#include <gtest/gtest.h>

#include "iec/t5_hot.h"
#include "iec/t5_tic.h"
#include "tic_fixture.h"

namespace {

using namespace tic;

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

}  // namespace
