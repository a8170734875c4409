// The real controller's DHCP and DNS clients against servers that misbehave,
// in a network namespace of the test's own. DHCP: eth0 is a veth end whose
// far end srv0 carries the test's servers, which read the client's messages
// and answer with crafted frames. DNS: a name server on loopback that holds
// an answer back while the MQTT connection that asked goes away. The clock
// is the manual one, held while a test looks at what the client did and did
// not send.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/dhcp_peer.h"
#include "support/email_section.h"
#include "support/far_end.h"
#include "support/mqtt_table.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"
#include "support/wire_count.h"

namespace {

using pclient::ACK;
using Msg = std::vector<uint8_t>;
using dhcppeer::Addr;
using dhcppeer::Opt;
using Servers = dhcppeer::Servers;

constexpr uint8_t kDiscover = 1, kOffer = 2, kRequest = 3, kAck = 5, kNak = 6, kInform = 8;
constexpr uint32_t kServerA = 0xC0000201u, kServerB = 0xC0000202u;  // 192.0.2.1, .2
constexpr uint32_t kLeased = 0xC0000205u, kOther = 0xC0000207u;     // 192.0.2.5, .7
constexpr uint32_t kAddrReg = 3000;                                 // address, mask, router: 32 bits each
constexpr uint32_t kStatusReg = 3010;                               // eth0's status word
constexpr uint64_t kSecond = 1000000000ull;

// The usual options of a reply: type, server id, mask /24, router, lease.
Msg Options(uint8_t type, uint32_t server = kServerA, uint32_t lease = 3600) {
  Msg m;
  for (const Msg& o : {Opt(53, {type}), Opt(54, Addr(server)), Opt(1, {255, 255, 255, 0}), Opt(3, Addr(kServerA)),
                       Opt(51, Addr(lease))})
    m.insert(m.end(), o.begin(), o.end());
  return m;
}

class DhcpPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    pairs_ = std::make_unique<VethPairs>(std::vector<std::string>{"eth0"});
    std::string out;
    ASSERT_EQ(RunCommand({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "srv0"}, &out), 0) << out;
    for (const char* end : {"eth0", "srv0"}) ASSERT_EQ(RunCommand({"ip", "link", "set", end, "up"}, &out), 0) << out;
    for (const char* end : {"eth0", "srv0"}) ASSERT_TRUE(sockwait::LinkActive(end)) << end;
    servers_ = std::make_unique<Servers>();
    ASSERT_TRUE(servers_->ok());
    // Before the download eth0 has 192.168.10.10 from its address backup.
    Bytes backup;
    backup.u32(0).u32(0x12345678u).u32(0xC0A80A0Au).u32(0xFFFFFF00u).u32(0).u32(0);
    std::vector<uint8_t> image(106495, 0);
    std::copy(backup.vec().begin(), backup.vec().end(), image.begin());
    root_.writeFile("/mnt/cfg/bbram.dta", image);
    PanelProcess::Options o;
    o.manualClock = true;
    o.env = {"PANEL_NETNS=1"};
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    // DHCP on eth0; its status word into R3010, its address, mask and router
    // into R3000, R3002, R3004.
    netconfig::Records r;
    r.rec({0x20000000u, 0, 0x200u | 1u << 29, 0, 0, 0, 16, RegBit(kStatusReg), 16, RegBit(kAddrReg), 32,
           RegBit(kAddrReg + 2), 32,
           RegBit(kAddrReg + 4), 32});
    std::string error;
    ASSERT_TRUE(PanelProcess::waitFor(
        [&] { return (error = pclient::Connect("dorix:192.168.10.10", &link_, &host_, kHungMs)).empty(); }))
        << error;
    ASSERT_EQ(host_->download(5, netconfig::IoTable(netconfig::Block(r, 0xC0A80A0Au))), ACK) << host_->lastError();
    ASSERT_TRUE(servers_->next(kDiscover, &h_)) << panel_->output();
    // From here the clock moves only by the test's steps.
    clock_->setRate(0);
  }
  void TearDown() override {
    clock_.reset();
    host_.reset();
    link_.reset();
    panel_.reset();
    servers_.reset();
    pairs_.reset();
  }
  // Whole passes after what the servers sent: the client reads one reply
  // a pass.
  void passes(int n = 2) {
    for (int k = 0; k <= n; ++k) panel_->registers();
  }
  // Address, mask and router as the registers hold them.
  std::vector<uint32_t> leased() {
    std::vector<uint16_t> regs = panel_->registers();
    std::vector<uint32_t> v;
    for (uint32_t k = 0; k < 3 && regs.size() > kAddrReg + 5; ++k)
      v.push_back(static_cast<uint32_t>(regs[kAddrReg + 2 * k] | regs[kAddrReg + 2 * k + 1] << 16));
    return v;
  }
  uint16_t status() {
    std::vector<uint16_t> regs = panel_->registers();
    return regs.size() > kStatusReg ? regs[kStatusReg] : uint16_t{0};
  }
  // eth0's IPv4 addresses as the host lists them.
  static std::string eth0() {
    std::string out;
    RunCommand({"ip", "-4", "addr", "show", "dev", "eth0"}, &out);
    return out;
  }
  // The far end of eth0's cable: the link goes down and up with it.
  static void cable(bool in) {
    std::string out;
    ASSERT_EQ(RunCommand({"ip", "link", "set", "srv0", in ? "up" : "down"}, &out), 0) << out;
  }
  // Moves the clock by `seconds` in steps of one, each seen by a pass.
  void advance(int seconds) {
    for (int s = 0; s < seconds; ++s) {
      panel_->advanceClock(kSecond);
      panel_->registers();
    }
  }

  DevRoot root_;
  std::unique_ptr<VethPairs> pairs_;
  std::unique_ptr<Servers> servers_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
  Servers::Heard h_;  // the client's last message
};

