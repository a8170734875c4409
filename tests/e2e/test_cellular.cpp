// Cellular and modem boards on the real `panel` process, on the manual clock,
// with tools/modemsim on the option board's port: the status block and the
// signal in registers, SMS out and in, the programming protocol over modem
// socket 1, and a ladder program dialling through a Hayes modem board.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "modem_board.h"
#include "support/devroot.h"
#include "support/modem_tool.h"
#include "support/ladder_asm.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/sms_table.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
uint32_t Reg(uint32_t word, uint32_t bit = 0) { return 1024u + 16u * word + bit; }

class CellularE2E : public ModemBoardE2E {
 protected:
  void TearDown() override {
    ModemBoardE2E::TearDown();
    for (int fd : fds_) ::close(fd);
  }
  void start(uint16_t board) {
    ASSERT_NO_FATAL_FAILURE(startBoard(board));
  }
  void download(const LadderImage& ladder, const std::vector<uint8_t>* sms) {
    ASSERT_EQ(host_->commLock(1), ACK);
    {
      DownloadClock held(*clock_);
      if (sms) {
        ASSERT_EQ(host_->download(21, *sms), ACK) << host_->lastError();
      }
      ASSERT_EQ(host_->download(0, tables::LadderBody(ladder.tokens, ladder.features() | (sms ? 0x02u : 0u))), ACK);
    }
    ASSERT_EQ(host_->commLock(0), ACK);
    ASSERT_EQ(host_->setMode(2), ACK);
  }
  void startCellular(const smstable::Table& table, int pace = 0);
  void linkOverModem();
  std::string modemClient(std::unique_ptr<pclient::Transport>* link, std::unique_ptr<pclient::Client>* host);
  uint16_t reg(uint32_t word) {
    std::vector<uint16_t> r = panel_->registers();
    return word < r.size() ? r[word] : 0xDEAD;
  }
  bool waitReg(uint32_t word, const std::function<bool(uint16_t)>& pred, double seconds = 60) {
    return PanelProcess::waitFor([&] { return pred(reg(word)); }, seconds);
  }
  std::vector<std::string> lines(const std::string& devicePath) const {
    std::vector<std::string> out;
    std::ifstream f(root_.host(devicePath));
    std::string l;
    while (std::getline(f, l)) out.push_back(l);
    return out;
  }
  int listener(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 2), 0);
    fds_.push_back(fd);
    return fd;
  }

  // A tool on a slow link asks for long time-outs: a quiet time of 65,000 ms
  // and a packet time-out of 30,000 ms. The clock runs five times as fast as
  // the tool's, and a loaded machine may leave seconds between two packets
  // of a transfer (the link's release after the quiet time would end it) or
  // between two pieces of one packet (the packet time-out would drop it).
  static void slowLinkTimeouts(pclient::Client& host) {
    ASSERT_EQ(host.writeRegister(Reg(127 + 136), 16, {0xE8, 0xFD}), pclient::ACK) << host.lastError();
    ASSERT_EQ(host.writeRegister(Reg(127 + 137), 16, {0x30, 0x75}), pclient::ACK) << host.lastError();
  }
  std::vector<int> fds_;
};

constexpr uint32_t kBlock = 5000, kSignal = 5100, kTrigger = 5200, kValue = 5210, kStorage = 5300;

smstable::Table CellularTable() {
  smstable::Table t;
  t.contacts = {{"+393330000001", 1}};
  t.sends = {{"level xxxxx", 1, Reg(kTrigger), "6:0:"}};
  t.receives = {{"SET xxxx", 0, 1, Reg(kTrigger, 1), "4:0:"}};
  t.fields = {{Reg(kValue), 16, 4, 5}};
  t.storageReg = Reg(kStorage);
  t.gsme.statusReg = Reg(kBlock);
  t.gsme.signalReg = Reg(kSignal);
  t.gsme.apn = "apn";
  t.gsme.port = "2101";
  return t;
}

// The cellular board in slot 1 and its modem, the table downloaded with an
// empty program, the module powered up and initialised.
void CellularE2E::startCellular(const smstable::Table& table, int pace) {
  std::vector<uint8_t> sms = smstable::Build(table);
  ASSERT_NO_FATAL_FAILURE(start(0x6E0F));
  modem_ = std::make_unique<ModemTool>(root_, "cellular", "ttySP2", 0, pace);
  ASSERT_NO_FATAL_FAILURE(download(Ladder("END"), &sms));
  ASSERT_TRUE(waitReg(kBlock, [](uint16_t v) { return (v & 0x01) != 0; }, 120)) << panel_->output();
}

