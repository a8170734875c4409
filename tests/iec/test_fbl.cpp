// The block library: blocks registered in order (standard blocks, the custom
// block table, the user library), classes and custom functions bound by
// name, instances laid out and driven through their life-cycle commands,
// and missing blocks that stop the application without failing the build.
#include <gtest/gtest.h>

#include <string>

#include "block_library.h"
#include "iec/t5_fbl.h"
#include "iec/t5_log.h"
#include "ieclib/blocks/t5_blocks.h"
#include "ieclib/stdfb/t5_stfb.h"
#include "tic_fixture.h"
#include "platform/plat_log.h"

namespace {

using namespace tic;
using A = t5img::App;

// Count of the substring in s.
int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

class BlockLibraryTest : public TicTest {
 protected:
  // Loads the tests' library; true when the runtime said so.
  bool openLibrary(const char* variant = "valid") {
    blocklib::Install(root_, variant);
    PLAT_LogResetState();
    testing::internal::CaptureStderr();
    void* h = T5Bdll_OpenDynaLinks();
    std::string out = testing::internal::GetCapturedStderr();
    return h && out.find("Load libt5blocks.so successful\n") != std::string::npos;
  }
  uint8_t* instanceData(uint32_t k) {
    T5FbCall call;
    return T5VMFbl_GetInstance(pDB, k, &call) ? call.instanceData : nullptr;
  }
  T5FbHandler instanceHandler(uint32_t k) {
    T5FbCall call;
    return T5VMFbl_GetInstance(pDB, k, &call) ? call.handler : nullptr;
  }
  T5FbHandler functionHandler(uint32_t k) {
    T5FbCall call;
    return T5VMFbl_GetCustomFunction(pDB, k, &call) ? call.handler : nullptr;
  }
  std::vector<std::string> unresolved() {
    std::vector<std::string> names;
    for (uint32_t i = 0; const char* n = T5VMLog_GetUnresolved(pDB, i); ++i) names.push_back(n);
    return names;
  }
};

TEST_F(BlockLibraryTest, TheCustomTableEnumeratesItsRowsThenEnds) {
  uint32_t id = 99, seen = 1;
  ASSERT_EQ(T5Blocks_GetFirstID(&id), 1);
  EXPECT_EQ(id, 0u);
  while (T5Blocks_GetNextID(&id)) ++seen;
  EXPECT_EQ(seen, 203u);
  EXPECT_EQ(T5Blocks_GetName(202), std::string("CTD"));
  EXPECT_EQ(T5Blocks_GetName(203), nullptr);
  EXPECT_EQ(T5Blocks_GetProc(204), nullptr);
  EXPECT_EQ(T5Blocks_GetName(105), std::string("MODBUSMAPEXTEND"));
  EXPECT_EQ(T5VMFbl_GetNbClass(), 54u + 203u);
  ASSERT_TRUE(openLibrary());
  EXPECT_EQ(T5VMFbl_GetNbClass(), 54u + 203u + 4u);
}

// Standard blocks come first, then the table, then the library: a library
// block named like either never binds. A missing required class and a
// missing custom function are unresolved names; the build succeeds and the
// application stops at its first cycle.
TEST_F(BlockLibraryTest, NamesBindToTheFirstRegisteredBlockAndMissingOnesStopTheApplication) {
  ASSERT_TRUE(openLibrary());
  A a = app({{RET}});
  a.classes = {{1, "TON"}, {2, "USERCOUNT"}, {3, "LOSTFB"}, {4, "SPAREFB", false}};
  a.instances = {{1, 0, 0, "t1"}, {2, 0, 0, "c1"}, {3}, {2, 0, 0, "c2"}};
  a.customFunctions = {"ABS", "USERFUNC", "NOFUNC"};
  start(a);
  EXPECT_EQ(instanceHandler(1), &T5stfb_TON);
  EXPECT_EQ(instanceHandler(2), blocklib::Symbol(root_, "USERCOUNT"));
  EXPECT_EQ(instanceHandler(3), &T5VMFbl_null);
  EXPECT_EQ(functionHandler(1), PFB[189].handler);
  EXPECT_NE(functionHandler(1), blocklib::Symbol(root_, "ABS"));
  EXPECT_EQ(functionHandler(2), blocklib::Symbol(root_, "USERFUNC"));
  EXPECT_EQ(functionHandler(3), &T5VMFCust_null);
  EXPECT_EQ(unresolved(), (std::vector<std::string>{"LOSTFB", "NOFUNC"}));
  // Instance data one after the other, each rounded up to 8: TON 12, USERCOUNT 4.
  ASSERT_NE(instanceData(1), nullptr);
  EXPECT_EQ(instanceData(2) - instanceData(1), 16);
  EXPECT_EQ(instanceData(3), nullptr);
  EXPECT_EQ(instanceData(4) - instanceData(2), 8);
  EXPECT_EQ(T5VMFbl_GetInstanceCount(pDB, "USERCOUNT"), 2u);
  EXPECT_EQ(T5VMFbl_GetInstanceCount(pDB, "NOSUCH"), 0u);

  // Cold start: class init for every registered block, used or not; each
  // instance gets init, its name, and is asked for keep-alive.
  std::string j = blocklib::Journal(root_);
  EXPECT_NE(j.find("TON:4 "), std::string::npos) << j;
  EXPECT_NE(j.find("USERCOUNT:6@0 USERCOUNT:12=c1 USERCOUNT:11@0 USERCOUNT:6@0 USERCOUNT:12=c2 USERCOUNT:11@0"),
            std::string::npos)
      << j;
  EXPECT_TRUE(T5Db_Flags(pDB) & T5FLAG_STOPREQ);
  cycle();
  EXPECT_TRUE(stopped());
  EXPECT_EQ(UTIL_GetWord(status() + T5ST_UNRESCOUNT), 2);

  // Stop: every instance exits, then every class.
  blocklib::ClearJournal(root_);
  ASSERT_EQ(_Stop(), 0);
  j = blocklib::Journal(root_);
  EXPECT_EQ(j.find("USERCOUNT:7@0 USERCOUNT:7@0 "), 0u) << j;
  EXPECT_NE(j.find("TON:5 "), std::string::npos) << j;
  EXPECT_LT(j.rfind(":7"), j.find(":5")) << j;
}

// A block that wants keep-alive gets it at each full exchange, before the
// programs run; its data lives across cycles.
TEST_F(BlockLibraryTest, KeepAliveAtEachFullExchange) {
  ASSERT_TRUE(openLibrary());
  A a = app({{287, 1, 1, 3, 287, 2, 1, 4, RET}});
  a.classes = {{1, "USERCOUNT"}};
  a.lastInstance = 2;
  start(a);
  blocklib::ClearJournal(root_);
  for (uint32_t t = 1000; t < 1005; ++t) T5Def_Cycle(pCode, pDB, t);
  EXPECT_EQ(count(blocklib::Journal(root_), "USERCOUNT:10 "), 10);
  EXPECT_EQ(v32(3), 5u);
  EXPECT_EQ(v32(4), 5u);
  // Stopped: no exchange, no keep-alive.
  T5Db_SetFlags(pDB, T5Db_Flags(pDB) | T5FLAG_ERROR);
  blocklib::ClearJournal(root_);
  T5Def_Cycle(pCode, pDB, 1006);
  EXPECT_EQ(blocklib::Journal(root_), "");
}

TEST_F(BlockLibraryTest, MissingCustomFunctionZeroesItsResultByType) {
  A a = app({{RET}});
  a.customFunctions = {"NOFUNC"};
  a.strMax = {5, 5, 5};
  start(a);
  T5FbHandler h = functionHandler(1);
  ASSERT_EQ(h, &T5VMFCust_null);
  EXPECT_EQ(h(T5FBCMD_ACCEPTCT, pDB, nullptr, nullptr, nullptr), 1u);
  const struct {
    uint16_t type;
    int table;
    uint32_t size;
  } cases[] = {{T5C_BOOL, T5TB_DATA8, 1}, {T5C_INT, T5TB_DATA16, 2}, {T5C_DINT, T5TB_DATA32, 4},
               {T5C_REAL, T5TB_DATA32, 4}, {T5C_TIME, T5TB_TIME, 4}, {T5C_LINT, T5TB_DATA64, 8},
               {T5C_LREAL, T5TB_DATA64, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    uint8_t* v = T5Db_Table(pDB, c.table) + c.size * 3;
    std::memset(v, 0xEE, c.size);
    // Count 2: input 1, result 3, then the result's type.
    const uint16_t words[] = {2, 1, 3, c.type};
    EXPECT_EQ(h(T5FBCMD_ACTIVATE, pDB, nullptr, nullptr, words + 1), 0u);
    for (uint32_t i = 0; i < c.size; ++i) EXPECT_EQ(v[i], 0);
    EXPECT_EQ(T5Db_Table(pDB, c.table)[c.size * 4], 0) << "nothing past the result";
  }
  uint8_t* s = T5Db_String(pDB, 2);
  s[1] = 3;
  std::memcpy(s + 2, "abc", 4);
  const uint16_t words[] = {1, 2, T5C_STRING};
  h(T5FBCMD_ACTIVATE, pDB, nullptr, nullptr, words + 1);
  EXPECT_EQ(str(2), "");
  EXPECT_EQ(unresolved(), std::vector<std::string>{"NOFUNC"});
  cycle();
  EXPECT_TRUE(stopped());
}

TEST_F(BlockLibraryTest, AnInvalidOrMissingLibraryIsIgnored) {
  EXPECT_EQ(T5Bdll_OpenDynaLinks(), nullptr);
  EXPECT_FALSE(openLibrary("invalid"));
  EXPECT_EQ(T5Bdll_StartEnumerate(), 0);
  EXPECT_EQ(T5VMFbl_GetNbClass(), 54u + 203u);
  A a = app({{RET}});
  a.customFunctions = {"USERFUNC"};
  start(a);
  EXPECT_EQ(functionHandler(1), &T5VMFCust_null);
}

}  // namespace
