// The real controller against datagram peers that misbehave, in a network
// namespace of the test's own: the ping service's target answers no echo
// request but sends other ICMP messages; two DHCP servers both answer the
// client's INFORM; an EGD producer sends short, foreign and bursts of PDUs
// and falls silent; a stray sender talks into a class 1 connection; garbage
// reaches the IEC discovery port among its requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../net/eip_client.h"
#include "iec_download.h"
#include "support/devroot.h"
#include "support/dhcp_peer.h"
#include "support/egd_pdu.h"
#include "support/far_end.h"
#include "support/email_section.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/sock_wait.h"
#include "support/t5_image.h"
#include "support/t5_link.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using pclient::ACK;
using Msg = std::vector<uint8_t>;

constexpr uint32_t kTarget = 0x7F000005u;  // the pinged host: 127.0.0.5
constexpr uint32_t kTargetReg = 3000, kResultReg = 3002;

uint16_t Checksum(const Msg& m) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < m.size(); i += 2) s += static_cast<uint32_t>(m[i] << 8 | m[i + 1]);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// An ICMP message of the given type and identifier, its checksum filled in.
Msg Icmp(uint8_t type, uint16_t id) {
  Msg m = {type, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0};
  uint16_t c = Checksum(m);
  m[2] = static_cast<uint8_t>(c >> 8);
  m[3] = static_cast<uint8_t>(c);
  return m;
}

// A raw ICMP socket of the test. Bound to no address it sees every ICMP
// message of the namespace; bound to one it sends from there.
class IcmpPeer {
 public:
  explicit IcmpPeer(uint32_t source = INADDR_ANY) {
    fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(source);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~IcmpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Waits for a message of `type` from `source`; its identifier, or -1 when
  // none came within the bound of a hung controller.
  int seen(uint8_t type, uint32_t source) {
    uint8_t b[1500];
    for (int looks = 0; looks < 100000; ++looks) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kHungMs) != 1) return -1;
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n < 20) continue;
      size_t h = 4u * (b[0] & 0x0F);
      uint32_t from = static_cast<uint32_t>(b[12]) << 24 | b[13] << 16 | b[14] << 8 | b[15];
      if (static_cast<size_t>(n) >= h + 8 && b[h] == type && from == source) return b[h + 4] << 8 | b[h + 5];
    }
    return -1;
  }
  void send(const Msg& m, uint32_t to) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(to);
    ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

 private:
  int fd_ = -1;
};

// The namespace's kernel answers no echo request while it lives: the
// pinged host is down as far as echo goes.
class EchoIgnored {
 public:
  EchoIgnored() {
    std::ifstream in(kPath);
    std::getline(in, old_);
    std::ofstream(kPath) << "1\n";
  }
  ~EchoIgnored() { std::ofstream(kPath) << (old_.empty() ? "0" : old_) << "\n"; }

 private:
  static constexpr const char* kPath = "/proc/sys/net/ipv4/icmp_echo_ignore_all";
  std::string old_;
};

class DatagramPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  // Downloads a program, `io` and the further tables, and runs.
  void start(PanelProcess& panel, const std::vector<uint8_t>& io,
             std::vector<std::pair<uint8_t, std::vector<uint8_t>>> more = {}) {
    ASSERT_FALSE(panel.registers().empty()) << panel.output();
    ASSERT_EQ(ConnectTool(&link_, &host_), "");
    more.insert(more.begin(), {{0, tables::LadderBody({tables::END}, 0)}, {5, io}});
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, more));
  }
  DevRoot root_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// The ping service pings R3000 every 30 s and puts the round trip into R3002.