TEST_F(CellularE2E, StatusSignalAndMessages) {
  std::vector<uint8_t> sms = smstable::Build(CellularTable());
  ASSERT_NO_FATAL_FAILURE(start(0x6E0F));
  ModemTool tool(root_, "cellular");
  ASSERT_NO_FATAL_FAILURE(download(Ladder("END"), &sms));
  // The module is powered up (44 s), initialised and polled for its signal.
  ASSERT_TRUE(waitReg(kBlock, [](uint16_t v) { return (v & 0x01) != 0; }, 120)) << panel_->output();
  ASSERT_TRUE(waitReg(kSignal, [](uint16_t v) { return v == 19; }, 60));
  std::vector<uint16_t> r = panel_->registers();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[kBlock + 3]), 15), "356789012345678");
  EXPECT_GE(r[kBlock + 28], 1);  // completed initialisations
  auto log = lines("/sim/modem/log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "AT#ENHRST=1,0");

  // A rising trigger sends the text with the value.
  ASSERT_EQ(host_->writeRegister(Reg(kValue), 16, {0x39, 0x30}), ACK);  // 12345
  ASSERT_EQ(host_->writeRegister(Reg(kTrigger), 1, {1}), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !lines("/sim/modem/sent").empty(); }, 60));
  EXPECT_EQ(lines("/sim/modem/sent")[0], "+393330000001\tlevel 12345");

  // A message in writes the register.
  ::mkdir(root_.host("/sim/modem/inbox").c_str(), 0755);
  root_.writeText("/sim/modem/inbox/3", "+393330000001\nSET 42\n");
  ASSERT_TRUE(waitReg(kValue, [](uint16_t v) { return v == 42; }, 60));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return !root_.exists("/sim/modem/inbox/3"); }, 60));
  EXPECT_TRUE(waitReg(kTrigger, [](uint16_t v) { return (v & 0x02) != 0; }));
}

// An unsolicited line with a blank ("+CREG: 3") that the modem sends in front
// of the listing does not choose the message to delete: the one handled is,
// and the other stays to be handled next.
TEST_F(CellularE2E, UnsolicitedLineBeforeTheListingDeletesTheMessageHandled) {
  ASSERT_NO_FATAL_FAILURE(startCellular(CellularTable()));
  ::mkdir(root_.host("/sim/modem/inbox").c_str(), 0755);
  root_.writeText("/sim/modem/answers", "AT+CMGL\t+CREG: 3|=\n");
  root_.writeText("/sim/modem/inbox/1", "+393330000001\nSET 7\n");
  root_.writeText("/sim/modem/inbox/3", "+393330000001\nSET 42\n");
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    for (const std::string& l : lines("/sim/modem/log"))
      if (l.rfind("AT+CMGD=", 0) == 0) return true;
    return false;
  }, 60)) << panel_->output();
  // The listing's first message is 1: it is deleted, 3 is handled after it.
  std::string first;
  for (const std::string& l : lines("/sim/modem/log"))
    if (first.empty() && l.rfind("AT+CMGD=", 0) == 0) first = l;
  EXPECT_EQ(first, "AT+CMGD=1");
  EXPECT_TRUE(waitReg(kValue, [](uint16_t v) { return v == 42; }, 60)) << reg(kValue);
  EXPECT_FALSE(root_.exists("/sim/modem/inbox/1"));
}

// ---- A modem that misbehaves ------------------------------------------------------
constexpr uint32_t kSmsStatus = 5400;  // flags, signal, unknown senders, -, sent, received

smstable::Table FaultTable() {
  smstable::Table t = CellularTable();
  t.statusReg = Reg(kSmsStatus);
  return t;
}

std::vector<std::string> Commands(const std::vector<std::string>& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& l : log)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// A listing that stops in the middle of a message's text (no final line, the
// command times out) is not taken as the message: the text "SET 4" of a cut
// "SET 42" writes nothing and the message stays in the modem, to be handled
// whole from the next listing.
TEST_F(CellularE2E, ListingCutInHalfLeavesTheMessageForTheNextCycle) {
  ASSERT_NO_FATAL_FAILURE(startCellular(FaultTable()));
  root_.writeText("/sim/modem/answers",
                  "AT+CMGL\t+CMGL: 3,\"REC UNREAD\",\"+393330000001\",\"\",\"24/01/01,12:00:00+04\"|~SET 4\n");
  root_.writeText("/sim/modem/inbox/3", "+393330000001\nSET 42\n");
  ASSERT_TRUE(waitReg(kSmsStatus + 5, [](uint16_t v) { return v >= 1; }, 90)) << panel_->output();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return !root_.exists("/sim/modem/inbox/3"); }, 60));
  EXPECT_EQ(reg(kValue), 42);
  EXPECT_EQ(reg(kSmsStatus + 5), 1);  // handled once
  EXPECT_EQ(Commands(lines("/sim/modem/log"), "AT+CMGD=").size(), 1u);
}

