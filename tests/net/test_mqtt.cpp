// MQTT client against a mosquitto broker in the test's own namespace, with
// the test plug-in delivered inside the MQTT table.
#include "mqtt_fixture.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "core/protocol/cmd.h"
#include "net/dynamicLibs.h"
#include "net/mqtt.h"
#include "net/mqttMain.h"
#include "support/run_cmd.h"

namespace {

class MqttTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SysReg(SR_MODE) = 2;
  }
  std::unique_ptr<Peer> broker(const std::string& extra = "") {
    std::string conf = root_.path() + "/mosquitto.conf";
    // As root the broker would drop to its own user, which cannot read the
    // test's certificates.
    std::ofstream(conf) << "user root\nlistener 1883 0.0.0.0\nallow_anonymous true\n" << extra;
    auto p = std::make_unique<Peer>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf}, "running");
    EXPECT_TRUE(p->ready()) << p->log();
    return p;
  }
  template <typename P>
  bool loopUntil(P pred, int passes = 10000) {
    for (int i = 0; i < passes; ++i) {
      mqttStateLoop();
      if (pred()) return true;
      ::poll(nullptr, 0, 1);
    }
    return false;
  }
  uint32_t status(uint32_t bit, uint32_t bits = 1) {
    uint32_t v = 0;
    PlcReg_Get(&v, RegBit(kStatusWord) + bit, bits);
    return bits == 1 ? (v & 1) : v;
  }
  void enable(bool on) { plc_reg[kEnableWord] = on ? 1 : 0; }
  std::string sub(const std::string& topic) {
    std::string out;
    RunCommand({"mosquitto_sub", "-h", "127.0.0.1", "-t", topic, "-C", "1", "-v", "-W", "20"}, &out);
    return out;
  }
};

TEST_F(MqttTest, EnableBitLoadsAndConnectsAndPluginPublishesAndReceives) {
  auto b = broker();
  BrokerSpec k;
  k.plugin = FileBytes(PluginPath('a'));
  ASSERT_FALSE(k.plugin.empty());
  InstallMqtt(MqttTable({k}, RegBit(kEnableWord), RegBit(kStatusWord)));
  enable(false);
  for (int i = 0; i < 20; ++i) mqttStateLoop();
  EXPECT_EQ(iiotConfig.libState, MQ_LIB_NONE);
  EXPECT_EQ(status(MQ_ST_PRESENT), 1u);
  EXPECT_EQ(status(MQ_ST_READ), 1u);

  enable(true);
  ASSERT_TRUE(loopUntil([&] { return status(MQ_ST_CONNECTED0) == 1; }));
  plc_reg[21000] = 42;
  plc_reg[21001] = 1;
  ASSERT_TRUE(loopUntil([&] { return status(MQ_ST_CONN_PUB, 32) >= 1; }));
  EXPECT_EQ(sub("panel/out/0"), "panel/out/0 v=42\n");
  EXPECT_EQ(status(MQ_ST_TOTAL_PUB, 32), status(MQ_ST_CONN_PUB, 32));

  // Received messages go through the slots to the plug-in.
  ASSERT_TRUE(loopUntil([&] { return iiotConfig.conn[0].subFlags[0].subscribed.load() == 1; }));
  std::string out;
  ASSERT_EQ(RunCommand({"mosquitto_pub", "-h", "127.0.0.1", "-t", "panel/in/0", "-m", "77", "-q", "1"}, &out), 0) << out;
  ASSERT_TRUE(loopUntil([&] { return plc_reg[21002] == 77; }));
  EXPECT_GE(status(MQ_ST_CONN_RX, 32), 1u);
}