// The target answers no echo request; while a request is outstanding (the
// clock held) it reports a closed port, sends an echo request of its own and
// an echo reply to another request: none of them is the reply, the result
// stays -1. Its reply to the request then counts.
TEST_F(DatagramPeersE2E, PingCountsOnlyTheTargetsReplyToItsRequest) {
  IcmpPeer watch, target(kTarget);
  ASSERT_TRUE(watch.ok() && target.ok());
  EchoIgnored down;
  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root_, o);
  PanelClockDriver clock(panel, 1000000);
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  r.rec({0x40000000u, 0, 0, 30000, 0, RegBit(kTargetReg), 32, RegBit(kResultReg), 32});
  ASSERT_NO_FATAL_FAILURE(start(panel, netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au))));
  ASSERT_EQ(host_->writeRegister(RegBit(kTargetReg), 32, {0x05, 0x00, 0x00, 0x7F}), ACK);

  int id = watch.seen(8, 0x7F000001u);
  ASSERT_GE(id, 0) << "no echo request reached the target";
  clock.setRate(0);
  auto result = [&] {
    panel.registers();  // a whole pass after what the target sent
    std::vector<uint16_t> regs = panel.registers();
    return regs.empty() ? 0u : static_cast<uint32_t>(regs[kResultReg] | regs[kResultReg + 1] << 16);
  };
  ASSERT_EQ(result(), 0xFFFFFFFFu);

  // A closed port: a datagram to the target's port 9 brings its ICMP error.
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(kTarget);
  ASSERT_EQ(::sendto(udp, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  ::close(udp);
  ASSERT_GE(watch.seen(3, kTarget), 0);
  EXPECT_EQ(result(), 0xFFFFFFFFu) << "an ICMP error counted as the reply";

  const struct {
    const char* what;
    Msg message;
  } others[] = {
      {"an echo request of the target", Icmp(8, 0x5151)},
      {"a reply to another request", Icmp(0, static_cast<uint16_t>(id + 1))},
  };
  for (const auto& m : others) {
    target.send(m.message, 0x7F000001u);
    ASSERT_GE(watch.seen(m.message[0], kTarget), 0);
    EXPECT_EQ(result(), 0xFFFFFFFFu) << m.what << " counted as the reply";
  }

  target.send(Icmp(0, static_cast<uint16_t>(id)), 0x7F000001u);
  ASSERT_GE(watch.seen(0, kTarget), 0);
  uint32_t roundTrip = result();
  EXPECT_NE(roundTrip, 0xFFFFFFFFu) << "the reply did not count";
  EXPECT_LT(roundTrip, 30000u);
  EXPECT_TRUE(panel.running()) << panel.output();
}

// DHCP on eth0, a veth end whose far end srv0 carries two servers: both
// answer the client's INFORM with an ACK (no address in it), the second
// after the client has stopped waiting. At the renewal 60 s later only the
// server's ACK to the renewing REQUEST counts: the lease keeps its address.
TEST_F(DatagramPeersE2E, ARenewalTakesOnlyAReplyThatCameAfterItsRequest) {
  std::string out;
  VethPairs pairs({"eth0"});
  ASSERT_EQ(RunCommand({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "srv0"}, &out), 0) << out;
  for (const char* end : {"eth0", "srv0"}) ASSERT_EQ(RunCommand({"ip", "link", "set", end, "up"}, &out), 0) << out;
  for (const char* end : {"eth0", "srv0"}) ASSERT_TRUE(sockwait::LinkActive(end)) << end;
  dhcppeer::Servers servers;
  ASSERT_TRUE(servers.ok());
  // Before the download eth0 has 192.168.10.10 from its address backup.
  Bytes backup;
  backup.u32(0).u32(0x12345678u).u32(0xC0A80A0Au).u32(0xFFFFFF00u).u32(0).u32(0);
  std::vector<uint8_t> image(106495, 0);
  std::copy(backup.vec().begin(), backup.vec().end(), image.begin());
  root_.writeFile("/mnt/cfg/bbram.dta", image);
  PanelProcess::Options o;
  o.manualClock = true;
  o.env = {"PANEL_NETNS=1"};
  PanelProcess panel(root_, o);
  PanelClockDriver clock(panel, 1000000);
  constexpr uint32_t kAddrReg = 3000;
  netconfig::Records r;
  r.rec({0x20000000u, 0, 0x200u | 1u << 29, 0, 0, 0, 16, 0, 16, RegBit(kAddrReg), 32, RegBit(kAddrReg + 2), 32,
         RegBit(kAddrReg + 4), 32});
  // The link listens on eth0's address, which goes once the configuration
  // with DHCP is in.
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::string error;
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] { return (error = pclient::Connect("dorix:192.168.10.10", &link_, &host_, kHungMs)).empty(); }))
      << error;
  ASSERT_EQ(host_->download(5, netconfig::IoTable(netconfig::Block(r, 0xC0A80A0Au))), ACK) << host_->lastError();
  auto address = [&] {
    panel.registers();  // a whole pass after what the servers sent
    std::vector<uint16_t> regs = panel.registers();
    return regs.empty() ? 0u : static_cast<uint32_t>(regs[kAddrReg] | regs[kAddrReg + 1] << 16);
  };
  constexpr uint32_t kLeased = 0xC0000205u;  // 192.0.2.5
  // A reply of `type` from 192.0.2.1: mask /24, router, a lease of an hour
  // renewed every 60 s.
  auto answer = [&](const dhcppeer::Servers::Heard& to, uint8_t type, uint32_t address) {
    dhcppeer::Msg o;
    for (const dhcppeer::Msg& x : {dhcppeer::Opt(53, {type}), dhcppeer::Opt(54, dhcppeer::Addr(0xC0000201u)),
                                   dhcppeer::Opt(1, {255, 255, 255, 0}), dhcppeer::Opt(51, dhcppeer::Addr(3600)),
                                   dhcppeer::Opt(58, dhcppeer::Addr(60)), dhcppeer::Msg{255}})
      o.insert(o.end(), x.begin(), x.end());
    servers.answer(to, address, o);
  };

  dhcppeer::Servers::Heard h;
  ASSERT_TRUE(servers.next(1, &h)) << panel.output();
  answer(h, 2, kLeased);
  ASSERT_TRUE(servers.next(3, &h));
  answer(h, 5, kLeased);
  ASSERT_TRUE(servers.next(8, &h));
  answer(h, 5, 0);
  answer(h, 5, 0);
  ASSERT_EQ(address(), kLeased);

  clock.setRate(100);  // the 60 s to the renewal pass in a moment
  ASSERT_TRUE(servers.next(3, &h));
  EXPECT_EQ(h.ciaddr, kLeased);
  clock.setRate(1);
  answer(h, 5, kLeased);
  ASSERT_TRUE(servers.next(8, &h)) << "no INFORM after the renewal";
  EXPECT_EQ(address(), kLeased) << "an earlier reply was taken for the renewal's";
  EXPECT_TRUE(panel.running()) << panel.output();
}

