// The SMS service of the real `panel` process, on the manual clock, with
// tools/modemsim on the option board's port as the cellular modem: what the
// messaging table sends to its contacts, and what incoming messages from
// senders that misbehave write into the registers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modem_board.h"
#include "support/devroot.h"
#include "support/modem_tool.h"
#include "support/ladder_asm.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sms_table.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
uint32_t Reg(uint32_t word, uint32_t bit = 0) { return 1024u + 16u * word + bit; }

constexpr uint32_t kBlock = 5000, kSignal = 5100, kTrigger = 5200, kValue = 5210, kStorage = 5300, kStatus = 5400;
constexpr char kSender[] = "+393330000001";

// A table with the cellular section, the SMS status block (flags, signal,
// unknown senders, -, sent, received) and the storage registers.
smstable::Table BaseTable() {
  smstable::Table t;
  t.storageReg = Reg(kStorage);
  t.statusReg = Reg(kStatus);
  t.gsme.statusReg = Reg(kBlock);
  t.gsme.signalReg = Reg(kSignal);
  t.gsme.apn = "apn";
  t.gsme.port = "2101";
  return t;
}

class SmsPeersE2E : public ModemBoardE2E {
 protected:
  void SetUp() override {
    ModemBoardE2E::SetUp();
    ::mkdir(root_.host("/sim/modem/inbox").c_str(), 0755);
  }

  // The cellular board in slot 1 and its modem, the table downloaded with an
  // empty program, the module powered up and initialised.
  void startCellular(const smstable::Table& table) {
    std::vector<uint8_t> sms = smstable::Build(table);
    ASSERT_NO_FATAL_FAILURE(startBoard(0x6E0F));
    modem_ = std::make_unique<ModemTool>(root_, "cellular");
    ASSERT_NO_FATAL_FAILURE(downloadAndRun(sms));
    ASSERT_TRUE(waitReg(kBlock, [](uint16_t v) { return (v & 0x01) != 0; }, 120)) << panel_->output();
  }
  // The messaging table and an empty program downloaded, then run mode.
  void downloadAndRun(const std::vector<uint8_t>& sms) {
    ASSERT_EQ(host_->commLock(1), ACK);
    {
      DownloadClock held(*clock_);
      ASSERT_EQ(host_->download(21, sms), ACK) << host_->lastError();
      LadderImage ladder = Ladder("END");
      ASSERT_EQ(host_->download(0, tables::LadderBody(ladder.tokens, ladder.features() | 0x02u)), ACK);
    }
    ASSERT_EQ(host_->commLock(0), ACK);
    ASSERT_EQ(host_->setMode(2), ACK);
  }
  uint16_t reg(uint32_t word) {
    std::vector<uint16_t> r = panel_->registers();
    return word < r.size() ? r[word] : 0xDEAD;
  }
  uint32_t reg32(uint32_t word) {
    std::vector<uint16_t> r = panel_->registers();
    return word + 1 < r.size() ? (static_cast<uint32_t>(r[word + 1]) << 16 | r[word]) : 0xDEADBEEF;
  }
  bool waitReg(uint32_t word, const std::function<bool(uint16_t)>& pred, double seconds = 60) {
    return PanelProcess::waitFor([&] { return pred(reg(word)); }, seconds);
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    std::ifstream f(root_.host("/sim/modem/sent"));
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  std::vector<std::string> logged(const std::string& prefix) const {
    std::vector<std::string> out;
    std::ifstream f(root_.host("/sim/modem/log"));
    for (std::string l; std::getline(f, l);)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  void deliver(int index, const std::string& sender, const std::string& text) {
    root_.writeText("/sim/modem/inbox/" + std::to_string(index), sender + "\n" + text + "\n");
  }
};

// ---- Messaging table: sends ---------------------------------------------------------

// A group whose last contact to take (the first in the table) has no number:
// the others get the message once, the trigger is cleared when the group is
// done, and the next record's message goes out after it. The message is
// never sent again for the same rise of the trigger.
TEST_F(SmsPeersE2E, GroupEndingOnAContactWithoutNumberSendsOnce) {
  smstable::Table t = BaseTable();
  t.contacts = {{"n/a", 1}, {kSender, 1}};
  t.sends = {{"alarm high", 1, Reg(kTrigger, 0), ""}, {"alarm low", 1, Reg(kTrigger, 2), ""}};
  ASSERT_NO_FATAL_FAILURE(startCellular(t));

  ASSERT_EQ(host_->writeRegister(Reg(kTrigger, 0), 1, {1}), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !sent().empty(); }, 90)) << panel_->output();
  EXPECT_TRUE(waitReg(kTrigger, [](uint16_t v) { return (v & 0x01) == 0; }, 90)) << "trigger left on";

