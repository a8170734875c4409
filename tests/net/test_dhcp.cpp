// DHCP client against a server of the test's own on the far end of a veth
// pair in the test's network namespace.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>

#include <cstdlib>
#include <vector>

#include "core/tables/mac_id.h"
#include "net/dhcpClient.h"
#include "net_fixture.h"
#include "support/run_cmd.h"
#include "support/sock_wait.h"

namespace {

constexpr uint32_t kServer = 0xC0000201u, kOffered = 0xC0000205u;  // 192.0.2.1, .5

uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}
// One's-complement Internet checksum over big-endian 16-bit words, carries folded back in. With
// the checksum field still zero it gives the value to store; over a header that already holds a
// right checksum it gives 0, which is how next() checks the client. A reply of 306 bytes sums to
// 0x34842, folds to 0x4845 and stores 0xB7BA.
uint16_t Sum(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (n & 1) s += uint32_t(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

struct Seen {
  uint32_t destination = 0, ciaddr = 0, xid = 0;
  uint16_t flags = 0;
  std::vector<std::vector<uint8_t>> options;  // code, then the value
  // Option 53 is the message type; 0 stands for a message without one.
  int type() const { return find(53).empty() ? 0 : find(53)[0]; }
  // The first option with this code wins. An absent option and one with an empty value both come
  // back empty.
  std::vector<uint8_t> find(uint8_t code) const {
    for (const auto& o : options)
      if (o[0] == code) return std::vector<uint8_t>(o.begin() + 1, o.end());
    return {};
  }
};

class DhcpTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it has to be looked
    // for here as well as the skip.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string out;
    // The namespace belongs to the process, so the pair may still be there from an earlier test;
    // adding it again would fail.
    if (if_nametoindex("eth0") == 0) {
      ASSERT_EQ(RunCommand({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "srv0"}, &out), 0) << out;
    }
    RunCommand({"ip", "link", "set", "eth0", "up"}, &out);
    RunCommand({"ip", "link", "set", "srv0", "up"}, &out);
    // A veth end has carrier only while both ends are up, so both are set up first and then waited
    // for.
    for (const char* end : {"eth0", "srv0"}) ASSERT_TRUE(sockwait::LinkActive(end)) << end;
    ::setenv("PANEL_NETNS", "1", 1);
    PLAT_NetInit();
    // SOCK_DGRAM on a packet socket strips the Ethernet header: frames read here start at the IP
    // header, and reply() builds from there too.
    server_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_IP));
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_IP);
    a.sll_ifindex = static_cast<int>(if_nametoindex("srv0"));
    ASSERT_EQ(::bind(server_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::snprintf(ip_.name, sizeof ip_.name, "eth0");
    // Hardware address 02:03:04:05:06:07, the one reply() puts in by default. Change both
    // together, or the client passes over the server's answers.
    for (int i = 0; i < 6; ++i) tinyImage[8 + i] = static_cast<uint8_t>(0x02 + i);
    ASSERT_EQ(dhcpInit(&ip_, 1), NX_SUCCESS);
  }
  void TearDown() override {
    if (server_ >= 0) ::close(server_);
    ::unsetenv("PANEL_NETNS");
    // Follows the unsetenv just as the call in SetUp follows the setenv; keep that order.
    PLAT_NetInit();
    NetTest::TearDown();
  }
  // Scans until the server sees a client message (bounded).
  bool next(Seen* s, int wanted = 1) {
    for (int i = 0; i < 2000; ++i) {
      dhcpScan(wanted, 0);
      pollfd p{server_, POLLIN, 0};
      // The first ten looks do not wait, the later ones wait up to 1 ms each, so a silent client
      // costs about two seconds before false.
      if (::poll(&p, 1, i < 10 ? 0 : 1) <= 0) continue;
      uint8_t f[1600];
      ssize_t n = ::recv(server_, f, sizeof f, 0);
      // At least 20 bytes of IP header, 8 of UDP and 240 of fixed DHCP part with its cookie;
      // protocol UDP, low byte of the destination port 67. The fixed offsets take the IP header to
      // be without options.
      if (n < 28 + 240 || f[9] != 17 || f[23] != 67) continue;
      const uint8_t* m = f + 28;
      *s = Seen{};
      s->destination = Get32(f + 16);
      s->xid = Get32(m + 4);
      s->flags = static_cast<uint16_t>(m[10] << 8 | m[11]);
      s->ciaddr = Get32(m + 12);
      EXPECT_EQ(Sum(f, 20), 0) << "header checksum";
      // Options are code, length, value up to the end mark 255. The length byte is dropped: 53 1 1
      // at offset 240 is kept as {53, 1} and the walk goes on at 243.
      for (size_t p = 240; p < static_cast<size_t>(n - 28) && m[p] != 255;) {
        std::vector<uint8_t> o = {m[p]};
        o.insert(o.end(), m + p + 2, m + p + 2 + m[p + 1]);
        s->options.push_back(o);
        p += 2u + m[p + 1];
      }
      return true;
    }
    return false;
  }
  // A reply to the client (xid 1, its hardware address), or with another
  // xid or hardware address (first byte) to another client.
  void reply(uint8_t type, bool renewal = false, uint8_t xid = 1, uint8_t hardware = 0x02, uint32_t lease = 3600) {
    std::vector<uint8_t> m(240, 0);
    m[0] = 2; m[1] = 1; m[2] = 6;
    m[7] = xid;
    // The address offered, the same as kOffered.
    m[16] = 192; m[17] = 0; m[18] = 2; m[19] = 5;
    for (int i = 0; i < 6; ++i) m[28 + i] = static_cast<uint8_t>(hardware + i);
    // The DHCP magic cookie; the options start right behind it.
    m[236] = 99; m[237] = 130; m[238] = 83; m[239] = 99;
    auto opt = [&](uint8_t code, std::vector<uint8_t> v) {
      m.push_back(code);
      m.push_back(static_cast<uint8_t>(v.size()));
      m.insert(m.end(), v.begin(), v.end());
    };
    opt(53, {type});
    opt(1, {255, 255, 255, 0});
    opt(3, {192, 0, 2, 1});
    opt(6, {192, 0, 2, 53, 192, 0, 2, 54});
    opt(51, {static_cast<uint8_t>(lease >> 24), static_cast<uint8_t>(lease >> 16), static_cast<uint8_t>(lease >> 8),
             static_cast<uint8_t>(lease)});
    opt(54, {192, 0, 2, 1});
    // Renewal time of 60 s; without this option the client falls back on its own 300 s.
    if (renewal) opt(58, {0, 0, 0, 60});
    m.push_back(255);
    // IP header with total length and checksum left zero; both are filled in below, the length
    // first because the checksum covers it.
    std::vector<uint8_t> d = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0};
    Put32(d, kServer);
    Put32(d, 0xFFFFFFFFu);
    size_t udp = 8 + m.size();
    // Ports 67 to 68. A zero UDP checksum means none was computed, which IPv4 allows.
    d.insert(d.end(), {0, 67, 0, 68, static_cast<uint8_t>(udp >> 8), static_cast<uint8_t>(udp), 0, 0});
    d.insert(d.end(), m.begin(), m.end());
    d[2] = static_cast<uint8_t>(d.size() >> 8);
    d[3] = static_cast<uint8_t>(d.size());
    uint16_t h = Sum(d.data(), 20);
    d[10] = static_cast<uint8_t>(h >> 8);
    d[11] = static_cast<uint8_t>(h);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_IP);
    to.sll_ifindex = static_cast<int>(if_nametoindex("srv0"));
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xFF, 6);
    ASSERT_EQ(::sendto(server_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  // Takes the client through DISCOVER, OFFER, REQUEST and ACK.
  void lease(bool renewal = false, uint32_t seconds = 3600) {
    Seen s;
    ASSERT_TRUE(next(&s));
    ASSERT_EQ(s.type(), DHCP_DISCOVER);
    reply(DHCP_OFFER, renewal, 1, 0x02, seconds);
    ASSERT_TRUE(next(&s));
    ASSERT_EQ(s.type(), DHCP_REQUEST);
    reply(DHCP_ACK, renewal, 1, 0x02, seconds);
    ASSERT_TRUE(next(&s));
    ASSERT_EQ(s.type(), DHCP_INFORM);
  }
  NxIpInstance ip_{};
  int server_ = -1;
};

TEST_F(DhcpTest, DiscoverOfferRequestAckThenInform) {
  const std::vector<uint8_t> mac = {1, 2, 3, 4, 5, 6, 7};
  Seen s;
  ASSERT_TRUE(next(&s));
  EXPECT_EQ(s.type(), DHCP_DISCOVER);
  // The broadcast flag: the client has no address yet to be answered at.
  EXPECT_EQ(s.flags, 0x8000);
  EXPECT_EQ(s.xid, 1u);
  EXPECT_EQ(s.destination, 0xFFFFFFFFu);
  EXPECT_EQ(s.find(61), mac);
  EXPECT_EQ(s.find(55), (std::vector<uint8_t>{1, 3, 6}));
  EXPECT_EQ(s.options[0][0], 53);
  int busy = 0;
  getFromDhcp(0, DHCP_ADDRESS, &busy);
  EXPECT_EQ(busy, 1);
  reply(DHCP_OFFER);
  ASSERT_TRUE(next(&s));
  EXPECT_EQ(s.type(), DHCP_REQUEST);
  EXPECT_EQ(s.flags, 0);
  EXPECT_EQ(s.find(50), (std::vector<uint8_t>{192, 0, 2, 5}));
  EXPECT_EQ(s.find(54), (std::vector<uint8_t>{192, 0, 2, 1}));
  reply(DHCP_ACK);
  ASSERT_TRUE(next(&s));
  EXPECT_EQ(s.type(), DHCP_INFORM);
  EXPECT_EQ(s.ciaddr, kOffered);
  EXPECT_EQ(getFromDhcp(0, DHCP_ADDRESS, &busy), kOffered);
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(getFromDhcp(0, DHCP_MASK, &busy), 0xFFFFFF00u);
  EXPECT_EQ(getFromDhcp(0, DHCP_ROUTER, &busy), kServer);
  EXPECT_EQ(getFromDhcp(0, DHCP_DNS, &busy), 0xC0000235u);
}

// Replies to another client on the segment (another xid, or another
// hardware address: a second controller's exchange) are passed over. Each
// one restarted the exchange, and two controllers set each other's DISCOVERs
// off without end.
TEST_F(DhcpTest, RepliesToAnotherClientArePassedOver) {
  Seen s;
  ASSERT_TRUE(next(&s));
  ASSERT_EQ(s.type(), DHCP_DISCOVER);
  for (int i = 0; i < 4; ++i) {
    // Odd rounds have the right xid but another hardware address, even rounds only another xid, so
    // each check is tried alone.
    if (i % 2) reply(DHCP_OFFER, false, 1, 0x12);
    else reply(DHCP_OFFER, false, 7);
    for (int k = 0; k < 20; ++k) dhcpScan(1, 0);
  }
  pollfd p{server_, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the client sent again for another client's reply";
  // The client's own offer is still accepted, so the exchange was left open and not merely silent.
  reply(DHCP_OFFER);
  ASSERT_TRUE(next(&s));
  EXPECT_EQ(s.type(), DHCP_REQUEST);
}

TEST_F(DhcpTest, RenewalEvery300SecondsWithoutOption58AndNakRestarts) {
  lease();
  // The INFORM's reply wait ends after 6 s; the renewal timer starts then.
  advanceCounts(DHCP_REPLY_TICKS);
  // Scans with the clock at rest, so that the wait is seen to end and the renewal timer starts
  // before time moves on.
  dhcpScan(1, 0);
  dhcpScan(1, 0);
  // 10000 counts make a second; this stops one count short of 300 s.
  advanceCounts(300 * 10000 - 1);
  for (int i = 0; i < 20; ++i) dhcpScan(1, 0);
  pollfd p{server_, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing before 300 s";
  advanceCounts(1);
  Seen s;
  ASSERT_TRUE(next(&s));
  EXPECT_EQ(s.type(), DHCP_REQUEST);
  EXPECT_EQ(s.ciaddr, kOffered);
  // A renewal goes straight to the server that gave the lease, with the address in ciaddr and no
  // server identifier option.
  EXPECT_EQ(s.destination, kServer);
  EXPECT_TRUE(s.find(54).empty());
  reply(DHCP_NAK);
  // The new exchange waits out the reply time of the refused one.
  for (int i = 0; i < 20; ++i) dhcpScan(1, 0);
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a DISCOVER before the refused request's reply time passed";
  advanceCounts(DHCP_REPLY_TICKS);
  ASSERT_TRUE(next(&s));
  EXPECT_EQ(s.type(), DHCP_DISCOVER);
}

TEST_F(DhcpTest, LinkDownReleasesTheLease) {
  lease();
  advanceCounts(DHCP_REPLY_TICKS);
  Seen s;
  // Scanning with wanted 0 is what makes the client give the lease back.
  ASSERT_TRUE(next(&s, 0));
  EXPECT_EQ(s.type(), DHCP_RELEASE);
  EXPECT_EQ(s.destination, kServer);
  EXPECT_EQ(s.find(54), (std::vector<uint8_t>{192, 0, 2, 1}));
  int busy = 0;
  EXPECT_EQ(getFromDhcp(0, DHCP_ADDRESS, &busy), 0u);
}

// A lease without an end (all ones) is renewed every 300 s and never given
// up for want of an answer: the REQUEST goes out again a minute later.
TEST_F(DhcpTest, AnEndlessLeaseOutlastsUnansweredRenewals) {
  lease(false, 0xFFFFFFFFu);
  advanceCounts(DHCP_REPLY_TICKS);
  dhcpScan(1, 0);
  dhcpScan(1, 0);
  advanceCounts(300 * 10000);
  Seen s;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(next(&s)) << "round " << round;
    EXPECT_EQ(s.type(), DHCP_REQUEST);
    EXPECT_EQ(s.ciaddr, kOffered);
    advanceCounts(DHCP_REPLY_TICKS);
    for (int i = 0; i < 5; ++i) dhcpScan(1, 0);
    // Starts at 1 so that the 0 expected below must come from the call.
    int busy = 1;
    EXPECT_EQ(getFromDhcp(0, DHCP_ADDRESS, &busy), kOffered) << "round " << round;
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(dhcpLeaseLost(0), 0);
    // With the reply time already advanced, this brings the clock to exactly one retry interval
    // after the last REQUEST.
    advanceCounts(DHCP_RENEW_RETRY_TICKS - DHCP_REPLY_TICKS);
  }
}

}  // namespace
