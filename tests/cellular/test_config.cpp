// Cellular configuration: finding the "GSME" section, its defaults and
// parameters, the arbiter among the modem's users, and the shared time-out.
#include <gtest/gtest.h>

#include <cstring>

#include "cell_fixture.h"
#include "core/base/bytes.h"
#include "core/tables/nvram.h"

namespace {

class Config : public CellTest {
 protected:
  void SetUp() override {
    CellTest::SetUp();
    board(0x6E0F);
  }
  std::string parm(int kind, uint16_t* flag = nullptr) {
    char t[128] = {};
    uint16_t f = 0;
    GSMGPRSParm(t, &f, kind);
    if (flag) *flag = f;
    return t;
  }
};

TEST_F(Config, SectionProbeOrderAndDefaults) {
  struct Case {
    uint32_t length;
    bool found;
  } cases[] = {{96, true}, {48, true}, {36, true}};
  for (const Case& c : cases) {
    GSMGPRS_ResetState();
    smstable::Table t;
    t.gsme.length = c.length;
    t.gsme.statusReg = RegAddr(100);
    t.gsme.debugReg = RegAddr(101);
    t.gsme.idle = 3;
    t.gsme.flagsA = 0x06;  // GPRS, SMS
    table(t);
    EXPECT_EQ(GSMGPRSInfo_St.sectionMagic, GSME_MAGIC) << c.length;
    EXPECT_EQ(GSMGPRSInfo_St.idleSeconds, 10) << c.length;  // 0..9 s count as 10
    EXPECT_EQ(GSMGPRSInfo_St.modeFlags & 0x07, GSM_MODE_CSD | GSM_MODE_GPRS | GSM_MODE_SMS);
    // Fields past the section read 0: offset 40 lies in the 48- and 96-byte
    // sections, offset 56 only in the 96-byte one.
    EXPECT_EQ(GSMGPRSInfo_St.statusReg, c.length > 40 ? RegAddr(100) : 0u) << c.length;
    EXPECT_EQ(GSME_Field32(56), c.length == 96 ? RegAddr(101) : 0u) << c.length;
  }
  // 96 wins over 48: a table whose section is 96 bytes and that has the magic
  // also 48 bytes before its end.
  smstable::Table t;
  t.gsme.statusReg = 0x47534D45;  // the magic at end - 56 ... not at end - 48
  std::vector<uint8_t> b = smstable::Build(t);
  UTIL_PutDword(&b[b.size() - 48], 0x47534D45);
  smstable::Install(b);
  GSMGPRS_ResetState();
  MagicID = SMS_MAGIC_V1;
  GSMGPRSParmInit();
  EXPECT_EQ(GSMGPRSInfo_St.statusReg, 0x47534D45u);  // read from the 96-byte section

  // Neither: the word 36 bytes before the end is kept, the defaults apply.
  smstable::Table none;
  none.withGsme = false;
  std::vector<uint8_t> nb = smstable::Build(none);
  GSMGPRS_ResetState();
  smstable::Install(nb);
  GSMGPRSInfo_St.modeFlags = GSM_MODE_GPRS | GSM_MODE_OPERATOR;
  EXPECT_EQ(GSMGPRSParmInit(), 0);
  EXPECT_EQ(GSMGPRSInfo_St.sectionMagic, UTIL_GetDword(&nb[nb.size() - 36]));
  EXPECT_EQ(GSMGPRSInfo_St.modeFlags, GSM_MODE_CSD | GSM_MODE_SMS);
  EXPECT_TRUE(GSMGPRSInfo_St.linkFlags & GSM_LINK_LOADED);
  EXPECT_EQ(parm(1), "\xFF");
  EXPECT_FALSE(GSMGPRSInfo_St.linkFlags & GSM_LINK_LOADED);
}

TEST_F(Config, TableThatLiesAboutItsSizeLoadsNoSection) {
  smstable::Table t;
  std::vector<uint8_t> b = smstable::Build(t);
  struct Case {
    uint32_t size;
  } cases[] = {{40}, {static_cast<uint32_t>(b.size()) + 4}, {0xFFFFFF00u}};
  for (const Case& c : cases) {
    GSMGPRS_ResetState();
    UTIL_PutDword(&b[0], c.size);
    smstable::Install(b);
    MagicID = SMS_MAGIC_V1;
    EXPECT_EQ(GSMGPRSParmInit(), 0) << c.size;
    EXPECT_NE(GSMGPRSInfo_St.sectionMagic, GSME_MAGIC) << c.size;
  }
  // A pool longer than the room in front of the section: no section either.
  GSMGPRS_ResetState();
  b = smstable::Build(t);
  UTIL_PutDword(&b[44], static_cast<uint32_t>(b.size()));
  smstable::Install(b);
  EXPECT_EQ(GSMGPRSParmInit(), 0);
  EXPECT_EQ(GSMGPRSInfo_St.sectionMagic, 0u);
}

TEST_F(Config, ParameterKinds) {
  smstable::Table t;
  t.gsme.flagsA = 0x0C;  // PAD command mode 3
  t.gsme.padForward = "13";
  t.gsme.padBlock = "1024";
  t.gsme.padTimeout = "5";
  t.gsme.apn = "ibox.tim.it";
  t.gsme.user = "usr";
  t.gsme.password = "secret";
  t.gsme.port = "18502";
  t.gsme.destination = 0xC0A80102;
  table(t);
  uint16_t flag = 0;
  EXPECT_EQ(parm(0, &flag), "");
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(parm(1), "13");
  EXPECT_EQ(parm(2), "1024");
  EXPECT_EQ(parm(3), "5");
  EXPECT_EQ(parm(4), "\"ibox.tim.it\"");
  EXPECT_STREQ(ConfigDataInStr[4].text, "ibox.tim.it");
  EXPECT_EQ(parm(5), "\"usr,secret\",0");
  EXPECT_STREQ(ConfigDataInStr[7].text, "secret");
  EXPECT_EQ(parm(6), "18502");
  parm(9, &flag);
  EXPECT_EQ(flag, 0);
  // The link's destination, only while the link owns the modem.
  EXPECT_EQ(parm(7), "");
  GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_ACQUIRE);
  GSMGPRSInfo_St.modeFlags &= static_cast<uint8_t>(~GSM_MODE_CSD);
  EXPECT_EQ(parm(7), "192.168.1.2/18501");
  GSMGPRSInfo_St.destFlags = 1;
  EXPECT_EQ(parm(7), "192.168.1.2/18502");
  GSMGPRSInfo_St.modeFlags |= GSM_MODE_CSD;
  EXPECT_EQ(parm(7), "1");
  // The link socket's request.
  EXPECT_EQ(zentio_sock_conn_info.socket, 1);
  EXPECT_EQ(zentio_sock_conn_info.port, 18502);
  EXPECT_EQ(zentio_sock_conn_info.address, 0xC0A80102u);
  EXPECT_EQ(zentio_sock_conn_info.flags, SOCK_F_DIAL);
}