// A server that refuses every REQUEST at once: the exchange starts again
// only once the refused request's reply time (6 s) has passed. It started
// again in the next pass, so such a server was sent a DISCOVER and a REQUEST
// every few passes.
TEST_F(DhcpPeersE2E, ARefusedRequestIsAskedAgainOnlyAfterItsReplyTime) {
  for (int round = 0; round < 2; ++round) {
    servers_->answer(h_, kLeased, Options(kOffer));
    ASSERT_TRUE(servers_->next(kRequest, &h_)) << "round " << round;
    servers_->answer(h_, 0, Opt(53, {kNak}));
    passes();
    EXPECT_EQ(servers_->waiting(), std::vector<uint8_t>{}) << "round " << round << ": asked again at once";
    advance(6);
    ASSERT_TRUE(servers_->next(kDiscover, &h_)) << "round " << round;
  }
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// Offers and acknowledgements of an address no host can hold are passed
// over: the client asked for 0.0.0.0 or the broadcast and, acknowledged,
// took it onto eth0. The wait goes on and a sound reply is then taken.
TEST_F(DhcpPeersE2E, AnAddressNoHostCanHoldIsNeverTaken) {
  const uint32_t bad[] = {0, 0xFFFFFFFFu, 0x7F000001u, 0xE0000005u, 0x00000005u};
  for (uint32_t a : bad) servers_->answer(h_, a, Options(kOffer));
  passes(6);
  EXPECT_EQ(servers_->waiting(), std::vector<uint8_t>{}) << "a REQUEST for an address no host can hold";
  servers_->answer(h_, kLeased, Options(kOffer));
  ASSERT_TRUE(servers_->next(kRequest, &h_));
  EXPECT_EQ(h_.requested, Addr(kLeased));
  for (uint32_t a : bad) servers_->answer(h_, a, Options(kAck));
  passes(6);
  EXPECT_EQ(servers_->waiting(), std::vector<uint8_t>{}) << "an ACK of an address no host can hold was taken";
  servers_->answer(h_, kLeased, Options(kAck));
  ASSERT_TRUE(servers_->next(kInform, &h_));
  passes();
  EXPECT_EQ(leased(), (std::vector<uint32_t>{kLeased, 0xFFFFFF00u, kServerA}));
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// Two servers answer the DISCOVER; the second one's offer comes while the
// REQUEST for the first waits for its ACK. It is passed over: taking it sent
// a REQUEST naming the second server, and the first one's ACK was dropped.
TEST_F(DhcpPeersE2E, ASecondOfferDoesNotTakeThePlaceOfTheRequest) {
  Servers::Heard discover = h_;
  servers_->answer(discover, kLeased, Options(kOffer, kServerA));
  ASSERT_TRUE(servers_->next(kRequest, &h_));
  EXPECT_EQ(h_.requested, Addr(kLeased));
  servers_->answer(discover, kOther, Options(kOffer, kServerB));
  passes();
  EXPECT_EQ(servers_->waiting(), std::vector<uint8_t>{}) << "the second offer was asked for";
  servers_->answer(h_, kLeased, Options(kAck, kServerA));
  ASSERT_TRUE(servers_->next(kInform, &h_));
  passes();
  EXPECT_EQ(leased().at(0), kLeased);
}

// Replies whose options are cut short, run past the message, carry no end
// option, pad the rest of the message, or have a mask and a router of the
// wrong length: the client reads within the bytes received and goes on. A
// reply whose type is cut short is of no use (the exchange starts again
// after the reply time); a mask or router of a wrong length is not taken,
// the offer's stands.
TEST_F(DhcpPeersE2E, BrokenOptionsAreReadWithinTheMessage) {
  servers_->answer(h_, kLeased, {53});
  passes();
  EXPECT_EQ(servers_->waiting(), std::vector<uint8_t>{});
  advance(6);
  ASSERT_TRUE(servers_->next(kDiscover, &h_));
  Msg padded = Options(kOffer);
  padded.resize(padded.size() + 250, 0);  // pads to the end, no end option
  servers_->answer(h_, kLeased, padded);
  ASSERT_TRUE(servers_->next(kRequest, &h_));
  Msg broken = Opt(53, {kAck});
  for (const Msg& o : {Opt(1, {255, 0, 0}), Opt(3, {10, 0}), Msg{1, 200, 255, 255}})  // the last runs past the end
    broken.insert(broken.end(), o.begin(), o.end());
  servers_->answer(h_, kLeased, broken);
  ASSERT_TRUE(servers_->next(kInform, &h_));
  passes();
  EXPECT_EQ(leased(), (std::vector<uint32_t>{kLeased, 0xFFFFFF00u, kServerA}));
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A lease of 60 s without a renewal time: the client renews at half the
// lease, before it ends. It renewed after the 300 s default, holding the
// address four minutes after the server could give it to another host.
TEST_F(DhcpPeersE2E, AShortLeaseIsRenewedBeforeItEnds) {
  servers_->answer(h_, kLeased, Options(kOffer, kServerA, 60));
  ASSERT_TRUE(servers_->next(kRequest, &h_));
  servers_->answer(h_, kLeased, Options(kAck, kServerA, 60));
  ASSERT_TRUE(servers_->next(kInform, &h_));
  advance(29);
  EXPECT_EQ(servers_->waiting(), std::vector<uint8_t>{}) << "renewed before half the lease";
  advance(1);
  ASSERT_TRUE(servers_->next(kRequest, &h_)) << "no renewal within the lease";
  EXPECT_EQ(h_.ciaddr, kLeased);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// The cable pulled while the client asks (eth0 has no address then): the
// status word shows the link gone and eth0 holds the fallback address, /24.
// Plugged in again, the client asks afresh and takes its lease.
TEST_F(DhcpPeersE2E, ACablePulledWhileAskingIsSeenAndTakesTheFallback) {
  ASSERT_EQ(leased().at(0), 0u);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (status() & 0x100) != 0; })) << std::hex << status();
  ASSERT_NO_FATAL_FAILURE(cable(false));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (status() & 0x100) == 0; }))
      << "the word shows the link up: " << std::hex << status();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return eth0().find("192.168.254.128/24") != std::string::npos; }))
      << eth0();
  ASSERT_NO_FATAL_FAILURE(cable(true));
  ASSERT_TRUE(sockwait::LinkActive("eth0"));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (status() & 0x100) != 0; })) << std::hex << status();
  advance(6);
  ASSERT_TRUE(servers_->next(kDiscover, &h_)) << panel_->output();
  servers_->answer(h_, kLeased, Options(kOffer));
  ASSERT_TRUE(servers_->next(kRequest, &h_));
  servers_->answer(h_, kLeased, Options(kAck));
  ASSERT_TRUE(servers_->next(kInform, &h_));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return eth0().find("192.0.2.5/24") != std::string::npos; })) << eth0();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A lease whose mask is missing, cut short or not a mask at all: eth0 takes
