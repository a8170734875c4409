// The real controller's CIP objects as an originator that asks for what is
// not there sees them: classes, instances, attributes and services out of
// range, set data of the wrong size, malformed paths, Forward Opens the
// adapter cannot or will not take, Forward Closes of nothing, and the tables
// of connections filled to the last entry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "enip_session.h"
#include "net_panel.h"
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

constexpr uint32_t kOriginator = 0x7F000006u;  // 127.0.0.6
constexpr uint32_t kProduced = 8, kConsumed = 4, kProducedReg = 3000, kConsumedReg = 3030, kStatusReg = 3034;
constexpr size_t kCip = 40;  // the CIP reply within a SendRRData reply
uint32_t RegBit(uint32_t word) { return 1024 + 16 * word; }

std::vector<uint8_t> IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  r.rec({0x10000002u, 0, 0, 0, 0, RegBit(kProducedReg), kProduced});
  r.rec({0x10000000u, 0, 0, 0, 0, RegBit(kConsumedReg), kConsumed});
  r.rec({0x30000000u, 0, 0, 0, 0, RegBit(kStatusReg), 2});
  // eth1: EtherNet/IP on, without data or status areas.
  netconfig::Records r1;
  netconfig::Options(r1, 0, 0xC0A80201u);
  return netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au), netconfig::Block(r1, 0xC0A8020Au));
}

// The CIP reply of a SendRRData reply: service, 0, status, additional size,
// additional status, data.
Msg CipReply(const Msg& reply) {
  if (reply.size() < kCip) return {};
  return Msg(reply.begin() + kCip, reply.end());
}

// A Forward Open to Connection Manager instance `cm`.
Msg ForwardOpenTo(const eip::Open& o, uint8_t cm) {
  Msg m = eip::ForwardOpen(o);
  m[5] = cm;
  return m;
}

// An open that creates no connection (neither direction has a type): it
// only takes an entry of the manager's table and a Forward Open record.
eip::Open NullOpen(uint16_t serial) {
  eip::Open o;
  o.serial = serial;
  return o;
}

class CipObjectPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ASSERT_NO_FATAL_FAILURE(StartNetworkPanel(root_, IoConfig(), &panel_, &clock_, &link_, &host_));
    ASSERT_NO_FATAL_FAILURE(eip::AwaitAdapter(*panel_, *host_, RegBit(kStatusReg), session_));
  }
  Msg ask(const Msg& cip) { return CipReply(session_.exchange(eip::RR(cip))); }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
  eip::Session session_{kOriginator};
};