// More messages than one listing holds: each is handled once, in index order,
// and deleted; none is lost and none handled twice.
TEST_F(CellularE2E, FloodOfMessagesIsHandledOneByOne) {
  ASSERT_NO_FATAL_FAILURE(startCellular(FaultTable()));
  constexpr int kMessages = 24;  // a listing of about 1,900 bytes
  ::mkdir(root_.host("/sim/modem/inbox").c_str(), 0755);
  for (int i = 1; i <= kMessages; ++i)
    root_.writeText("/sim/modem/inbox/" + std::to_string(i), "+393330000001\nSET " + std::to_string(100 + i) + "\n");
  ASSERT_TRUE(waitReg(kSmsStatus + 5, [](uint16_t v) { return v >= kMessages; }, 240)) << reg(kSmsStatus + 5);
  EXPECT_EQ(reg(kValue), 100 + kMessages);
  // A message is counted before its delete goes out: the last delete may
  // reach the modem's log after the count.
  std::vector<std::string> deletes;
  PanelProcess::waitFor([&] {
    deletes = Commands(lines("/sim/modem/log"), "AT+CMGD=");
    return deletes.size() >= static_cast<size_t>(kMessages);
  });
  ASSERT_EQ(deletes.size(), static_cast<size_t>(kMessages));
  for (int i = 1; i <= kMessages; ++i) EXPECT_EQ(deletes[static_cast<size_t>(i - 1)], "AT+CMGD=" + std::to_string(i));
  EXPECT_EQ(reg(kSmsStatus + 5), kMessages);
  EXPECT_EQ(reg(kSmsStatus + 2), 0);
}

// A delete that the modem refuses leaves the message stored: the next cycle
// finds it again and deletes it, without writing, counting or acknowledging
// it a second time.
TEST_F(CellularE2E, RefusedDeleteDoesNotHandleTheMessageTwice) {
  ASSERT_NO_FATAL_FAILURE(startCellular(FaultTable()));
  root_.writeText("/sim/modem/answers", "AT+CMGD\t+CMS ERROR: 314\n");
  ::mkdir(root_.host("/sim/modem/inbox").c_str(), 0755);
  root_.writeText("/sim/modem/inbox/3", "+393330000001\nSET 42 RV\n");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !root_.exists("/sim/modem/inbox/3"); }, 90)) << panel_->output();
  EXPECT_EQ(Commands(lines("/sim/modem/log"), "AT+CMGD="), (std::vector<std::string>{"AT+CMGD=3", "AT+CMGD=3"}));
  EXPECT_EQ(reg(kValue), 42);
  EXPECT_EQ(reg(kSmsStatus + 5), 1);
  EXPECT_EQ(lines("/sim/modem/sent"), (std::vector<std::string>{"+393330000001\tACK"}));
}

// A message longer than the listing buffer and one with control and 8-bit
// bytes in its text match no template: each is deleted without effect, and
// the message behind them is handled.
TEST_F(CellularE2E, OverlongAndOddMessagesAreDeletedWithoutEffect) {
  ASSERT_NO_FATAL_FAILURE(startCellular(FaultTable()));
  ::mkdir(root_.host("/sim/modem/inbox").c_str(), 0755);
  root_.writeText("/sim/modem/inbox/1", "+393330000001\nSET 7" + std::string(1200, '9') + "\n");
  root_.writeText("/sim/modem/inbox/2", std::string("+393330000001\nSET 8\x1A\xFF\x01\x1B") + "\n");
  root_.writeText("/sim/modem/inbox/3", "+393330000001\nSET 42\n");
  ASSERT_TRUE(waitReg(kSmsStatus + 5, [](uint16_t v) { return v >= 3; }, 120)) << reg(kSmsStatus + 5);
  EXPECT_TRUE(waitReg(kValue, [](uint16_t v) { return v == 42; }, 30)) << reg(kValue);
  EXPECT_EQ(Commands(lines("/sim/modem/log"), "AT+CMGD="),
            (std::vector<std::string>{"AT+CMGD=1", "AT+CMGD=2", "AT+CMGD=3"}));
  EXPECT_EQ(reg(kSmsStatus + 5), 3);
}

