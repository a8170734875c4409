// Ethernet I/O scanner and BOOTP server, against I/O heads simulated in the
// test: Modbus TCP servers on loopback answered between the passes.
#include "net_fixture.h"

#include <fcntl.h>

#include <fstream>

#include "core/regs/plc_reg.h"
#include "eip_client.h"
#include "net/bootp.h"
#include "net/etnio.h"
#include "net_install.h"

namespace {

using eip::Bytes8;
using netconfig::Records;

// Index in plc_reg of register word 0. RegBit gives the bit address of a word and plc_reg starts
// at bit 1024, so word 820 is bit 45888, and (45888 - 1024) / 16 = 2804 = kRegArea + 820.
constexpr uint32_t kRegArea = (0x8000 - 1024) / 16;
constexpr uint32_t kHead = 0x7F000005u, kAbsent = 0x7F000006u;
uint32_t RegBit(uint32_t word) { return 0x8000 + 16 * word; }
// Big-endian, as Modbus sends its fields. The caller makes sure that at + 1 is inside b.
uint16_t be16(const Bytes8& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// The register fields hold word numbers; ScannerRecord turns them into bit addresses.
struct Node {
  uint32_t address, statusWord;
  uint8_t mac[6];
  uint32_t di, dq;  // register words of the digital bases
  std::vector<std::pair<uint32_t, uint16_t>> modules;  // identification, type
};

// The 0xCF01 record as it travels in the I/O configuration.
Bytes8 ScannerRecord(const std::vector<Node>& nodes) {
  Bytes8 r(ETNIO_RECORD_SIZE, 0);
  // The record is little-endian, unlike the Modbus frames that be16 reads.
  auto p16 = [&](size_t at, uint32_t v) { r[at] = static_cast<uint8_t>(v); r[at + 1] = static_cast<uint8_t>(v >> 8); };
  auto p32 = [&](size_t at, uint32_t v) { p16(at, v); p16(at + 2, v >> 16); };
  p16(0, ETNIO_MAGIC);
  p16(4, static_cast<uint32_t>(nodes.size()));
  for (size_t n = 0; n < nodes.size(); ++n) {
    // A 16-byte header, then 192 bytes per node: node 1 starts at 208. Modules take 16 bytes each
    // from offset 64, so 8 fit before the next node's slot.
    size_t at = 16 + 192 * n;
    p32(at, nodes[n].address);
    p32(at + 4, RegBit(nodes[n].statusWord));
    std::memcpy(&r[at + 8], nodes[n].mac, 6);
    p32(at + 40, RegBit(nodes[n].di));
    p32(at + 44, RegBit(nodes[n].dq));
    p16(at + 52, static_cast<uint32_t>(nodes[n].modules.size()));
    for (size_t m = 0; m < nodes[n].modules.size(); ++m) {
      p32(at + 64 + 16 * m, nodes[n].modules[m].first);
      p16(at + 68 + 16 * m, nodes[n].modules[m].second);
    }
  }
  Bytes8 rec;
  eip::add16(rec, ETNIO_RECORD_ID);
  eip::add16(rec, ETNIO_RECORD_SIZE);
  rec.insert(rec.end(), r.begin(), r.end());
  return rec;
}

// A Modbus TCP I/O head: records each request and answers it unless told otherwise.
struct Head {
  // One connection at a time; -1 means none.
  int listenFd = -1, conn = -1;
  std::vector<Bytes8> requests;
  // silent wins over exception. Requests are recorded in both cases.
  bool silent = false, exception = false;
  uint8_t inputs[8] = {0x5A, 0xA5, 0, 0, 0, 0, 0, 0};
  explicit Head(uint32_t address) {
    // Non-blocking, since serve() shares the thread with the passes and has to return when nothing
    // is pending.
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(ETNIO_MODBUS_PORT);
    a.sin_addr.s_addr = htonl(address);
    ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd, 4);
  }
  ~Head() {
    if (conn >= 0) ::close(conn);
    ::close(listenFd);
  }
  // One step of the head: takes a new connection if there is one, then handles at most one
  // request. Each recv is taken as one whole request.
  void serve() {
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK);
    if (c >= 0) {
      // A newer connection replaces the old one, so the scanner may reconnect before the head has
      // seen the old one close.
      if (conn >= 0) ::close(conn);
      conn = c;
    }
    if (conn < 0) return;
    uint8_t b[512];
    ssize_t n = ::recv(conn, b, sizeof b, 0);
    if (n == 0) {
      ::close(conn);
      conn = -1;
      return;
    }
    // Also covers the -1 of an empty socket. Eight bytes reach the function code at q[7], which
    // of() later reads unchecked.
    if (n < 8) return;
    Bytes8 q(b, b + n);
    requests.push_back(q);
    if (silent) return;
    // The answer starts as a copy of the request header, which keeps the transaction identifier,
    // the unit and the function code.
    Bytes8 a(q.begin(), q.begin() + 8);
    if (exception) {
      a[7] = static_cast<uint8_t>(q[7] | 0x80);
      a.push_back(2);
    } else if (q[7] == 2) {
      // Bits rounded up to bytes: 8 inputs give 1, 9 give 2. The inputs array serves up to 64
      // bits.
      uint8_t count = static_cast<uint8_t>((be16(q, 10) + 7) / 8);
      a.push_back(count);
      a.insert(a.end(), inputs, inputs + count);
    } else {
      // Writes are confirmed by echoing start address and quantity.
      a.insert(a.end(), q.begin() + 8, q.begin() + 12);
    }
    a[4] = 0;
    // The length field counts what follows it: a one-byte read answer has 10 bytes, so 4.
    a[5] = static_cast<uint8_t>(a.size() - 6);
    ::send(conn, a.data(), a.size(), MSG_NOSIGNAL);
  }
  // Requests of one function code.
  std::vector<Bytes8> of(uint8_t fn) const {
    std::vector<Bytes8> out;
    for (auto& q : requests)
      if (q[7] == fn) out.push_back(q);
    return out;
  }
};

