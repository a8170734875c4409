// The real controller as an MQTT client while its broker is gone or cannot be
// trusted: new settings (a download, a broker address from a register) reach
// a connection whose library thread is still trying the old broker, values
// queued meanwhile arrive once, floods are counted whole, and the rebuilds
// leave no descriptor or thread behind.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "support/mqtt_e2e.h"

namespace {

using namespace mqtt_e2e;

constexpr uint32_t kAddress = 21300;  // register words of a broker address (kind 3)
constexpr uint32_t kLoopback2 = 0x7F000002u;

class MqttOutagesE2E : public MqttE2E {
 protected:
  void setAddress(uint32_t ip) {
    set(kAddress, static_cast<uint16_t>(ip));
    set(kAddress + 1, static_cast<uint16_t>(ip >> 16));
  }
  // The process's descriptors, but for the sockets of the web HMI server on
  // ports 80 and 443, which comes and goes with downloads on its own.
  size_t fds() {
    std::string proc = "/proc/" + std::to_string(panel_->pid());
    std::set<std::string> web;
    std::ifstream tcp(proc + "/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
      std::istringstream in(line);
      std::string field, local;
      std::vector<std::string> f;
      while (in >> field) f.push_back(field);
      if (f.size() < 10) continue;
      local = f[1];
      std::string port = local.substr(local.find(':') + 1);
      if (port == "0050" || port == "01BB") web.insert("socket:[" + f[9] + "]");
    }
    size_t n = 0;
    if (DIR* d = ::opendir((proc + "/fd").c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256] = {};
        ssize_t len = ::readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
        n += len <= 0 || !web.count(std::string(target, static_cast<size_t>(len)));
      }
      ::closedir(d);
    }
    return n;
  }
  // The names of the process's threads, sorted, but for the web HMI server's.
  std::string names() {
    std::vector<std::string> all;
    std::string dir = "/proc/" + std::to_string(panel_->pid()) + "/task";
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/comm");
        std::string n;
        std::getline(f, n);
        if (!n.empty() && n != "DravoServer") all.push_back(n);  // empty: it has just ended
      }
      ::closedir(d);
    }
    std::sort(all.begin(), all.end());
    std::string out;
    for (const std::string& n : all) out += n + ";";
    return out;
  }
  int threadsNamed(const std::string& name) {
    std::string all = names();
    int n = 0;
    for (size_t at = all.find(name + ";"); at != std::string::npos; at = all.find(name + ";", at + 1)) ++n;
    return n;
  }

};

// A broker that behaves and counts its sessions and the ones still open.
struct CountingBroker {
  explicit CountingBroker(uint32_t ip = INADDR_LOOPBACK, uint16_t port = kBrokerPort)
      : broker([this](int fd, int, RawBroker& b) {
          ++open;
          Behave(fd, b);
          --open;
        }, ip, port) {}
  std::atomic<int> open{0};
  RawBroker broker;
};

// The connection was up (once: the broker address set after the table was
// read is the one it connected with), its broker went away, and the
// library's thread keeps reconnecting to it. The broker address in its
// register changes: the connection goes to the new broker. That one goes away too, and a new table
// names a broker on another port: the connection goes there.
TEST_F(MqttOutagesE2E, NewSettingsReachAConnectionWhoseBrokerIsGone) {
  auto first = std::make_unique<CountingBroker>();
  ASSERT_TRUE(first->broker.ok());
  BrokerSpec k;
  k.addressKind = 3;
  k.address = Word(kAddress);
  ASSERT_NO_FATAL_FAILURE(start(k, false));
  setAddress(0x7F000001u);
  set(kEnable, 1);
  ASSERT_TRUE(waitFor([&] { return connectedBit() && first->open.load() == 1; })) << panel_->output();
  // The address the connection was built with changed before its connect
  // (from none to this one), not since: no second session.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(get(Word(kFirstScans), 16).has_value());
  EXPECT_EQ(first->broker.accepted(), 1);
  ASSERT_TRUE(waitFor([&] { return connectedBit() && first->open.load() == 1; })) << panel_->output();
  first.reset();
  ASSERT_TRUE(waitFor([&] { return !connectedBit(); })) << panel_->output();

  auto second = std::make_unique<CountingBroker>(kLoopback2);
  ASSERT_TRUE(second->broker.ok());
  setAddress(kLoopback2);
  ASSERT_TRUE(waitFor([&] { return second->broker.accepted() >= 1 && connectedBit(); }))
      << "still trying the old address\n" << panel_->output();
  second.reset();
  ASSERT_TRUE(waitFor([&] { return !connectedBit(); })) << panel_->output();

  CountingBroker third(INADDR_LOOPBACK, kBrokerPort + 1);
  ASSERT_TRUE(third.broker.ok());
  BrokerSpec moved;
  moved.port = kBrokerPort + 1;
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{33, Table({moved})}}));
  EXPECT_TRUE(waitFor([&] { return third.broker.accepted() >= 1 && connectedBit(); }))
      << "still trying the old broker after the download\n" << panel_->output();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// How the first table's broker keeps the connection from coming up.
