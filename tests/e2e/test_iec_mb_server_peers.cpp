// The IEC runtime's Modbus server in the real `panel` process against
// clients that misbehave: an application with a server map serves it
// through an MBSLAVETCP block and two MBSLAVEUDP blocks (MBAP form and RTU
// form), in a network namespace of the test's own. Requests come cut,
// merged, lying, out of range or from many clients at once; the answers,
// the map's contents and the application's cycle are read back.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"
#include "support/t5_link.h"
#include "support/t5_mbconfig.h"
#include "support/tool_host.h"
#include "iec_download.h"

namespace {

using Msg = std::vector<uint8_t>;
constexpr uint16_t kTcpPort = 15530, kUdpPort = 15531, kRtuPort = 15532;
constexpr uint8_t kUnit = 7;  // the map's own slave number

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7F000001u);
  return a;
}

// Modbus TCP frame: header (length from unit and PDU), unit, PDU.
Msg Mbap(uint16_t tid, uint8_t unit, const Msg& pdu) {
  Msg a = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0,
           static_cast<uint8_t>((pdu.size() + 1) >> 8), static_cast<uint8_t>(pdu.size() + 1), unit};
  a.insert(a.end(), pdu.begin(), pdu.end());
  return a;
}

uint16_t Crc16(const Msg& f, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= f[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}
// RTU frame: unit, PDU, CRC low byte first.
Msg Rtu(uint8_t unit, const Msg& pdu) {
  Msg f = {unit};
  f.insert(f.end(), pdu.begin(), pdu.end());
  uint16_t crc = Crc16(f, f.size());
  f.push_back(static_cast<uint8_t>(crc));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

Msg Cat(std::initializer_list<Msg> parts) {
  Msg m;
  for (const Msg& p : parts) m.insert(m.end(), p.begin(), p.end());
  return m;
}

// A raw Modbus TCP client.
class RawTcp {
 public:
  ~RawTcp() { close(); }
  bool connect(uint16_t port) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a = Loopback(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(const Msg& m) { return ::send(fd_, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size()); }
  // Exactly n bytes, fewer when the server closed or nothing came in time.
  Msg take(size_t n, int waitMs = kHungMs) {
    Msg b(n);
    size_t have = 0;
    while (have < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, waitMs) != 1) break;
      ssize_t got = ::recv(fd_, b.data() + have, n - have, 0);
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    b.resize(have);
    return b;
  }
  // One whole answer by its header's length; empty when none came.
  Msg answer(int waitMs = kHungMs) {
    Msg h = take(6, waitMs);
    if (h.size() < 6) return {};
    Msg rest = take(static_cast<size_t>(h[4] << 8 | h[5]), waitMs);
    h.insert(h.end(), rest.begin(), rest.end());
    return h;
  }
  // True when the server ended the connection (end of stream or reset).
  bool ended(int waitMs = kHungMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return false;
    uint8_t b;
    return ::recv(fd_, &b, 1, MSG_DONTWAIT) <= 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A UDP client: one datagram out, the answer (empty when none came in waitMs).
class RawUdp {
 public:
  RawUdp() { fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
  ~RawUdp() { ::close(fd_); }
  void send(uint16_t port, const Msg& m) {
    sockaddr_in a = Loopback(port);
    ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  Msg receive(int waitMs = kHungMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return {};
    Msg b(600);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  Msg ask(uint16_t port, const Msg& m) {
    send(port, m);
    return receive();
  }

 private:
  int fd_ = -1;
};

class IecModbusServerPeersE2E : public ::testing::Test {
 protected:
  // The server map "map" (slave 7): holding registers 0 .. holding - 1,
  // coils 0..15, discrete inputs 0..7, input registers inputAt ..
  // inputAt + 3; holding register 0 carries INT 3 (the cycle count),
  // register 1 is written into INT 4. The block is sized for a larger map,
  // so that an on-line change can grow it.
  static t5img::App ServerApp(uint16_t holding, uint16_t inputAt) {
    t5mbcfg::Config cfg;
    cfg.minSize = 4096;
    cfg.cnx = {{.id = 2, .port = kUnit, .flags = 0x0100, .text = "map"}};
    cfg.reqs = {{.id = 1, .cnx = 2, .fc = 3, .addr = 0, .count = holding, .dataLen = static_cast<uint16_t>(2 * holding)},
                {.id = 2, .cnx = 2, .fc = 1, .addr = 0, .count = 16, .dataLen = 2},
                {.id = 3, .cnx = 2, .fc = 2, .addr = 0, .count = 8, .dataLen = 1},
                {.id = 4, .cnx = 2, .fc = 4, .addr = inputAt, .count = 4, .dataLen = 8}};
    cfg.binds = {{.req = 1, .offset = 0, .type = 11, .index = 3, .role = 1},
                 {.req = 1, .offset = 1, .type = 11, .index = 4, .role = 0}};
    t5img::App app;
    for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 12;
    app.init8 = {{1, 1}, {6, 1}};
    app.init16 = {{1, 1}};
    app.init32 = {{2, kTcpPort}, {3, kUdpPort}, {4, 0}, {5, kRtuPort}};
    app.classes = {{1, "MBSLAVETCP"}, {2, "MBSLAVEUDP"}};
    app.instances = {{1}, {2}, {2}};
    app.programs = {{{355, 3, 3, 1,                 // INT 3 := INT 3 + 1 (counts the cycles)
                      287, 1, 3, 1, 2, 2,           // MBSLAVETCP(BOOL 1, port DINT 2) -> BOOL 2
                      287, 2, 5, 1, 3, 4, 3, 4,     // MBSLAVEUDP(BOOL 1, DINT 3, slave DINT 4, MBAP) -> BOOL 4
                      287, 3, 5, 1, 5, 4, 6, 7,     // MBSLAVEUDP(BOOL 1, DINT 5, slave DINT 4, RTU) -> BOOL 7
                      68}}};
    app.mbConfig = t5mbcfg::Entry(cfg);
    return app;
  }

  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    t5img::App app = ServerApp(10, 100);
    std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(app), t5img::Bindings({}));
    ASSERT_EQ(ConnectTool(&link_, &client_), "");
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, ladder));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return var(0, 2, 8) == 1 && var(0, 4, 8) == 1 && var(0, 7, 8) == 1; }))
        << "the three blocks listen";
  }

  int64_t var(uint32_t area, uint32_t index, int bits) { return ReadIecBytes(*client_, area, index, bits); }
  int64_t cycleCount() { return var(1, 3, 16); }

  // A connection to the block's server, made once it listens.
  void connect(RawTcp* c) {
    ASSERT_TRUE(PanelProcess::waitFor([&] { return c->connect(kTcpPort); })) << panel_->output();
  }
  // One request on a fresh connection; its answer's PDU (after the unit).
  Msg ask(const Msg& pdu, uint8_t unit = kUnit) {
    RawTcp c;
    connect(&c);
    if (!c.send(Mbap(0x1234, unit, pdu))) return {};
    Msg a = c.answer();
    if (a.size() < 7 || a[0] != 0x12 || a[1] != 0x34) return a;
    return Msg(a.begin() + 7, a.end());
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

// Requests cut in pieces, merged in one segment, preceded by headers the
// server drops, or addressed to another unit: each whole request is
// answered once, in order, on the same connection.
TEST_F(IecModbusServerPeersE2E, TcpRequestsAreTakenWholeWhateverTheirSegments) {
  RawTcp c;
  connect(&c);
  const Msg read = {3, 0, 5, 0, 2};
  // Cut in two with a pause between.
  Msg q = Mbap(1, kUnit, read);
  ASSERT_TRUE(c.send(Msg(q.begin(), q.begin() + 5)));
  // The server holds the half through cycles of the application.
  const int64_t before = cycleCount();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return ((cycleCount() - before) & 0xFFFF) > 5; }));
  ASSERT_TRUE(c.send(Msg(q.begin() + 5, q.end())));
  EXPECT_EQ(c.answer(), Mbap(1, kUnit, {3, 4, 0, 0, 0, 0}));
  // Two requests in one segment: two answers in order.
  ASSERT_TRUE(c.send(Cat({Mbap(2, kUnit, {6, 0, 5, 0x12, 0x34}), Mbap(3, kUnit, read)})));
  EXPECT_EQ(c.answer(), Mbap(2, kUnit, {6, 0, 5, 0x12, 0x34}));
  EXPECT_EQ(c.answer(), Mbap(3, kUnit, {3, 4, 0x12, 0x34, 0, 0}));
  // Headers with a length of 0 or past 256, and a protocol identifier of 1
  // (its four bytes), are dropped; the request after each is answered.
  for (const Msg& bad : {Msg{0, 4, 0, 0, 0, 0}, Msg{0, 5, 0, 0, 0x01, 0x2C}, Msg{0, 6, 0, 1}}) {
    ASSERT_TRUE(c.send(Cat({bad, Mbap(4, kUnit, read)})));
    EXPECT_EQ(c.answer(), Mbap(4, kUnit, {3, 4, 0x12, 0x34, 0, 0}));
  }
  // Another unit gets no answer; unit 0 is answered on TCP.
  ASSERT_TRUE(c.send(Cat({Mbap(5, kUnit + 1, read), Mbap(6, 0, read)})));
  EXPECT_EQ(c.answer(), Mbap(6, 0, {3, 4, 0x12, 0x34, 0, 0}));
}