// An EGD PDU of `producer` (an IPv4 address) for exchange `id`: header, then data.
Msg EgdPdu(uint32_t producer, uint32_t id, uint16_t request, uint16_t status, const Msg& data) {
  return egd::Pdu(producer, id, request, status, data);
}

Msg Cut(Msg m, size_t length) {
  m.resize(length);
  return m;
}

// Exchange 45 consumed from 127.0.0.5 (group 9, time-out 500 ms): 8 bytes
// into R3010, its status in R3020. With the clock held, only whole PDUs of
// that producer and exchange reach the registers: a short one, a bare
// header, another producer's or another exchange's PDU change nothing; a
// longer one gives its first 8 bytes; the producer's status bit gives 3. A
// burst of foreign PDUs does not lose the producer's next one. Once the
// clock runs on with the producer silent, the status becomes 6 and the
// data stays; the next PDU gives 7, the one after 1.
TEST_F(DatagramPeersE2E, EgdConsumerTakesOnlyWholePdusOfItsProducer) {
  constexpr uint32_t kProducer = 0x7F000005u, kDataReg = 3010, kStatusReg = 3020;
  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root_, o);
  PanelClockDriver clock(panel, 1000000);
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  r.b.u32(0x80000001u).u32(45).u32(kProducer).u32(9).u32(500);
  r.b.u32(RegBit(kDataReg)).u32(8).u32(RegBit(kStatusReg)).u32(0x8000).u32(0).u32(0);
  ASSERT_NO_FATAL_FAILURE(start(panel, netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au))));

  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(18246);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](const Msg& m) {
    return ::sendto(udp, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(m.size());
  };
  struct Seen {
    Msg data;
    uint16_t status = 0xFFFF;
    bool operator==(const Seen&) const = default;
  };
  auto seen = [&] {
    panel.registers();  // a whole pass after what the producer sent
    std::vector<uint16_t> regs = panel.registers();
    Seen s;
    if (regs.empty()) return s;
    for (uint32_t w = kDataReg; w < kDataReg + 4; ++w)
      s.data.insert(s.data.end(), {uint8_t(regs[w]), uint8_t(regs[w] >> 8)});
    s.status = regs[kStatusReg];
    return s;
  };
  const Msg first = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  uint16_t request = 1;
  // The clock runs until the link is up and the exchange configured.
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] { return send(EgdPdu(kProducer, 45, request, 0, first)) && seen().data == first; }))
      << panel.output();
  clock.setRate(0);
  ++request;
  ASSERT_EQ(seen(), (Seen{first, 1}));

  const Msg other(8, 0xEE);
  const struct {
    const char* what;
    Msg pdu;
  } ignored[] = {
      {"a PDU 4 bytes short", EgdPdu(kProducer, 45, request++, 0, Msg(4, 0xEE))},
      {"a PDU one byte short", EgdPdu(kProducer, 45, request++, 0, Msg(7, 0xEE))},
      {"a bare 20-byte header", Cut(EgdPdu(kProducer, 45, request++, 0, other), 20)},
      {"another producer's PDU", EgdPdu(kProducer + 1, 45, request++, 0, other)},
      {"another exchange's PDU", EgdPdu(kProducer, 46, request++, 0, other)},
  };
  for (const auto& c : ignored) {
    ASSERT_TRUE(send(c.pdu));
    EXPECT_EQ(seen(), (Seen{first, 1})) << c.what << " changed the registers";
  }

  const Msg second = {1, 2, 3, 4, 5, 6, 7, 8};
  Msg longer = second;
  longer.insert(longer.end(), 100, 0xEE);
  ASSERT_TRUE(send(EgdPdu(kProducer, 45, request++, 0x0002, second)));
  EXPECT_EQ(seen(), (Seen{second, 3})) << "the producer's status bit";
  ASSERT_TRUE(send(EgdPdu(kProducer, 45, request++, 0, longer)));
  EXPECT_EQ(seen(), (Seen{second, 1})) << "a longer PDU";

  // A burst of another producer's PDUs that fills the receive queue (128
  // deep) with the producer's PDU last.
  const Msg third = {9, 9, 8, 8, 7, 7, 6, 6};
  for (int n = 0; n < 127; ++n) ASSERT_TRUE(send(EgdPdu(kProducer + 1, 45, static_cast<uint16_t>(n), 0, other)));
  ASSERT_TRUE(send(EgdPdu(kProducer, 45, request++, 0, third)));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return seen().data == third; }))
      << "the producer's PDU was lost in the burst";
  EXPECT_EQ(seen(), (Seen{third, 1}));

  // The producer falls silent while the clock runs on.
  clock.setRate(1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return seen().status == 6; })) << panel.output();
  clock.setRate(0);
  EXPECT_EQ(seen(), (Seen{third, 6})) << "a time-out changed the data";
  ASSERT_TRUE(send(EgdPdu(kProducer, 45, request++, 0, first)));
  EXPECT_EQ(seen(), (Seen{first, 7})) << "the first PDU after the time-out";
  ASSERT_TRUE(send(EgdPdu(kProducer, 45, request++, 0, second)));
  EXPECT_EQ(seen(), (Seen{second, 1}));
  ::close(udp);
  EXPECT_TRUE(panel.running()) << panel.output();
}

