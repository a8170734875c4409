// Web users of the security file, their rights, the user-defined requests
// and web logins mirrored into registers (register file and IEC layouts).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/base/bytes.h"
#include "core/regs/sys_reg.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "hmi/pgm.h"
#include "iec/corvane.h"
#include "iec/corvane_bind.h"
#include "iec/t5_db.h"
#include "support/t5_image.h"
#include "sysscreens/usrmgr.h"
#include "tests/webhmi/proto_fixture.h"
#include "webhmi/binding/dravo_users.h"

namespace {

// Tests how web users are read from the text of a security file, checked when they authenticate,
// and mirrored into controller memory while logged in. The first test feeds the parser directly
// and inspects the global list it fills; the fixture tests post requests or call the callbacks
// themselves. Login tracking writes a user table first, then reads names, seconds and status back
// from the registers. The IEC variant reuses that fixture with the base address inside an
// application's data. Lists, options and registers are globals, so the order of steps within a
// test matters.
TEST(WebUsers, SecurityFileRealmRightsAndBounds) {
  // "bad;line" has two fields instead of four and ends the list, so "later" is not reached and the
  // count is 2.
  std::string text = "Dravo\r\nadmin;" + md5Hex("admin:Dravo:secret") + ";Level5;Level2\r\nboss;" +
                     std::string(32, 'a') + ";Level9;Level9\r\nbad;line\r\nlater;x;Level1;Level1\r\n";
  dravo_parse_n_get_access_rights_from_buffer(text.data(), text.size());
  const DravoUserAccess& a = user_access_rights_list;
  EXPECT_STREQ(a.realm, "Dravo");
  ASSERT_EQ(a.count, 2u) << "a malformed line ends the list";
  EXPECT_STREQ(a.users[0].name, "admin");
  EXPECT_EQ(a.users[0].levelA, 5);
  EXPECT_EQ(a.users[0].levelB, 2);
  EXPECT_EQ(a.users[1].levelB, 7) << "level B is bounded by the eight rights";
  // Line feeds alone, and a file far longer than any buffer: 255 users at most.
  std::string big = "Plant\n";
  // 300 lines are offered and the first 255 are kept, so index 254 is the last entry and holds
  // user254.
  for (int i = 0; i < 300; ++i) big += "user" + std::to_string(i) + ";" + std::string(32, 'b') + ";Level0;Level1\n";
  dravo_parse_n_get_access_rights_from_buffer(big.data(), big.size());
  EXPECT_STREQ(a.realm, "Plant");
  EXPECT_EQ(a.count, 255u);
  EXPECT_STREQ(a.users[254].name, "user254");
  // Only the realm.
  dravo_parse_n_get_access_rights_from_buffer("Dravo\r", 6);
  EXPECT_STREQ(a.realm, "Dravo");
  EXPECT_EQ(a.count, 0u);
  dravo_acccess_rights_clear();
}

class Users : public ProtoTest {};

TEST_F(Users, DigestCallbackByMethodAndRealm) {
  char digest[64];
  int error = 0;
  DravoAuthRecord admin{"Dravo", "admin"}, otherRealm{"Other", "admin"}, ghost{"Dravo", "ghost"};
  // Basic (the fixture's method): the password decides.
  EXPECT_EQ(dravo_authentication_digest_cb(&admin, "secret", digest, &error), 0);
  EXPECT_EQ(std::string(digest), md5Hex("admin:Dravo:secret"));
  EXPECT_EQ(dravo_authentication_digest_cb(&admin, "nope", digest, &error), -1);
  EXPECT_EQ(error, 405);
  EXPECT_EQ(dravo_authentication_digest_cb(&otherRealm, "secret", digest, &error), -1);
  EXPECT_EQ(dravo_authentication_digest_cb(&ghost, "secret", digest, &error), -1);
  // Digest: the stored digest is handed over for the engine to check.
  dravo_global_options.loginMethod = DRAVO_LOGIN_DIGEST;
  // Wiped first: the buffer still holds the same digest from the Basic call, which would let the
  // comparison below pass without a copy.
  std::memset(digest, 0, sizeof digest);
  EXPECT_EQ(dravo_authentication_digest_cb(&admin, nullptr, digest, &error), 0);
  EXPECT_EQ(std::string(digest), md5Hex("admin:Dravo:secret"));
  EXPECT_EQ(dravo_authentication_digest_cb(&otherRealm, nullptr, digest, &error), -1);
  dravo_acccess_rights_clear();
  EXPECT_EQ(dravo_authentication_digest_cb(&admin, nullptr, digest, &error), -1) << "no users";
}

TEST_F(Users, UserDefinedRequests) {
  EXPECT_EQ(post("Ping"), "{\"Result\":\"OK\"}");
  Session s = createSession();
  EXPECT_EQ(post("Ping", "", &s), "{\"Result\":\"OK\"}");
  std::string get = request("GET /Dravo/?Ping HTTP/1.0\r\n" + authorization() + "\r\n");
  EXPECT_EQ(get.rfind("HTTP/1.0 404 Not Found", 0), 0u) << "GET is not the hook's";
  // Screen 5 is the one left by the first switch, and the one ReturnToPreviousEsc must bring back
  // below.
  PAGE_current = 5;
  SYS_lastLocalUser = 0;
  EXPECT_EQ(post("AllowEscToReturn", "value=3"), "{\"Result\":\"OK\"}");
  EXPECT_EQ(SYS_lastLocalUser, 0) << "the screen pass switches, not the server";
  dravo_screen_request_service();
  EXPECT_EQ(SYS_lastLocalUser, 3);
  // 259 is 0x103, whose low byte is 3, so the request is answered OK and the number written is 3.
  EXPECT_EQ(post("AllowEscToReturn", "value=259"), "{\"Result\":\"OK\"}");
  EXPECT_EQ(post("AllowEscToReturn", "value="), "{\"Result\":\"ERROR\"}");
  dravo_screen_request_service();
  EXPECT_EQ(SYS_lastLocalUser, 3) << "259: the low 8 bits; the later request without a value switched nothing";
  EXPECT_EQ(post("AllowEscToReturn", ""), "{\"Result\":\"ERROR\"}");
  EXPECT_EQ(post("ReturnToPreviousEsc"), "{\"Result\":\"OK\"}");
  dravo_screen_request_service();
  EXPECT_EQ(SYS_lastLocalUser, 5) << "back to the screen shown before the first switch";
  dravo_screen_request_service();
  EXPECT_EQ(SYS_lastLocalUser, 5) << "a request is carried out once";
}

// Web-login tracking: user table with web users published from base B.
class LoginTracking : public ProtoTest {
 protected:
  // The table body goes in first, because the header's checksum is computed over the bytes already
  // in login_tbl. USRMGR_Init comes last so that it finds a complete table. base_ is written into
  // the body here, so a derived fixture has to set it before calling this.
  void beforeStart() override {
    Bytes t;
    t.u8(0).u8(0x10).u16(0).u32(base_).u32(1).fill(28, 0);
    std::memcpy(login_tbl + NV_HDR, t.data(), t.size());
    NvHdr_Set(login_tbl, crc16(login_tbl + NV_HDR, static_cast<uint32_t>(t.size())), static_cast<uint32_t>(t.size()));
    USRMGR_Init();
  }
  // Each user takes 160 bits, 20 bytes: the 16-byte name is 192 bits after the base for user 0 and
  // 352 for user 1, directly behind that user's seconds. The 17th byte of the buffer stays zero
  // and ends a full-length name.
  std::string name(int i) const {
    char b[17] = {};
    PlcReg_Get(b, base_ + 192 + 160u * static_cast<uint32_t>(i), 128);
    return b;
  }
  uint32_t seconds(int i) const {
    uint32_t v = 0;
    PlcReg_Get(&v, base_ + 160 + 160u * static_cast<uint32_t>(i), 32);
    return v;
  }
  static bool status() { return (plc_reg[54288] & 0x8) != 0; }  // ESR17.4
  // Logs in as the user: a session and a subscription.
  Session login(const std::string& user, const std::string& password, const std::string& key) {
    user_ = user;
    password_ = password;
    Session s = createSession(key);
    createSubscription(s);
    return s;
  }
  uint32_t base_ = 0x8000 + 16 * 99;  // R100
};

TEST_F(LoginTracking, LoginsAreMirroredIntoRegistersAndMoveDownWhenOneEnds) {
  EXPECT_FALSE(status());
  Session a = login("admin", "secret", "ka");
  EXPECT_EQ(name(0), "admin");
  EXPECT_EQ(seconds(0), 0u);
  EXPECT_TRUE(status());
  EXPECT_EQ(Dravo_UserLoggedIn(), 1);
  setClock(2024, 5, 17, 10, 0, 7);
  Session b = login("op", "pw", "kb");
  setClock(2024, 5, 17, 10, 0, 9);
  Session c = login("admin", "secret", "kc");
  setClock(2024, 5, 17, 10, 0, 20);
  // The seconds are recomputed from the clock: logins at 10:00:00, 10:00:07 and 10:00:09 seen at
  // 10:00:20 give 20, 13 and 11.
  dravo_update_user_login_time();
  EXPECT_EQ(seconds(0), 20u);
  EXPECT_EQ(seconds(1), 13u);
  EXPECT_EQ(seconds(2), 11u);
  // The first one logs out: the others move down with their own times.
  user_ = "admin";
  password_ = "secret";
  EXPECT_EQ(post("deletesession", "", &a), "{}");
  EXPECT_EQ(name(0), "op");
  EXPECT_EQ(seconds(0), 13u);
  EXPECT_EQ(name(1), "admin");
  EXPECT_EQ(seconds(1), 11u);
  EXPECT_EQ(name(2), "");
  EXPECT_EQ(seconds(2), 0u);
  EXPECT_EQ(Dravo_UserLoggedIn(), 2);
  // A fifth login is not recorded; the status stays on.
  dravo_add_user_login_details(0x101, "x1", 0);
  dravo_add_user_login_details(0x102, "x2", 0);
  dravo_add_user_login_details(0x103, "x3", 0);
  // Two sessions were left, so x1 and x2 take slots 2 and 3 and x3 finds no room.
  EXPECT_EQ(Dravo_UserLoggedIn(), 4);
  EXPECT_EQ(name(3), "x2");
  EXPECT_TRUE(status());
  for (uint32_t key : {0x101u, 0x102u, 0x2u, 0x3u}) dravo_delete_user_login_details(key);
  EXPECT_EQ(Dravo_UserLoggedIn(), 0);
  EXPECT_FALSE(status());
  (void)b;
  (void)c;
}

class IecLoginTracking : public LoginTracking {
 protected:
  void beforeStart() override {
    t5img::App a;
    // 120 bytes hold the whole layout from offset 4: four users of 20 bytes behind a 20-byte start
    // end at byte 104.
    a.alloc[t5img::A8] = a.init[t5img::A8] = a.decl[t5img::A8] = 120;
    ASSERT_EQ(t5img::StartApp(t5img::Image(a)), 0);
    Corvane_SetRuntime(1);
    EnumCorvaneVars();
    // Set before the base class builds the table, which stores this address. VarLoc(0, 4)
    // corresponds to byte 4 of the 8-bit data, the 4 added in the test below.
    base_ = t5img::VarLoc(0, 4);
    LoginTracking::beforeStart();
  }
  // The base class is torn down first, while the application still exists; then the runtime switch
  // is put back for tests that use the register layout.
  void TearDown() override {
    LoginTracking::TearDown();
    t5img::StopApp();
    Corvane_SetRuntime(0);
  }
};

TEST_F(IecLoginTracking, LoginsGoToTheApplicationsVariables) {
  login("admin", "secret", "ka");
  setClock(2024, 5, 17, 10, 1, 0);
  dravo_update_user_login_time();
  const uint8_t* data8 = T5Db_Table(pDB, T5TB_DATA8);
  // User 0: seconds at B + 20, name at B + 24 (bytes of the 8-bit area).
  EXPECT_EQ(UTIL_GetDword(data8 + 4 + 20), 60u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data8 + 4 + 24), 5), "admin");
  EXPECT_TRUE(status());
}

}  // namespace