// The send reports what the modem did: a refused AT+CMGS is a failure and
// nothing goes out; a prompt followed at once by an unsolicited line is still
// the prompt, so the text goes out whole and the send counts as done; a send
// that fails after the prompt came sends nothing.
TEST_F(CellularE2E, SmsSendReportsWhatTheModemDid) {
  ASSERT_NO_FATAL_FAILURE(startCellular(FaultTable()));
  ASSERT_EQ(host_->writeRegister(Reg(kValue), 16, {0x39, 0x30}), ACK);  // 12345

  root_.writeText("/sim/modem/answers", "AT+CMGS\t+CMS ERROR: 500\n");
  ASSERT_EQ(host_->writeRegister(Reg(kTrigger), 1, {1}), ACK);
  ASSERT_TRUE(waitReg(kSmsStatus, [](uint16_t v) { return (v & 0x4000) != 0; }, 90)) << reg(kSmsStatus);
  EXPECT_TRUE(lines("/sim/modem/sent").empty());
  EXPECT_EQ(reg(kSmsStatus + 4), 0);
  ASSERT_TRUE(waitReg(kTrigger, [](uint16_t v) { return (v & 0x01) == 0; }));

  root_.writeText("/sim/modem/answers", "AT+CMGS\t=|+CMTI: \"SM\",4\n");
  ASSERT_EQ(host_->writeRegister(Reg(kTrigger), 1, {1}), ACK);
  ASSERT_TRUE(waitReg(kSmsStatus + 4, [](uint16_t v) { return v >= 1; }, 90))
      << "flags " << std::hex << reg(kSmsStatus) << ", sent:\n" << root_.readText("/sim/modem/sent");
  EXPECT_EQ(reg(kSmsStatus) & 0xC000, 0);
  std::vector<std::string> sent = lines("/sim/modem/sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "+393330000001\tlevel 12345");

  // A prompt behind a byte of line noise fails the send; the modem, still
  // waiting for the text, is taken back without sending anything. The next
  // send goes out after it.
  ASSERT_TRUE(waitReg(kTrigger, [](uint16_t v) { return (v & 0x01) == 0; }));
  root_.writeText("/sim/modem/answers", std::string("AT+CMGS\t~\0|=\n", 13));
  ASSERT_EQ(host_->writeRegister(Reg(kTrigger), 1, {1}), ACK);
  ASSERT_TRUE(waitReg(kSmsStatus, [](uint16_t v) { return (v & 0x4000) != 0; }, 90)) << reg(kSmsStatus);
  ASSERT_TRUE(waitReg(kTrigger, [](uint16_t v) { return (v & 0x01) == 0; }));
  ASSERT_EQ(host_->writeRegister(Reg(kTrigger), 1, {1}), ACK);
  ASSERT_TRUE(waitReg(kSmsStatus + 4, [](uint16_t v) { return v >= 2; }, 90)) << reg(kSmsStatus);
  EXPECT_EQ(lines("/sim/modem/sent"),
            (std::vector<std::string>{"+393330000001\tlevel 12345", "+393330000001\tlevel 12345"}));
}

// An "AT#SGACT" that finds no answer leaves the packet-data context inactive:
// the connection step activates it again, and the socket listens only on an
// active context with its address.
TEST_F(CellularE2E, ContextActivationWithoutAnswerIsTriedAgain) {
  ASSERT_NO_FATAL_FAILURE(startCellular(FaultTable()));
  root_.writeText("/sim/modem/answers", "AT#SGACT=1,1\t-\n");
  // The programming link moves to modem socket 1, which needs the context.
  host_->setTimeout(500);
  host_->writeRegister(Reg(127 + 163), 16, {7, 0});
  host_.reset();
  link_.reset();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !Commands(lines("/sim/modem/log"), "AT#SL=2,1").empty(); }, 120))
      << panel_->output();
  EXPECT_EQ(Commands(lines("/sim/modem/log"), "AT#SGACT=1,1").size(), 2u);
  ASSERT_TRUE(waitReg(kBlock, [](uint16_t v) { return (v & 0x02) != 0; }, 30));
  std::vector<uint16_t> r = panel_->registers();
  EXPECT_EQ(static_cast<uint32_t>(r[kBlock + 1]) | static_cast<uint32_t>(r[kBlock + 2]) << 16, 0x0A000005u);
  EXPECT_EQ(r[kBlock + 29], 1);  // one activation that took
}