// Function codes, quantities and ranges: each refused request gets the
// exception of its kind and changes nothing in the map.
TEST_F(IecModbusServerPeersE2E, RefusedRequestsAnswerTheirExceptionAndWriteNothing) {
  ASSERT_EQ(ask({16, 0, 6, 0, 4, 8, 0, 0xA1, 0, 0xA2, 0, 0xA3, 0, 0xA4}), Msg({16, 0, 6, 0, 4}));
  ASSERT_EQ(ask({15, 0, 8, 0, 8, 1, 0x5A}), Msg({15, 0, 8, 0, 8}));
  const Msg regs = {3, 8, 0, 0xA1, 0, 0xA2, 0, 0xA3, 0, 0xA4};
  const Msg coils = {1, 1, 0x5A};
  struct Case {
    const char* what;
    Msg pdu, answer;
  };
  const Case cases[] = {
      {"unknown function", {0x41, 0, 0}, {0xC1, 1}},
      {"function 7", {7}, {0x87, 1}},
      {"diagnostics other than echo", {8, 0, 1, 0, 0}, {0x88, 1}},
      {"read of 0 registers", {3, 0, 0, 0, 0}, {0x83, 2}},
      {"read of 126 registers", {3, 0, 0, 0, 126}, {0x83, 2}},
      {"read past the window", {3, 0, 9, 0, 2}, {0x83, 2}},
      {"read of 2001 coils", {1, 0, 0, 0x07, 0xD1}, {0x81, 2}},
      {"input registers outside their window", {4, 0, 0, 0, 1}, {0x84, 2}},
      {"write of an input register", {6, 0, 100, 0, 1}, {0x86, 2}},
      {"coil past the window", {5, 0, 16, 0xFF, 0}, {0x85, 2}},
      {"registers running past the window", {16, 0, 8, 0, 3, 6, 0, 1, 0, 2, 0, 3}, {0x90, 2}},
      {"byte count short of the count", {16, 0, 6, 0, 2, 2, 0, 1}, {0x90, 3}},
      {"byte count past the data", {16, 0, 6, 0, 2, 4, 0, 1}, {0x90, 3}},
      {"124 registers", Cat({{16, 0, 0, 0, 124, 248}, Msg(248, 0)}), {0x90, 3}},
      {"0 registers", {16, 0, 6, 0, 0, 0}, {0x90, 3}},
      {"1969 coils", Cat({{15, 0, 0, 0x07, 0xB1, 247}, Msg(247, 0)}), {0x8F, 3}},
      {"coils running past the window", {15, 0, 12, 0, 8, 1, 0xFF}, {0x8F, 2}},
      {"coil byte count that disagrees", {15, 0, 8, 0, 8, 2, 0xFF, 0xFF}, {0x8F, 3}},
      {"device identification of MEI 13", {43, 13, 1, 0}, {0xAB, 13, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.pdu), c.answer) << c.what;
  EXPECT_EQ(ask({3, 0, 6, 0, 4}), regs) << "no refused write reached the registers";
  EXPECT_EQ(ask({1, 0, 8, 0, 8}), coils) << "no refused write reached the coils";
  // Whole windows and the edges that fit.
  EXPECT_EQ(ask({3, 0, 0, 0, 10}).size(), 22u);
  EXPECT_EQ(ask({4, 0, 100, 0, 4}), Msg({4, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ask({2, 0, 0, 0, 8}), Msg({2, 1, 0}));
  EXPECT_EQ(ask({5, 0, 15, 0x12, 0x34}), Msg({5, 0, 15, 0x12, 0x34}));
  EXPECT_EQ(ask({1, 0, 15, 0, 1}), Msg({1, 1, 1}));
  EXPECT_EQ(ask({17}), Msg({17, 1, 0xFF}));
  EXPECT_EQ(ask({8, 0, 0, 0xAB, 0xCD}), Msg({8, 0, 0, 0xAB, 0xCD}));
  const std::string rev = "9.1.161102";
  EXPECT_EQ(ask({43, 14, 1, 2}), Cat({{43, 14, 1, 1, 0, 0, 1, 2, static_cast<uint8_t>(rev.size())},
                                      Msg(rev.begin(), rev.end())}));
}

// The UDP blocks: an MBAP datagram is answered with its transaction
// identifier, an RTU datagram with a CRC, each to its own sender; empty,
// oversize and foreign datagrams get no answer and stop nothing; a
// broadcast is written without an answer; an RTU datagram is served
// without its CRC bytes, so they never stand in for missing data.
TEST_F(IecModbusServerPeersE2E, UdpBlocksAnswerEachSenderAndTakeOnlyWholeRequests) {
  RawUdp a, b;
  const Msg read = {3, 0, 5, 0, 2};
  a.send(kUdpPort, Mbap(0x0101, kUnit, read));
  b.send(kUdpPort, Mbap(0x0202, kUnit, read));
  EXPECT_EQ(a.receive(), Mbap(0x0101, kUnit, {3, 4, 0, 0, 0, 0}));
  EXPECT_EQ(b.receive(), Mbap(0x0202, kUnit, {3, 4, 0, 0, 0, 0}));
  EXPECT_EQ(a.ask(kRtuPort, Rtu(kUnit, read)), Rtu(kUnit, {3, 4, 0, 0, 0, 0}));
  // Datagrams that get no answer, each followed by one that does.
  const Msg silent[] = {Msg{}, Msg(400, 0xEE), Mbap(9, kUnit + 1, read), Msg{0, 9, 0}};
  for (const Msg& s : silent) {
    a.send(kUdpPort, s);
    EXPECT_EQ(a.ask(kUdpPort, Mbap(0x0303, kUnit, read)), Mbap(0x0303, kUnit, {3, 4, 0, 0, 0, 0})) << s.size();
  }
  // A broadcast write: executed, not answered.
  a.send(kRtuPort, Rtu(0, {6, 0, 5, 0xBE, 0xEF}));
  EXPECT_EQ(a.ask(kRtuPort, Rtu(kUnit, read)), Rtu(kUnit, {3, 4, 0xBE, 0xEF, 0, 0}));
  // An RTU write whose byte count announces two registers but carries one:
  // refused, and the CRC bytes are not written as the second register.
  Msg shortWrite = Rtu(kUnit, {16, 0, 5, 0, 2, 4, 0x11, 0x22});
  EXPECT_EQ(a.ask(kRtuPort, shortWrite), Rtu(kUnit, {0x90, 3}));
  EXPECT_EQ(a.ask(kRtuPort, Rtu(kUnit, read)), Rtu(kUnit, {3, 4, 0xBE, 0xEF, 0, 0}));
  EXPECT_EQ(a.ask(kRtuPort, Rtu(kUnit, {16, 0, 5, 0, 2, 4, 0x11, 0x22, 0x33, 0x44})), Rtu(kUnit, {16, 0, 5, 0, 2}));
  EXPECT_EQ(a.ask(kRtuPort, Rtu(kUnit, read)), Rtu(kUnit, {3, 4, 0x11, 0x22, 0x33, 0x44}));
}

// Clients that connect and leave at once, more clients than the server
// holds, and one that floods requests without reading a single answer: the
// ninth newcomer is turned away while the eight work, a slot frees when
// its client leaves, and the flood stalls neither the cycle nor the others.
TEST_F(IecModbusServerPeersE2E, ManyAndGreedyClientsLockNobodyOut) {
  for (int i = 0; i < 30; ++i) {
    RawTcp c;
    connect(&c);
  }
  const Msg read = {3, 0, 5, 0, 1};
  std::vector<std::unique_ptr<RawTcp>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawTcp>());
    connect(held.back().get());
    ASSERT_TRUE(held.back()->send(Mbap(static_cast<uint16_t>(i), kUnit, read)));
    ASSERT_EQ(held.back()->answer().size(), 11u) << "client " << i;
  }
  RawTcp ninth;
  connect(&ninth);
  EXPECT_TRUE(ninth.ended()) << "every slot holds a working client";
  held[3]->close();
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    RawTcp c;
    return c.connect(kTcpPort) && c.send(Mbap(9, kUnit, read)) && c.answer(2000).size() == 11u;
  })) << "the slot of the client that left is given to a newcomer";

  // A greedy client writes requests until its socket takes no more and
  // never reads an answer.
  RawTcp& greedy = *held[0];
  const Msg q = Mbap(1, kUnit, {3, 0, 0, 0, 10});
  int sent = 0;
  for (; sent < 100000; ++sent) {
    pollfd p{greedy.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 200) != 1 || ::send(greedy.fd(), q.data(), q.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
  }
  ASSERT_GT(sent, 100);
  int64_t before = cycleCount();
  for (int i = 1; i < 8; ++i) {
    if (i == 3) continue;
    ASSERT_TRUE(held[i]->send(Mbap(0x100 + i, kUnit, read)));
    EXPECT_EQ(held[i]->answer().size(), 11u) << "client " << i << " is served beside the flood";
  }
  EXPECT_TRUE(PanelProcess::waitFor([&] { return ((cycleCount() - before) & 0xFFFF) > 20; }))
      << "the application keeps cycling";
  // The greedy client still gets its answers, in order, once it reads.
  for (int i = 0; i < 50; ++i) {
    Msg a = greedy.answer();
    ASSERT_EQ(a.size(), 29u) << "answer " << i;
    EXPECT_EQ(Msg(a.begin(), a.begin() + 9), Msg({0, 1, 0, 0, 0, 23, kUnit, 3, 20})) << "answer " << i;
  }
}