class EtnIoTest : public NetTest {
 protected:
  void start(const std::vector<Node>& nodes, const Bytes8* raw = nullptr) {
    Records r;
    netconfig::Options(r, 0);
    InstallNetBlocks(r, 0xC0A8010Au, nullptr, 0, raw ? *raw : ScannerRecord(nodes));
    SysReg(5) = 2;
    pass(3);
    PLAT_ClockAdvanceNs(3000000000ull);  // the link comes up
    pass(2);
  }
  // n passes of `ms` each, the heads answering in between.
  void drive(int n, uint64_t ms, std::initializer_list<Head*> heads) {
    // The heads answer after the pass, so a request sent in one pass gets its answer in the next
    // at the earliest. An exchange therefore needs several passes, however long each is.
    for (int k = 0; k < n; ++k) {
      PLAT_ClockAdvanceNs(ms * 1000000ull);
      pass();
      for (Head* h : heads) h->serve();
    }
  }
  // Signed, because error statuses are negative.
  int16_t status(uint32_t word) { return static_cast<int16_t>(plc_reg[kRegArea + word]); }
  // Flips the digit after "running " in the simulated interface file, then has the platform read
  // it again.
  void cable(bool in) {
    std::string path = root_.host("/sim/net/eth0");
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t at = text.find("running ");
    if (at != std::string::npos) text[at + 8] = in ? '1' : '0';
    std::ofstream(path) << text;
    PLAT_NetRefresh(true);
  }
};

const Node kNode = {kHead, 820, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 800, 810, {{0x01020304u, 1}, {0x0A0B0C0Du, 4}}};

