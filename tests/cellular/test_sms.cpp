// SMS service: messages out on rising triggers, values in texts, messages in
// that write registers, against the modem model's inbox and sent files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "cell_fixture.h"
#include "core/base/bytes.h"

namespace {

constexpr uint32_t kStatusWord = 3000, kStorageWord = 3100, kTriggerWord = 3200, kValueWord = 3210, kRxBitWord = 3220;
constexpr uint32_t W = 3300;  // registers of the field reads

class Sms : public CellTest {
 protected:
  void SetUp() override {
    CellTest::SetUp();
    board(0x6E0F);
    attach(ModemSim::CELLULAR);
  }
  // Contacts: A and B in group 1, C in group 2.
  smstable::Table base() {
    smstable::Table t;
    t.contacts = {{"+39 333 0000001", 1}, {"3330000002", 1}, {"0039-333-0000003", 2}};
    t.statusReg = RegAddr(kStatusWord);
    t.storageReg = RegAddr(kStorageWord);
    return t;
  }
  void start(const smstable::Table& t) {
    table(t);
    SMS_Start();
    ASSERT_EQ(MagicID, SMS_MAGIC_V1);
    ASSERT_TRUE(initialise());
    at_status.signal = 20;
  }
  // Scans (SMS service in the PLC scan, the modem cycle in the main loop).
  bool scanUntil(const std::function<bool()>& pred, int max = 6000) {
    return until([&] {
      SMS_Scanner();
      return pred();
    }, max, 2500);
  }
  std::string storage() const {
    const char* p = reinterpret_cast<const char*>(plc_reg + kStorageWord);
    return std::string(p, strnlen(p, 160));
  }
  bool inboxHas(int index) const {
    struct stat st;
    return ::stat((modemDir() + "/inbox/" + std::to_string(index)).c_str(), &st) == 0;
  }
};

TEST_F(Sms, RisingTriggerSendsOnceToTheGroupInReverseOrder) {
  smstable::Table t = base();
  t.fields = {{RegAddr(kValueWord), 16, 4, 5, 0, 0}};
  t.sends = {{"Tank xxxxx l", 1, RegAddr(kTriggerWord, 0), "5:0:"}};
  start(t);
  plc_reg[kValueWord] = 1234;
  plc_reg[kTriggerWord] = 1;
  ASSERT_TRUE(scanUntil([&] { return sentSms().size() == 2; }));
  // The service cleared the trigger after the group's last contact: no third send.
  for (int i = 0; i < 400; ++i) {
    SMS_Scanner();
    pass();
  }
  std::vector<std::string> expected = {"3330000002\tTank  1234 l", "+393330000001\tTank  1234 l"};
  EXPECT_EQ(sentSms(), expected);
  EXPECT_EQ(plc_reg[kTriggerWord] & 1, 0);
  EXPECT_EQ(storage(), "Tank  1234 l");
  EXPECT_EQ(plc_reg[kStatusWord + SMS_ST_SENT], 2);
  EXPECT_EQ(plc_reg[kStatusWord + SMS_ST_SIGNAL], 19);  // -75 dBm from the cyclic signal poll
}

TEST_F(Sms, FailedSendSetsTheStatusAndMovesOn) {
  smstable::Table t = base();
  t.contacts = {{"12345", 3}};
  t.sends = {{"alarm", 3, RegAddr(kTriggerWord, 0), ""}};
  start(t);
  answer("AT+CMGS=\tERROR");
  plc_reg[kTriggerWord] = 1;
  ASSERT_TRUE(scanUntil([&] { return (plc_reg[kStatusWord] & SMS_ST_SEND_FAILED) != 0; }));
  EXPECT_EQ(plc_reg[kStatusWord] & SMS_ST_SEND_TIMEOUT, 0);
  EXPECT_EQ(plc_reg[kTriggerWord] & 1, 0);
  EXPECT_TRUE(sentSms().empty());
}

TEST_F(Sms, ValuesInTexts) {
  struct Case {
    const char* value;
    uint8_t type, width, flags, decimal;
    const char* place;
    const char* expected;
  } cases[] = {
      {"1234", 4, 6, 0, 2, "xxxxxx", "0.1234"},
      {"1234", 4, 6, 0, 1, "xxxxxx", ".01234"},
      {"12345", 4, 6, 0, 2, "xxxxxx", "1.2345"},
      {"123456", 4, 6, 0, 2, "xxx.xx", ">>>>>>"},
      {"-12", 3, 6, 0, 2, "xxxxxx", "-0.012"},
      {"42", 4, 5, 0, 0, "xxxxx", "   42"},
      {"42", 4, 5, 1, 0, "xxxxx", "42   "},
      {"42", 4, 5, 2, 0, "xxxxx", "00042"},
      {"123456", 4, 5, 0, 0, "xxxxx", ">>>>>"},
      {" ON", 0, 0, 0, 0, "xxx", " ON"},
      {"3.141593", 7, 5, 0, 2, "xxxxx", "3.141"},
      {"0.500000", 7, 4, 0, 1, "xxxx", ".500"},
      {"2.500000", 7, 4, 0, 0, "xxxx", "   2"},
  };
  for (const Case& c : cases) {
    smstable::Table t;
    t.fields = {{RegAddr(1), 16, c.type, c.width, c.flags, c.decimal}};
    table(t);
    SMS_Start();
    char text[32];
    std::snprintf(text, sizeof text, "%s|", c.place);
    DataFormat(text, static_cast<uint32_t>(std::strlen(text)), c.value, 0, &CfgSetUp);
    EXPECT_EQ(std::string(text, std::strlen(c.place)), c.expected) << c.value << " W" << int(c.width) << " D"
                                                                    << int(c.decimal);
    EXPECT_EQ(text[std::strlen(c.place)], '|');
  }
  // A value wider than the room left in the text stops at its end.
  char tail[4] = {'x', 'x', 0, 0};
  smstable::Table t;
  t.fields = {{RegAddr(1), 16, 4, 4, 2, 0}};
  table(t);
  SMS_Start();
  DataFormat(tail, 2, "7", 0, &CfgSetUp);
  EXPECT_EQ(std::string(tail, 2), "00");
  EXPECT_EQ(tail[2], 0);
}

TEST_F(Sms, FieldReadsByType) {
  const float f = 2.5f;
  uint32_t fw;
  std::memcpy(&fw, &f, 4);
  plc_reg[W + 10] = 0x00FF;
  plc_reg[W + 11] = 0xFFFE;
  UTIL_PutDword(plc_reg + W + 12, 0xC0A80001);
  UTIL_PutDword(plc_reg + W + 14, fw);
  std::memcpy(plc_reg + W + 20, "text in registers that is long!!beyond", 38);
  UTIL_PutDouble(plc_reg + W + 40, -1.25);
  struct Case {
    smstable::Field field;
    const char* text;  // null: the read is refused
  } cases[] = {
      {{RegAddr(W + 10, 0), 1, 0, 3}, " ON"},
      {{RegAddr(W + 10, 8), 1, 0, 3}, "OFF"},
      {{RegAddr(W + 10), 5, 1, 8}, "11111"},
      {{RegAddr(W + 10), 16, 2, 4}, "ff"},
      {{RegAddr(W + 10), 8, 3, 4}, "-1"},
      {{RegAddr(W + 11), 16, 3, 6}, "-2"},
      {{RegAddr(W + 11), 16, 4, 6}, "65534"},
      {{RegAddr(W + 12), 32, 9, 15}, "192.168.0.1"},
      {{RegAddr(W + 14), 32, 7, 9}, "2.500000"},
      {{RegAddr(W + 20), 0, 8, 34}, "text in registers that is long!"},
      {{RegAddr(W + 40), 64, 10, 19}, "-1.250000"},
      {{RegAddr(W + 20), 0, 8, 37}, nullptr},   // wider than the value buffer
      {{RegAddr(W + 10), 33, 1, 8}, nullptr},   // more bits than 32
      {{500, 16, 4, 5}, nullptr},          // not a register address
  };
  for (const Case& c : cases) {
    smstable::Table t;
    t.fields = {c.field};
    table(t);
    SMS_Start();
    char text[48];
    int ok = GetDataFromReg(0, text, &CfgSetUp);
    if (!c.text) {
      EXPECT_EQ(ok, 0) << int(c.field.type);
      continue;
    }
    EXPECT_NE(ok, 0) << c.text;
    EXPECT_STREQ(text, c.text);
  }
}

class SmsIn : public Sms {
 protected:
  void start() {
    smstable::Table t = base();
    t.fields = {{RegAddr(kValueWord), 16, 4, 4}, {RegAddr(kValueWord + 1, 3), 1, 0, 3}};
    t.receives = {{"SET xxxx", 0, 1, RegAddr(kRxBitWord, 0), "4:0:"}, {"PUMP xxx", 0, 1, RegAddr(kRxBitWord, 1), "5:1:"}};
    t.interval = 2;
    Sms::start(t);
  }
  void handled(int index) {
    ASSERT_TRUE(scanUntil([&] { return !inboxHas(index); })) << index;
    for (int i = 0; i < 20; ++i) {
      SMS_Scanner();
      pass();
    }
  }
};

TEST_F(SmsIn, TemplatesWriteRegisters) {
  start();
  inbox(1, "+393330000002", "set 25");
  handled(1);
  EXPECT_EQ(plc_reg[kValueWord], 25);
  EXPECT_EQ(plc_reg[kRxBitWord] & 1, 1);
  EXPECT_EQ(storage(), "R-set 25");
  EXPECT_TRUE(sentSms().empty());  // no acknowledgement asked

  inbox(2, "3330000001", "PUMP on");
  handled(2);
  EXPECT_EQ((plc_reg[kValueWord + 1] >> 3) & 1, 1);

  // "RV": the value reply goes to the storage registers, the sender gets "ACK".
  plc_reg[kValueWord] = 7;
  inbox(3, "+393330000002", "SET 31 rv");
  handled(3);
  EXPECT_EQ(plc_reg[kValueWord], 31);
  EXPECT_EQ(storage(), "R-SET   31");
  ASSERT_EQ(sentSms().size(), 1u);
  EXPECT_EQ(sentSms()[0], "+393330000002\tACK");

  // Anything else after the template: no match, deleted, nothing written.
  inbox(4, "+393330000002", "SET 40 X");
  handled(4);
  EXPECT_EQ(plc_reg[kValueWord], 31);
  // A value followed by a refused letter does not match either.
  inbox(5, "+393330000002", "SET 25A");
  handled(5);
  EXPECT_EQ(plc_reg[kValueWord], 31);
  EXPECT_EQ(plc_reg[kStatusWord + SMS_ST_RECEIVED], 5);
  EXPECT_EQ(plc_reg[kStatusWord + SMS_ST_UNKNOWN_SENDER], 0);
}

TEST_F(SmsIn, SendersThatMatchNoContact) {
  start();
  struct Case {
    const char* sender;
  } cases[] = {{""}, {"ABCDEF"}, {"+3933300000021234"}, {"0000002"}, {"12345"}};
  int index = 10;
  for (const Case& c : cases) {
    inbox(index, c.sender, "SET 99");
    handled(index);
    EXPECT_NE(plc_reg[kValueWord], 99) << c.sender;
    ++index;
  }
  EXPECT_EQ(plc_reg[kStatusWord + SMS_ST_UNKNOWN_SENDER], 5);
  // The shorter number (6 digits or more) ending the longer one matches,
  // leading zeros of either dropped.
  inbox(20, "0393330000003", "SET 98");  // contact C is in group 2: no template
  inbox(21, "330000001", "SET 97");
  handled(20);
  handled(21);
  EXPECT_EQ(plc_reg[kValueWord], 97);
  EXPECT_EQ(plc_reg[kStatusWord + SMS_ST_UNKNOWN_SENDER], 5);
}

TEST_F(SmsIn, OneMessagePerCycleAndWholeIndexDeleted) {
  start();
  inbox(123, "+393330000002", "SET 11");
  inbox(124, "+393330000002", "SET 12");
  ASSERT_TRUE(scanUntil([&] { return !inboxHas(123); }));
  EXPECT_TRUE(inboxHas(124));  // the next cycle takes the second
  EXPECT_EQ(plc_reg[kValueWord], 11);
  auto l = modemLog();
  EXPECT_NE(std::find(l.begin(), l.end(), "AT+CMGD=123"), l.end());
  ASSERT_TRUE(scanUntil([&] { return !inboxHas(124); }));
  EXPECT_EQ(plc_reg[kValueWord], 12);
}

// A message taken from the modem just before a new table is loaded is
// judged by the new table's contacts: a sender that the new table no longer
// lists writes nothing, though the old one had it in the template's group.
TEST_F(SmsIn, MessageTakenBeforeANewTableIsJudgedByItsContacts) {
  start();
  inbox(1, "+393330000002", "SET 25");
  // The sender is matched with the contacts; the templates come next pass.
  ASSERT_TRUE(scanUntil([&] { return plc_reg[kStatusWord + SMS_ST_RECEIVED] == 1; }));
  smstable::Table t = base();
  t.contacts = {{"3330000009", 1}};
  t.fields = {{RegAddr(kValueWord), 16, 4, 4}};
  t.receives = {{"SET xxxx", 0, 1, RegAddr(kRxBitWord, 0), "4:0:"}};
  Sms::start(t);
  handled(1);
  EXPECT_EQ(plc_reg[kValueWord], 0);
  EXPECT_EQ(plc_reg[kRxBitWord] & 1, 0);
  EXPECT_EQ(plc_reg[kStatusWord + SMS_ST_UNKNOWN_SENDER], 1);

  // A listed sender of the new table is served as before.
  inbox(2, "+393330000009", "SET 26");
  handled(2);
  EXPECT_EQ(plc_reg[kValueWord], 26);
}

TEST_F(SmsIn, AcknowledgementOnlyToAPhoneNumber) {
  smstable::Table t = base();
  t.contacts = {{"3330000009", 1}};
  t.fields = {{RegAddr(kValueWord), 16, 4, 4}};
  t.receives = {{"GO xxxx", 1, 1, RegAddr(kRxBitWord, 0), "3:0:"}};
  Sms::start(t);
  inbox(1, "3330000009\",\"x", "GO 5");  // the sender field ends at the quote
  handled(1);
  EXPECT_EQ(plc_reg[kValueWord], 5);
  ASSERT_EQ(sentSms().size(), 1u);
  EXPECT_EQ(sentSms()[0], "3330000009\tACK");
  inbox(2, "333000000;9", "GO 6");
  handled(2);
  EXPECT_EQ(plc_reg[kValueWord], 6);
  EXPECT_EQ(sentSms().size(), 1u);  // no plain phone number: no acknowledgement
}

TEST_F(Sms, InvalidTablesSwitchTheServiceOff) {
  smstable::Table t = base();
  t.sends = {{"x", 1, RegAddr(kTriggerWord), ""}};
  std::vector<uint8_t> b = smstable::Build(t);
  struct Case {
    size_t at;
    uint32_t value;
  } cases[] = {
      {24 + 4, 16 * 257},        // 257 send messages
      {100 + 20 * 3 + 0, 0xFFF0},  // a send text beyond the pool
      {36, 0x7FFFFFFF},          // field records beyond the messaging part
      {0, 60},                   // size below 100
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = b;
    UTIL_PutDword(&bad[c.at], c.value);
    smstable::Install(bad);
    SMS_ResetState();
    SMS_Start();
    EXPECT_EQ(MagicID, SMS_MAGIC_NONE) << c.at;
  }
}

}  // namespace