// Unconnected requests the objects refuse, each with the general status
// that names the reason, and the few they serve beside them.
TEST_F(CipObjectPeersE2E, UnconnectedRequestsOutOfRangeGetTheirStatus) {
  struct Case {
    const char* name;
    Msg request;
    uint8_t status;
    Msg data;  // the reply data when served
  } cases[] = {
      {"identity name", eip::Cip(0x0E, 0x01, 1, 7), 0x00, {'K', 'Q', 'M', '5', '2', '0'}},
      {"identity attribute 8", eip::Cip(0x0E, 0x01, 1, 8), 0x14, {}},
      {"identity instance 0", eip::Cip(0x0E, 0x01, 0, 1), 0x08, {}},
      {"identity instance 3", eip::Cip(0x0E, 0x01, 3, 1), 0x16, {}},
      {"identity set", eip::Cip(0x10, 0x01, 1, 1, {0, 0}), 0x08, {}},
      {"a class never registered", eip::Cip(0x0E, 0x64, 1, 1), 0x16, {}},
      {"an empty path (class 0)", {0x0E, 0x00}, 0x16, {}},
      {"router instance 0", eip::Cip(0x0E, 0x02, 0, 1), 0x08, {}},
      {"router instance 5", eip::Cip(0x0E, 0x02, 5, 1), 0x16, {}},
      {"a service the message manager does not take", eip::Cip(0x01, 0x01, 1), 0x08, {}},
      {"a 16-bit class segment", {0x0E, 0x02, 0x21, 0x00, 0x01, 0x00}, 0x04, {}},
      {"a member segment", {0x0E, 0x03, 0x20, 0x01, 0x24, 0x01, 0x28, 0x01}, 0x04, {}},
      {"a path longer than the message", {0x0E, 0x05, 0x20, 0x01, 0x24, 0x01}, 0x13, {}},
      {"assembly attribute 4", eip::Cip(0x0E, 0x04, 100, 4), 0x14, {}},
      {"assembly instance 102", eip::Cip(0x0E, 0x04, 102, 3), 0x16, {}},
      {"consumed assembly set one byte short", eip::Cip(0x10, 0x04, 100, 3, {1, 2, 3}), 0x13, {}},
      {"consumed assembly set one byte long", eip::Cip(0x10, 0x04, 100, 3, {1, 2, 3, 4, 5}), 0x15, {}},
      {"TCP/IP attribute 3 read", eip::Cip(0x0E, 0xF5, 1, 3), 0x14, {}},
      {"TCP/IP attribute 3 set short", eip::Cip(0x10, 0xF5, 1, 3, {0, 0, 0}), 0x13, {}},
      {"TCP/IP attribute 3 set long", eip::Cip(0x10, 0xF5, 1, 3, {0, 0, 0, 0, 0}), 0x15, {}},
      {"TCP/IP attribute 3 set", eip::Cip(0x10, 0xF5, 1, 3, {1, 0, 0, 0}), 0x00, {}},
      {"TCP/IP link path", eip::Cip(0x0E, 0xF5, 1, 4), 0x00, {2, 0, 0x20, 0xF6, 0x24, 0x01}},
      {"TCP/IP attribute 1 set", eip::Cip(0x10, 0xF5, 1, 1, {0, 0, 0, 0}), 0x14, {}},
      {"Ethernet link set", eip::Cip(0x10, 0xF6, 1, 1, {0, 0, 0, 0}), 0x08, {}},
      {"Ethernet link attribute 4", eip::Cip(0x0E, 0xF6, 1, 4), 0x14, {}},
      {"Connection Manager read", eip::Cip(0x0E, 0x06, 1, 1), 0x08, {}},
      {"Connection Manager instance 3", eip::Cip(0x0E, 0x06, 3, 1), 0x16, {}},
      {"Connection instance 0", eip::Cip(0x0E, 0x05, 0, 1), 0x08, {}},
      {"a Connection instance with no connection", eip::Cip(0x0E, 0x05, 1, 1), 0x16, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Msg r = ask(c.request);
    ASSERT_GE(r.size(), 4u) << "no CIP reply";
    EXPECT_EQ(r[0], c.request[0] | 0x80);
    EXPECT_EQ(r[2], c.status);
    EXPECT_EQ(r[3], 0) << "no additional status outside the Connection Manager";
    if (c.status == 0) EXPECT_EQ(Msg(r.begin() + 4, r.end()), c.data);
    else EXPECT_EQ(r.size(), 4u) << "a refusal carries no data";
  }
  // Only the whole set reached the consumed data, and through them the
  // registers.
  ASSERT_EQ(ask(eip::Cip(0x10, 0x04, 100, 3, {0x34, 0x12, 0x78, 0x56})).at(2), 0);
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    std::vector<uint16_t> regs = panel_->registers();
    return regs.size() > kConsumedReg + 1 && regs[kConsumedReg] == 0x1234 && regs[kConsumedReg + 1] == 0x5678;
  })) << panel_->output();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// Forward Opens of the wrong size, transport class, connection size or