// On a slow line the answer to "AT#SRECV" arrives in pieces. Received bytes
// that hold "OK" do not end the receive: it waits for all the bytes the
// answer announced, so a request whose data holds "OK" is read whole.
TEST_F(CellularE2E, ReceivedDataHoldingOkOnASlowLineIsReadWhole) {
  std::vector<uint8_t> sms = smstable::Build(FaultTable());
  ASSERT_NO_FATAL_FAILURE(start(0x6E0F));
  ModemTool tool(root_, "cellular", "ttySP2", 0, 8);
  ASSERT_NO_FATAL_FAILURE(download(Ladder("END"), &sms));
  host_->setTimeout(500);
  host_->writeRegister(Reg(127 + 163), 16, {7, 0});
  host_.reset();
  link_.reset();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !Commands(lines("/sim/modem/log"), "AT#SL=2,1").empty(); }, 120))
      << panel_->output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] { return pclient::Connect("127.0.0.1:2101", &link, &host, kHungMs).empty(); }, 60));
  std::vector<uint8_t> data = {'O', 'K'};
  for (int i = 0; i < 28; ++i) data.push_back(static_cast<uint8_t>('a' + i));
  ASSERT_EQ(host->writeRegister(Reg(3000), static_cast<uint8_t>(8 * data.size()), data), ACK);
  std::vector<uint16_t> r = panel_->registers();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[3000]), data.size()),
            std::string(data.begin(), data.end()));
}

// The modem goes away (the line falls silent) and comes back as a fresh
// module: the controller counts the commands that found no answer, resets the
// modem, powers it up again and initialises it anew; messages flow again.
TEST_F(CellularE2E, ModemThatVanishesAndReturnsIsInitialisedAgain) {
  std::vector<uint8_t> sms = smstable::Build(FaultTable());
  ASSERT_NO_FATAL_FAILURE(start(0x6E0F));
  auto tool = std::make_unique<ModemTool>(root_, "cellular");
  ASSERT_NO_FATAL_FAILURE(download(Ladder("END"), &sms));
  ASSERT_TRUE(waitReg(kBlock, [](uint16_t v) { return (v & 0x01) != 0; }, 120)) << panel_->output();
  const uint16_t inits = reg(kBlock + 28);
  tool.reset();
  ASSERT_TRUE(waitReg(kBlock, [](uint16_t v) { return (v & 0x01) == 0; }, 240)) << panel_->output();
  tool = std::make_unique<ModemTool>(root_, "cellular");
  ASSERT_TRUE(waitReg(kBlock + 28, [&](uint16_t v) { return v > inits; }, 240)) << panel_->output();
  ::mkdir(root_.host("/sim/modem/inbox").c_str(), 0755);
  root_.writeText("/sim/modem/inbox/2", "+393330000001\nSET 77\n");
  EXPECT_TRUE(waitReg(kValue, [](uint16_t v) { return v == 77; }, 90));
}

TEST_F(CellularE2E, ProgrammingProtocolOverModemSocket) {
  std::vector<uint8_t> sms = smstable::Build(CellularTable());
  ASSERT_NO_FATAL_FAILURE(start(0x6E0F));
  ModemTool tool(root_, "cellular");
  ASSERT_NO_FATAL_FAILURE(download(Ladder("END"), &sms));
  // The programming link moves to the cellular modem (the answer to this
  // write already takes the new way): it listens on the port text.
  host_->setTimeout(500);
  host_->writeRegister(Reg(127 + 163), 16, {7, 0});
  host_.reset();
  link_.reset();
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    for (const std::string& l : lines("/sim/modem/log"))
      if (l == "AT#SL=2,1,2101") return true;
    return false;
  }, 120)) << panel_->output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  // Each try waits for its answer as long as a loaded machine needs: the
  // modem carries every client on the one socket of the controller, so an
  // answer that came after a try gave up would be read as the next one's.
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] { return pclient::Connect("127.0.0.1:2101", &link, &host, kHungMs).empty(); }, 60));
  EXPECT_EQ(host->getMode(), 2);
  auto v = host->readRegister(Reg(kValue), 16);
  std::string log;
  for (const std::string& l : lines("/sim/modem/log")) log += l + "\n";
  ASSERT_TRUE(v.has_value()) << "modem log:\n" << log << "panel:\n" << panel_->output();
  EXPECT_EQ(v->size(), 2u);
}

