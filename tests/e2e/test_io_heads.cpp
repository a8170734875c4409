// The real controller's Ethernet I/O scanner and BOOTP server against I/O
// heads that misbehave, in a network namespace of the test's own. Heads live
// on 127.0.0.5 and up (the controller's interface 0 is 127.0.0.1 there): a
// head the test answers by hand, byte by byte, on the held manual clock; a
// libmodbus server that answers as a head should; a head that accepts and
// never answers; an address where nothing listens. BOOTP clients ask on
// UDP 67 and listen on port 68 of the heads' addresses.
#include <gtest/gtest.h>

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/devroot.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/hand_modbus.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using Msg = std::vector<uint8_t>;

constexpr uint32_t kHead = 0x7F000005u;  // 127.0.0.5, the next heads at .6, .7 ...
constexpr uint32_t kInterfaceAddress = 0xC0A8010Au, kInterfaceMask = 0xFFFFFF00u;

// Register words: word n at bit address 1024 + 16 n; the R area from bit 0x8000.
uint32_t RegBit(uint32_t word) { return 1024u + 16u * word; }
constexpr uint32_t R(uint32_t n) { return (0x8000u - 1024u) / 16u + n; }

// One head of the scanner record: its address, MAC, status register and
// register words of its inputs and outputs; modules {identification, type}.
struct HeadCfg {
  uint32_t address;
  uint8_t mac[6];
  uint32_t statusWord, inWord, outWord;
  std::vector<std::pair<uint32_t, uint16_t>> modules;
};