// path are refused with the status and extended status that say why, and
// leave no connection behind; a Forward Close of nothing gets the 16-byte
// failure echoing what it named.
TEST_F(CipObjectPeersE2E, ForwardOpensTheAdapterCannotTakeAreRefused) {
  auto refused = [](const Msg& r, uint16_t extended, uint8_t service = 0xD4) {
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(r[0], service);
    EXPECT_EQ(r[2], 0x01);
    EXPECT_EQ(r[3], 1);
    EXPECT_EQ(eip::get16(r, 4), extended);
  };
  struct Case {
    const char* name;
    eip::Open open;
    int status;         // a bare reply's general status, or -1
    uint16_t extended;  // else the extended status of the refusal
  };
  std::vector<Case> cases;
  eip::Open o;
  o.extra = 1;
  cases.push_back({"one byte too many", o, 0x15, 0});
  o.extra = -1;
  cases.push_back({"one byte too few", o, 0x13, 0});
  o = eip::Open{};
  o.transport = 0x02;
  cases.push_back({"transport class 2", o, -1, 0x0108});
  o = eip::Open{};
  o.toParams = 0x4000 | (kProduced + 3);
  cases.push_back({"a produced size that is not the area's", o, -1, 0x0109});
  o = eip::Open{};
  o.otParams = 0x4000 | (kConsumed + 2);
  cases.push_back({"a consumed size without the run/idle header", o, -1, 0x0109});
  o = eip::Open{};
  o.toParams = 0x4000 | (kProduced + 2);
  o.path = {0x20, 0x04, 0x24, 0x01, 0x2C, 0x66, 0x2C, 0x64};
  cases.push_back({"a path to an assembly that is not there", o, -1, 0x0315});
  o = eip::Open{};
  o.path.assign(34, 0);
  for (size_t k = 0; k + 1 < o.path.size(); k += 2) o.path[k] = 0x01;  // port segments
  cases.push_back({"a path of 17 words", o, -1, 0x0315});
  o = eip::Open{};
  o.toParams = 0x4000 | (kProduced + 2);
  o.path = {0x20, 0x04, 0x24, 0x01, 0x2C, 0x64, 0x2C, 0x65};
  cases.push_back({"three entries naming the assemblies the wrong way round", o, -1, 0x0315});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Msg r = ask(eip::ForwardOpen(c.open));
    if (c.status >= 0) {
      ASSERT_EQ(r.size(), 4u);
      EXPECT_EQ(r[2], c.status);
    } else {
      ASSERT_NO_FATAL_FAILURE(refused(r, c.extended));
      EXPECT_EQ(eip::get16(r, 6), c.open.serial) << "the connection serial number echoed";
      EXPECT_EQ(eip::get16(r, 8), c.open.vendor);
      EXPECT_EQ(eip::get32(r, 10), c.open.origSerial);
    }
  }
  Msg r = ask(eip::ForwardClose(0x5151, 0x77, 0xABCD));
  ASSERT_NO_FATAL_FAILURE(refused(r, 0x0107, 0xCE));
  EXPECT_EQ(eip::get16(r, 6), 0x5151u);
  // Nothing was left open: the connection counts stay 0, and a Forward Open
  // that fits is taken.
  EXPECT_EQ(panel_->registers().at(kStatusReg), 0);
  eip::Open good;
  good.toParams = 0x4000 | (kProduced + 2);
  r = ask(eip::ForwardOpen(good));
  ASSERT_EQ(r.size(), 30u);
  EXPECT_EQ(r[2], 0);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return panel_->registers().at(kStatusReg) == 1; })) << panel_->output();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// Eight Forward Opens fill Connection Manager instance 1's table (the ninth