// A class 1 connection that consumes 4 bytes into R3030 (the EtherNet/IP
// status word in R3034) from an originator at 127.0.0.5, O->T every 100 ms
// with a time-out of 400 ms. With the clock held: a datagram that names
// another connection, a repeated or older sequence number, one byte short
// or long: none reaches the registers, and the originator's next datagram
// does. A stray sender that keeps naming another connection does not keep
// the connection alive once its originator has fallen silent: the
// connection times out and closes.
TEST_F(DatagramPeersE2E, ClassOneConsumerTakesOnlyItsConnectionsDatagrams) {
  constexpr uint32_t kOriginator = 0x7F000005u, kDataReg = 3030, kStatusReg = 3034, kOtId = 0x31000001u;
  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root_, o);
  PanelClockDriver clock(panel, 1000000);
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  r.rec({0x10000000u, 0, 0, 0, 0, RegBit(kDataReg), 4});
  r.rec({0x30000000u, 0, 0, 0, 0, RegBit(kStatusReg), 2});
  ASSERT_NO_FATAL_FAILURE(start(panel, netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au))));

  int session = -1;
  std::vector<uint8_t> a;
  auto exchange = [&](const std::vector<uint8_t>& m, size_t want) {
    timeval tv = {static_cast<time_t>(kHungMs / 1000), 0};
    ::setsockopt(session, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(session, m.data(), m.size(), MSG_NOSIGNAL);
    std::vector<uint8_t> out;
    uint8_t b[2048];
    while (out.size() < want) {
      ssize_t n = ::recv(session, b, sizeof b, 0);
      if (n <= 0) break;
      out.insert(out.end(), b, b + n);
    }
    return out;
  };
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    if (session >= 0) ::close(session);
    session = eip::ConnectFrom(kOriginator, 44818);
    return exchange(eip::Encap(0x65, {1, 0, 0, 0}), 28).size() == 28;
  })) << panel.output();
  eip::Open open;
  open.otId = kOtId;
  open.otParams = 0x4000 | (4 + 6);
  open.otRpi = 100000;
  a = exchange(eip::RR(eip::ForwardOpen(open)), 24 + 16 + 30);
  ::close(session);
  ASSERT_GE(a.size(), 24u + 16u + 3u);
  ASSERT_EQ(a[24 + 16 + 2], 0) << "Forward Open refused";

  int udp = eip::Udp(kOriginator, 0);
  auto seen = [&] {
    panel.registers();  // a whole pass after what was sent
    std::vector<uint16_t> regs = panel.registers();
    std::vector<uint8_t> d;
    if (regs.empty()) return std::make_pair(d, uint16_t{0xFFFF});
    for (uint32_t w = kDataReg; w < kDataReg + 2; ++w) d.insert(d.end(), {uint8_t(regs[w]), uint8_t(regs[w] >> 8)});
    return std::make_pair(d, regs[kStatusReg]);
  };
  const std::vector<uint8_t> first = {0xA1, 0xB2, 0xC3, 0xD4}, other = {0xEE, 0xEE, 0xEE, 0xEE};
  uint32_t seq = 1;
  clock.setRate(0);
  eip::SendTo(udp, eip::OtDatagram(kOtId, seq++, 0, first), INADDR_LOOPBACK, 2222);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return seen().first == first; })) << panel.output();
  EXPECT_EQ(seen().second, 1) << "one I/O connection";

  std::vector<uint8_t> shortOne = eip::OtDatagram(kOtId, seq, 0, other), longOne = shortOne;
  shortOne.pop_back();
  longOne.push_back(0xEE);
  const struct {
    const char* what;
    std::vector<uint8_t> datagram;
  } ignored[] = {
      {"another connection's datagram", eip::OtDatagram(kOtId + 1, seq + 1000, 0, other)},
      {"a repeated sequence number", eip::OtDatagram(kOtId, seq - 1, 0, other)},
      {"an older sequence number", eip::OtDatagram(kOtId, seq - 2, 0, other)},
      {"a datagram one byte short", shortOne},
      {"a datagram one byte long", longOne},
  };
  for (const auto& c : ignored) {
    eip::SendTo(udp, c.datagram, INADDR_LOOPBACK, 2222);
    EXPECT_EQ(seen().first, first) << c.what << " reached the registers";
  }
  const std::vector<uint8_t> second = {1, 2, 3, 4};
  eip::SendTo(udp, eip::OtDatagram(kOtId, seq++, 0, second), INADDR_LOOPBACK, 2222);
  EXPECT_EQ(seen().first, second) << "the originator's next datagram was dropped";

  // The originator falls silent; a stray sender goes on naming another
  // connection while the clock runs.
  int stray = eip::Udp(kOriginator + 1, 0);
  clock.setRate(1);
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    eip::SendTo(stray, eip::OtDatagram(kOtId + 1, seq++, 0, other), INADDR_LOOPBACK, 2222);
    return seen().second == 0;
  })) << "the stray sender kept the connection alive";
  EXPECT_EQ(seen().first, second);
  ::close(stray);
  ::close(udp);
  EXPECT_TRUE(panel.running()) << panel.output();
}

