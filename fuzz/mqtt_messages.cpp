// Messages from an MQTT broker to the controller's client, in a network
// namespace of the target's own: the target is the broker (it answers the
// client's connect, subscribe and ping itself) and the client runs the
// tests' payload plug-in from its table, which subscribes to "panel/in/0"
// and reads the number a message carries. The input is a sequence of
// records: flags (bit 0 QoS 1, bit 2: on the subscribed topic), topic
// length, payload length (16 bits), topic (made printable), payload; each
// record is sent as a PUBLISH and the client's passes run until it has taken the message. Topics
// and payloads that lie must never be copied past a slot.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "core/services/timer.h"
#include "fuzz_common.h"
#include "net/mqtt.h"
#include "net/mqttMain.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

constexpr uint32_t kStatusWord = 21100, kEnableWord = 21200;
constexpr uint32_t RegBit(uint32_t word) { return 1024u + 16u * word; }

int g_listener = -1, g_client = -1;
std::vector<uint8_t> g_fromClient;
uint32_t g_subscribed;

void putU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putU16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// The MQTT table of one broker at 127.0.0.1:1883 with the plug-in's image.
std::vector<uint8_t> table(const std::vector<uint8_t>& plugin) {
  std::string pool = "panel";
  std::vector<uint8_t> r;
  putU32(r, 0);
  r.insert(r.end(), {0, 0x04, 0, 1, 0, 0});
  putU16(r, 0);
  putU16(r, 1883);
  putU16(r, 4);
  putU16(r, 0);
  putU16(r, 0);
  putU16(r, 0);
  putU16(r, 0);
  putU32(r, 30);
  putU32(r, 0);
  putU32(r, 0);
  putU32(r, 0);  // name: empty
  putU32(r, 0);
  putU32(r, 0);
  putU32(r, 0);
  putU32(r, 0);  // client id "panel"
  putU32(r, 5);
  putU32(r, 0x7F000001u);
  putU32(r, 0);
  while (r.size() < 172) r.push_back(0);
  putU16(r, 1);
  putU16(r, 1);
  putU32(r, 0);
  putU32(r, static_cast<uint32_t>(plugin.size()));
  const uint32_t first = 40, poolAt = first + static_cast<uint32_t>(r.size());
  const uint32_t blobAt = poolAt + static_cast<uint32_t>(pool.size());
  std::vector<uint8_t> t;
  putU16(t, 0);
  putU16(t, first);
  t.resize(t.size() + 8, 0);
  putU32(t, RegBit(kStatusWord));
  putU32(t, RegBit(kEnableWord));
  t.push_back(1);
  t.resize(t.size() + 11, 0);
  putU32(t, poolAt);
  putU32(t, blobAt);
  t.resize(first, 0);
  t.insert(t.end(), r.begin(), r.end());
  t.insert(t.end(), pool.begin(), pool.end());
  t.insert(t.end(), plugin.begin(), plugin.end());
  return t;
}

void sendAll(const std::vector<uint8_t>& b) {
  for (size_t at = 0; g_client >= 0 && at < b.size();) {
    ssize_t n = ::send(g_client, b.data() + at, b.size() - at, MSG_NOSIGNAL);
    if (n <= 0) {
      pollfd p{g_client, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) return;
      continue;
    }
    at += static_cast<size_t>(n);
  }
}