TEST_F(EtnIoTest, ModuleListOutputsAndInputsWithTheirLayout) {
  Head head(kHead);
  // Set before the start so that the first output write already carries them.
  plc_reg[kRegArea + 810] = 0x2211;
  plc_reg[kRegArea + 811] = 0x4433;
  start({kNode});
  drive(12, 10, {&head});
  EXPECT_EQ(status(820), ETNIO_ST_OK);
  EXPECT_EQ(EtnIo_Conn_Cnt(0), 1);
  ASSERT_GE(head.requests.size(), 3u);
  const Bytes8& list = head.requests[0];
  EXPECT_EQ(list[6], ETNIO_UNIT);
  EXPECT_EQ(list[7], 16);
  // Two registers per module from register 256 on: 2 modules make 4 registers, 8 bytes. Each
  // identification goes out low byte first.
  EXPECT_EQ(be16(list, 8), 256);
  EXPECT_EQ(be16(list, 10), 4);
  EXPECT_EQ(list[12], 8);
  EXPECT_EQ(Bytes8(list.begin() + 13, list.end()), (Bytes8{4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A}));
  auto writes = head.of(15);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(be16(writes[0], 8), 0);
  EXPECT_EQ(be16(writes[0], 10), 32);
  EXPECT_EQ(Bytes8(writes[0].begin() + 12, writes[0].end()), (Bytes8{4, 0x11, 0x22, 0x33, 0x44}));
  auto reads = head.of(2);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(be16(reads[0], 8), 0);
  EXPECT_EQ(be16(reads[0], 10), 8);
  EXPECT_EQ(plc_reg[kRegArea + 800], 0x5A);
  // Transaction identifiers count up across requests.
  for (size_t k = 1; k < head.requests.size(); ++k)
    EXPECT_EQ(be16(head.requests[k], 0), be16(head.requests[k - 1], 0) + 1);

  // A changed output is written at once.
  size_t before = head.of(15).size();
  plc_reg[kRegArea + 811] = 0x7766;
  drive(4, 10, {&head});
  ASSERT_GT(head.of(15).size(), before);
  // Data starts at byte 13, low byte of each word first, so byte 16 is the high byte of word 811.
  EXPECT_EQ(head.of(15).back()[16], 0x77);
}

TEST_F(EtnIoTest, OutputsAloneAreRewrittenEveryThreeSeconds) {
  Head head(kHead);
  Node n = kNode;
  n.modules = {{7, 5}};  // one output byte, no inputs
  start({n});
  drive(10, 10, {&head});
  size_t writes = head.of(15).size();
  EXPECT_EQ(writes, 1u);  // the outputs once after the module list, zero as they are
  // The write fell within the first 100 ms, so 2.9 s more stays below three seconds; the next 300
  // ms crosses the limit once.
  drive(29, 100, {&head});
  EXPECT_EQ(head.of(15).size(), writes);
  drive(3, 100, {&head});
  EXPECT_EQ(head.of(15).size(), writes + 1);
  EXPECT_TRUE(head.of(2).empty());
}

TEST_F(EtnIoTest, StatusesOfSilentAbsentRefusingAndUnpluggedHeads) {
  Head head(kHead);
  Node absent = kNode;
  absent.address = kAbsent;
  // Its own status word, so that the two nodes' results stay apart.
  absent.statusWord = 821;
  start({kNode, absent});
  drive(10, 10, {&head});
  EXPECT_EQ(status(820), ETNIO_ST_OK);
  drive(3, 500, {&head});
  EXPECT_EQ(status(821), ETNIO_ST_NO_CONNECT);

  head.silent = true;
  drive(10, 10, {&head});
  drive(5, 500, {&head});
  EXPECT_EQ(status(820), ETNIO_ST_TIMEOUT);
  head.silent = false;
  head.exception = true;
  drive(10, 10, {&head});
  EXPECT_EQ(status(820), ETNIO_ST_EXCEPTION);
  head.exception = false;
  drive(10, 10, {&head});
  EXPECT_EQ(status(820), ETNIO_ST_OK);

  // The cable out: -102; back in: connected again and the module list rewritten.
  cable(false);
  drive(10, 10, {&head});
  EXPECT_EQ(status(820), ETNIO_ST_LINK);
  EXPECT_EQ(EtnIo_Conn_Cnt(0), 0);
  // Counted before the cable returns, so that exactly one new list proves a single reconnect.
  size_t lists = head.of(16).size();
  cable(true);
  drive(3, 1000, {&head});
  drive(10, 10, {&head});
  EXPECT_EQ(status(820), ETNIO_ST_OK);
  EXPECT_EQ(head.of(16).size(), lists + 1);
}

TEST_F(EtnIoTest, InvalidRecordScansNothing) {
  Head head(kHead);
  Node bad = kNode;
  // One module of type 17 is the sole difference from kNode, yet the whole record is dropped, for
  // the BOOTP server too.
  bad.modules.push_back({9, 17});
  start({bad});
  // More passes than the first test needs for its complete exchange.
  drive(20, 10, {&head});
  EXPECT_TRUE(head.requests.empty());
  EXPECT_EQ(head.conn, -1);
  EXPECT_EQ(BootPConn[0].count, 0);
}