  ASSERT_EQ(host_->writeRegister(Reg(kTrigger, 2), 1, {1}), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    for (const std::string& l : sent())
      if (l.find("alarm low") != std::string::npos) return true;
    return sent().size() > 4;
  }, 90));
  EXPECT_EQ(sent(), (std::vector<std::string>{std::string(kSender) + "\talarm high",
                                              std::string(kSender) + "\talarm low"}));
  // The modem keeps the text before the controller has its answer.
  EXPECT_TRUE(waitReg(kStatus + 4, [](uint16_t v) { return v >= 2; }, 60));
  EXPECT_EQ(reg(kStatus + 4), 2);
  EXPECT_EQ(reg(kStatus) & 0xC000, 0);
}

// A message still going out to its group when a new messaging table is
// loaded is not carried on to the contacts that the new table has at the
// same places: they are other people, of other groups.
TEST_F(SmsPeersE2E, NewTableDoesNotTakeOverAGroupStillBeingSent) {
  smstable::Table t = BaseTable();
  t.contacts = {{"+393330000001", 1}, {"+393330000002", 1}};
  t.sends = {{"old alarm", 1, Reg(kTrigger, 0), ""}};
  ASSERT_NO_FATAL_FAILURE(startCellular(t));
  // The modem keeps the first send waiting: the group is half done.
  root_.writeText("/sim/modem/answers", "AT+CMGS\t-\n");
  ASSERT_EQ(host_->writeRegister(Reg(kTrigger, 0), 1, {1}), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !logged("AT+CMGS").empty(); }, 90)) << panel_->output();
  clock_->setRate(0);
  ASSERT_EQ(host_->setMode(0), ACK);

  smstable::Table n = BaseTable();
  n.contacts = {{"+393330000009", 2}};
  n.sends = {{"new alarm", 2, Reg(kTrigger, 4), ""}};
  ASSERT_NO_FATAL_FAILURE(downloadAndRun(smstable::Build(n)));
  ASSERT_EQ(host_->writeRegister(Reg(kTrigger, 4), 1, {1}), ACK);
  // The new contact's first message is the new table's own.
  std::string first;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    for (const std::string& l : sent())
      if (l.rfind("+393330000009", 0) == 0) {
        first = l;
        return true;
      }
    return false;
  }, 180)) << panel_->output();
  EXPECT_EQ(first, "+393330000009\tnew alarm");
}