TEST_F(MqttTest, RefusedConnectionIsRebuiltAfter20Seconds) {
  BrokerSpec k;
  k.port = 1999;  // nobody listens
  k.plugin = FileBytes(PluginPath('a'));
  InstallMqtt(MqttTable({k}, RegBit(kEnableWord), RegBit(kStatusWord)));
  enable(true);
  const MqttConnection& c = iiotConfig.conn[0];
  // Refused: either at once (the client is destroyed) or by the network
  // thread (the connect wait runs); in both the client waits 20 s.
  ASSERT_TRUE(loopUntil([&] { return c.state == MQ_WAIT && (c.client == nullptr ||
                                     c.stateAfterWait.load() == MQ_AFTER_CONNECTING); }, 100));
  mosquitto* first = c.client;
  for (int i = 0; i < 50; ++i) mqttStateLoop();
  EXPECT_EQ(c.state, MQ_WAIT);
  EXPECT_EQ(c.client, first);
  advanceCounts(200000);  // 20 s
  ASSERT_TRUE(loopUntil([&] { return c.state == MQ_CONFIGURE; }, 200));
  EXPECT_EQ(status(MQ_ST_CONNECTED0), 0u);
}

// The library takes a QoS 1 message into its queue even when it answers
// that the connection has gone, which it may do just before its thread
// reports the loss (the connected flag still set). Handed over once, the
// message is queued and counted in flight, and never handed over again: each
// further hand-over would be one more copy sent on the next connection.
TEST_F(MqttTest, Qos1PublishAnsweredNoConnectionIsQueuedOnce) {
  auto b = broker();
  BrokerSpec k;
  k.plugin = FileBytes(PluginPath('a'));
  InstallMqtt(MqttTable({k}, RegBit(kEnableWord), RegBit(kStatusWord)));
  enable(true);
  MqttConnection& c = iiotConfig.conn[0];
  ASSERT_TRUE(loopUntil([&] { return status(MQ_ST_CONNECTED0) == 1; }));
  b.reset();
  ASSERT_TRUE(loopUntil([&] { return c.connected.load() == 0; }));
  // The loss as the control thread can see it before the report arrives.
  c.connected.store(1);
  plc_reg[21000] = 9;
  plc_reg[21001] = 1;
  MqttPublishEntry& e = c.publish[0];
  ASSERT_TRUE(loopUntil([&] { return e.messageId != 0; }, 100));
  uint32_t mid = e.messageId;
  for (int i = 0; i < 30; ++i) mqttStateLoop();
  c.connected.store(0);  // the report
  for (int i = 0; i < 30; ++i) mqttStateLoop();
  EXPECT_EQ(e.messageId, mid) << "handed to the library again";
  EXPECT_EQ(e.failures, 0u);
  EXPECT_EQ(c.inFlight.load(), 1u);
  EXPECT_EQ(status(MQ_ST_CONN_PUB, 32), 0u);
}

TEST_F(MqttTest, TableFieldsBecomeConnectionSettings) {
  BrokerSpec v3;
  v3.protocol[0] = 3;
  v3.protocol[1] = 1;
  v3.clientId = "";
  v3.flags = 0;
  BrokerSpec spark;
  spark.number = 1;
  spark.flags = 0x01 | 0x10;
  spark.payloadKind = 2;
  spark.ns = "spBv1.0";
  spark.group = "G";
  spark.edge = "E";
  spark.willPayload = "ignored";
  InstallMqtt(MqttTable({v3, spark}, 0, RegBit(kStatusWord)));
  ASSERT_EQ(readConfigNvram(MQ_LOAD_REREAD), 1);
  const MqttConnection& a = iiotConfig.conn[0];
  const MqttConnection& s = iiotConfig.conn[1];
  EXPECT_EQ(a.protocolVersion, 3u);
  EXPECT_EQ(a.cleanSession, 1);  // no client identifier
  EXPECT_STREQ(a.name, "BrokerConnection_0");
  EXPECT_STREQ(a.address, "127.0.0.1");
  EXPECT_EQ(s.protocolVersion, 4u);
  EXPECT_STREQ(s.willTopic, "spBv1.0/G/NDEATH/E");
  EXPECT_EQ(s.willLength, 0u);
  EXPECT_EQ(iiotConfig.enable, 0);

  // A short table disables the service.
  InstallMqtt(std::vector<uint8_t>(8, 0));
  EXPECT_EQ(readConfigNvram(MQ_LOAD_REREAD), 0);
}