// the address with the mask of its class, which also goes to the register.
// The address went onto eth0 with the mask 0 (every address on-link there,
// over every other route), or with a mask the host refuses, so eth0 stayed
// without an address while the registers showed the lease. Each case is a
// lease of its own: the renewal is refused and the client asks again.
TEST_F(DhcpPeersE2E, ALeaseWithoutAUsableMaskTakesTheMaskOfItsClass) {
  struct Case {
    uint32_t address;
    Msg mask;  // option 1 as sent, or none
    uint32_t expected;
    const char* shown;
  } cases[] = {{0x0A010203u, {}, 0xFF000000u, "10.1.2.3/8"},
               {0xAC100009u, Opt(1, {255, 0, 255, 0}), 0xFFFF0000u, "172.16.0.9/16"},
               {0xC0000205u, Opt(1, {255, 255, 255}), 0xFFFFFF00u, "192.0.2.5/24"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Msg options = Opt(53, {kOffer});
    for (const Msg& o : {Opt(54, Addr(kServerA)), Opt(51, Addr(20)), c.mask})
      options.insert(options.end(), o.begin(), o.end());
    servers_->answer(h_, c.address, options);
    ASSERT_TRUE(servers_->next(kRequest, &h_));
    options[2] = kAck;
    servers_->answer(h_, c.address, options);
    ASSERT_TRUE(servers_->next(kInform, &h_));
    passes();
    EXPECT_EQ(leased(), (std::vector<uint32_t>{c.address, c.expected, 0}));
    EXPECT_TRUE(PanelProcess::waitFor([&] { return eth0().find(c.shown) != std::string::npos; })) << eth0();
    // Renewed at half the lease, refused; asked again after the reply time.
    advance(10);
    ASSERT_TRUE(servers_->next(kRequest, &h_));
    servers_->answer(h_, 0, Opt(53, {kNak}));
    passes();
    advance(6);
    ASSERT_TRUE(servers_->next(kDiscover, &h_));
  }
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A server that never answers is asked again when the reply time (6 s) has
// passed by the clock, however many passes run meanwhile; one that answers
// every message twice gets one REQUEST and one INFORM.
TEST_F(DhcpPeersE2E, SilentAndDoubleAnswersAreTakenByTheClock) {
  passes(30);
  advance(5);
  EXPECT_EQ(servers_->waiting(), std::vector<uint8_t>{}) << "asked again before the reply time";
  advance(1);
  ASSERT_TRUE(servers_->next(kDiscover, &h_));
  for (int k = 0; k < 2; ++k) servers_->answer(h_, kLeased, Options(kOffer));
  ASSERT_TRUE(servers_->next(kRequest, &h_));
  for (int k = 0; k < 2; ++k) servers_->answer(h_, kLeased, Options(kAck));
  ASSERT_TRUE(servers_->next(kInform, &h_));
  passes(6);
  EXPECT_EQ(servers_->waiting(), std::vector<uint8_t>{});
  EXPECT_EQ(leased(), (std::vector<uint32_t>{kLeased, 0xFFFFFF00u, kServerA}));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return eth0().find("192.0.2.5/24") != std::string::npos; })) << eth0();
}