// Going to idle while a message is going out (the modem has not answered
// the send command yet) leaves the modem to the rest of the controller: its
// status is still polled in idle. Back in run the message goes out, once.
TEST_F(SmsPeersE2E, IdleDuringASendLeavesTheModemWorking) {
  smstable::Table t = BaseTable();
  t.contacts = {{kSender, 1}};
  t.sends = {{"pump failed", 1, Reg(kTrigger, 0), ""}};
  ASSERT_NO_FATAL_FAILURE(startCellular(t));
  root_.writeText("/sim/modem/answers", "AT+CMGS\t-\n");
  ASSERT_EQ(host_->writeRegister(Reg(kTrigger, 0), 1, {1}), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !logged("AT+CMGS").empty(); }, 90)) << panel_->output();
  ASSERT_EQ(host_->setMode(0), ACK);
  const size_t polls = logged("AT#MONI").size();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return logged("AT#MONI").size() > polls + 1; }, 90))
      << "the modem is no longer polled in idle";

  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !sent().empty(); }, 120)) << panel_->output();
  EXPECT_TRUE(waitReg(kTrigger, [](uint16_t v) { return (v & 0x01) == 0; }, 60));
  EXPECT_TRUE(waitReg(kStatus + 4, [](uint16_t v) { return v >= 1; }, 60));
  EXPECT_EQ(sent(), (std::vector<std::string>{std::string(kSender) + "\tpump failed"}));
  EXPECT_EQ(reg(kStatus) & 0xC000, 0);
}

// Going to idle after the modem took a message's text, but before it said
// the message went out: back in run the message counts as sent and is not
// sent a second time; the next message goes out as usual.
TEST_F(SmsPeersE2E, IdleAfterTheModemTookTheTextDoesNotSendItAgain) {
  smstable::Table t = BaseTable();
  t.contacts = {{kSender, 1}};
  t.sends = {{"pump failed", 1, Reg(kTrigger, 0), ""}, {"pump back", 1, Reg(kTrigger, 1), ""}};
  ASSERT_NO_FATAL_FAILURE(startCellular(t));
  root_.writeText("/sim/modem/answers", "TEXT:pump failed\t-\n");
  ASSERT_EQ(host_->writeRegister(Reg(kTrigger, 0), 1, {1}), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !sent().empty(); }, 90)) << panel_->output();
  ASSERT_EQ(host_->setMode(0), ACK);
  ASSERT_EQ(host_->setMode(2), ACK);
  EXPECT_TRUE(waitReg(kStatus + 4, [](uint16_t v) { return v >= 1; }, 60));
  ASSERT_EQ(host_->writeRegister(Reg(kTrigger, 1), 1, {1}), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sent().size() >= 2; }, 120)) << panel_->output();
  EXPECT_TRUE(waitReg(kStatus + 4, [](uint16_t v) { return v >= 2; }, 60));
  EXPECT_EQ(sent(), (std::vector<std::string>{std::string(kSender) + "\tpump failed",
                                              std::string(kSender) + "\tpump back"}));
  EXPECT_EQ(reg(kStatus + 4), 2);
  EXPECT_EQ(reg(kTrigger) & 0x03, 0);
}

// ---- Incoming commands --------------------------------------------------------------

// Numbers past the 32-bit range in a command write what the device writes:
// the value saturates at the limit of its conversion (the device's long is
// 32 bits), the same on every build, and is then cut to the field.
TEST_F(SmsPeersE2E, NumbersPastThe32BitRangeSaturate) {
  struct Case {
    const char* key;
    uint8_t type, bits;
    const char* value;
    uint32_t expected;  // register contents (a 16-bit field: the low word)
    bool wide;
  };
  const std::vector<Case> cases = {
      {"K1", 5, 32, "99999999999", 0x7FFFFFFFu, true},   // signed 32-bit
      {"K2", 5, 32, "-99999999999", 0x80000000u, true},
      {"K3", 6, 32, "99999999999", 0xFFFFFFFFu, true},   // unsigned 32-bit
      {"K4", 2, 32, "123456789", 0xFFFFFFFFu, true},     // hexadecimal, nine digits
      {"K5", 4, 16, "99999999999", 0xFFFFu, false},      // unsigned 16-bit: low word of the limit
      {"K6", 3, 16, "-99999999999", 0x0000u, false},     // signed 16-bit: low word of the limit
      {"K7", 5, 32, "2147483647", 0x7FFFFFFFu, true},    // in range: as written
  };
  smstable::Table t = BaseTable();
  t.contacts = {{kSender, 1}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    t.fields.push_back({Reg(kValue + 2 * static_cast<uint32_t>(i)), c.bits, c.type, 12});
    t.receives.push_back({std::string(c.key) + " xxxxxxxxxxxx", 0, 1, Reg(kTrigger, 1),
                          "3:" + std::to_string(i) + ":"});
  }
  ASSERT_NO_FATAL_FAILURE(startCellular(t));
  for (size_t i = 0; i < cases.size(); ++i)
    deliver(static_cast<int>(i) + 1, kSender, std::string(cases[i].key) + " " + cases[i].value);
  ASSERT_TRUE(waitReg(kStatus + 5, [&](uint16_t v) { return v >= cases.size(); }, 240)) << reg(kStatus + 5);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !root_.exists("/sim/modem/inbox/" + std::to_string(cases.size())); }, 60));
  for (size_t i = 0; i < cases.size(); ++i) {
    const uint32_t word = kValue + 2 * static_cast<uint32_t>(i);
    const uint32_t got = cases[i].wide ? reg32(word) : reg(word);
    EXPECT_EQ(got, cases[i].expected) << cases[i].key << " " << cases[i].value << std::hex << ": 0x" << got;
  }
}