// The 3,088-byte scanner record.
Msg ScannerRecord(const std::vector<HeadCfg>& heads) {
  Msg r(3088, 0);
  auto p16 = [&](size_t at, uint32_t v) {
    r[at] = static_cast<uint8_t>(v);
    r[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto p32 = [&](size_t at, uint32_t v) {
    p16(at, v);
    p16(at + 2, v >> 16);
  };
  p16(0, 0xAA55);
  p16(4, static_cast<uint32_t>(heads.size()));
  for (size_t n = 0; n < heads.size(); ++n) {
    const HeadCfg& h = heads[n];
    size_t at = 16 + 192 * n;
    p32(at, h.address);
    p32(at + 4, RegBit(h.statusWord));
    std::memcpy(r.data() + at + 8, h.mac, 6);
    p32(at + 40, RegBit(h.inWord));
    p32(at + 44, RegBit(h.outWord));
    p16(at + 52, static_cast<uint32_t>(h.modules.size()));
    for (size_t m = 0; m < h.modules.size(); ++m) {
      p32(at + 64 + 16 * m, h.modules[m].first);
      p16(at + 68 + 16 * m, h.modules[m].second);
    }
  }
  return r;
}

// The I/O configuration: empty slots, the Ethernet block (the controller's
// own Modbus server off), then the scanner record.
Msg IoTable(const Msg& scanner) {
  netconfig::Records rec;
  netconfig::Options(rec, 0x8);
  Msg ethernet = netconfig::Block(rec, kInterfaceAddress, kInterfaceMask);
  Bytes b;
  auto put = [&](uint16_t id, const Msg& data) {
    b.u16(id).u16(static_cast<uint16_t>(data.size())).raw(data);
    while (b.size() % 4) b.u8(0);
  };
  put(0x00FF, {});
  put(0x00FF, {});
  put(64000, ethernet);
  put(0xCF01, scanner);
  b.u16(0xFFFF).u16(0xFFFF);
  return b.vec();
}

sockaddr_in Address(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  return a;
}

// A head the test answers by hand on port 502 of its address.
class HandHead : public HandModbusServer {
 public:
  explicit HandHead(uint32_t address) : HandModbusServer(address, 502) {}
};

uint16_t Tid(const Msg& q) { return static_cast<uint16_t>(q[0] << 8 | q[1]); }

// An answer with the request's transaction and unit, function `fn` and `pdu`.
Msg Answer(uint16_t tid, uint8_t fn, const Msg& pdu, uint8_t unit = 255) {
  Msg a = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0,
           static_cast<uint8_t>(pdu.size() + 2), unit, fn};
  a.insert(a.end(), pdu.begin(), pdu.end());
  return a;
}
// A write's answer: its function, start and quantity.
Msg WriteAnswer(const Msg& q) { return Answer(Tid(q), q[7], Msg(q.begin() + 8, q.begin() + 12)); }
// A read's answer carrying `inputs`.
Msg ReadAnswer(uint16_t tid, const Msg& inputs) {
  Msg pdu = {static_cast<uint8_t>(inputs.size())};
  pdu.insert(pdu.end(), inputs.begin(), inputs.end());
  return Answer(tid, 2, pdu);
}

// A Modbus TCP head served by libmodbus in a thread: 16 input bits, 16
// coils, and the module list's holding registers from 256.
class LibmodbusHead {
 public:
  explicit LibmodbusHead(uint32_t address) {
    map_ = modbus_mapping_new_start_address(0, 16, 0, 16, 256, 16, 0, 0);
    char ip[16];
    std::snprintf(ip, sizeof ip, "127.0.0.%u", address & 255);
    ctx_ = modbus_new_tcp(ip, 502);
    listen_ = ctx_ && map_ ? modbus_tcp_listen(ctx_, 4) : -1;
    if (listen_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~LibmodbusHead() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
    if (ctx_) modbus_free(ctx_);
    if (map_) modbus_mapping_free(map_);
  }
  bool ok() const { return listen_ >= 0; }
  void setInputs(uint16_t bits) {
    std::lock_guard<std::mutex> l(m_);
    for (int k = 0; k < 16; ++k) map_->tab_input_bits[k] = (bits >> k) & 1;
  }
  uint16_t coils() {
    std::lock_guard<std::mutex> l(m_);
    uint16_t v = 0;
    for (int k = 0; k < 16; ++k) v = static_cast<uint16_t>(v | (map_->tab_bits[k] ? 1 : 0) << k);
    return v;
  }
  uint16_t reg(int n) {
    std::lock_guard<std::mutex> l(m_);
    return map_->tab_registers[n];
  }
  int connections() const { return connections_; }

 private:
  void run() {
    int conn = -1;
    uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {conn, POLLIN, 0}};
      if (::poll(p, conn >= 0 ? 2 : 1, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        if (conn >= 0) ::close(conn);
        conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        modbus_set_socket(ctx_, conn);
        ++connections_;
        continue;
      }
      int n = modbus_receive(ctx_, q);
      if (n < 0) {
        ::close(conn);
        conn = -1;
        continue;
      }
      if (n == 0) continue;
      std::lock_guard<std::mutex> l(m_);
      modbus_reply(ctx_, q, n, map_);
    }
    if (conn >= 0) ::close(conn);
  }
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  std::thread thread_;
};

class IoHeadsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "the heads need port 502 in a network namespace of the test's own";
  }
  void start(PanelProcess& panel, const Msg& io) {
    ASSERT_FALSE(panel.registers().empty()) << panel.output();
    ASSERT_EQ(ConnectTool(&link_, &host_), "");
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{0, tables::LadderBody({tables::END}, 0)}, {5, io}}));
  }
  // Register word n of a snapshot taken a whole pass after now.
  uint16_t word(PanelProcess& panel, uint32_t n) {
    panel.registers();
    std::vector<uint16_t> r = panel.registers();
    return r.size() > n ? r[n] : 0xDEAD;
  }
  int16_t status(PanelProcess& panel, uint32_t n) { return static_cast<int16_t>(word(panel, n)); }
  void setWord(uint32_t n, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(RegBit(n), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}),
              pclient::ACK);
  }
  DevRoot root_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

constexpr uint32_t kStatus = R(300), kIn = R(100), kOut = R(200);

