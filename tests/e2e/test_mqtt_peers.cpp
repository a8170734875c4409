// The real controller as an MQTT client against a mosquitto broker with its
// command line clients, and against a broker of the test's own that
// misbehaves (tests/support/mqtt_e2e.h).
#include "support/mqtt_e2e.h"

namespace {

using namespace mqtt_e2e;

class MqttPeersE2E : public MqttE2E {};

// The downloaded table brings the connection up: a value the plug-in
// publishes reaches a subscriber, a message published to its topic reaches
// its register, and the status block counts both.
TEST_F(MqttPeersE2E, DownloadedTableConnectsPublishesAndReceivesThroughMosquitto) {
  auto broker = Mosquitto(root_);
  ASSERT_TRUE(broker->ready()) << broker->log();
  ASSERT_NO_FATAL_FAILURE(start(BrokerSpec{}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return connectedBit(); })) << panel_->output();

  std::string got;
  std::thread sub([&] {
    RunCommand({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(kBrokerPort), "-t", "panel/out/0", "-C",
                "1", "-v", "-W", "30"},
               &got);
  });
  // The plug-in publishes retained: a subscriber that comes late still gets it.
  set(kValue, 4321);
  set(kPublish, 1);
  sub.join();
  EXPECT_EQ(got, "panel/out/0 v=4321\n");

  EXPECT_TRUE(PanelProcess::waitFor([&] {
    std::string out;
    RunCommand({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(kBrokerPort), "-t", "panel/in/0", "-m",
                "77", "-q", "1"},
               &out);
    auto v = get(Word(kReceived), 16);
    return v && *v == 77;
  }));
  auto published = get(Word(kStatus) + 80, 32), received = get(Word(kStatus) + 112, 32);
  ASSERT_TRUE(published && received);
  EXPECT_GE(*published, 1u);
  EXPECT_GE(*received, 1u);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A broker that answers the first session's CONNECT and then sends a packet
// whose remaining length runs past four bytes: the library drops the
// connection and its thread gives up. The connection is built again on the
// controller's clock, after the 20 s connect wait (not before, however many
// passes run), and the broker, behaving now, has it back.
TEST_F(MqttPeersE2E, ProtocolErrorAfterConnackIsRebuiltAfterTheConnectWait) {
  std::atomic<bool> spoiled{false};
  RawBroker broker([&](int fd, int index, RawBroker& b) {
    if (index > 0) return Behave(fd, b);
    if (!b.until(fd, 1)) return;
    RawBroker::put(fd, Connack(0));
    RawBroker::put(fd, {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
    spoiled = true;
    b.hold(fd);
  });
  ASSERT_TRUE(broker.ok());
  ASSERT_NO_FATAL_FAILURE(start(BrokerSpec{}, true, true));
  clock_->setRate(0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return spoiled.load(); })) << panel_->output();
  // The loss is seen (the connection bit goes off), then many passes on the
  // held clock bring no new session.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !connectedBit(); }));
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(panel_->registers().empty());
  EXPECT_EQ(broker.accepted(), 1);

  panel_->advanceClock(25000000000ull);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return broker.accepted() == 2 && connectedBit(); }))
      << broker.accepted() << " sessions\n" << panel_->output();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// Connections that a new table no longer has are closed: two brokers, then a
// table with one (the first is built again, the second goes), then a table
// too short to hold any.
TEST_F(MqttPeersE2E, ConnectionsANewTableNoLongerHasAreClosed) {
  std::atomic<int> ended{0};
  RawBroker broker([&](int fd, int, RawBroker& b) {
    Behave(fd, b);
    ++ended;
  });
  ASSERT_TRUE(broker.ok());
  BrokerSpec first, second;
  second.number = 1;
  second.clientId = "panel-1";
  ASSERT_NO_FATAL_FAILURE(start({first, second}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return broker.accepted() == 2; })) << panel_->output();

  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{33, Table({first})}}));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return broker.accepted() == 3 && ended == 2 && connectedBit(); }))
      << broker.accepted() << " sessions, " << ended << " ended";
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{33, Msg(4, 0)}}));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return ended == 3; })) << broker.accepted() << " sessions, " << ended << " ended";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A broker that drops the connection after each subscription, twice: the
// library connects again by itself (after its 20 s reconnect delay), and
// every time the connection has come up the plug-in gets its first scan, once.
TEST_F(MqttPeersE2E, EveryReconnectGivesThePluginItsFirstScan) {
  constexpr int kDrops = 2;
  RawBroker broker([&](int fd, int index, RawBroker& b) {
    if (index >= kDrops) return Behave(fd, b);
    if (!b.until(fd, 1)) return;
    RawBroker::put(fd, Connack(0));
    if (auto sub = b.until(fd, 8); sub && sub->size() >= 2) RawBroker::put(fd, {0x90, 0x03, (*sub)[0], (*sub)[1], 0x01});
  });
  ASSERT_TRUE(broker.ok());
  ASSERT_NO_FATAL_FAILURE(start(BrokerSpec{}));
  // The bit is read on every look, so the programming link never goes idle
  // over the reconnect delays.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return connectedBit() && broker.accepted() == kDrops + 1; },
                                    20 * kDrops + kHungSeconds))
      << broker.accepted() << " sessions\n" << panel_->output();
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    auto n = get(Word(kFirstScans), 16);
    return n && *n == kDrops + 1;
  })) << get(Word(kFirstScans), 16).value_or(0) << " first scans";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