// A renewal the server does not answer: the lease holds until its end, the
// address stays on eth0 and in the registers, and the REQUEST is sent again
// a minute later; at the lease's end the address is given up and the client
// asks from the start. At the first unanswered renewal the registers showed
// 0.0.0.0 and the services of eth0 stopped while the lease ran, and once the
// lease had ended eth0 kept its address for good.
TEST_F(DhcpPeersE2E, AnUnansweredRenewalHoldsTheLeaseUntilItsEnd) {
  const std::vector<uint32_t> lease = {kLeased, 0xFFFFFF00u, kServerA};
  servers_->answer(h_, kLeased, Options(kOffer, kServerA, 200));
  ASSERT_TRUE(servers_->next(kRequest, &h_));
  servers_->answer(h_, kLeased, Options(kAck, kServerA, 200));
  ASSERT_TRUE(servers_->next(kInform, &h_));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return eth0().find("192.0.2.5/24") != std::string::npos; })) << eth0();
  advance(100);  // half the lease
  ASSERT_TRUE(servers_->next(kRequest, &h_));
  EXPECT_EQ(h_.ciaddr, kLeased);
  advance(7);
  EXPECT_EQ(leased(), lease) << "the lease was given up at an unanswered renewal";
  advance(52);
  EXPECT_EQ(servers_->waiting(), std::vector<uint8_t>{}) << "asked again within the minute";
  advance(1);
  ASSERT_TRUE(servers_->next(kRequest, &h_)) << "not asked again a minute later";
  EXPECT_EQ(h_.ciaddr, kLeased);
  advance(39);
  EXPECT_EQ(leased(), lease);
  EXPECT_NE(eth0().find("192.0.2.5/24"), std::string::npos) << eth0();
  EXPECT_EQ(servers_->waiting(), std::vector<uint8_t>{});
  advance(1);  // the lease of 200 s has ended
  ASSERT_TRUE(servers_->next(kDiscover, &h_));
  passes();
  EXPECT_EQ(leased(), (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return eth0().find("192.0.2.5") == std::string::npos; })) << eth0();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A renewal answered with another address moves eth0 to it; a renewal the