// Register reads of `bits` bits at each address, framed for `target` and
// written as one block.
std::vector<uint8_t> ReadRequests(const pclient::Client& c, uint8_t target, const std::vector<uint32_t>& addresses,
                                  uint8_t bits) {
  std::vector<uint8_t> all;
  for (uint32_t address : addresses) {
    std::vector<uint8_t> p = {target};
    std::vector<uint8_t> a = c.registerAddress(address, bits);
    p.insert(p.end(), a.begin(), a.end());
    std::vector<uint8_t> f = pclient::Frame(22, p, 0);
    all.insert(all.end(), f.begin(), f.end());
  }
  return all;
}

// ---- The programming link on modem socket 1 ------------------------------------------
// The programming link moves to the cellular modem: the controller listens on
// the port text through modem socket 1 (the answer to the write already takes
// the new way).
void CellularE2E::linkOverModem() {
  host_->setTimeout(500);
  host_->writeRegister(Reg(127 + 163), 16, {7, 0});
  host_.reset();
  link_.reset();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !Commands(lines("/sim/modem/log"), "AT#SL=2,1,2101").empty(); }, 120))
      << panel_->output();
}

// A client of the link through the modem: each try waits for its answer as
// long as a loaded machine needs.
std::string CellularE2E::modemClient(std::unique_ptr<pclient::Transport>* link,
                                     std::unique_ptr<pclient::Client>* host) {
  std::string error;
  PanelProcess::waitFor([&] { return (error = pclient::Connect("127.0.0.1:2101", link, host, kHungMs)).empty(); }, 60);
  return error;
}

// Clients that come and go: one that hangs up at once, one that hangs up
// after a request; each time the socket is closed and listens again, and the
// next client is served.
TEST_F(CellularE2E, ClientsComingAndGoingOnTheModemSocket) {
  ASSERT_NO_FATAL_FAILURE(startCellular(FaultTable()));
  ASSERT_NO_FATAL_FAILURE(linkOverModem());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<pclient::Transport> link;
    std::unique_ptr<pclient::Client> host;
    ASSERT_EQ(modemClient(&link, &host), "") << panel_->output();
    EXPECT_EQ(host->getMode(), 2);
    host.reset();
    link.reset();
    // A connection that closes before it says anything.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(2101);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
  }
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(modemClient(&link, &host), "") << panel_->output();
  EXPECT_EQ(host->getMode(), 2);
}

// Files of several kilobytes both ways in negotiated 1,024-byte packets: each
// packet crosses the modem socket whole (one "#SRECV" block in, one
// "AT#SSENDEXT" out), and the file reads back as stored.
TEST_F(CellularE2E, LargePacketsCrossTheModemSocketWhole) {
  ASSERT_NO_FATAL_FAILURE(startCellular(FaultTable()));
  ASSERT_NO_FATAL_FAILURE(linkOverModem());
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(modemClient(&link, &host), "") << panel_->output();
  ASSERT_NO_FATAL_FAILURE(slowLinkTimeouts(*host));
  ASSERT_EQ(host->negotiate(1024), ACK) << host->lastError();
  std::vector<uint8_t> body(5000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  ASSERT_EQ(host->fxpStor("Z:\\BIG.BIN", body), ACK) << host->lastError();
  EXPECT_EQ(root_.readFile("/mnt/cfg/BIG.BIN"), body);
  int code = 0;
  auto back = host->fxpRetr("Z:\\BIG.BIN", &code);
  ASSERT_TRUE(back.has_value()) << code << " " << host->lastError();
  EXPECT_EQ(*back, body);
}

// A client that hangs up in the middle of a file's transfer: what was queued
// for it goes nowhere, the socket listens again, and the next client is
// served and reads the whole file.
TEST_F(CellularE2E, ClientGoneMidTransferLeavesTheLinkToTheNext) {
  std::vector<uint8_t> body(5000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13 + (i >> 7));
  root_.writeFile("/mnt/cfg/BIG.BIN", body);
  ASSERT_NO_FATAL_FAILURE(startCellular(FaultTable()));
  ASSERT_NO_FATAL_FAILURE(linkOverModem());
  {
    std::unique_ptr<pclient::Transport> link;
    std::unique_ptr<pclient::Client> host;
    ASSERT_EQ(modemClient(&link, &host), "") << panel_->output();
    ASSERT_EQ(host->negotiate(1024), ACK) << host->lastError();
    ASSERT_EQ(host->fxpCommand("retr Z:\\BIG.BIN").code, 619) << host->lastError();
    pclient::Answer first = host->request(30, {});
    ASSERT_EQ(first.kind, pclient::Answer::Packet) << host->lastError();
    ASSERT_TRUE(host->sendCommand(30, {}));
  }
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return modemClient(&link, &host).empty() && host->getMode() == 2; }, 120))
      << panel_->output();
  ASSERT_NO_FATAL_FAILURE(slowLinkTimeouts(*host));
  ASSERT_EQ(host->negotiate(1024), ACK) << host->lastError();
  int code = 0;
  auto back = host->fxpRetr("Z:\\BIG.BIN", &code);
  ASSERT_TRUE(back.has_value()) << code << " " << host->lastError();
  EXPECT_EQ(*back, body);
}

