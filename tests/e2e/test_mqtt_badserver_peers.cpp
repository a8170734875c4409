// The real controller as an MQTT client whose broker is given by name, in a
// network namespace of the test's own, against a name server that
// misbehaves: before its answer to each query it sends answers with other
// ids (the query before's, the one after), naming a decoy where a listener
// counts the connections. The client passes them over, waits for the
// answer and connects to the broker it names, on a held clock.
#include <gtest/gtest.h>

#include "support/mqtt_e2e.h"
#include "support/wire_count.h"

namespace {

using namespace mqtt_e2e;

class MqttBadServerE2E : public MqttE2E {};

TEST_F(MqttBadServerE2E, BrokerNameIsTakenFromTheAnswerBehindAnswersToOtherQueries) {
  root_.mkdirs("/etc");
  root_.writeText("/etc/resolv.conf", "nameserver 127.0.0.1\n");
  DecoyNameServer dns(0x7F000001u, 0x7F000003u, Decoys::OtherIds);
  CountingListener decoy(0x7F000003u, kBrokerPort);
  ASSERT_TRUE(dns.ok() && decoy.ok());
  std::unique_ptr<Peer> broker = Mosquitto(root_);
  ASSERT_TRUE(broker->ready()) << broker->log();
  BrokerSpec k;
  k.addressKind = 2;
  k.hostName = "broker.test";
  ASSERT_NO_FATAL_FAILURE(start(k, false, true));
  clock_->setRate(0);  // the 20 s wait after a failed lookup never ends
  set(kEnable, 1);
  EXPECT_TRUE(waitFor([&] { return connectedBit() || decoy.connections() > 0; })) << panel_->output();
  EXPECT_EQ(decoy.connections(), 0) << "connected to the address of an answer to another query";
  EXPECT_TRUE(connectedBit()) << "not connected to the broker of the answer";
  EXPECT_EQ(dns.queries(), 1);
}

}  // namespace
