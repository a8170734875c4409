// The real controller as an MQTT client against brokers that misbehave: a
// broker of the test's own that answers byte by byte what mosquitto never
// would, and a mosquitto broker that restarts.
#include <map>

#include "support/mqtt_e2e.h"

namespace {

using namespace mqtt_e2e;

constexpr uint64_t kSecondNs = 1000000000ull;

class MqttBrokersE2E : public MqttE2E {
 protected:
  // Round trips over the programming link: each answer comes from a pass of
  // the controller's loop, so the MQTT state machine has run meanwhile.
  void passes(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(get(Word(kFirstScans), 16).has_value()) << panel_->output();
  }
  // Moves the controller's clock on by whole seconds, one at a time with a
  // request between, so the programming link is never idle for its 30 s.
  void advance(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      panel_->advanceClock(kSecondNs);
      get(Word(kFirstScans), 16);
    }
  }
  // Publishes `value` to the plug-in's topic with mosquitto_pub until its
  // register shows it.
  bool delivered(uint16_t value) {
    return PanelProcess::waitFor([&] {
      std::string out;
      RunCommand({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(kBrokerPort), "-t", "panel/in/0", "-m",
                  std::to_string(value), "-q", "1"},
                 &out);
      auto v = get(Word(kReceived), 16);
      return v && *v == value;
    });
  }
};

// The keep-alive of a CONNECT packet (protocol name, level, flags, then it).
std::optional<uint16_t> KeepAlive(const Msg& connect) {
  if (connect.size() < 2) return std::nullopt;
  size_t at = 2u + (static_cast<size_t>(connect[0]) << 8 | connect[1]) + 2;
  if (at + 2 > connect.size()) return std::nullopt;
  return static_cast<uint16_t>(connect[at] << 8 | connect[at + 1]);
}
// Its client identifier (the first field of the payload).
std::string ClientId(const Msg& connect) {
  if (connect.size() < 2) return {};
  size_t at = 2u + (static_cast<size_t>(connect[0]) << 8 | connect[1]) + 4;
  if (at + 2 > connect.size()) return {};
  size_t n = static_cast<size_t>(connect[at]) << 8 | connect[at + 1];
  if (at + 2 + n > connect.size()) return {};
  return std::string(connect.begin() + static_cast<long>(at + 2), connect.begin() + static_cast<long>(at + 2 + n));
}

// A broker restarted without the client's session (it keeps none on disk)
// answers the reconnect with no session present: the connection, which asked
// for a session of its own, subscribes again and goes on receiving.
TEST_F(MqttBrokersE2E, RestartedBrokerWithoutTheSessionIsSubscribedAgain) {
  auto broker = Mosquitto(root_);
  ASSERT_TRUE(broker->ready()) << broker->log();
  BrokerSpec k;
  k.flags = 0;  // a session kept by the broker (client identifier "panel")
  ASSERT_NO_FATAL_FAILURE(start(k));
  ASSERT_TRUE(waitFor([&] { return connectedBit(); })) << panel_->output();
  ASSERT_TRUE(delivered(77)) << panel_->output();

  broker.reset();
  broker = Mosquitto(root_);
  ASSERT_TRUE(broker->ready()) << broker->log();
  // The library's thread connects again after its 20 s reconnect delay; the
  // plug-in's second first scan tells the connection is back.
  ASSERT_TRUE(waitFor([&] {
    auto n = get(Word(kFirstScans), 16);
    return n && *n == 2 && connectedBit();
  }, 20 + kHungSeconds)) << panel_->output();
  EXPECT_TRUE(delivered(88)) << "no message after the broker's restart\n" << panel_->output();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A keep-alive in the table that the library would refuse (below 5 s, above
// 65,535 s) is held to its range, and the connection comes up with it.
TEST_F(MqttBrokersE2E, KeepAliveOutsideTheLibrarysRangeIsHeldToIt) {
  std::mutex m;
  std::map<std::string, uint16_t> keepAlive;
  RawBroker broker([&](int fd, int, RawBroker& b) {
    auto connect = b.until(fd, 1);
    if (!connect) return;
    if (auto ka = KeepAlive(*connect)) {
      std::lock_guard<std::mutex> l(m);
      keepAlive[ClientId(*connect)] = *ka;
    }
    RawBroker::put(fd, Connack(0));
    Behave(fd, b);
  });
  ASSERT_TRUE(broker.ok());
  BrokerSpec shortOne, longOne;
  shortOne.clientId = "short";
  shortOne.keepAlive = 2;
  longOne.number = 1;
  longOne.clientId = "long";
  longOne.keepAlive = 70000;
  ASSERT_NO_FATAL_FAILURE(start({shortOne, longOne}));
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> l(m);
    return keepAlive.size() == 2;
  })) << broker.accepted() << " sessions\n" << panel_->output();
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(keepAlive["short"], 5);
  EXPECT_EQ(keepAlive["long"], 65535);
}

