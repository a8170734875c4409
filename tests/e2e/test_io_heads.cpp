// The real controller's Ethernet I/O scanner against I/O heads that
// misbehave, in a network namespace of the test's own. Heads live on
// 127.0.0.5 and up (the controller's interface 0 is 127.0.0.1 there): a head
// the test answers by hand, byte by byte, on the held manual clock.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "support/bytes.h"
#include "support/devroot.h"
#include "support/netconfig.h"
#include "support/netns.h"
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

// A head the test answers by hand: it listens on port 502 of its address and
// takes the controller's requests whole, one at a time.
class HandHead {
 public:
  explicit HandHead(uint32_t address) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Address(address, 502);
    ok_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 4) == 0;
  }
  ~HandHead() {
    hangUp();
    ::close(listen_);
  }
  bool ok() const { return ok_; }
  // Takes the controller's next connection (a hung controller's bound).
  bool accept() {
    hangUp();
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, kHungMs) != 1) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // The next whole request; empty when none came or the controller hung up.
  Msg request() {
    Msg q = take(7);
    if (q.size() < 7) return {};
    size_t length = static_cast<size_t>(q[4] << 8 | q[5]);
    if (length < 1) return {};
    Msg rest = take(length - 1);
    if (rest.size() != length - 1) return {};
    q.insert(q.end(), rest.begin(), rest.end());
    return q;
  }
  void send(const Msg& m) { ::send(conn_, m.data(), m.size(), MSG_NOSIGNAL); }
  void hangUp() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }
  // Ends the connection with a reset.
  void reset() {
    linger l{1, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    hangUp();
  }

 private:
  Msg take(size_t n) {
    Msg b(n);
    size_t have = 0;
    while (have < n) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, kHungMs) != 1) break;
      ssize_t got = ::recv(conn_, b.data() + have, n - have, 0);
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    b.resize(have);
    return b;
  }
  int listen_ = -1, conn_ = -1;
  bool ok_ = false;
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

}  // namespace