TEST_F(MqttTest, AddressFromRegisterChangeReconnects) {
  auto b = broker();
  BrokerSpec k;
  k.addressKind = 3;
  k.address = RegBit(21300);
  k.plugin = FileBytes(PluginPath('a'));
  plc_reg[21300] = 0x0001;  // 127.0.0.1, low word first
  plc_reg[21301] = 0x7F00;
  InstallMqtt(MqttTable({k}, RegBit(kEnableWord), RegBit(kStatusWord)));
  enable(true);
  ASSERT_TRUE(loopUntil([&] { return status(MQ_ST_CONNECTED0) == 1; }));
  plc_reg[21300] = 0x0002;  // 127.0.0.2
  ASSERT_TRUE(loopUntil([&] { return iiotConfig.conn[0].state == MQ_CREATE || iiotConfig.conn[0].state == MQ_CONFIGURE; }));
  EXPECT_STREQ(iiotConfig.conn[0].address, "127.0.0.2");
  ASSERT_TRUE(loopUntil([&] { return status(MQ_ST_CONNECTED0) == 1; }));
}

TEST_F(MqttTest, NewTableAfterDownloadSwapsThePlugin) {
  auto b = broker();
  BrokerSpec k;
  k.plugin = FileBytes(PluginPath('a'));
  InstallMqtt(MqttTable({k}, RegBit(kEnableWord), RegBit(kStatusWord)));
  enable(true);
  ASSERT_TRUE(loopUntil([&] { return status(MQ_ST_CONNECTED0) == 1; }));
  Cmd_Downloading = 1;
  mqttStateLoop();
  k.plugin = FileBytes(PluginPath('b'));
  InstallMqtt(MqttTable({k}, RegBit(kEnableWord), RegBit(kStatusWord)));
  Cmd_Downloading = 0;
  mqttStateLoop();
  EXPECT_EQ(FileBytes(root_.path() + "/dev/shm/0_libdpc.so"), k.plugin);
  ASSERT_TRUE(loopUntil([&] { return status(MQ_ST_CONNECTED0) == 1 && iiotConfig.conn[0].state == MQ_WAIT; }));
  plc_reg[21000] = 5;
  plc_reg[21001] = 1;
  ASSERT_TRUE(loopUntil([&] { return plc_reg[21001] == 0 && iiotConfig.conn[0].publish[0].state != MQTT_PUB_READY; }));
  EXPECT_EQ(sub("panel/out/0"), "panel/out/0 w=5\n");
}