enum class NeverUp { kSilent, kNobodyListens };

class MqttNeverUpE2E : public MqttOutagesE2E, public ::testing::WithParamInterface<NeverUp> {};

// A connection that never came up, its broker taking the TCP connection and
// never answering CONNECT or not listening at all, when a new table names a
// broker that answers: the new broker gets the connection at once, on the
// controller's held clock (not after the connect wait that the old broker
// started), and the silent broker's connection is closed.
TEST_P(MqttNeverUpE2E, DownloadGoesToTheNewBrokerAtOnce) {
  std::atomic<int> silentOpen{0};
  std::unique_ptr<RawBroker> silent;
  if (GetParam() == NeverUp::kSilent) {
    silent = std::make_unique<RawBroker>([&](int fd, int, RawBroker& b) {
      ++silentOpen;
      b.hold(fd);
      --silentOpen;
    });
    ASSERT_TRUE(silent->ok());
  }
  CountingBroker good(INADDR_LOOPBACK, kBrokerPort + 1);
  ASSERT_TRUE(good.broker.ok());
  ASSERT_NO_FATAL_FAILURE(start(BrokerSpec{}, true, true));
  clock_->setRate(0);
  if (silent) {
    ASSERT_TRUE(waitFor([&] { return silentOpen.load() == 1; })) << panel_->output();
  } else {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(get(Word(kFirstScans), 16).has_value());
  }
  EXPECT_FALSE(connectedBit());
  BrokerSpec moved;
  moved.port = kBrokerPort + 1;
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{33, Table({moved})}}));
  EXPECT_TRUE(waitFor([&] { return good.broker.accepted() >= 1 && connectedBit() && silentOpen.load() == 0; }))
      << silentOpen.load() << " silent sessions open\n" << panel_->output();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

INSTANTIATE_TEST_SUITE_P(NeverUp, MqttNeverUpE2E, ::testing::Values(NeverUp::kSilent, NeverUp::kNobodyListens),
                         [](const ::testing::TestParamInfo<NeverUp>& i) {
                           return std::string(i.param == NeverUp::kSilent ? "Silent" : "NobodyListens");
                         });

// Downloads and the enable bit turned off and on while connected, each one
// rebuilding the connection: once it is up again the process holds as many
// descriptors and threads as it did before, and the broker has one session
// open.
TEST_F(MqttOutagesE2E, RebuildsLeaveNoDescriptorOrThreadBehind) {
  CountingBroker b;
  ASSERT_TRUE(b.broker.ok());
  ASSERT_NO_FATAL_FAILURE(start(BrokerSpec{}));
  auto settled = [&](int sessions) {
    return waitFor([&] { return connectedBit() && b.broker.accepted() == sessions && b.open.load() == 1; });
  };
  ASSERT_TRUE(settled(1)) << panel_->output();
  size_t fd0 = 0;
  std::string n0;
  int sessions = 1;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{33, Table({BrokerSpec{}})}}));
    ASSERT_TRUE(settled(++sessions)) << b.broker.accepted() << " sessions, " << b.open.load() << " open\n"
                                     << panel_->output();
    set(kEnable, 0);
    ASSERT_TRUE(waitFor([&] { return !connectedBit() && b.open.load() == 0; })) << panel_->output();
    set(kEnable, 1);
    ASSERT_TRUE(settled(++sessions)) << panel_->output();
    if (round == 0) fd0 = fds(), n0 = names();
  }
  EXPECT_TRUE(waitFor([&] { return fds() == fd0 && names() == n0; }))
      << fds() << " descriptors, " << fd0 << " before; threads " << names() << ", " << n0 << " before";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace

namespace {

using namespace mqtt_e2e;

constexpr uint32_t kQos = 21005;  // 1 + the QoS of the plug-in's message

class MqttQueuedE2E : public MqttOutagesE2E, public ::testing::WithParamInterface<int> {};

// A value published while the broker is down (QoS 0 left for later, QoS 1
// and 2 queued by the library and counted in flight) reaches the broker
// once, with its QoS, when the broker is back; the entry is then free for
// the next value, which also goes out once.
TEST_P(MqttQueuedE2E, ValuePublishedWhileTheBrokerIsDownArrivesOnceWhenItIsBack) {
  const int qos = GetParam();
  std::mutex m;
  std::vector<Published> got;
  auto up = [&] {
    return std::make_unique<RawBroker>([&](int fd, int, RawBroker& b) {
      Behave(fd, b, [&](const Published& p) {
        std::lock_guard<std::mutex> l(m);
        if (p.topic == "panel/out/0") got.push_back(p);
      });
    });
  };
  auto count = [&](const std::string& payload) {
    std::lock_guard<std::mutex> l(m);
    int n = 0;
    for (const Published& p : got) {
      EXPECT_EQ(p.qos, qos) << p.payload;
      n += p.payload == payload;
    }
    return n;
  };
  auto broker = up();
  ASSERT_TRUE(broker->ok());
  ASSERT_NO_FATAL_FAILURE(start(BrokerSpec{}));
  set(kQos, static_cast<uint16_t>(qos + 1));
  ASSERT_TRUE(waitFor([&] { return connectedBit(); })) << panel_->output();
  broker.reset();
  ASSERT_TRUE(waitFor([&] { return !connectedBit(); })) << panel_->output();

  const std::string first = "v=" + std::to_string(500 + qos), second = "v=" + std::to_string(600 + qos);
  set(kValue, static_cast<uint16_t>(500 + qos));
  set(kPublish, 1);
  ASSERT_TRUE(waitFor([&] { return get(Word(kPublish), 16).value_or(1) == 0; })) << panel_->output();
  if (qos > 0) {
    EXPECT_TRUE(waitFor([&] { return get(Word(kStatus) + 144, 32).value_or(0) == 1; })) << "not counted in flight";
  }

  broker = up();
  ASSERT_TRUE(broker->ok());
  // The library's thread connects again after its 20 s reconnect delay.
  ASSERT_TRUE(waitFor([&] { return connectedBit() && count(first) >= 1; }, 20 + kHungSeconds))
      << broker->accepted() << " sessions\n" << panel_->output();
  set(kValue, static_cast<uint16_t>(600 + qos));
  set(kPublish, 1);
  ASSERT_TRUE(waitFor([&] { return count(second) >= 1; })) << panel_->output();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(get(Word(kFirstScans), 16).has_value());
  EXPECT_EQ(count(first), 1);
  EXPECT_EQ(count(second), 1);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A QoS 1 value queued while the broker is down is counted in flight; the
// enable bit turned off ends the client and its queue with it, and the count
// goes back to 0.
TEST_F(MqttOutagesE2E, InFlightCountGoesWithTheClientThatQueuedIt) {
  auto broker = std::make_unique<CountingBroker>();
  ASSERT_TRUE(broker->broker.ok());
  ASSERT_NO_FATAL_FAILURE(start(BrokerSpec{}));
  ASSERT_TRUE(waitFor([&] { return connectedBit(); })) << panel_->output();
  broker.reset();
  ASSERT_TRUE(waitFor([&] { return !connectedBit(); })) << panel_->output();
  set(kValue, 5);
  set(kPublish, 1);
  auto inFlight = [&] { return get(Word(kStatus) + 144, 32).value_or(99); };
  ASSERT_TRUE(waitFor([&] { return inFlight() == 1; })) << inFlight();
  set(kEnable, 0);
  EXPECT_TRUE(waitFor([&] { return inFlight() == 0; })) << inFlight();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

INSTANTIATE_TEST_SUITE_P(Qos, MqttQueuedE2E, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return "Qos" + std::to_string(i.param); });

}  // namespace

namespace {

using namespace mqtt_e2e;

// Incoming messages far faster than the scans take them, then messages at
// and past the limits of a receive slot: every message is counted in the
// status block, whatever the slots had to drop (which of the flood the
// plug-in took is its race with the library's thread); a payload of 4,095
// bytes is taken, one of 4,096 is not; a topic past 255 bytes is cut, its
// payload still taken.
TEST_F(MqttOutagesE2E, FloodAndMessagesAtTheSlotLimitsAreCountedAndTaken) {
  constexpr uint32_t kFlood = 8 * 64;
  std::atomic<int> session{-1};
  RawBroker broker([&](int fd, int, RawBroker& b) {
    while (auto p = b.read(fd)) {
      uint8_t type = p->first >> 4;
      const Msg& r = p->second;
      if (type == 1) {
        RawBroker::put(fd, Connack(0));
      } else if (type == 8 && r.size() >= 2) {
        RawBroker::put(fd, Suback(r[0], r[1], 0x01));
        Msg all;
        for (uint32_t i = 1; i <= kFlood; ++i) {
          Msg one = Publish("panel/in/0", std::to_string(i));
          all.insert(all.end(), one.begin(), one.end());
        }
        RawBroker::put(fd, all);
        session = fd;
      } else if (type == 12) {
        RawBroker::put(fd, {0xD0, 0x00});
      } else if (type == 14) {
        return;
      }
    }
  });
  ASSERT_TRUE(broker.ok());
  ASSERT_NO_FATAL_FAILURE(start(BrokerSpec{}));
  auto counted = [&] { return get(Word(kStatus) + 112, 32).value_or(0); };
  auto taken = [&] { return get(Word(kReceived), 16).value_or(0); };
  ASSERT_TRUE(waitFor([&] { return session.load() >= 0 && counted() == kFlood; }))
      << counted() << " counted, " << taken() << " taken\n" << panel_->output();
  EXPECT_EQ(get(Word(kStatus) + 48, 32).value_or(0), kFlood);

  auto padded = [](const std::string& number, size_t size) { return number + std::string(size - number.size(), ' '); };
  ASSERT_TRUE(RawBroker::put(session, Publish("panel/in/0", padded("4095", 4095))));
  EXPECT_TRUE(waitFor([&] { return counted() == kFlood + 1 && taken() == 4095; })) << counted() << " " << taken();
  ASSERT_TRUE(RawBroker::put(session, Publish("panel/in/0", padded("4096", 4096))));
  ASSERT_TRUE(waitFor([&] { return counted() == kFlood + 2; })) << counted();
  for (int i = 0; i < 20; ++i) get(Word(kFirstScans), 16);
  EXPECT_EQ(taken(), 4095u);
  ASSERT_TRUE(RawBroker::put(session, Publish("panel/in/0/" + std::string(300, 't'), "31")));
  EXPECT_TRUE(waitFor([&] { return counted() == kFlood + 3 && taken() == 31; })) << counted() << " " << taken();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace

namespace {

using namespace mqtt_e2e;

// A whole application downloaded as the programming tool does it, ladder
// program first (which stops the controller) and then an MQTT table that
// names another broker with another plug-in: once in run mode again, the old
// broker's connection is closed, the new broker has it, and the new plug-in
// publishes there.
TEST_F(MqttOutagesE2E, DownloadWhileStoppedRebuildsWithTheNewTableAndPlugin) {
  CountingBroker old;
  ASSERT_TRUE(old.broker.ok());
  std::mutex m;
  std::vector<std::string> payloads;
  RawBroker fresh([&](int fd, int, RawBroker& b) {
    Behave(fd, b, [&](const Published& p) {
      std::lock_guard<std::mutex> l(m);
      payloads.push_back(p.payload);
    });
  }, INADDR_LOOPBACK, kBrokerPort + 1);
  ASSERT_TRUE(fresh.ok());
  ASSERT_NO_FATAL_FAILURE(start(BrokerSpec{}));
  ASSERT_TRUE(waitFor([&] { return connectedBit() && old.open.load() == 1; })) << panel_->output();

  BrokerSpec moved;
  moved.port = kBrokerPort + 1;
  moved.plugin = FileBytes(PluginPath('b'));
  ASSERT_FALSE(moved.plugin.empty());
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{0, tables::LadderBody({tables::END}, 0)},
                                                        {33, MqttTable({moved}, Word(kEnable), Word(kStatus))}}));
  ASSERT_TRUE(waitFor([&] { return fresh.accepted() >= 1 && connectedBit() && old.open.load() == 0; }))
      << fresh.accepted() << " new sessions, " << old.open.load() << " old open\n" << panel_->output();
  set(kValue, 77);
  set(kPublish, 1);
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> l(m);
    return std::find(payloads.begin(), payloads.end(), "w=77") != payloads.end();
  })) << panel_->output();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace

