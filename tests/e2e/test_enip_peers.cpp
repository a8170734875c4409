// The real controller's EtherNet/IP adapter against originators that
// misbehave, in a network namespace of the test's own, on the manual clock
// held once the controller runs.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "net_panel.h"
#include "enip_session.h"
#include "../net/eip_client.h"
#include "support/devroot.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using Msg = std::vector<uint8_t>;

constexpr uint32_t kOriginator = 0x7F000005u;  // 127.0.0.5 reaches the controller at 127.0.0.1
constexpr uint32_t kProduced = 8, kConsumed = 4, kProducedReg = 3000, kConsumedReg = 3030, kStatusReg = 3034;
const Msg kProducedData = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
// Register n's first bit as the configuration and the tool address it.
uint32_t RegBit(uint32_t word) { return 1024 + 16 * word; }

// EtherNet/IP on: 8 bytes produced from R3000, 4 consumed into R3030, the
// connection counts in R3034.
std::vector<uint8_t> IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  r.rec({0x10000002u, 0, 0, 0, 0, RegBit(kProducedReg), kProduced});
  r.rec({0x10000000u, 0, 0, 0, 0, RegBit(kConsumedReg), kConsumed});
  r.rec({0x30000000u, 0, 0, 0, 0, RegBit(kStatusReg), 2});
  return netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au));
}

class EnipPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  // Starts the controller on the manual clock (held once running) with the
  // configuration above and a session registered.
  void start() {
    ASSERT_NO_FATAL_FAILURE(StartNetworkPanel(root_, IoConfig(), &panel_, &clock_, &link_, &host_));
    // The adapter moves its areas once the controller runs: the produced
    // registers are set, and the marker in the status word overwritten.
    for (uint32_t w = 0; w < kProduced / 2; ++w)
      ASSERT_EQ(host_->writeRegister(RegBit(kProducedReg + w), 16, {kProducedData[2 * w], kProducedData[2 * w + 1]}),
                pclient::ACK);
    ASSERT_NO_FATAL_FAILURE(eip::AwaitAdapter(*panel_, *host_, RegBit(kStatusReg), session_));
    clock_->setRate(0);
  }
  // The connection counts word, a whole pass after what was sent.
  // The clock file is read by the controller's next pass: answered requests
  // (served in the pass that then looks at the time-outs) show that a pass
  // has run on the new time and put its count in the status register. A
  // session of its own: a long step lets the controller drop an idle one.
  void passesOnTheNewTime() {
    eip::Session probe(kOriginator);
    ASSERT_TRUE(probe.open());
    for (int k = 0; k < 2; ++k) ASSERT_EQ(eip::Session::cipStatus(probe.exchange(eip::RR(eip::Cip(0x0E, 0x01, 1, 1)))), 0);
  }
  uint16_t status() {
    panel_->registers();
    std::vector<uint16_t> regs = panel_->registers();
    return regs.empty() ? 0xFFFF : regs[kStatusReg];
  }
  void TearDown() override {
    if (clock_) clock_->halt();
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
  eip::Session session_{kOriginator};
};

// A producing class 1 connection, point to point to the originator, is in
// the configuring state, where the Connection object lets a Set change its
// produced size. The originator sets it far past the data image: the
// datagrams that follow stay whole (their data item as long as it says),
// carry at most the 256-byte data image, and nothing beyond the 8 produced
// bytes but the image's zeros.
TEST_F(EnipPeersE2E, AProducedSizeSetPastTheDataImageKeepsDatagramsWhole) {
  int udp = eip::Udp(kOriginator, 2222);
  ASSERT_GE(udp, 0);
  ASSERT_NO_FATAL_FAILURE(start());
  eip::Open open;
  open.toParams = 0x4000 | (kProduced + 2);
  open.toRpi = 100000;
  Msg a = session_.exchange(eip::RR(eip::ForwardOpen(open)));
  ASSERT_EQ(eip::Session::cipStatus(a), 0) << "Forward Open refused";
  clock_->setRate(1);
  auto next = [&] {
    Msg d;
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      std::vector<Msg> got = eip::Datagrams(udp);
      if (!got.empty()) d = got.back();
      return !got.empty();
    })) << panel_->output();
    return d;
  };
  Msg d = next();
  ASSERT_EQ(d.size(), 18u + 2 + kProduced);
  EXPECT_EQ(Msg(d.begin() + 20, d.end()), kProducedData);

  // The connection is the first Connection instance of the process.
  a = session_.exchange(eip::RR(eip::Cip(0x10, 0x05, 1, 7, {0xDC, 0x05})));  // 1,500 bytes
  ASSERT_EQ(eip::Session::cipStatus(a), 0);
  eip::Datagrams(udp);
  for (int k = 0; k < 3; ++k) {
    d = next();
    ASSERT_GE(d.size(), 18u) << "datagram " << k;
    uint32_t item = eip::get16(d, 16);
    EXPECT_EQ(d.size(), 18u + item) << "datagram " << k << " announces a data item it does not hold";
    EXPECT_EQ(item, 2u + 256u) << "datagram " << k;
    if (d.size() < 20 + kProduced) continue;
    EXPECT_EQ(Msg(d.begin() + 20, d.begin() + 20 + kProduced), kProducedData) << "datagram " << k;
    for (size_t at = 20 + kProduced; at < d.size(); ++at)
      if (d[at] != 0) {
        ADD_FAILURE() << "datagram " << k << " carries byte " << int{d[at]} << " past the produced data at " << at;
        break;
      }
  }
  ::close(udp);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A consuming class 1 connection and a class 3 connection ask for a packet