// The head's requests and answers one at a time, on the held clock. Only the
// answer to the request in flight counts, once it is whole: half an answer
// waits for its rest, an answer of the wrong function is -205, an exception
// -208, another request's answer (late, or joined to the right one) is
// passed over and never reaches the inputs. After a failure the outputs are
// written again. Half an answer and silence past the 2 s, a head that hangs
// up mid-answer or resets the connection, bring a new connection, the
// module list, and the outputs as they are now, even when they are zero.
TEST_F(IoHeadsE2E, OnlyTheWholeAnswerToTheRequestInFlightCounts) {
  HandHead head(kHead);
  ASSERT_TRUE(head.ok());
  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root_, o);
  PanelClockDriver clock(panel, 1000000);
  HeadCfg cfg{kHead, {2, 0, 0, 0, 0, 5}, kStatus, kIn, kOut, {{0x11223344u, 2}, {0x55667788u, 6}}};
  ASSERT_NO_FATAL_FAILURE(start(panel, IoTable(ScannerRecord({cfg}))));

  // The module list: registers 256 to 259, each identification word least
  // significant byte first.
  ASSERT_TRUE(head.accept());
  Msg q = head.request();
  ASSERT_EQ(q.size(), 21u) << panel.output();
  clock.setRate(0);
  EXPECT_EQ(Msg(q.begin() + 2, q.end()), (Msg{0, 0, 0, 15, 255, 16, 1, 0, 0, 4, 8, 0x44, 0x33, 0x22, 0x11, 0x88,
                                              0x77, 0x66, 0x55}));
  ASSERT_NO_FATAL_FAILURE(setWord(kOut, 0x1234));
  head.send(WriteAnswer(q));
  q = head.request();
  ASSERT_EQ(Msg(q.begin() + 2, q.end()), (Msg{0, 0, 0, 9, 255, 15, 0, 0, 0, 16, 2, 0x34, 0x12}));
  head.send(WriteAnswer(q));

  // Half an answer, then the rest.
  q = head.request();
  ASSERT_EQ(Msg(q.begin() + 2, q.end()), (Msg{0, 0, 0, 6, 255, 2, 0, 0, 0, 16}));
  Msg a = ReadAnswer(Tid(q), {0xA1, 0xB2});
  head.send(Msg(a.begin(), a.begin() + 5));
  EXPECT_EQ(status(panel, kStatus), 0) << "half an answer";
  EXPECT_EQ(word(panel, kIn), 0);
  head.send(Msg(a.begin() + 5, a.end()));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return word(panel, kIn) == 0xB2A1; })) << word(panel, kIn);
  EXPECT_EQ(status(panel, kStatus), 0);

  // The read answered by a write's function, then by an exception: each
  // failure brings the outputs again before the next read.
  const struct {
    const char* what;
    uint8_t fn;
    Msg pdu;
    int16_t status;
  } failures[] = {
      {"a write's function", 15, {0, 0, 0, 16}, -205},
      {"an exception", 0x82, {0x04}, -208},
  };
  uint16_t failedRead = 0;
  for (const auto& f : failures) {
    q = head.request();
    ASSERT_EQ(q.size(), 12u) << f.what;
    ASSERT_EQ(q[7], 2) << f.what;
    failedRead = Tid(q);
    head.send(Answer(Tid(q), f.fn, f.pdu));
    q = head.request();
    ASSERT_EQ(q.size(), 15u) << f.what;
    EXPECT_EQ(q[7], 15) << "the outputs again after " << f.what;
    EXPECT_EQ(status(panel, kStatus), f.status) << f.what;
    // The write's answer comes joined behind a stale answer to the failed read.
    Msg joined = ReadAnswer(failedRead, {0xEE, 0xEE});
    Msg w = WriteAnswer(q);
    joined.insert(joined.end(), w.begin(), w.end());
    head.send(joined);
    q = head.request();
    ASSERT_EQ(q.size(), 12u) << f.what;
    EXPECT_EQ(word(panel, kIn), 0xB2A1) << "a stale answer behind " << f.what << " reached the inputs";
    EXPECT_EQ(status(panel, kStatus), 0);
    head.send(ReadAnswer(Tid(q), {0xA1, 0xB2}));
  }

  // A head that answers a read after its 2 s: -204, the outputs go again,
  // and the late answer is passed over.
  q = head.request();
  ASSERT_EQ(q.size(), 12u);
  uint16_t late = Tid(q);
  panel.registers();  // the pass that sent the request has noted its time
  panel.advanceClock(2001000000ull);
  q = head.request();
  ASSERT_EQ(q.size(), 15u);
  EXPECT_EQ(q[7], 15);
  EXPECT_EQ(status(panel, kStatus), -204);
  head.send(ReadAnswer(late, {0x55, 0x66}));
  EXPECT_EQ(word(panel, kIn), 0xB2A1) << "the late answer reached the inputs";
  EXPECT_EQ(status(panel, kStatus), -204) << "the late answer counted as the write's";
  head.send(WriteAnswer(q));
  q = head.request();
  ASSERT_EQ(q.size(), 12u);
  head.send(ReadAnswer(Tid(q), {0x11, 0x22}));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return word(panel, kIn) == 0x2211; })) << word(panel, kIn);
  EXPECT_EQ(status(panel, kStatus), 0);

  // Half an answer, then silence past the 2 s: the stream cannot be
  // followed, a new connection starts with the module list.
  q = head.request();
  ASSERT_EQ(q.size(), 12u);
  a = ReadAnswer(Tid(q), {0x77, 0x77});
  head.send(Msg(a.begin(), a.begin() + 5));
  EXPECT_EQ(status(panel, kStatus), 0);
  panel.registers();  // the pass that sent the request has noted its time
  panel.advanceClock(2001000000ull);
  ASSERT_TRUE(head.accept()) << "no new connection after half an answer";
  q = head.request();
  ASSERT_EQ(q.size(), 21u) << "the module list again";
  head.send(WriteAnswer(q));
  q = head.request();
  ASSERT_EQ(q.size(), 15u);
  EXPECT_EQ(q[7], 15);
  head.send(WriteAnswer(q));
  q = head.request();
  ASSERT_EQ(q.size(), 12u);
  head.send(ReadAnswer(Tid(q), {0x33, 0x44}));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return word(panel, kIn) == 0x4433; })) << word(panel, kIn);

  // Hung up mid-answer. The outputs turn zero before the new connection's
  // module list is answered: the head still has 0x1234 and must hear of it.
  q = head.request();
  ASSERT_EQ(q.size(), 12u);
  a = ReadAnswer(Tid(q), {0x77, 0x77});
  head.send(Msg(a.begin(), a.begin() + 9));
  ASSERT_TRUE(head.accept()) << "no new connection after the hang-up";
  q = head.request();
  ASSERT_EQ(q.size(), 21u) << "the module list again";
  EXPECT_EQ(q[7], 16);
  ASSERT_NO_FATAL_FAILURE(setWord(kOut, 0));
  head.send(WriteAnswer(q));
  q = head.request();
  ASSERT_EQ(q.size(), 15u);
  EXPECT_EQ(Msg(q.begin() + 7, q.end()), (Msg{15, 0, 0, 0, 16, 2, 0, 0})) << "the outputs after the new connection";
  EXPECT_EQ(word(panel, kIn), 0x4433) << "half an answer reached the inputs";

  // A reset while the controller waits for the write's answer.
  head.reset();
  ASSERT_TRUE(head.accept()) << "no new connection after a reset";
  q = head.request();
  ASSERT_EQ(q.size(), 21u) << "the module list again";
  head.send(WriteAnswer(q));
  q = head.request();
  ASSERT_EQ(q.size(), 15u);
  EXPECT_EQ(Msg(q.begin() + 7, q.end()), (Msg{15, 0, 0, 0, 16, 2, 0, 0}));
  EXPECT_TRUE(panel.running()) << panel.output();
}