// The IEC discovery port of a controller that runs an IEC application, its
// programming link handed to the workbench: of an empty datagram, "disc"
// with a line end or a NUL, in capitals, cut short, or followed by 300
// bytes, none is answered; "disc" sent after them is.
TEST_F(DatagramPeersE2E, DiscoveryAnswersOnlyItsRequestAmongGarbage) {
  PanelProcess panel(root_);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  ASSERT_EQ(ConnectTool(&link_, &host_), "");
  t5img::App app;
  app.name = "Count";
  app.init16 = {{2, 0}, {3, 1}};
  app.programs = {{{355, 2, 2, 3, 68}}};  // INT 2 += 1 every cycle
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*host_, t5img::AppBlock(t5img::Image(app), t5img::Bindings({}))));
  ASSERT_TRUE(host_->request(38, {}).is(ACK)) << host_->lastError();
  const std::string reply = "disc:1100,9000,T5";  // once the workbench listener is open
  ASSERT_TRUE(PanelProcess::waitFor([&] { return t5link::Discover("disc") == reply; })) << panel.output();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(11173);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](const std::string& d) {
    ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), std::ssize(d));
  };
  // What waits for this socket now.
  auto answers = [&] {
    std::vector<std::string> got;
    char b[512];
    ssize_t n;
    while ((n = ::recv(fd, b, sizeof b, MSG_DONTWAIT)) >= 0) got.emplace_back(b, static_cast<size_t>(n));
    return got;
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::string& garbage : {std::string(), std::string("disc\n"), std::string("DISC"), std::string("dis"),
                                       std::string("disc") + std::string(300, 'x'), std::string("disc\0", 5)})
      send(garbage);
    send("disc");
    // One datagram is served per pass, in order: once a request from another
    // socket is answered, every answer to this one's has come.
    ASSERT_EQ(t5link::Discover("disc"), reply) << "round " << round;
    EXPECT_EQ(answers(), std::vector<std::string>{reply}) << "round " << round;
  }
  ::close(fd);
  EXPECT_TRUE(panel.running()) << panel.output();
}

}  // namespace