// server refuses takes the address off eth0 at once (it stayed there,
// though the server may give it to another host), and the same address
// leased again comes back onto eth0.
TEST_F(DhcpPeersE2E, ARenewalMovesTheAddressOrTakesItAway) {
  servers_->answer(h_, kLeased, Options(kOffer, kServerA, 60));
  ASSERT_TRUE(servers_->next(kRequest, &h_));
  servers_->answer(h_, kLeased, Options(kAck, kServerA, 60));
  ASSERT_TRUE(servers_->next(kInform, &h_));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return eth0().find("192.0.2.5/24") != std::string::npos; })) << eth0();
  advance(30);
  ASSERT_TRUE(servers_->next(kRequest, &h_));
  servers_->answer(h_, kOther, Options(kAck, kServerA, 60));
  ASSERT_TRUE(servers_->next(kInform, &h_));
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    const std::string a = eth0();
    return a.find("192.0.2.7/24") != std::string::npos && a.find("192.0.2.5") == std::string::npos;
  })) << eth0();
  EXPECT_EQ(leased().at(0), kOther);
  advance(30);
  ASSERT_TRUE(servers_->next(kRequest, &h_));
  EXPECT_EQ(h_.ciaddr, kOther);
  servers_->answer(h_, 0, Opt(53, {kNak}));
  passes();
  EXPECT_EQ(leased(), (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return eth0().find("192.0.2.7") == std::string::npos; })) << eth0();
  advance(6);
  ASSERT_TRUE(servers_->next(kDiscover, &h_));
  servers_->answer(h_, kOther, Options(kOffer, kServerA, 60));
  ASSERT_TRUE(servers_->next(kRequest, &h_));
  servers_->answer(h_, kOther, Options(kAck, kServerA, 60));
  ASSERT_TRUE(servers_->next(kInform, &h_));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return eth0().find("192.0.2.7/24") != std::string::npos; })) << eth0();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// eth0's EGD port is held by another program when the controller starts:
// that one service of eth0 cannot be set up and is tried again every 10 s.
// The retry set up every service of eth0 again, DHCP among them, so the
// lease was dropped and asked for afresh every 10 s.
class DhcpPortTakenE2E : public DhcpPeersE2E {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    egd_ = UdpBound(0, 18246);
    ASSERT_GE(egd_, 0);
    DhcpPeersE2E::SetUp();
  }
  void TearDown() override {
    DhcpPeersE2E::TearDown();
    if (egd_ >= 0) ::close(egd_);
  }
  int egd_ = -1;
};

TEST_F(DhcpPortTakenE2E, AServiceTriedAgainLeavesTheLeaseAlone) {
  servers_->answer(h_, kLeased, Options(kOffer));
  ASSERT_TRUE(servers_->next(kRequest, &h_));
  servers_->answer(h_, kLeased, Options(kAck));
  ASSERT_TRUE(servers_->next(kInform, &h_));
  passes();
  advance(25);
  EXPECT_EQ(servers_->waiting(), std::vector<uint8_t>{}) << "the client asked afresh with its lease running";
  EXPECT_EQ(leased(), (std::vector<uint32_t>{kLeased, 0xFFFFFF00u, kServerA}));
  EXPECT_NE(panel_->output().find("services of eth0"), std::string::npos) << panel_->output();
}