// Three heads at once on a running clock: a libmodbus head that answers, a
// head that accepts and never answers (its module list fails with -105 and
// is written again), an address where nothing listens (-103). The good head
// exchanges all the while, and gets its module list again when it comes
// back after a loss.
TEST_F(IoHeadsE2E, ABadHeadNeverStallsTheOthers) {
  auto good = std::make_unique<LibmodbusHead>(kHead);
  HandHead silent(kHead + 1);
  ASSERT_TRUE(good->ok() && silent.ok());
  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root_, o);
  PanelClockDriver clock(panel, 1000000);
  const std::vector<std::pair<uint32_t, uint16_t>> modules = {{0x01020304u, 2}, {0x0A0B0C0Du, 6}};
  std::vector<HeadCfg> heads = {{kHead, {2, 0, 0, 0, 0, 5}, R(300), R(100), R(200), modules},
                                {kHead + 1, {2, 0, 0, 0, 0, 6}, R(301), R(110), R(210), modules},
                                {kHead + 2, {2, 0, 0, 0, 0, 7}, R(302), R(120), R(220), modules}};
  ASSERT_NO_FATAL_FAILURE(start(panel, IoTable(ScannerRecord(heads))));

  ASSERT_TRUE(silent.accept());
  for (int n = 0; n < 2; ++n) {
    Msg q = silent.request();
    ASSERT_EQ(q.size(), 21u) << "module list " << n + 1 << " of the silent head";
    EXPECT_EQ(q[7], 16);
  }
  EXPECT_TRUE(PanelProcess::waitFor([&] { return status(panel, R(301)) == -105 && status(panel, R(302)) == -103; }))
      << status(panel, R(301)) << " " << status(panel, R(302));
  auto listWritten = [&](LibmodbusHead& h) {
    return h.reg(0) == 0x0403 && h.reg(1) == 0x0201 && h.reg(2) == 0x0D0C && h.reg(3) == 0x0B0A;
  };
  EXPECT_TRUE(PanelProcess::waitFor([&] { return listWritten(*good); }));
  for (uint16_t v : {0x5AA5, 0x0FF0}) {
    good->setInputs(v);
    ASSERT_NO_FATAL_FAILURE(setWord(R(200), static_cast<uint16_t>(~v)));
    EXPECT_TRUE(PanelProcess::waitFor([&] { return word(panel, R(100)) == v && good->coils() == uint16_t(~v); }))
        << std::hex << word(panel, R(100)) << " " << good->coils();
    EXPECT_EQ(status(panel, R(300)), 0);
  }

  // The good head goes away and comes back empty.
  good.reset();
  good = std::make_unique<LibmodbusHead>(kHead);
  ASSERT_TRUE(good->ok());
  good->setInputs(0x1234);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return listWritten(*good) && word(panel, R(100)) == 0x1234; }))
      << "no module list or exchange after the head came back";
  EXPECT_TRUE(PanelProcess::waitFor([&] { return good->coils() == uint16_t(~0x0FF0); }))
      << "the outputs did not reach the head that came back";
  EXPECT_TRUE(panel.running()) << panel.output();
}