// every 65.536 s (time-out multiplier 0: four intervals, 262.144 s). After
// one datagram the originator is silent: both connections are there 200 s
// later and closed once their time-out has passed.
TEST_F(EnipPeersE2E, AnIntervalOverAMinuteTimesOutAfterFourIntervals) {
  constexpr uint32_t kOtId = 0x41000001u, kRpi = 65536000;
  ASSERT_NO_FATAL_FAILURE(start());
  eip::Open io;
  io.otId = kOtId;
  io.otParams = 0x4000 | (kConsumed + 6);
  io.otRpi = kRpi;
  Msg a = session_.exchange(eip::RR(eip::ForwardOpen(io)));
  ASSERT_EQ(eip::Session::cipStatus(a), 0) << "class 1 Forward Open refused";
  eip::Open explicitOne;
  explicitOne.serial = 2;
  explicitOne.otId = kOtId + 1;
  explicitOne.transport = 0xA3;
  explicitOne.otParams = explicitOne.toParams = 0x4000 | 100;
  explicitOne.otRpi = explicitOne.toRpi = kRpi;
  a = session_.exchange(eip::RR(eip::ForwardOpen(explicitOne)));
  ASSERT_EQ(eip::Session::cipStatus(a), 0) << "class 3 Forward Open refused";
  int udp = eip::Udp(kOriginator, 0);
  eip::SendTo(udp, eip::OtDatagram(kOtId, 1, 0, {1, 2, 3, 4}), INADDR_LOOPBACK, 2222);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel_->registers().at(kConsumedReg) == 0x0201; }))
      << panel_->output();
  EXPECT_EQ(status(), 0x0101) << "one class 3 and one I/O connection";
  panel_->advanceClock(200ull * 1000000000ull);
  ASSERT_NO_FATAL_FAILURE(passesOnTheNewTime());
  EXPECT_EQ(status(), 0x0101) << "a connection closed 200 s into a 262 s time-out";
  panel_->advanceClock(63ull * 1000000000ull);
  ASSERT_NO_FATAL_FAILURE(passesOnTheNewTime());
  EXPECT_EQ(status(), 0) << "a connection outlived its time-out";
  ::close(udp);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// SendUnitData naming a consuming class 1 connection's id (with the counts
// a class 3 connection would expect) is refused with the state conflict of
// an I/O connection, and is no traffic of that connection: its originator
// silent, one such message 300 ms into its 400 ms time-out does not keep it
// from closing 300 ms later.
TEST_F(EnipPeersE2E, ExplicitMessagesToAClassOneIdDoNotKeepItAlive) {
  constexpr uint32_t kOtId = 0x42000001u;
  ASSERT_NO_FATAL_FAILURE(start());
  eip::Open open;
  open.otId = kOtId;
  open.otParams = 0x4000 | (kConsumed + 6);
  open.otRpi = 100000;
  Msg a = session_.exchange(eip::RR(eip::ForwardOpen(open)));
  ASSERT_EQ(eip::Session::cipStatus(a), 0) << "Forward Open refused";
  ASSERT_EQ(status(), 1);
  const Msg get = eip::Cip(0x0E, 0x01, 1, 7);
  for (uint16_t count = 0; count < 2; ++count) {
    a = session_.exchange(eip::Unit(kOtId, count, get));
    ASSERT_GE(a.size(), 24u + 22u + 4u) << "no reply to count " << count;
    EXPECT_EQ(eip::get32(a, 8), 0u);
    EXPECT_EQ(eip::get16(a, 24 + 20), count) << "the reply echoes the sequence count";
    EXPECT_EQ(a[24 + 22 + 2], 0x0C) << "count " << count;
    panel_->advanceClock(300ull * 1000000ull);
  }
  ASSERT_NO_FATAL_FAILURE(passesOnTheNewTime());
  EXPECT_EQ(status(), 0) << "an explicit message kept the silent class 1 connection alive";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// The Connection object lets a Set change a configuring class 1
// connection's transport trigger. The originator of a consuming connection
// clears its direction bit: the new value is reported, and the connection
// goes on consuming (its data reach the registers) and times out as a
// consumer once its originator is silent past its 400 ms.
TEST_F(EnipPeersE2E, ATransportTriggerSetLeavesTheConnectionConsuming) {
  constexpr uint32_t kOtId = 0x43000001u;
  ASSERT_NO_FATAL_FAILURE(start());
  eip::Open open;
  open.otId = kOtId;
  open.otParams = 0x4000 | (kConsumed + 6);
  open.otRpi = 100000;
  Msg a = session_.exchange(eip::RR(eip::ForwardOpen(open)));
  ASSERT_EQ(eip::Session::cipStatus(a), 0) << "Forward Open refused";
  a = session_.exchange(eip::RR(eip::Cip(0x10, 0x05, 1, 3, {0x01})));
  ASSERT_EQ(eip::Session::cipStatus(a), 0);
  a = session_.exchange(eip::RR(eip::Cip(0x0E, 0x05, 1, 3)));
  ASSERT_EQ(eip::Session::cipStatus(a), 0);
  EXPECT_EQ(eip::get8(a, 44), 0x01u);
  int udp = eip::Udp(kOriginator, 0);
  eip::SendTo(udp, eip::OtDatagram(kOtId, 1, 0, {5, 6, 7, 8}), INADDR_LOOPBACK, 2222);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return panel_->registers().at(kConsumedReg) == 0x0605; }))
      << "the connection no longer consumes";
  EXPECT_EQ(status(), 1);
  panel_->advanceClock(500ull * 1000000ull);
  ASSERT_NO_FATAL_FAILURE(passesOnTheNewTime());
  EXPECT_EQ(status(), 0) << "the silent connection did not time out";
  ::close(udp);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
