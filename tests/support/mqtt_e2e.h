// The real controller as an MQTT client in a network namespace of the test's
// own: its MQTT table downloaded over the programming link with the tests'
// payload plug-in inside, a mosquitto broker, and a broker of the test's own
// that speaks just enough MQTT, byte by byte, to misbehave.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/devroot.h"
#include "support/mqtt_table.h"
#include "support/netns.h"
#include "support/outside_peer.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace mqtt_e2e {

using pclient::ACK;
using Msg = std::vector<uint8_t>;

// Register words of the plug-in (tests/plugins/mqtt_echo.cpp): the value it
// publishes, its trigger, the number it last received, the count of its
// first scans; and the table's status block and enable bit.
constexpr uint32_t kValue = 21000, kPublish = 21001, kReceived = 21002, kFirstScans = 21004, kStatus = 21100,
                   kEnable = 21200;
inline uint32_t Word(uint32_t w) { return 1024u + 16u * w; }
constexpr uint16_t kBrokerPort = 1883;

// CONNACK with its return code, and with the session-present flag when asked.
inline Msg Connack(uint8_t code, bool sessionPresent = false) {
  return {0x20, 0x02, static_cast<uint8_t>(sessionPresent ? 1 : 0), code};
}
// SUBACK for the packet id {hi, lo} with one return code.
inline Msg Suback(uint8_t hi, uint8_t lo, uint8_t code) { return {0x90, 0x03, hi, lo, code}; }
// A QoS 0 PUBLISH of the payload to the topic.
inline Msg Publish(const std::string& topic, const std::string& payload) {
  size_t len = 2 + topic.size() + payload.size();
  Msg m{0x30};
  do {
    uint8_t b = len & 0x7F;
    len >>= 7;
    m.push_back(static_cast<uint8_t>(len ? b | 0x80 : b));
  } while (len);
  m.push_back(static_cast<uint8_t>(topic.size() >> 8));
  m.push_back(static_cast<uint8_t>(topic.size()));
  m.insert(m.end(), topic.begin(), topic.end());
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// A broker of the test's own on kBrokerPort: every connection it accepts is
// handed to `session` (its descriptor and its number from 0) in a thread of
// its own, and closed when the session returns.
class RawBroker {
 public:
  using Session = std::function<void(int fd, int index, RawBroker& b)>;
  // Listens on 127.0.0.1, or on the loopback address `ip` (host order)
  // and `port` when given.
  explicit RawBroker(Session s, uint32_t ip = INADDR_LOOPBACK, uint16_t port = kBrokerPort)
      : session_(std::move(s)) {
    listen_ = sockwait::Listen(ip, port, 16);
    ok_ = listen_ >= 0;
    if (ok_) acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RawBroker() { close(); }
  // Stops accepting and ends every session.
  void close() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> l(m_);
    for (std::thread& t : sessions_) t.join();
    sessions_.clear();
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_; }
  bool stopping() const { return stop_; }

  // Waits for input on fd until the broker stops; false then or at the end.
  bool waitIn(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_)
      if (::poll(&p, 1, 20) > 0) return true;
    return false;
  }
  // The next whole packet from the client (first byte, rest), nothing when
  // the connection ends or the broker stops.
  std::optional<std::pair<uint8_t, Msg>> read(int fd) {
    uint8_t first = 0;
    if (!exact(fd, &first, 1)) return std::nullopt;
    size_t len = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      uint8_t b = 0;
      if (!exact(fd, &b, 1)) return std::nullopt;
      len |= static_cast<size_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    Msg rest(len);
    if (len && !exact(fd, rest.data(), len)) return std::nullopt;
    return std::make_pair(first, rest);
  }
  // Reads packets until one of type `type` (high nibble) arrives.
  std::optional<Msg> until(int fd, uint8_t type) {
    for (;;) {
      auto p = read(fd);
      if (!p) return std::nullopt;
      if ((p->first >> 4) == type) return p->second;
    }
  }
  // Sends everything; false when the connection took less.
  static bool put(int fd, const Msg& m) {
    size_t at = 0;
    while (at < m.size()) {
      ssize_t n = ::send(fd, m.data() + at, m.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Holds the connection until the client closes it or the broker stops,
  // reading what comes.
  void hold(int fd) {
    char b[4096];
    while (waitIn(fd))
      if (::recv(fd, b, sizeof b, 0) <= 0) return;
  }

 private:
  bool exact(int fd, uint8_t* p, size_t n) {
    while (n) {
      if (!waitIn(fd)) return false;
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void acceptLoop() {
    while (waitIn(listen_)) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int index = accepted_++;
      std::lock_guard<std::mutex> l(m_);
      sessions_.emplace_back([this, fd, index] {
        session_(fd, index, *this);
        ::close(fd);
      });
    }
  }
  Session session_;
  int listen_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex m_;
  std::vector<std::thread> sessions_;
  std::thread acceptor_;
};

// A PUBLISH as the broker sees it: QoS, topic and payload.
struct Published {
  int qos = 0;
  std::string topic, payload;
};
inline std::optional<Published> ParsePublish(uint8_t first, const Msg& r) {
  if ((first >> 4) != 3 || r.size() < 2) return std::nullopt;
  size_t n = static_cast<size_t>(r[0]) << 8 | r[1];
  int qos = (first >> 1) & 3;
  size_t at = 2 + n + (qos ? 2 : 0);
  if (at > r.size()) return std::nullopt;
  return Published{qos, std::string(r.begin() + 2, r.begin() + static_cast<long>(2 + n)),
                   std::string(r.begin() + static_cast<long>(at), r.end())};
}

// A session of a broker that behaves: CONNACK, SUBACK, PUBACK (PUBREC and
// PUBCOMP for QoS 2) and PINGRESP as asked, until the client disconnects.
// Each PUBLISH is shown to `seen` first.
inline void Behave(int fd, RawBroker& b, const std::function<void(const Published&)>& seen = {}) {
  while (auto p = b.read(fd)) {
    uint8_t type = p->first >> 4;
    const Msg& r = p->second;
    if (type == 1) RawBroker::put(fd, Connack(0));
    else if (type == 8 && r.size() >= 2) RawBroker::put(fd, Suback(r[0], r[1], 0x01));
    else if (type == 3 && r.size() >= 2) {
      auto m = ParsePublish(p->first, r);
      if (m && seen) seen(*m);
      size_t at = 2u + (static_cast<size_t>(r[0]) << 8 | r[1]);
      if (!(p->first & 0x06) || at + 2 > r.size()) continue;
      RawBroker::put(fd, {static_cast<uint8_t>((p->first & 0x04) ? 0x50 : 0x40), 0x02, r[at], r[at + 1]});
    } else if (type == 6 && r.size() >= 2) RawBroker::put(fd, {0x70, 0x02, r[0], r[1]});
    else if (type == 12) RawBroker::put(fd, {0xD0, 0x00});
    else if (type == 14) return;
  }
}

class MqttE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  void TearDown() override {
    if (panel_) {
      EXPECT_EQ(panel_->output().find("ERROR: AddressSanitizer"), std::string::npos) << panel_->output();
    }
  }
  // The MQTT table of the brokers, each with the plug-in.
  static Msg Table(std::vector<BrokerSpec> brokers) {
    for (BrokerSpec& k : brokers) k.plugin = FileBytes(PluginPath('a'));
    return MqttTable(brokers, Word(kEnable), Word(kStatus));
  }
  // Starts the controller, downloads the MQTT table of broker k with the
  // plug-in and puts it in run mode; the enable bit goes on when asked.
  void start(const BrokerSpec& k, bool enable = true, bool manualClock = false) {
    start(std::vector<BrokerSpec>{k}, enable, manualClock);
  }
  void start(const std::vector<BrokerSpec>& brokers, bool enable = true, bool manualClock = false) {
    ASSERT_FALSE(FileBytes(PluginPath('a')).empty());
    PanelProcess::Options o;
    o.manualClock = manualClock;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    if (manualClock) clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&link_, &host_), "");
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(
        *host_, {{0, tables::LadderBody({tables::END}, 0)}, {33, Table(brokers)}}));
    if (enable) set(kEnable, 1);
  }
  void set(uint32_t word, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(Word(word), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}), ACK);
  }
  std::optional<uint32_t> get(uint32_t bit, uint8_t bits) {
    auto r = host_->readRegister(bit, bits);
    if (!r) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < r->size(); ++i) v |= static_cast<uint32_t>((*r)[i]) << (8 * i);
    return v;
  }
  bool connectedBit() {
    auto s = get(Word(kStatus) + 3, 1);
    return s && (*s & 1);
  }
  // Waits for pred, reading a register at each look so that the programming
  // link never goes idle (the controller would close it).
  bool waitFor(const std::function<bool()>& pred, double seconds = kHungSeconds) {
    return PanelProcess::waitFor([&] {
      get(Word(kFirstScans), 16);
      return pred();
    }, seconds);
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// A mosquitto broker of the test's own on kBrokerPort. It logs no line per
// client: nobody reads its output once it runs, and a full pipe would stop it.
inline std::unique_ptr<Peer> Mosquitto(const DevRoot& root) {
  std::string conf = root.host("/mosquitto.conf");
  std::ofstream(conf) << "user root\nlistener " << kBrokerPort << " 127.0.0.1\nallow_anonymous true\n"
                      << "log_type error\nlog_type warning\nlog_type information\n";
  return std::make_unique<Peer>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf}, "running");
}

}  // namespace mqtt_e2e