// The status register never shows 0 for a head that is not exchanging, on a
// held clock: once the controller runs again, an absent head is waiting
// (-101) before its first attempt has run out, not 0 as while it stood; a
// head that goes away shows -102 at once, not its last 0. The next attempt
// follows a second of the clock later, however many passes run before, and
// the head that came back gets its module list.
TEST_F(IoHeadsE2E, TheStatusTellsAtOnceThatAHeadIsNotExchanging) {
  auto head = std::make_unique<HandHead>(kHead);
  ASSERT_TRUE(head->ok());
  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root_, o);
  PanelClockDriver clock(panel, 1000000);
  const std::vector<std::pair<uint32_t, uint16_t>> modules = {{0x01020304u, 2}};
  std::vector<HeadCfg> heads = {{kHead, {2, 0, 0, 0, 0, 5}, R(300), R(100), R(200), modules},
                                {kHead + 1, {2, 0, 0, 0, 0, 6}, R(301), R(110), R(210), modules}};
  ASSERT_NO_FATAL_FAILURE(start(panel, IoTable(ScannerRecord(heads))));
  ASSERT_TRUE(head->accept());
  Msg q = head->request();
  ASSERT_EQ(q.size(), 17u) << panel.output();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status(panel, R(301)) == -103; })) << status(panel, R(301));
  clock.setRate(0);
  // Stopped, every status is 0; running again on the held clock.
  ASSERT_EQ(host_->setMode(0), pclient::ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return status(panel, R(301)) == 0; })) << status(panel, R(301));
  ASSERT_EQ(host_->setMode(2), pclient::ACK);
  ASSERT_TRUE(head->accept());
  q = head->request();
  ASSERT_EQ(q.size(), 17u) << panel.output();
  EXPECT_EQ(status(panel, R(301)), -101) << "an absent head after the start";
  head->send(WriteAnswer(q));
  q = head->request();
  ASSERT_EQ(q.size(), 12u);
  head->send(ReadAnswer(Tid(q), {0x5A, 0xA5}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return word(panel, R(100)) == 0xA55A; })) << word(panel, R(100));
  EXPECT_EQ(status(panel, R(300)), 0);

  // The head goes away: its connection ends and nothing listens any more.
  head.reset();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return status(panel, R(300)) == -102; }))
      << "after the head went away: " << status(panel, R(300));
  EXPECT_EQ(status(panel, R(301)), -101);
  // Back, but the clock stands: no attempt before its second is over.
  head = std::make_unique<HandHead>(kHead);
  ASSERT_TRUE(head->ok());
  for (int n = 0; n < 5; ++n) panel.registers();
  EXPECT_FALSE(head->connectionWaiting()) << "a new attempt on passes alone";
  panel.advanceClock(1001000000ull);
  ASSERT_TRUE(head->accept()) << "no attempt after the second";
  q = head->request();
  ASSERT_EQ(q.size(), 17u) << "the module list again";
  EXPECT_EQ(status(panel, R(300)), 0);
  EXPECT_EQ(status(panel, R(301)), -103) << "the absent head's attempt ran out with the second";
  EXPECT_TRUE(panel.running()) << panel.output();
}