// The workbench's STOP ends the connections of the block's server and
// closes its port; its START opens it again, and the new client is served
// from the running map.
TEST_F(IecModbusServerPeersE2E, AStopEndsTheClientsAndAStartServesAgain) {
  RawTcp c;
  connect(&c);
  ASSERT_TRUE(c.send(Mbap(1, kUnit, {6, 0, 5, 0, 42})));
  ASSERT_EQ(c.answer(), Mbap(1, kUnit, {6, 0, 5, 0, 42}));
  ASSERT_TRUE(client_->request(38, {}).is(pclient::ACK)) << client_->lastError();
  t5link::Client wb;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return wb.connect(1100); })) << panel_->output();
  auto rc = [](uint8_t kind, uint16_t code) { return t5link::Cat({{'T', '5', 0, 3, kind}, t5link::Be16(code)}); };
  ASSERT_TRUE(wb.send(t5link::Frame(5, {0, 0, 0})));
  ASSERT_EQ(wb.readFrame(), rc(5, 0));
  EXPECT_TRUE(c.ended()) << "the stop ends the connection";
  RawTcp late;
  EXPECT_FALSE(late.connect(kTcpPort)) << "the port is closed";
  RawUdp u;
  u.send(kUdpPort, Mbap(2, kUnit, {3, 0, 5, 0, 1}));
  EXPECT_EQ(u.receive(1000), Msg{}) << "nothing answers while stopped";
  ASSERT_TRUE(wb.send(t5link::Frame(6, t5link::Cat({{1, 0}, t5link::Text("Demo")}))));
  ASSERT_EQ(wb.readFrame(), rc(6, 0));
  RawTcp again;
  connect(&again);
  ASSERT_TRUE(again.send(Mbap(3, kUnit, {3, 0, 1, 0, 1})));
  EXPECT_EQ(again.answer(), Mbap(3, kUnit, {3, 2, 0, 0}));
  ASSERT_TRUE(again.send(Mbap(4, kUnit, {6, 0, 1, 0x01, 0x02})));
  EXPECT_EQ(again.answer(), Mbap(4, kUnit, {6, 0, 1, 0x01, 0x02}));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return var(1, 4, 16) == 0x0102; })) << "a write reaches its variable";
}