// A client that writes many requests at once, without waiting for the
// answers: they arrive in one received block, and each is answered in turn
// with its own registers (the answers queued meanwhile do not overwrite the
// requests not read yet).
TEST_F(CellularE2E, RequestsWrittenAtOnceAreEachAnswered) {
  ASSERT_NO_FATAL_FAILURE(startCellular(FaultTable()));
  constexpr int kRequests = 16;
  for (int i = 0; i < kRequests; ++i) {
    std::vector<uint8_t> v(16);
    for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint8_t>(16 * i + k);
    ASSERT_EQ(host_->writeRegister(Reg(6000 + 8 * i), 128, v), ACK);
  }
  ASSERT_NO_FATAL_FAILURE(linkOverModem());
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(modemClient(&link, &host), "") << panel_->output();
  ASSERT_NO_FATAL_FAILURE(slowLinkTimeouts(*host));
  pclient::Answer id = host->request(9, {}, true);
  ASSERT_EQ(id.kind, pclient::Answer::Packet);
  std::vector<uint32_t> addresses;
  for (int i = 0; i < kRequests; ++i) addresses.push_back(Reg(6000 + 8 * i));
  ASSERT_TRUE(link->send(ReadRequests(*host, id.data.at(0), addresses, 128)));
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    pclient::Answer a = host->readAnswer();
    ASSERT_EQ(a.kind, pclient::Answer::Packet) << int{a.byte} << " " << host->lastError();
    std::vector<uint8_t> v(16);
    for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint8_t>(16 * i + k);
    EXPECT_EQ(a.data, v);
  }
}

// The first client of the link writes its requests at once, before the
// connection is even accepted, on a slow line: the link comes up while the
// module is handing over the block in pieces, and the block is read whole:
// every request is answered.
TEST_F(CellularE2E, FirstRequestsOfTheLinkAreNotLost) {
  ASSERT_NO_FATAL_FAILURE(startCellular(FaultTable(), 8));
  constexpr int kRequests = 40;
  for (int i = 0; i < kRequests; ++i)
    ASSERT_EQ(host_->writeRegister(Reg(6000 + i), 16, {static_cast<uint8_t>(i), 0x5A}), ACK);
  pclient::Answer id = host_->request(9, {}, true);
  ASSERT_EQ(id.kind, pclient::Answer::Packet);
  std::vector<uint32_t> addresses;
  for (int i = 0; i < kRequests; ++i) addresses.push_back(Reg(6000 + i));
  const std::vector<uint8_t> all = ReadRequests(*host_, id.data.at(0), addresses, 16);
  ASSERT_NO_FATAL_FAILURE(linkOverModem());
  std::unique_ptr<pclient::Transport> link;
  std::string error;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (link = pclient::Open("127.0.0.1:2101", &error)) != nullptr; }, 60))
      << error;
  ASSERT_TRUE(link->send(all));
  pclient::Client host(*link, 0, id.data.at(0));
  host.setTimeout(kHungMs);
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    pclient::Answer a = host.readAnswer();
    ASSERT_EQ(a.kind, pclient::Answer::Packet) << int{a.byte} << " " << host.lastError();
    EXPECT_EQ(a.data, (std::vector<uint8_t>{static_cast<uint8_t>(i), 0x5A}));
  }
}