std::vector<uint8_t> frame(uint8_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> f = {type};
  size_t n = body.size();
  do {
    uint8_t b = n & 0x7F;
    n >>= 7;
    f.push_back(static_cast<uint8_t>(b | (n ? 0x80 : 0)));
  } while (n);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// The broker's side: takes the client's connection and answers its packets.
void serve() {
  if (g_client < 0) {
    g_client = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    g_fromClient.clear();
    if (g_client < 0) return;
  }
  uint8_t buf[4096];
  ssize_t got;
  while ((got = ::recv(g_client, buf, sizeof buf, MSG_DONTWAIT)) > 0) g_fromClient.insert(g_fromClient.end(), buf, buf + got);
  if (got == 0) {
    ::close(g_client);
    g_client = -1;
    return;
  }
  for (;;) {
    size_t at = 1, length = 0;
    int shift = 0;
    bool whole = false;
    while (at < g_fromClient.size() && at < 5) {
      length |= static_cast<size_t>(g_fromClient[at] & 0x7F) << shift;
      shift += 7;
      if (!(g_fromClient[at++] & 0x80)) {
        whole = true;
        break;
      }
    }
    if (!whole || g_fromClient.size() < at + length) return;
    const uint8_t head = g_fromClient[0], type = head >> 4;
    const std::vector<uint8_t> body(g_fromClient.begin() + static_cast<long>(at),
                                    g_fromClient.begin() + static_cast<long>(at + length));
    g_fromClient.erase(g_fromClient.begin(), g_fromClient.begin() + static_cast<long>(at + length));
    switch (type) {
      case 1: sendAll({0x20, 0x02, 0x00, 0x00}); break;
      case 3:  // a PUBLISH of QoS 1 is acknowledged
        if (body.size() >= 2 && (head & 0x06)) {
          const size_t topic = static_cast<size_t>(body[0] << 8 | body[1]);
          if (body.size() >= 4 + topic) sendAll({0x40, 0x02, body[2 + topic], body[3 + topic]});
        }
        break;
      case 8:
        if (body.size() >= 2) {
          sendAll({0x90, 0x03, body[0], body[1], 0x01});
          ++g_subscribed;
        }
        break;
      case 12: sendAll({0xD0, 0x00}); break;
      default: break;
    }
  }
}

void passes(int n) {
  for (int i = 0; i < n; ++i) {
    mqttStateLoop();
    serve();
    PLAT_ClockAdvanceNs(10000000ull);
    ::poll(nullptr, 0, 1);
  }
}

void setUp() {
  static DevRoot root;
  FuzzOwnNetwork();
  FuzzKeepRunning();
  PLAT_ClockUseManual(1000000000ull);
  Timer_Init(&fpga_port, 100);
  g_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(g_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(1883);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(g_listener, 4) != 0) std::abort();
  std::ifstream f(std::string(PANEL_BINARY_DIR) + "/plugins/plugin_mqtt_echo_a.so", std::ios::binary);
  const std::vector<uint8_t> plugin((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (plugin.empty()) std::abort();
  const std::vector<uint8_t> body = table(plugin);
  std::memcpy(mqtt_tbl + NV_HDR, body.data(), body.size());
  NvHdr_Set(mqtt_tbl, crc16(body.data(), body.size()), static_cast<uint32_t>(body.size()));
  mqtt_Reset();
  SysReg(5) = 2;
  plc_reg[kEnableWord] = 1;
  // Connected and subscribed, or the target would test nothing.
  for (int i = 0; i < 20000 && g_subscribed == 0; ++i) passes(1);
  if (g_subscribed == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size > 16384) return 0;
  MqttConnection& c = iiotConfig.conn[0];
  size_t i = 0;
  int sent = 0;
  const uint32_t before = c.received.load();
  while (i + 4 <= size && sent < 16) {
    const uint8_t flags = data[i];
    size_t topicLength = data[i + 1];
    size_t payloadLength = static_cast<size_t>(data[i + 2] | data[i + 3] << 8);
    i += 4;
    if (topicLength > size - i) topicLength = size - i;
    // A topic is printable text without wildcards: anything else is a
    // protocol error of the broker, and the client would only reconnect.
    std::string topic;
    for (size_t k = 0; k < topicLength; ++k) {
      const char ch = static_cast<char>(0x20 + data[i + k] % 0x5F);
      topic += ch == '+' || ch == '#' ? '_' : ch;
    }
    i += topicLength;
    if (payloadLength > size - i) payloadLength = size - i;
    if (flags & 4 || topic.empty()) topic = "panel/in/0";
    const uint8_t qos = flags & 1;
    std::vector<uint8_t> body = {static_cast<uint8_t>(topic.size() >> 8), static_cast<uint8_t>(topic.size())};
    body.insert(body.end(), topic.begin(), topic.end());
    if (qos) body.insert(body.end(), {0x12, 0x34});
    body.insert(body.end(), data + i, data + i + payloadLength);
    i += payloadLength;
    sendAll(frame(static_cast<uint8_t>(0x30 | qos << 1), body));
    ++sent;
  }
  // The client's thread takes them; the plug-in reads them on the next scans.
  for (int k = 0; k < 2000 && g_client >= 0 && c.received.load() - before < static_cast<uint32_t>(sent); ++k)
    passes(1);
  passes(3);
  // A client that left comes back (after its 20 s wait) before the next input.
  if (g_client < 0 || !c.connected.load()) {
    const uint32_t subscribed = g_subscribed;
    for (int k = 0; k < 4000 && g_subscribed == subscribed; ++k) {
      PLAT_ClockAdvanceNs(100000000ull);
      passes(1);
    }
  }
  return 0;
}