TEST_F(Config, TextsInRegisters) {
  const char apn[] = "reg.apn  ignored";
  std::memcpy(reinterpret_cast<char*>(plc_reg + 200), apn, sizeof apn);
  const char user[] = "a b";
  std::memcpy(reinterpret_cast<char*>(plc_reg + 220), user, sizeof user);
  smstable::Table t;
  t.gsme.flagsB = 0x02;
  t.gsme.apnReg = RegAddr(200);
  t.gsme.userReg = RegAddr(220);
  t.gsme.passwordReg = RegAddr(240);
  table(t);
  EXPECT_STREQ(ConfigDataInStr[4].text, "reg.apn");  // ends at two blanks
  EXPECT_STREQ(ConfigDataInStr[6].text, "a b");      // one blank stays
  EXPECT_EQ(ConfigDataInStr[7].length, 0);
}

TEST_F(Config, Arbiter) {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  // Reserve: e-mail while the SMS service owns the modem wins over an earlier reservation.
  g.owner = GSM_USER_SMS;
  g.reservedBy = GSM_USER_MODEM;
  EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_EMAIL, GSM_REQ_RESERVE), 1u);
  EXPECT_EQ(g.reservedBy, GSM_USER_EMAIL);
  EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, GSM_REQ_RESERVE), 0u);
  EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_STATE), 5u);
  g.owner = GSM_USER_EMAIL;
  EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_STATE), 7u);
  EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_MODEM, GSM_REQ_RESERVE), 1u);  // 1 and 2 may reserve over e-mail

  // Acquire: reserved by another, owner, free.
  g = GsmGprsInfo{};
  g.reservedBy = GSM_USER_SMS;
  EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_ACQUIRE), 0u);
  g.reservedBy = 0;
  EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_ACQUIRE), 1u);
  g.idleStart = 77;
  EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_ACQUIRE), 2u);
  EXPECT_EQ(g.idleStart, 77u);  // the owner's acquire changes nothing
  EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_OWNER), 1u);
  EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, GSM_REQ_OWNER), 0u);

  // Release by the SMS service frees a modem held by the modem instruction.
  g = GsmGprsInfo{};
  g.owner = GSM_USER_MODEM;
  g.reservedBy = GSM_USER_MODEM;
  EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, GSM_REQ_RELEASE), 1u);
  EXPECT_EQ(g.owner, 0);
  EXPECT_EQ(g.reservedBy, 0);
  EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, 9), 0u);

  // Idle release: the link gives way to a waiting modem instruction.
  g = GsmGprsInfo{};
  g.owner = GSM_USER_LINK;
  g.reservedBy = GSM_USER_MODEM;
  EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_IDLE), 1u);
  EXPECT_EQ(g.owner, 0);
  g.owner = GSM_USER_SMS;
  g.reservedBy = GSM_USER_SMS;
  EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, GSM_REQ_IDLE), 1u);
  EXPECT_EQ(g.owner, 0);
}