TEST_F(CellularE2E, LadderDialsThroughAHayesModemBoard) {
  int server = listener(15070);
  root_.writeText("/sim/modem/numbers", "5551234 127.0.0.1:15070\n");
  ASSERT_NO_FATAL_FAILURE(start(0x700F));
  ModemTool tool(root_, "hayes");
  // Rungs: open port 2 for a modem (protocol 2, modem lines), dial, send 4 bytes, receive 4.
  LadderImage ladder = Ladder(
      "LD R3100.0; OP 132; TOK 2 5 3 0x2200; OUT R3101.0;"
      "LD R3100.1; OP 136; TOK 2 1; REF R3000; TOK 0 7; TOK 0x3535 0x3135 0x3332 0x0034; OUT R3101.1;"
      "LD R3100.2; OP 133; TOK 2; TOK 4; REF R3010; REF R3020; OUT R3101.2;"
      "LD R3100.3; OP 134; TOK 2; TOK 4; REF R3030; REF R3040; OUT R3101.3;"
      "END");
  ASSERT_NO_FATAL_FAILURE(download(ladder, nullptr));
  ASSERT_EQ(host_->writeRegister(Reg(3100), 16, {0x01, 0}), ACK);
  ASSERT_TRUE(waitReg(3101, [](uint16_t v) { return (v & 1) != 0; }, 30));
  ASSERT_EQ(host_->writeRegister(Reg(3100), 16, {0x03, 0}), ACK);
  ASSERT_TRUE(waitReg(3000, [](uint16_t v) { return v == 1; }, 60)) << reg(3000);  // CONNECT
  int call = -1;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    struct timeval tv = {0, 10000};
    ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    call = ::accept(server, nullptr, nullptr);
    return call >= 0;
  }));
  fds_.push_back(call);
  ASSERT_EQ(host_->writeRegister(Reg(3010), 32, {'p', 'i', 'n', 'g'}), ACK);
  ASSERT_EQ(host_->writeRegister(Reg(3100), 16, {0x07, 0}), ACK);
  char got[8] = {};
  struct timeval tv = {static_cast<time_t>(kHungSeconds), 0};
  ::setsockopt(call, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::recv(call, got, 4, MSG_WAITALL), 4);
  EXPECT_STREQ(got, "ping");
  ASSERT_EQ(::send(call, "pong", 4, 0), 4);
  ASSERT_EQ(host_->writeRegister(Reg(3100), 16, {0x0B, 0}), ACK);
  ASSERT_TRUE(waitReg(3040, [](uint16_t v) { return v == 4; }, 30));
  std::vector<uint16_t> r = panel_->registers();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[3030]), 4), "pong");
  auto log = lines("/sim/modem/log");
  EXPECT_NE(std::find(log.begin(), log.end(), "ATDT5551234"), log.end());
}

// Modbus/TCP through the Ethernet board's module: the ladder program opens
// port 0 with bit 15 and protocol 0x33, the controller sets the module's
// local port to 502 through its set-up menu and runs a Modbus slave on the
// board's port with TCP framing; mbpoll writes and reads registers through
// the module. Closing the channel gives the module its default port back.
TEST_F(CellularE2E, LadderServesModbusTcpThroughTheEthernetBoard) {
  ModemTool tool(root_, "menu");
  ASSERT_NO_FATAL_FAILURE(start(0x720F));
  LadderImage ladder = Ladder(
      "LD R3100.0; OP 132; TOK 0x8000 5 3 0x3300; OUT R3101.0;"
      "LD R3100.1; OP 137; TOK 2; TOK 17; TOK 0; REF R2200 R2300 R2210; OUT R3101.1;"
      "LD R3100.2; OP 135; TOK 0x8000; OUT R3101.2;"
      "END");
  ASSERT_NO_FATAL_FAILURE(download(ladder, nullptr));
  ASSERT_EQ(host_->writeRegister(Reg(3100), 16, {0x03, 0}), ACK);
  ASSERT_TRUE(waitReg(3101, [](uint16_t v) { return (v & 3) == 3; }, 60)) << reg(3101);
  auto log = lines("/sim/modem/log");
  EXPECT_NE(std::find(log.begin(), log.end(), "Port No=502"), log.end());

  ASSERT_EQ(host_->writeRegister(Reg(1473), 16, {0x42, 0}), ACK);
  std::string out;
  auto mbpoll = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"mbpoll", "-m", "tcp", "-a", "17", "-p", "502", "-o", "5", "-1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunCommand(argv, &out);
  };
  ASSERT_TRUE(PanelProcess::waitFor([&] { return mbpoll({"-r", "1", "-t", "4", "127.0.0.1", "4660"}) == 0; }, 30))
      << out;
  EXPECT_EQ(reg(1472), 0x1234);
  ASSERT_EQ(mbpoll({"-r", "2", "-c", "1", "-t", "4", "127.0.0.1"}), 0) << out;
  const size_t at = out.find("[2]:");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(std::stoi(out.substr(at + 4)), 66) << out;

  // The close instruction on the channel: the module goes back to 10001.
  ASSERT_EQ(host_->writeRegister(Reg(3100), 16, {0x04, 0}), ACK);
  ASSERT_TRUE(waitReg(3101, [](uint16_t v) { return (v & 4) != 0; }, 60)) << reg(3101);
  log = lines("/sim/modem/log");
  EXPECT_NE(std::find(log.begin(), log.end(), "Port No=10001"), log.end());
}

}  // namespace