// A head configured without an address (0.0.0.0, which the host's sockets
// take for the controller itself) is never connected: its attempts run out
// (-103) and nothing reaches the controller's own address.
TEST_F(IoHeadsE2E, AHeadWithoutAnAddressIsNeverConnected) {
  HandHead own(0x7F000001u);
  ASSERT_TRUE(own.ok());
  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root_, o);
  PanelClockDriver clock(panel, 1000000);
  ASSERT_NO_FATAL_FAILURE(
      start(panel, IoTable(ScannerRecord({{0, {2, 0, 0, 0, 0, 5}, R(300), R(100), R(200), {{0x01020304u, 2}}}}))));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return status(panel, R(300)) == -103; })) << status(panel, R(300));
  EXPECT_FALSE(own.connectionWaiting()) << "the scanner connected to the controller's own address";
  EXPECT_TRUE(panel.running()) << panel.output();
}

// A BOOTP request of the configuration's MAC and address.
Msg BootRequest(const uint8_t mac[6], uint32_t xid, uint8_t op = 1, size_t size = 300) {
  Msg m(size, 0);
  if (size > 0) m[0] = op;
  if (size > 2) m[1] = 1, m[2] = 6;
  for (int k = 0; k < 4 && size > 8; ++k) m[4 + k] = static_cast<uint8_t>(xid >> (24 - 8 * k));
  if (size >= 34) std::memcpy(m.data() + 28, mac, 6);
  return m;
}