// A name server on 127.0.0.1:53 that answers each name with its address at
// once, except `held`, whose answer waits until release(). Counts the
// queries of each name.
class HoldingNameServer {
 public:
  HoldingNameServer(std::map<std::string, uint32_t> names, std::string held)
      : names_(std::move(names)), held_(std::move(held)) {
    fd_ = UdpBound(0x7F000001u, 53);
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~HoldingNameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int queries(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_[name];
  }
  void release() { release_ = true; }
  bool released() const { return sent_; }

 private:
  static std::string Name(const Msg& q) {
    std::string name;
    for (size_t p = 12; p < q.size() && q[p] != 0 && p + 1 + q[p] <= q.size(); p += 1u + q[p])
      name += (name.empty() ? "" : ".") + std::string(q.begin() + static_cast<long>(p) + 1,
                                                      q.begin() + static_cast<long>(p) + 1 + q[p]);
    return name;
  }
  void run() {
    uint8_t b[512];
    Msg heldQuery;
    sockaddr_in heldFrom{};
    while (!stop_) {
      if (release_ && !heldQuery.empty()) {
        Msg r = AnswerA(heldQuery, names_[held_]);
        ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&heldFrom), sizeof heldFrom);
        heldQuery.clear();
        sent_ = true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t l = sizeof from;
      ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (n < 12) continue;
      Msg q(b, b + n);
      std::string name = Name(q);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++asked_[name];
      }
      if (name == held_) {
        heldQuery = q;
        heldFrom = from;
      } else if (names_.count(name)) {
        Msg r = AnswerA(q, names_[name]);
        ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), l);
      }
    }
  }
  std::map<std::string, uint32_t> names_;
  std::string held_;
  std::map<std::string, int> asked_;
  std::mutex mutex_;
  int fd_ = -1;
  std::atomic<bool> stop_{false}, release_{false}, sent_{false};
  std::thread thread_;
};

class DnsPeersE2E : public ::testing::Test {
 protected:
  static constexpr uint32_t kMqttStatus = 21100, kMqttEnable = 21200;  // the tests' plug-in's words
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    root_.mkdirs("/etc");
    root_.writeText("/etc/resolv.conf", "nameserver 127.0.0.1\n");
  }
  // Starts the controller on the manual clock, downloads the tables, puts it
  // in run mode and holds the clock.
  void start(const std::vector<std::pair<uint8_t, Msg>>& tables) {
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&link_, &host_), "");
    std::vector<std::pair<uint8_t, Msg>> all = {{0, tables::LadderBody({tables::END}, 0)}};
    all.insert(all.end(), tables.begin(), tables.end());
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, all));
    clock_->setRate(0);
  }
  void enable() {
    ASSERT_EQ(host_->writeRegister(RegBit(kMqttEnable), 16, {1, 0}), ACK);
  }
  static Msg Mqtt(std::vector<BrokerSpec> brokers) {
    for (BrokerSpec& k : brokers) k.plugin = FileBytes(PluginPath('a'));
    return MqttTable(brokers, RegBit(kMqttEnable), RegBit(kMqttStatus));
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// Broker 1 is given by name and its query waits at the name server; a new
// table then holds broker 0 alone, given by another name. The resolver's
// next caller gets an answer to its own name: it took the answer to the
// query the ended connection left under way, and connected broker 0 to the
// address of the other name.
TEST_F(DnsPeersE2E, AnAnswerToAQueryGivenUpIsNotTakenForTheNextName) {
  constexpr uint32_t kRight = 0x7F000001u, kWrong = 0x7F000003u;
  HoldingNameServer dns({{"old.test", kWrong}, {"new.test", kRight}}, "old.test");
  CountingListener right(kRight, 1883), wrong(kWrong, 1883);
  ASSERT_TRUE(dns.ok() && right.ok() && wrong.ok());
  ASSERT_FALSE(FileBytes(PluginPath('a')).empty());
  BrokerSpec first, second;
  first.address = 0x7F000005u;  // nobody listens there
  second.number = 1;
  second.clientId = "panel-1";
  second.addressKind = 2;
  second.hostName = "old.test";
  ASSERT_NO_FATAL_FAILURE(start({{33, Mqtt({first, second})}}));
  ASSERT_NO_FATAL_FAILURE(enable());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return dns.queries("old.test") == 1; })) << panel_->output();

  first.addressKind = 2;
  first.hostName = "new.test";
  // The new table's broker asks only once the answer to the old query has
  // come: the service is off over the download (a download has a connection
  // try its new settings at once).
  ASSERT_EQ(host_->writeRegister(RegBit(kMqttEnable), 16, {0, 0}), ACK);
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{33, Mqtt({first})}}));
  for (int k = 0; k < 20; ++k) panel_->registers();
  dns.release();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return dns.released(); }));
  for (int k = 0; k < 20; ++k) panel_->registers();
  ASSERT_NO_FATAL_FAILURE(enable());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return right.connections() + wrong.connections() > 0; }))
      << panel_->output();
  EXPECT_EQ(wrong.connections(), 0) << "connected to the address of the name asked before";
  EXPECT_EQ(dns.queries("new.test"), 1);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