TEST_F(MqttTest, TlsWithCaOnlyAndWithClientKeyAndPassword) {
  const std::string d = root_.path() + "/pki/";
  ::mkdir(d.c_str(), 0755);
  ::mkdir(root_.host("/mnt").c_str(), 0755);
  ::mkdir(root_.host("/mnt/USB0").c_str(), 0755);
  std::ofstream(d + "san.ext") << "subjectAltName=IP:127.0.0.1\n";
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out", d + "ca.crt",
       "-days", "2", "-subj", "/CN=Test CA"},
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "server.key", "-out", d + "server.csr",
       "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.crt", "-CAkey", d + "ca.key",
       "-CAcreateserial", "-out", d + "server.crt", "-days", "2", "-extfile", d + "san.ext"},
      {"openssl", "req", "-newkey", "rsa:2048", "-keyout", d + "client.key", "-passout", "pass:keypw", "-out",
       d + "client.csr", "-subj", "/CN=panel"},
      {"openssl", "x509", "-req", "-in", d + "client.csr", "-CA", d + "ca.crt", "-CAkey", d + "ca.key",
       "-CAcreateserial", "-out", d + "client.crt", "-days", "2"},
  };
  for (const auto& a : steps) {
    std::string out;
    ASSERT_EQ(RunCommand(a, &out), 0) << out;
  }
  std::string tls = "cafile " + d + "ca.crt\ncertfile " + d + "server.crt\nkeyfile " + d + "server.key\n";
  auto b = broker("listener 8883 127.0.0.1\n" + tls + "listener 8884 127.0.0.1\n" + tls + "require_certificate true\n");
  auto text = [](const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  BrokerSpec caOnly;
  caOnly.port = 8883;
  caOnly.flags = 0x02 | 0x04;
  caOnly.certKind = 1;
  caOnly.ca = text(d + "ca.crt");
  caOnly.plugin = FileBytes(PluginPath('a'));
  BrokerSpec withKey = caOnly;
  withKey.number = 1;
  withKey.port = 8884;
  withKey.certKind = 2;
  withKey.cert = text(d + "client.crt");
  withKey.key = text(d + "client.key");
  withKey.keyPassword = "keypw";
  withKey.clientId = "panel2";
  InstallMqtt(MqttTable({caOnly, withKey}, RegBit(kEnableWord), RegBit(kStatusWord)));
  enable(true);
  ASSERT_TRUE(loopUntil([&] { return status(MQ_ST_CONNECTED0) == 1 && status(MQ_ST_CONNECTED0 + 1) == 1; }))
      << "errno " << mosqErrno << " states " << iiotConfig.conn[0].state << " " << iiotConfig.conn[1].state;
  EXPECT_EQ(text(root_.host("/mnt/USB0/0_dca-cert.pem")), caOnly.ca);
  EXPECT_EQ(text(root_.host("/mnt/USB0/1_dcl-key.pem")), withKey.key);
}

// mosquitto_sub as a child of the test, read line by line against the
// monotonic clock (its own -W time-out follows the wall clock, which may jump).
class Subscriber {
 public:
  explicit Subscriber(const std::string& topic) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      // Line-buffered, so that each line arrives when it is printed.
      ::execlp("stdbuf", "stdbuf", "-oL", "mosquitto_sub", "-d", "-h", "127.0.0.1", "-t", topic.c_str(), "-C", "1", "-v",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Subscriber() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads until a line holds text; false when none came within ms.
  bool waitFor(const std::string& text, int ms) {
    timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.find(text) != std::string::npos) return true;
      }
      timespec now;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      int left = ms - static_cast<int>((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
      struct pollfd w = {fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&w, 1, left) != 1) return false;
      char chunk[256];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

// The Sparkplug death certificate: a client process that is killed leaves
// the broker to publish its will, N/G/NDEATH/E, to a subscriber.
TEST_F(MqttTest, SparkplugWillReachesASubscriberWhenTheProcessIsKilled) {
  auto b = broker();
  BrokerSpec k;
  k.flags = 0x01 | 0x10;
  k.payloadKind = 2;
  k.ns = "spBv1.0";
  k.group = "G";
  k.edge = "E";
  k.plugin = FileBytes(PluginPath('a'));
  ASSERT_FALSE(k.plugin.empty());
  InstallMqtt(MqttTable({k}, RegBit(kEnableWord), RegBit(kStatusWord)));

  // The subscriber is in place before the client starts.
  Subscriber sub("spBv1.0/G/NDEATH/E");
  ASSERT_TRUE(sub.waitFor("SUBACK", 20000));

  // The client runs in a child process, which tells when it is connected.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    enable(true);
    for (;;) {
      mqttStateLoop();
      if (ready[1] >= 0 && status(MQ_ST_CONNECTED0) == 1) {
        char c = 1;
        if (::write(ready[1], &c, 1) == 1) {}
        ::close(ready[1]);
        ready[1] = -1;
      }
      ::poll(nullptr, 0, 5);
    }
  }
  ::close(ready[1]);
  char c = 0;
  struct pollfd w = {ready[0], POLLIN, 0};
  bool connected = ::poll(&w, 1, 30000) == 1 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(sub.waitFor("spBv1.0/G/NDEATH/E ", 20000));
}

}  // namespace