namespace {

using namespace mqtt_e2e;

std::string Text(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Certificates made with openssl under <root>/pki: a CA and another CA; the
// CA signs a server certificate for 127.0.0.1, one for another name, and two
// client certificates whose keys have the passwords "one" and "two". A
// mosquitto broker shows the first server certificate on 8883, the other on
// 8884, and the first on 8885 where it also asks for a client certificate.
class MqttTlsE2E : public MqttOutagesE2E {
 protected:
  void pki() {
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    root_.mkdirs("/mnt/USB0");
    std::ofstream(d + "ip.ext") << "subjectAltName=IP:127.0.0.1\n";
    std::ofstream(d + "name.ext") << "subjectAltName=DNS:broker.example\n";
    auto req = [&](const std::string& name, const std::string& cn, const std::string& password = "") {
      std::vector<std::string> a{"openssl", "req", "-newkey", "rsa:2048", "-keyout", d + name + ".key",
                                 "-out", d + name + ".csr", "-subj", "/CN=" + cn};
      if (password.empty()) a.push_back("-nodes");
      else a.insert(a.end(), {"-passout", "pass:" + password});
      return a;
    };
    auto ca = [&](const std::string& name) {
      return std::vector<std::string>{"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                      d + name + ".key", "-out", d + name + ".crt", "-days", "2", "-subj", "/CN=" + name};
    };
    auto sign = [&](const std::string& name, const std::string& ext) {
      std::vector<std::string> a{"openssl", "x509", "-req", "-in", d + name + ".csr", "-CA", d + "ca.crt", "-CAkey",
                                 d + "ca.key", "-CAcreateserial", "-out", d + name + ".crt", "-days", "2"};
      if (!ext.empty()) a.insert(a.end(), {"-extfile", d + ext});
      return a;
    };
    for (const auto& a : {ca("ca"), ca("other"), req("good", "127.0.0.1"), sign("good", "ip.ext"),
                          req("named", "broker.example"), sign("named", "name.ext"), req("one", "one", "one"),
                          sign("one", ""), req("two", "two", "two"), sign("two", "")}) {
      std::string out;
      ASSERT_EQ(RunCommand(a, &out), 0) << out;
    }
    std::string conf = root_.host("/mosquitto-tls.conf");
    auto listener = [&](int port, const std::string& cert) {
      return "listener " + std::to_string(port) + " 127.0.0.1\ncafile " + d + "ca.crt\ncertfile " + d + cert +
             ".crt\nkeyfile " + d + cert + ".key\n";
    };
    std::ofstream(conf) << "user root\nallow_anonymous true\nlog_type error\nlog_type information\n"
                        << listener(8883, "good") << listener(8884, "named") << listener(8885, "good")
                        << "require_certificate true\n";
    broker_ = std::make_unique<Peer>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf}, "running");
    ASSERT_TRUE(broker_->ready()) << broker_->log();
  }
  const std::string d = root_.path() + "/pki/";
  std::unique_ptr<Peer> broker_;
};

// A TLS broker (mosquitto) whose certificate the connection cannot trust: a
// CA that did not sign it, then the right CA but a certificate for another
// name. The connection never comes up, each attempt is ended and built again
// after the connect wait without leaving a descriptor or thread behind; the
// right CA and name then connect.
TEST_F(MqttTlsE2E, BrokerThatCannotBeTrustedIsNeverConnected) {
  ASSERT_NO_FATAL_FAILURE(pki());
  auto brokerTable = [&](const std::string& caFile, uint16_t port) {
    BrokerSpec k;
    k.port = port;
    k.flags = 0x02 | 0x04;
    k.certKind = 1;
    k.ca = Text(d + caFile);
    k.plugin = FileBytes(PluginPath('a'));
    return MqttTable({k}, Word(kEnable), Word(kStatus));
  };
  ASSERT_NO_FATAL_FAILURE(start(BrokerSpec{}, false, true));
  clock_->setRate(0);
  size_t fd0 = 0;
  for (auto [caFile, port] : {std::pair<std::string, uint16_t>{"other.crt", 8883}, {"ca.crt", 8884}}) {
    SCOPED_TRACE(caFile + " on " + std::to_string(port));
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{33, brokerTable(caFile, port)}}));
    set(kEnable, 1);
    for (int attempt = 0; attempt < 3; ++attempt) {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(get(Word(kFirstScans), 16).has_value());
      EXPECT_FALSE(connectedBit());
      // Counted once the first attempt has been made: what the TLS library
      // opens on its first use stays open, and is no attempt's leak.
      if (attempt == 1 && fd0 == 0) fd0 = fds();
      for (int s = 0; s < 21; ++s) {
        panel_->advanceClock(1000000000ull);
        get(Word(kFirstScans), 16);
      }
    }
    // At most the one attempt under way: socket and wake-up pair. The
    // attempt's thread opens files of its own for a moment (the CA file):
    // the fewest of a few counts is what stays open.
    size_t held = fds();
    for (int i = 0; i < 5 && held > fd0 + 3; ++i) {
      get(Word(kFirstScans), 16);
      held = std::min(held, fds());
    }
    EXPECT_LE(held, fd0 + 3);
    EXPECT_LE(threadsNamed("mosquitto loop"), 1) << names();
  }
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{33, brokerTable("ca.crt", 8883)}}));
  EXPECT_TRUE(waitFor([&] { return connectedBit(); })) << panel_->output();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace

namespace {

using namespace mqtt_e2e;

// Two brokers with client certificates whose keys have different passwords,
// configured in the same pass: each key is opened with its own password, and
// both connect at once (on the held clock, no retry after the connect wait).
TEST_F(MqttTlsE2E, ClientKeysWithTheirOwnPasswordsConnectSideBySide) {
  ASSERT_NO_FATAL_FAILURE(pki());
  std::vector<BrokerSpec> brokers;
  for (const char* who : {"one", "two"}) {
    BrokerSpec k;
    k.number = static_cast<uint8_t>(brokers.size());
    k.clientId = who;
    k.port = 8885;
    k.flags = 0x02 | 0x04;
    k.certKind = 2;
    k.ca = Text(d + "ca.crt");
    k.cert = Text(d + who + ".crt");
    k.key = Text(d + who + ".key");
    k.keyPassword = who;
    brokers.push_back(k);
  }
  ASSERT_NO_FATAL_FAILURE(start(brokers, true, true));
  clock_->setRate(0);
  EXPECT_TRUE(waitFor([&] {
    auto s = get(Word(kStatus), 16);
    return s && (*s & 0x18) == 0x18;
  })) << "status " << get(Word(kStatus), 16).value_or(0) << "\n" << panel_->output();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