TEST_F(EtnIoTest, AnswersReachingPastTheirBytesAreRefused) {
  EtnIoBlock& b = EtnIOConnState[0];
  start({kNode});
  // Matches the identifier in the frames below. No head runs here, so the state is set by hand.
  b.cfg[0].tidIn = 7;
  b.cfg[0].sub = ETNIO_SUB_IN_SENT;  // an input read in flight
  // Byte count 1 but no data byte, then a count of 0 for a 1-byte module.
  const Bytes8 shortData = {0, 7, 0, 0, 0, 3, 255, 2, 1};
  const Bytes8 zeroCount = {0, 7, 0, 0, 0, 3, 255, 2, 0};
  const Bytes8 good = {0, 7, 0, 0, 0, 4, 255, 2, 1, 0x3C};
  // Differs from the good answer in its identifier alone. It returns 0 and leaves the read
  // pending, so the good one is still taken after it.
  const Bytes8 other = {0, 8, 0, 0, 0, 4, 255, 2, 1, 0x3C};
  EXPECT_EQ(EtnIo_TakeAnswer(b, 0, shortData.data(), shortData.size()), ETNIO_ST_SEND);
  EXPECT_EQ(EtnIo_TakeAnswer(b, 0, zeroCount.data(), zeroCount.size()), ETNIO_ST_SEND);
  EXPECT_EQ(EtnIo_TakeAnswer(b, 0, other.data(), other.size()), 0);
  EXPECT_EQ(EtnIo_TakeAnswer(b, 0, good.data(), good.size()), 1);
  EXPECT_EQ(plc_reg[kRegArea + 800], 0x3C);
}

TEST_F(EtnIoTest, BootpAnswersConfiguredMacsOnly) {
  start({kNode});
  // Bound to the node's configured address, where the answer is sent.
  int fd = eip::Udp(kHead, BOOTP_CLIENT_PORT);
  auto request = [&](const uint8_t* mac, size_t size) {
    Bytes8 q(size, 0);
    q[0] = BOOTP_REQUEST;
    q[1] = 1;
    q[2] = 6;
    // Offset 28 is the client hardware address, by which the server finds the node.
    std::memcpy(&q[28], mac, 6);
    eip::SendTo(fd, q, INADDR_LOOPBACK, BOOTP_SERVER_PORT);
    pass();
    return eip::Datagrams(fd);
  };
  auto a = request(kNode.mac, 300);
  ASSERT_EQ(a.size(), 1u);
  const Bytes8& r = a[0];
  ASSERT_EQ(r.size(), BOOTP_ANSWER);
  EXPECT_EQ(r[0], BOOTP_REPLY);
  EXPECT_EQ(Bytes8(r.begin() + 16, r.begin() + 20), (Bytes8{127, 0, 0, 5}));
  uint32_t own = Enet_IpInstance[0].ipAddress, mask = Enet_IpInstance[0].subnetMask;
  EXPECT_EQ(static_cast<uint32_t>(r[20]) << 24 | r[21] << 16 | r[22] << 8 | r[23], own);
  EXPECT_EQ(std::string(r.begin() + 44, r.begin() + 47), "VKT");
  // Options start at 240, after 236 fixed bytes and the 4-byte cookie: subnet mask, length 4, then
  // the end mark 255.
  EXPECT_EQ(r[240], 1);
  EXPECT_EQ(r[241], 4);
  EXPECT_EQ(static_cast<uint32_t>(r[242]) << 24 | r[243] << 16 | r[244] << 8 | r[245], mask);
  EXPECT_EQ(r[246], 255);
  // The server enters the client in the ARP table.
  EXPECT_NE(root_.readText("/sim/net/arp").find("127.0.0.5"), std::string::npos);

  // Differs from the configured address in the last byte alone.
  const uint8_t stranger[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x56};
  EXPECT_TRUE(request(stranger, 300).empty());
  EXPECT_TRUE(request(kNode.mac, 239).empty());  // shorter than a BOOTP message
  // The shortest accepted size. The cookie in these requests is zero, and they are answered all
  // the same.
  EXPECT_EQ(request(kNode.mac, 240).size(), 1u);
  ::close(fd);
}

}  // namespace
