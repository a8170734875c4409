// The real controller as an MQTT client whose broker is given by name, in a
// network namespace of the test's own, against a name server that
// misbehaves: before its answer to each query it sends answers with other
// ids (the query before's, the one after), naming a decoy where a listener
// counts the connections. The client passes them over, waits for the
// answer and connects to the broker it names, on a held clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/mqtt_e2e.h"
#include "support/wire_count.h"

namespace {

using namespace mqtt_e2e;

// A name server on 127.0.0.1:53 that answers each query with answers of
// the ids around its own, naming `decoy`, and then with its answer, naming
// `address`. Counts the queries.
class OtherIdsFirst {
 public:
  OtherIdsFirst(uint32_t address, uint32_t decoy) : address_(address), decoy_(decoy) {
    fd_ = UdpBound(0x7F000001u, 53);
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~OtherIdsFirst() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int queries() const { return queries_.load(); }

 private:
  void run() {
    uint8_t b[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t l = sizeof from;
      ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (n < 12) continue;
      queries_.fetch_add(1);
      std::vector<uint8_t> q(b, b + n);
      for (const std::vector<uint8_t>& r : {AnswerA(q, decoy_, 0xFFFF), AnswerA(q, decoy_, 1), AnswerA(q, address_)})
        ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), l);
    }
  }
  uint32_t address_, decoy_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

class MqttBadServerE2E : public MqttE2E {};

TEST_F(MqttBadServerE2E, BrokerNameIsTakenFromTheAnswerBehindAnswersToOtherQueries) {
  root_.mkdirs("/etc");
  root_.writeText("/etc/resolv.conf", "nameserver 127.0.0.1\n");
  OtherIdsFirst dns(0x7F000001u, 0x7F000003u);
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