class Udp {
 public:
  explicit Udp(uint32_t address, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(address, port);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Udp() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool send(const Msg& m, uint32_t to, uint16_t port) {
    sockaddr_in a = Address(to, port);
    return ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(m.size());
  }
  // The next datagram within `ms`, or nothing.
  Msg take(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return {};
    Msg b(2048);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  bool empty() {
    uint8_t b;
    return ::recv(fd_, &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Two heads in the BOOTP table and one configured without a MAC. A short
// request, a reply, an unknown MAC, an empty datagram, a request of no
// hardware address (which matched the head without a MAC, and set its ARP
// entry to nobody) get no answer; a head's request is answered to that
// head's address only, with its address, the interface's address and mask.
// A flood of unknown requests neither stops the server nor the scanner.
TEST_F(IoHeadsE2E, BootpAnswersOnlyConfiguredHeadsAtTheirAddress) {
  LibmodbusHead exchanging(kHead);
  ASSERT_TRUE(exchanging.ok());
  Udp head5(kHead, 68), head6(kHead + 1, 68), stranger(kHead + 2, 68);
  ASSERT_TRUE(head5.ok() && head6.ok() && stranger.ok());
  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root_, o);
  PanelClockDriver clock(panel, 1000000);
  const uint8_t mac5[6] = {2, 0, 0, 0, 0, 5}, mac6[6] = {2, 0, 0, 0, 0, 6}, unknown[6] = {2, 0, 0, 0, 0, 7},
                none[6] = {};
  const std::vector<std::pair<uint32_t, uint16_t>> modules = {{0x01020304u, 2}};
  // The third head (where the stranger listens) is configured without a MAC.
  ASSERT_NO_FATAL_FAILURE(start(panel, IoTable(ScannerRecord({{kHead, {2, 0, 0, 0, 0, 5}, R(300), R(100), R(200), modules},
                                                              {kHead + 1, {2, 0, 0, 0, 0, 6}, R(301), R(110), R(210), modules},
                                                              {kHead + 2, {}, R(302), R(120), R(220), modules}}))));
  exchanging.setInputs(0x0101);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return word(panel, R(100)) == 0x0101; })) << "the scanner never ran";

  const struct {
    const char* what;
    Msg request;
  } ignored[] = {
      {"a request of 239 bytes", BootRequest(mac5, 1, 1, 239)},
      {"a reply", BootRequest(mac5, 2, 2)},
      {"an unknown MAC", BootRequest(unknown, 3)},
      {"an empty datagram", Msg{}},
      {"no hardware address", BootRequest(none, 4)},
  };
  for (const auto& c : ignored) ASSERT_TRUE(stranger.send(c.request, 0x7F000001u, 67)) << c.what;
  ASSERT_TRUE(stranger.send(BootRequest(mac6, 0x600D), 0x7F000001u, 67));
  Msg a = head6.take(kHungMs);
  ASSERT_EQ(a.size(), 300u) << panel.output();
  Msg want = BootRequest(mac6, 0x600D);
  want[0] = 2;
  const uint8_t addresses[8] = {127, 0, 0, 6, 192, 168, 1, 10};
  std::copy(addresses, addresses + 8, want.begin() + 16);
  std::copy_n("VKT", 3, want.begin() + 44);
  const uint8_t options[7] = {1, 4, 255, 255, 255, 0, 255};
  std::copy(options, options + 7, want.begin() + 240);
  EXPECT_EQ(a, want);
  EXPECT_TRUE(head5.empty() && stranger.empty() && head6.empty()) << "an answer went where it should not";
  EXPECT_EQ(root_.readText("/sim/net/arp").find("127.0.0.7 "), std::string::npos)
      << "the ARP entry of the head without a MAC was set";

  for (int n = 0; n < 3000; ++n) stranger.send(BootRequest(unknown, static_cast<uint32_t>(n)), 0x7F000001u, 67);
  exchanging.setInputs(0x0202);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return word(panel, R(100)) == 0x0202; })) << "the flood stopped the scanner";
  Msg answer;
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    stranger.send(BootRequest(mac5, 0x5005), 0x7F000001u, 67);
    return (answer = head5.take(100)).size() == 300;
  })) << "no answer after the flood";
  EXPECT_EQ(Msg(answer.begin() + 16, answer.begin() + 20), (Msg{127, 0, 0, 5}));
  EXPECT_TRUE(stranger.empty() && head6.empty()) << "an answer went where it should not";
  EXPECT_TRUE(panel.running()) << panel.output();
}

