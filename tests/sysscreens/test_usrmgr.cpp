// User manager: logins against the user table, access levels, the idle time-out
// and the login block in registers.
#include <gtest/gtest.h>

#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/regs/sys_reg.h"
#include "iec/corvane_bind.h"
#include "support/tables.h"
#include "sysscreens/usrmgr.h"
#include "users.h"

using namespace users;

namespace {

constexpr uint32_t kName = 3000, kPass = 3010, kLevel = 3020, kBlock = 3100;

class UsrMgrTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    SYS_ResetRCBs(1);
  }
  void load(const std::vector<uint8_t>& body) {
    tables::App app;
    app.logins = body;
    tables::Install(app);
    SYS_ResetRCBs(1);
    USRMGR_Init();
  }
  void load(const Table& t) { load(Body(t)); }
  void seconds(uint16_t s) { SysReg(44) = s; }
};

TEST_F(UsrMgrTest, AccessFollowsTheTableAndTheLoggedInLevel) {
  User three{2, 0, 3, "ann", "pw3"};
  struct Case {
    const char* what;
    std::vector<uint8_t> table;
    const char* name;
    const char* password;
    int loggedIn;
    std::vector<int> allowed;  // levels 0-7 allowed afterwards
  } cases[] = {
      {"short table: no users, every object usable", tables::App::Empty(), "ann", "pw3", 0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"logins disabled", Body({0x00, 60, 0, 0, -1, {three}}), "ann", "pw3", 0, {0}},
      {"level 3 user", Body({0x02, 60, 0, 0, -1, {three}}), "ann", "pw3", 1, {0, 1, 2, 3}},
      {"wrong password", Body({0x02, 60, 0, 0, -1, {three}}), "ann", "pw", 0, {0}},
      {"unknown name", Body({0x02, 60, 0, 0, -1, {three}}), "bob", "pw3", 0, {0}},
      {"empty password", Body({0x02, 60, 0, 0, -1, {three}}), "ann", "", 0, {0}},
      {"empty name", Body({0x02, 60, 0, 0, -1, {three}}), "", "pw3", 0, {0}},
      {"same name twice: only the first is tried",
       Body({0x02, 60, 0, 0, -1, {{2, 0, 2, "ann", "one"}, {2, 1, 7, "ann", "two"}}}), "ann", "two", 0, {0}},
      {"index 255 skipped", Body({0x02, 60, 0, 0, -1, {{2, 255, 7, "ann", "pw"}, {2, 3, 5, "ann", "pw"}}}), "ann",
       "pw", 1, {0, 1, 2, 3, 4, 5}},
      {"count past the table's end", Body({0x02, 60, 0, 0, 9, {three}}), "ann", "pw3", 1, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load(c.table);
    EXPECT_EQ(ValidateUser(c.name, c.password), c.loggedIn);
    EXPECT_EQ(UserLoggedIn, c.loggedIn);
    for (int level = 0; level <= 7; ++level) {
      bool want = std::find(c.allowed.begin(), c.allowed.end(), level) != c.allowed.end();
      EXPECT_EQ(UserGotAccess(level), want ? 1 : 0) << "level " << level;
    }
  }
}

TEST_F(UsrMgrTest, SecondLoginIsRefusedUntilLogout) {
  load(Table{0x02, 60, 0, 0, -1, {{2, 0, 3, "ann", "a"}, {2, 1, 6, "bob", "b"}}});
  ASSERT_EQ(ValidateUser("ann", "a"), 1);
  EXPECT_EQ(ValidateUser("bob", "b"), 0);
  EXPECT_STREQ(CurUser.name, "ann");
  USRMGR_logout();
  EXPECT_EQ(UserGotAccess(1), 0);
  EXPECT_EQ(ValidateUser("bob", "b"), 1);
  EXPECT_EQ(UserAccessLevel, 6);
}

TEST_F(UsrMgrTest, IdleTimeOutLogsOutAndActivityPostponesIt) {
  load(Table{0x02, 2, 0, 0, -1, {{2, 0, 3, "ann", "a"}}});
  ASSERT_EQ(ValidateUser("ann", "a"), 1);
  advanceCounts(15000);
  USRMGR_resetTimeout();
  advanceCounts(15000);
  USRMGR_Update();
  EXPECT_EQ(UserLoggedIn, 1) << "1.5 s since the last touch";
  advanceCounts(5001);
  USRMGR_Update();
  EXPECT_EQ(UserLoggedIn, 0);

  load(Table{0x02, 0, 0, 0, -1, {{2, 0, 3, "ann", "a"}}});
  ASSERT_EQ(ValidateUser("ann", "a"), 1);
  USRMGR_Update();
  EXPECT_EQ(UserLoggedIn, 0) << "a time-out of 0 ends the login on the next pass";
}

TEST_F(UsrMgrTest, RegisterHeldCredentialsAndLevelAreReadLive) {
  SetText(kName, "op", 16);
  SetText(kPass, "1234", 10);
  plc_reg[kLevel] = 5;
  load(Table{0x02, 60, 0, 0, -1, {{1, 7, RegBit(kLevel), "", "", RegBit(kName), RegBit(kPass)}}});
  EXPECT_EQ(ValidateUser("op", "123"), 0);
  ASSERT_EQ(ValidateUser("op", "1234"), 1);
  EXPECT_EQ(UserAccessLevel, 5);
  USRMGR_Update();
  EXPECT_EQ(UserLoggedIn, 1);
  SetText(kName, "other", 16);
  USRMGR_Update();
  EXPECT_EQ(UserLoggedIn, 0) << "the name register changed";
  SetText(kName, "op", 16);
  ASSERT_EQ(ValidateUser("op", "1234"), 1);
  SetText(kPass, "9", 10);
  USRMGR_Update();
  EXPECT_EQ(UserLoggedIn, 0) << "the password register changed";
}

TEST_F(UsrMgrTest, LoginBlockHoldsTheNameAndCountsSecondsSinceLogin) {
  plc_reg[kBlock] = 77;
  SetText(kBlock + 2, "stale", 16);
  load(Table{0x12, 600, RegBit(kBlock), 0, -1, {{2, 4, 2, "ann", "a"}}});
  EXPECT_EQ(plc_reg[kBlock], 0) << "cleared at load";
  EXPECT_EQ(GetText(kBlock + 2, 16), "");
  seconds(10);
  ASSERT_EQ(ValidateUser("ann", "a"), 1);
  EXPECT_EQ(GetText(kBlock + 2, 16), "ann");
  for (uint16_t s = 11; s <= 14; ++s) {
    seconds(s);
    USRMGR_Update();
    USRMGR_Update();  // no second change: no count
  }
  EXPECT_EQ(plc_reg[kBlock], 3) << "four changes of the clock's seconds show 0, 1, 2, 3";
  USRMGR_logout();
  EXPECT_EQ(plc_reg[kBlock], 0);
  EXPECT_EQ(GetText(kBlock + 2, 16), "");
}

// A login block in IEC variables, whose addresses count bytes: the name
// follows the 4-byte counter at once, where the web logins' entries (from
// byte 20 on) leave it room; 32 bytes on it would overwrite them.
TEST_F(UsrMgrTest, LoginBlockInIecVariablesKeepsTheNameBesideTheCounter) {
  static uint8_t vars[64];
  std::memset(vars, 0xEE, sizeof vars);
  PlcRegIecPort port{};
  port.runtime = [] { return true; };
  port.bound = [] { return true; };
  port.address = [](PlcRegAddr a, uint8_t*) -> uint8_t* {
    uint32_t k = a & 0xFFFFFu;
    return k < sizeof vars ? vars + k : nullptr;
  };
  port.room = [](PlcRegAddr a) -> uint32_t {
    uint32_t k = a & 0xFFFFFu;
    return k < sizeof vars ? static_cast<uint32_t>(sizeof vars - k) : 0;
  };
  PlcReg_SetIecPort(port);
  struct RuntimePortBack {
    ~RuntimePortBack() { Corvane_InstallRegPort(); }
  } back;
  constexpr uint32_t kIecBlock = 0xE0000000u;  // a byte area of IEC variables
  load(Table{0x12, 600, kIecBlock, 0, -1, {{2, 4, 2, "ann", "a"}}});
  ASSERT_EQ(ValidateUser("ann", "a"), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(vars + 4), 3), "ann");
  EXPECT_EQ(vars[7], 0);
  for (int i = 20; i < 64; ++i) EXPECT_EQ(vars[i], 0xEE) << "byte " << i << " of the web logins' entries";
  USRMGR_logout();
  EXPECT_EQ(vars[4], 0);
}

}  // namespace