// is out of connections) and the controller's eight Forward Open records
// (an open through instance 2 finds none). A Forward Close frees one entry
// and one record: the next open through instance 2 takes them, after which
// instance 1 has an entry again but no record is left.
TEST_F(CipObjectPeersE2E, TheTablesOfOpensFillAndAForwardCloseFreesOneEntry) {
  auto status = [](const Msg& r) { return r.size() >= 4 ? int{r[2]} : -1; };
  auto extended = [](const Msg& r) { return r.size() >= 6 && r[3] == 1 ? int(eip::get16(r, 4)) : -1; };
  for (uint16_t serial = 10; serial < 18; ++serial) {
    Msg r = ask(ForwardOpenTo(NullOpen(serial), 1));
    ASSERT_EQ(status(r), 0) << "open " << serial;
  }
  Msg r = ask(ForwardOpenTo(NullOpen(18), 1));
  EXPECT_EQ(status(r), 0x01);
  EXPECT_EQ(extended(r), 0x0113) << "instance 1's table is full";
  r = ask(ForwardOpenTo(NullOpen(19), 2));
  EXPECT_EQ(status(r), 0x01);
  EXPECT_EQ(extended(r), 0x011A) << "no Forward Open record is left";

  r = ask(eip::ForwardClose(13, 0x77, 0xABCD));
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(eip::get16(r, 4), 13u);
  r = ask(eip::ForwardClose(13, 0x77, 0xABCD));
  EXPECT_EQ(extended(r), 0x0107) << "closed twice";

  r = ask(ForwardOpenTo(NullOpen(19), 2));
  EXPECT_EQ(status(r), 0) << "the freed record";
  r = ask(ForwardOpenTo(NullOpen(20), 1));
  EXPECT_EQ(status(r), 0x01);
  EXPECT_EQ(extended(r), 0x011A) << "instance 1 has room, the controller no record";
  // A close through the instance that did not open it finds nothing.
  Msg close = eip::ForwardClose(19, 0x77, 0xABCD);
  r = ask(close);
  EXPECT_EQ(extended(r), 0x0107) << "instance 1 did not open serial 19";
  close[5] = 2;
  r = ask(close);
  EXPECT_EQ(status(r), 0) << "instance 2 did";
  r = ask(ForwardOpenTo(NullOpen(21), 1));
  EXPECT_EQ(status(r), 0) << "a record again";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A consuming class 1 connection takes datagrams by their sequence number,
// newest wins: counted round the 32-bit wrap, a datagram after 0 is newer
// than one before it even when the one at the wrap was lost, and one from
// before the wrap that comes late is passed over.
TEST_F(CipObjectPeersE2E, ConsumedDatagramsCountOnAcrossTheSequenceWrap) {
  constexpr uint32_t kOtId = 0x44000001u;
  eip::Open open;
  open.otId = kOtId;
  open.otParams = 0x4000 | (kConsumed + 6);
  open.otRpi = 10000000;  // a time-out of 40 s: the test's datagrams keep it
  ASSERT_EQ(ask(eip::ForwardOpen(open)).at(2), 0);
  int udp = eip::Udp(kOriginator, 0);
  ASSERT_GE(udp, 0);
  auto consumed = [&] {
    std::vector<uint16_t> regs = panel_->registers();
    return regs.size() > kConsumedReg ? int{regs[kConsumedReg]} : -1;
  };
  auto send = [&](uint32_t seq, const Msg& data) {
    eip::SendTo(udp, eip::OtDatagram(kOtId, seq, 0, data), INADDR_LOOPBACK, 2222);
  };
  send(0xFFFFFFFEu, {1, 2, 3, 4});
  ASSERT_TRUE(PanelProcess::waitFor([&] { return consumed() == 0x0201; })) << panel_->output();
  send(1, {5, 6, 7, 8});  // 0xFFFFFFFF and 0 lost
  EXPECT_TRUE(PanelProcess::waitFor([&] { return consumed() == 0x0605; })) << "the datagram after the wrap";
  send(0xFFFFFFFFu, {9, 9, 9, 9});
  // Two requests answered: a pass has run after the datagram came.
  for (int k = 0; k < 2; ++k) ASSERT_EQ(ask(eip::Cip(0x0E, 0x01, 1, 1)).at(2), 0);
  EXPECT_EQ(consumed(), 0x0605) << "a datagram from before the wrap";
  send(2, {7, 8, 0, 0});
  EXPECT_TRUE(PanelProcess::waitFor([&] { return consumed() == 0x0807; }));
  ::close(udp);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// Through eth1 a request for instance 1 of an object every interface has
// its own of (Identity, Connection Manager) reaches eth1's, instance 2; a
// Connection instance is the controller's, the same whichever interface
// asks: a Get or Set of Connection instance 1 through eth1 is one of the
// connection opened through eth0, not of instance 2.
TEST_F(CipObjectPeersE2E, ThroughEth1ConnectionInstancesKeepTheirNumbers) {
  eip::Open open;
  open.toParams = 0x4000 | (kProduced + 2);
  ASSERT_EQ(ask(eip::ForwardOpen(open)).at(2), 0);
  eip::Session eth1(kOriginator, 0x7F000002u);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return eth1.open(); })) << panel_->output();
  auto viaEth1 = [&](const Msg& cip) { return CipReply(eth1.exchange(eip::RR(cip))); };

  Msg serial1 = viaEth1(eip::Cip(0x0E, 0x01, 1, 6)), serial2 = ask(eip::Cip(0x0E, 0x01, 2, 6));
  ASSERT_EQ(serial1.size(), 8u);
  EXPECT_EQ(serial1, serial2) << "eth1's Identity answers for instance 1";

  Msg r = viaEth1(eip::Cip(0x0E, 0x05, 1, 1));
  ASSERT_EQ(r.size(), 5u) << "Connection instance 1 through eth1";
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(r[4], 1) << "configuring";
  ASSERT_EQ(viaEth1(eip::Cip(0x10, 0x05, 1, 12, {0x02})).at(2), 0);
  r = ask(eip::Cip(0x0E, 0x05, 1, 12));
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[4], 0x02) << "the watchdog action set through eth1";
  EXPECT_EQ(ask(eip::Cip(0x0E, 0x05, 2, 1)).at(2), 0x16) << "no instance 2";
}

}  // namespace