// Sixteen heads ask at once, again and again, amid requests of unknown
// MACs: each gets its own address, at its own address, every time, and the
// ARP table holds one entry per head however often it asked. A record of
// seventeen heads is refused whole: the table it replaced answers no more.
TEST_F(IoHeadsE2E, SixteenHeadsAskingAtOnceEachGetTheirOwnAddress) {
  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root_, o);
  PanelClockDriver clock(panel, 1000000);
  std::vector<HeadCfg> heads;
  std::vector<std::unique_ptr<Udp>> clients;
  for (uint32_t n = 0; n < 16; ++n) {
    heads.push_back({kHead + n, {2, 0, 0, 0, 1, static_cast<uint8_t>(n)}, R(300 + n), R(100 + n), R(200 + n),
                     {{0x01020304u, 1}}});
    clients.push_back(std::make_unique<Udp>(kHead + n, 68));
    ASSERT_TRUE(clients.back()->ok());
  }
  Udp stranger(kHead + 40, 68);
  ASSERT_TRUE(stranger.ok());
  ASSERT_NO_FATAL_FAILURE(start(panel, IoTable(ScannerRecord(heads))));
  const uint8_t unknown[6] = {2, 0, 0, 0, 2, 0};

  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (uint32_t n = 0; n < 16; ++n) {
      stranger.send(BootRequest(unknown, n), 0x7F000001u, 67);
      clients[n]->send(BootRequest(heads[n].mac, 0x1000 * round + n), 0x7F000001u, 67);
    }
    for (uint32_t n = 0; n < 16; ++n) {
      Msg a = clients[n]->take(kHungMs);
      ASSERT_EQ(a.size(), 300u) << "head " << n << "\n" << panel.output();
      EXPECT_EQ(a[0], 2);
      EXPECT_EQ(Msg(a.begin() + 4, a.begin() + 8), (Msg{0, 0, static_cast<uint8_t>(0x10 * round), static_cast<uint8_t>(n)}));
      EXPECT_EQ(Msg(a.begin() + 16, a.begin() + 20), (Msg{127, 0, 0, static_cast<uint8_t>(5 + n)}));
      EXPECT_EQ(Msg(a.begin() + 28, a.begin() + 34), Msg(heads[n].mac, heads[n].mac + 6));
    }
  }
  for (auto& c : clients) EXPECT_TRUE(c->empty()) << "an answer too many";
  EXPECT_TRUE(stranger.empty());
  std::string arp = root_.readText("/sim/net/arp");
  for (uint32_t n = 0; n < 16; ++n) {
    std::string entry = "127.0.0." + std::to_string(5 + n) + " ";
    size_t at = arp.find(entry);
    ASSERT_NE(at, std::string::npos) << entry << "\n" << arp;
    EXPECT_EQ(arp.find(entry, at + 1), std::string::npos) << "more than one entry for " << entry << "\n" << arp;
  }

  // Seventeen heads: no head is asked for, no address given.
  Msg seventeen = ScannerRecord(heads);
  seventeen[4] = 17;
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{5, IoTable(seventeen)}}));
  clients[0]->send(BootRequest(heads[0].mac, 0xBAD), 0x7F000001u, 67);
  panel.registers();
  panel.registers();
  EXPECT_TRUE(clients[0]->empty()) << "an answer from a refused record";
  EXPECT_TRUE(panel.running()) << panel.output();
}

}  // namespace