// Register 5 := 1 .. n in one segment from `greedy`, then a read of it
// from `other`: the value read counts the greedy's writes served before
// the other's turn (0xFFFF: no answer). The greedy's answers are all taken.
uint32_t ReadAmidFlood(RawTcp& greedy, RawTcp& other, uint16_t n) {
  Msg batch;
  for (uint16_t i = 1; i <= n; ++i) {
    Msg f = Mbap(i, kUnit, {6, 0, 5, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    batch.insert(batch.end(), f.begin(), f.end());
  }
  if (!greedy.send(batch) || !other.send(Mbap(0x7777, kUnit, {3, 0, 5, 0, 1}))) return 0xFFFF;
  Msg a = other.answer();
  uint32_t value = a.size() == 11 ? static_cast<uint32_t>(a[9] << 8 | a[10]) : 0xFFFF;
  for (uint16_t i = 1; i <= n; ++i)
    if (greedy.answer() != Mbap(i, kUnit, {6, 0, 5, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}))
      return 0xFFFF;
  return value;
}

// Clients take turns on both servers that answer Modbus TCP, the block's
// and the runtime's own on the workbench port: while one client has its
// next requests waiting in a row, another's request is served after a
// few of them, not after all.
TEST_F(IecModbusServerPeersE2E, ClientsTakeTurnsWhileOneSendsRequestsInARow) {
  ASSERT_TRUE(client_->request(38, {}).is(pclient::ACK)) << client_->lastError();
  const Msg read = {3, 0, 5, 0, 1};
  struct Server {
    uint16_t port, writes;
  };
  for (Server srv : {Server{kTcpPort, 20}, Server{1100, 2000}}) {
    RawTcp greedy, other;
    ASSERT_TRUE(PanelProcess::waitFor([&] { return greedy.connect(srv.port); })) << panel_->output();
    ASSERT_TRUE(other.connect(srv.port));
    for (RawTcp* c : {&greedy, &other}) {
      ASSERT_TRUE(c->send(Mbap(1, kUnit, read)));
      ASSERT_EQ(c->answer().size(), 11u) << srv.port;
    }
    uint32_t before = ReadAmidFlood(greedy, other, srv.writes);
    EXPECT_LT(before, srv.writes / 2u) << "port " << srv.port << ": writes served before the other's read";
  }
}

// An on-line change with clients connected: their connections stay, and
// the next requests are answered from the new map (a window grown, another
// moved), never from the old one.
TEST_F(IecModbusServerPeersE2E, AnOnlineChangeServesTheNewMapToConnectedClients) {
  RawTcp c;
  connect(&c);
  ASSERT_TRUE(c.send(Mbap(1, kUnit, {3, 0, 12, 0, 1})));
  ASSERT_EQ(c.answer(), Mbap(1, kUnit, {0x83, 2}));
  ASSERT_TRUE(c.send(Mbap(2, kUnit, {4, 0, 100, 0, 1})));
  ASSERT_EQ(c.answer(), Mbap(2, kUnit, {4, 2, 0, 0}));

  ASSERT_TRUE(client_->request(38, {}).is(pclient::ACK)) << client_->lastError();
  t5link::Client wb;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return wb.connect(1100); })) << panel_->output();
  t5img::App next = ServerApp(20, 200);
  const t5link::Bytes code = t5img::Image(next);
  auto load = [&](uint8_t kind, const t5link::Bytes& data) {
    return t5link::Frame(kind, t5link::Cat({{3}, t5link::Be32(static_cast<uint32_t>(data.size())),
                                            t5link::Text(next.name), data}));
  };
  auto rc = [](uint8_t kind) { return t5link::Cat({{'T', '5', 0, 3, kind}, t5link::Be16(0)}); };
  ASSERT_TRUE(wb.send(load(2, {})));
  ASSERT_EQ(wb.readFrame(), rc(2));
  for (size_t at = 0; at < code.size(); at += 900) {
    ASSERT_TRUE(wb.send(load(3, t5link::Bytes(code.begin() + static_cast<long>(at),
                                              code.begin() + static_cast<long>(std::min(code.size(), at + 900))))));
    ASSERT_EQ(wb.readFrame(), rc(3));
  }
  ASSERT_TRUE(wb.send(load(4, {})));
  ASSERT_EQ(wb.readFrame(), rc(4));
  ASSERT_TRUE(wb.send(t5link::Frame(8, t5link::Cat({{1, 0}, t5link::Text(next.name)}))));
  ASSERT_EQ(wb.readFrame(), rc(8)) << panel_->output();

  ASSERT_TRUE(PanelProcess::waitFor([&] {
    return c.send(Mbap(3, kUnit, {3, 0, 12, 0, 1})) && c.answer().size() == 11u;
  })) << "the same connection reads the grown window";
  ASSERT_TRUE(c.send(Mbap(4, kUnit, {4, 0, 100, 0, 1})));
  EXPECT_EQ(c.answer(), Mbap(4, kUnit, {0x84, 2})) << "the moved window is gone from its old place";
  ASSERT_TRUE(c.send(Mbap(5, kUnit, {4, 0, 200, 0, 4})));
  EXPECT_EQ(c.answer(), Mbap(5, kUnit, {4, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(c.send(Mbap(6, kUnit, {6, 0, 19, 0xAB, 0xCD})));
  EXPECT_EQ(c.answer(), Mbap(6, kUnit, {6, 0, 19, 0xAB, 0xCD}));
  RawUdp u;
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    u.send(kUdpPort, Mbap(7, kUnit, {3, 0, 19, 0, 1}));
    return u.receive(1000) == Mbap(7, kUnit, {3, 2, 0xAB, 0xCD});
  })) << "the UDP block serves the new map";
}

}  // namespace