// Brokers that will not let the connection up, one session after another:
// CONNACK refused with each return code of the protocol and with one it does
// not have, closed at once, a CONNACK cut in half, and no answer at all. The
// connection bit never goes on, the controller's loop answers throughout,
// each connection is built again on the controller's clock, and the broker
// that behaves at last has it.
TEST_F(MqttBrokersE2E, BrokersThatRefuseOrStallAreLeftAndTriedAgain) {
  enum Misbehaviour { kRefuse, kCloseAtOnce, kHalfConnack, kSilent };
  struct Session {
    Misbehaviour how;
    uint8_t code;
  };
  const std::vector<Session> sessions = {{kRefuse, 1}, {kRefuse, 2},       {kRefuse, 3},      {kRefuse, 4},
                                         {kRefuse, 5}, {kRefuse, 6},       {kCloseAtOnce, 0}, {kHalfConnack, 0},
                                         {kSilent, 0}};
  std::atomic<int> misbehaved{0};
  RawBroker broker([&](int fd, int index, RawBroker& b) {
    if (index >= static_cast<int>(sessions.size())) return Behave(fd, b);
    if (!b.until(fd, 1)) return;
    const Session& s = sessions[static_cast<size_t>(index)];
    if (s.how == kRefuse) RawBroker::put(fd, Connack(s.code));
    else if (s.how == kHalfConnack) RawBroker::put(fd, {0x20, 0x02, 0x00});
    ++misbehaved;
    if (s.how != kCloseAtOnce) b.hold(fd);
  });
  ASSERT_TRUE(broker.ok());
  ASSERT_NO_FATAL_FAILURE(start(BrokerSpec{}, true, true));
  clock_->setRate(0);
  for (size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    ASSERT_TRUE(waitFor([&] { return misbehaved.load() > static_cast<int>(i); }))
        << broker.accepted() << " sessions\n" << panel_->output();
    ASSERT_NO_FATAL_FAILURE(passes(20));
    EXPECT_FALSE(connectedBit());
    // The connect wait passes: the connection is built again.
    advance(21);
  }
  // The library's own thread may have taken a session meanwhile (it retries
  // on the host's time): the clock moves on while a misbehaving one is the last.
  EXPECT_TRUE(waitFor([&] {
    if (connectedBit()) return true;
    if (broker.accepted() <= static_cast<int>(sessions.size()) && misbehaved.load() == broker.accepted())
      advance(21);
    return false;
  })) << broker.accepted() << " sessions\n" << panel_->output();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A broker that stops answering PINGREQ: the library's keep-alive, on the
// host's time (its thread keeps no other), closes the connection, the
// connection bit goes off, and the library connects again to a broker that
// answers; the plug-in gets its first scan again.
TEST_F(MqttBrokersE2E, BrokerThatNeverAnswersThePingIsLeftAndConnectedAgain) {
  std::atomic<bool> pinged{false}, closedByClient{false};
  RawBroker broker([&](int fd, int index, RawBroker& b) {
    if (index > 0) return Behave(fd, b);
    while (auto p = b.read(fd)) {
      uint8_t type = p->first >> 4;
      if (type == 1) RawBroker::put(fd, Connack(0));
      else if (type == 8 && p->second.size() >= 2) RawBroker::put(fd, Suback(p->second[0], p->second[1], 0x01));
      else if (type == 12) pinged = true;
    }
    closedByClient = !b.stopping();
  });
  ASSERT_TRUE(broker.ok());
  BrokerSpec k;
  k.keepAlive = 5;
  ASSERT_NO_FATAL_FAILURE(start(k));
  ASSERT_TRUE(waitFor([&] { return closedByClient.load(); }, 3 * 5 + kHungSeconds)) << panel_->output();
  EXPECT_TRUE(pinged.load());
  EXPECT_TRUE(waitFor([&] {
    auto n = get(Word(kFirstScans), 16);
    return broker.accepted() == 2 && n && *n == 2 && connectedBit();
  }, 20 + kHungSeconds)) << broker.accepted() << " sessions\n" << panel_->output();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A broker whose connection resets in the middle of a QoS 1 publish (the
// message taken, no PUBACK): the library sends it again on the next
// connection, and the controller does not publish it a second time.
TEST_F(MqttBrokersE2E, PublishCutByAConnectionResetArrivesOnceAfterTheReconnect) {
  std::mutex m;
  std::vector<std::pair<int, std::string>> publishes;  // session, payload
  RawBroker broker([&](int fd, int index, RawBroker& b) {
    while (auto p = b.read(fd)) {
      uint8_t type = p->first >> 4;
      const Msg& r = p->second;
      if (type == 1) RawBroker::put(fd, Connack(0));
      else if (type == 8 && r.size() >= 2) RawBroker::put(fd, Suback(r[0], r[1], 0x01));
      else if (type == 12) RawBroker::put(fd, {0xD0, 0x00});
      else if (type == 3 && r.size() >= 2) {
        size_t at = 2u + (static_cast<size_t>(r[0]) << 8 | r[1]);
        if (at + 2 > r.size()) continue;
        {
          std::lock_guard<std::mutex> l(m);
          publishes.emplace_back(index, std::string(r.begin() + static_cast<long>(at + 2), r.end()));
        }
        if (index == 0) {
          linger lg{1, 0};  // a reset, not an orderly close
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
          return;
        }
        RawBroker::put(fd, {0x40, 0x02, r[at], r[at + 1]});
      }
    }
  });
  ASSERT_TRUE(broker.ok());
  ASSERT_NO_FATAL_FAILURE(start(BrokerSpec{}));
  ASSERT_TRUE(waitFor([&] { return connectedBit(); })) << panel_->output();
  set(kValue, 6543);
  set(kPublish, 1);
  auto count = [&](int session) {
    std::lock_guard<std::mutex> l(m);
    int n = 0;
    for (auto& [s, payload] : publishes) n += s == session && payload == "v=6543";
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return count(0) == 1; })) << panel_->output();
  ASSERT_TRUE(waitFor([&] { return broker.accepted() == 2 && connectedBit() && count(1) == 1; }, 20 + kHungSeconds))
      << broker.accepted() << " sessions, " << count(1) << " on the second\n" << panel_->output();
  ASSERT_NO_FATAL_FAILURE(passes(50));
  EXPECT_EQ(count(1), 1);
  EXPECT_EQ(get(Word(kStatus) + 80, 32).value_or(0), 1u);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// How a broker answers a connection's first subscribe request.
enum class FirstSuback { kRefused, kOtherPacketId, kNone };

class MqttBrokersSubackE2E : public MqttBrokersE2E, public ::testing::WithParamInterface<FirstSuback> {};

// A subscription the broker refuses (a SUBACK with the failure code), or
// whose acknowledgement never comes (none, or one for another packet id), is
// asked for again once the 30 s subscribe wait has passed on the controller's
// clock, and not before; the broker that grants it then delivers.
TEST_P(MqttBrokersSubackE2E, UnacknowledgedSubscriptionIsAskedAgainAfterTheSubscribeWait) {
  std::atomic<int> subscribes{0};
  RawBroker broker([&](int fd, int, RawBroker& b) {
    while (auto p = b.read(fd)) {
      uint8_t type = p->first >> 4;
      const Msg& r = p->second;
      if (type == 1) {
        RawBroker::put(fd, Connack(0));
      } else if (type == 8 && r.size() >= 2) {
        if (subscribes++ > 0) {
          RawBroker::put(fd, Suback(r[0], r[1], 0x01));
          RawBroker::put(fd, Publish("panel/in/0", "55"));
        } else if (GetParam() == FirstSuback::kRefused) {
          RawBroker::put(fd, Suback(r[0], r[1], 0x80));
        } else if (GetParam() == FirstSuback::kOtherPacketId) {
          RawBroker::put(fd, Suback(static_cast<uint8_t>(r[0] ^ 0x40), r[1], 0x01));
        }
      } else if (type == 12) {
        RawBroker::put(fd, {0xD0, 0x00});
      } else if (type == 14) {
        return;
      }
    }
  });
  ASSERT_TRUE(broker.ok());
  ASSERT_NO_FATAL_FAILURE(start(BrokerSpec{}, true, true));
  clock_->setRate(0);
  ASSERT_TRUE(waitFor([&] { return subscribes.load() == 1 && connectedBit(); }))
      << subscribes.load() << " subscribe requests\n" << panel_->output();
  ASSERT_NO_FATAL_FAILURE(passes(50));
  EXPECT_EQ(subscribes.load(), 1);

  advance(31);
  EXPECT_TRUE(waitFor([&] { return subscribes.load() == 2; }))
      << "not asked again\n" << panel_->output();
  EXPECT_TRUE(waitFor([&] {
    auto v = get(Word(kReceived), 16);
    return v && *v == 55;
  }));
  EXPECT_EQ(subscribes.load(), 2);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

INSTANTIATE_TEST_SUITE_P(Suback, MqttBrokersSubackE2E,
                         ::testing::Values(FirstSuback::kRefused, FirstSuback::kOtherPacketId, FirstSuback::kNone),
                         [](const ::testing::TestParamInfo<FirstSuback>& i) {
                           switch (i.param) {
                             case FirstSuback::kRefused: return std::string("Refused");
                             case FirstSuback::kOtherPacketId: return std::string("OtherPacketId");
                             default: return std::string("None");
                           }
                         });

}  // namespace