TEST_F(Config, SharedTimer) {
  EXPECT_EQ(GSMTimer(-1), 0);
  advanceCounts(0x7FFFFFFFull);
  EXPECT_EQ(GSMTimer(0), 0);  // -1 never expires
  GSMTimer(-5);
  advanceCounts(100);
  EXPECT_EQ(GSMTimer(0), 0);
  EXPECT_EQ(GSMTimer(2500), 0);
  advanceCounts(2499);
  EXPECT_EQ(GSMTimer(0), 0);
  advanceCounts(1);
  EXPECT_EQ(GSMTimer(0), 1);
}

TEST_F(Config, RegisterAccessorsGuardTheirRange) {
  uint16_t v = 0x1234;
  EXPECT_EQ(GSMPlcReg_Set(1000, &v, 16), 0);
  EXPECT_EQ(SMSPlcReg_Set(0x10031000u, &v, 16), 0);
  EXPECT_NE(GSMPlcReg_Set(RegAddr(10), &v, 16), 0);
  uint16_t r = 0;
  EXPECT_NE(SMSPlcReg_Get(&r, RegAddr(10), 16), 0);
  EXPECT_EQ(r, 0x1234);
}

TEST_F(Config, NonCellularBoardWithoutTableClearsTheConfiguration) {
  board(0x700F);
  GSMGPRSInfo_St.modeFlags = 0xFF;
  GSMGPRSInfo_St.owner = GSM_USER_LINK;
  MagicID = SMS_MAGIC_NONE;
  EXPECT_EQ(GSMGPRSParmInit(), 0);
  EXPECT_EQ(GSMGPRSInfo_St.modeFlags & 0x0F, 0);
  EXPECT_EQ(GSMGPRSInfo_St.owner, 0);
}

}  // namespace