// A contact with a full international number, '+' and 15 digits, is a
// sender like any other: its command is carried out and acknowledged to it.
TEST_F(SmsPeersE2E, SenderWithFifteenDigitsAndPlusIsAContact) {
  constexpr char kLong[] = "+882123456789012";
  smstable::Table t = BaseTable();
  t.contacts = {{kLong, 1}};
  t.fields = {{Reg(kValue), 16, 4, 4}};
  t.receives = {{"SET xxxx", 1, 1, Reg(kTrigger, 1), "4:0:"}};
  ASSERT_NO_FATAL_FAILURE(startCellular(t));
  deliver(2, kLong, "SET 42");
  ASSERT_TRUE(waitReg(kStatus + 5, [](uint16_t v) { return v >= 1; }, 90)) << panel_->output();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !root_.exists("/sim/modem/inbox/2"); }, 60));
  EXPECT_EQ(reg(kStatus + 2), 0) << "taken for an unknown sender";
  EXPECT_EQ(reg(kValue), 42);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !sent().empty(); }, 60));
  EXPECT_EQ(sent(), (std::vector<std::string>{std::string(kLong) + "\tACK"}));
}

// A message whose delete the modem refused, listed again only after a newer
// message was handled, is deleted without being carried out again: the older
// command never overwrites the newer one and is acknowledged once.
TEST_F(SmsPeersE2E, RefusedDeleteSeenAgainAfterANewerMessageIsNotCarriedOutAgain) {
  smstable::Table t = BaseTable();
  t.contacts = {{kSender, 1}};
  t.fields = {{Reg(kValue), 16, 4, 4}};
  t.receives = {{"SET xxxx", 0, 1, Reg(kTrigger, 1), "4:0:"}};
  ASSERT_NO_FATAL_FAILURE(startCellular(t));
  // The first listing shows only message 3 (message 1 is not yet listed), and
  // the first delete is refused.
  root_.writeText("/sim/modem/answers",
                  std::string("AT+CMGL\t+CMGL: 3,\"REC UNREAD\",\"") + kSender +
                      "\",\"\",\"24/01/01,12:00:00+04\"|~SET 42 RV|OK\n"
                      "AT+CMGD\t+CMS ERROR: 321\n");
  deliver(1, kSender, "SET 7");
  deliver(3, kSender, "SET 42 RV");
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    return !root_.exists("/sim/modem/inbox/1") && !root_.exists("/sim/modem/inbox/3");
  }, 180)) << panel_->output();
  EXPECT_EQ(reg(kValue), 7);
  EXPECT_EQ(reg(kStatus + 5), 2);
  EXPECT_EQ(sent(), (std::vector<std::string>{std::string(kSender) + "\tACK"}));
}

}  // namespace
