// Virtual serial channels over Ethernet in the real `panel` process, against
// peers that misbehave: the host-built Modbus TCP test master
// (tests/drivers/tcpdrv.cpp) reads a peer of the test through channel 0 of
// port byte 0x20 into registers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/pmgr.h"
#include "support/devroot.h"
#include "support/driver_image.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;

uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }

// A TCP peer on 127.0.0.1 that hands each accepted connection, numbered from
// 0, to the test's script; the connection is closed when the script returns.
class ScriptedPeer {
 public:
  using Script = std::function<void(int connection, int fd, const std::atomic<bool>& stop)>;
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int n = 0; !stop_;) {
        pollfd p = {listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        script_(n++, fd, stop_);
        ::close(fd);
      }
    });
  }
  ~ScriptedPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads one 12-byte Modbus TCP request (bounded against a hang); false when
// the connection ends or the test stops.
bool ReadRequest(int fd, const std::atomic<bool>& stop, uint8_t q[12]) {
  size_t have = 0;
  while (have < 12 && !stop) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, q + have, 12 - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return have == 12;
}

// The answer to a function-3 request `q` for two registers holding `hi`, `lo`,
// under transaction `tid`.
std::vector<uint8_t> Answer(const uint8_t q[12], uint16_t tid, uint16_t hi, uint16_t lo) {
  return {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0, 7, q[6], 3, 4,
          static_cast<uint8_t>(hi >> 8), static_cast<uint8_t>(hi), static_cast<uint8_t>(lo >> 8),
          static_cast<uint8_t>(lo)};
}

// The driver block: the driver image on port byte 0x20, one device at
// 127.0.0.1 and `devicePort` (over UDP when `udp`), one read record of two
// holding registers (from 0) into word 3100.
std::vector<uint8_t> DriverBlock(const std::vector<uint8_t>& image, uint16_t devicePort, bool udp) {
  Bytes cfg;
  cfg.u8(0).u8(0x20).u16(5).u32(0).u32(0).u32(0).u32(0).u16(0).u16(0).u32(0).u32(0).u32(0).u32(0).u16(0).u32(0);
  Bytes dev;
  dev.u32(0).u32(0x7F000001).fill(12, 0).u16(0).u16(0).u16(devicePort).u16(32).u8(0).u8(udp ? 0x10 : 0).u16(0);
  Bytes rec;
  rec.u16(PMGR_REC_READ).u16(0).u32(wordAddr(3100)).u32(0).u16(22).u8(1).u8(2).u8(0).u8(2).u16(0).u16(0);
  const uint32_t imageAt = 16 + 32, cfgAt = imageAt + static_cast<uint32_t>(image.size());
  const uint32_t devAt = cfgAt + static_cast<uint32_t>(cfg.size()), recAt = devAt + static_cast<uint32_t>(dev.size());
  const uint32_t size = recAt + static_cast<uint32_t>(rec.size());
  Bytes body;
  body.u32(size).u32(0).u32(1).u32(5);
  body.u32(imageAt).u32(cfgAt).u32(devAt).u32(1).u32(recAt).u32(1).u32(0).u16(314).u16(0);
  body.raw(image).raw(cfg.vec()).raw(dev.vec()).raw(rec.vec());
  return body.vec();
}

// A running panel whose protocol driver talks to the peer on `peerPort`; on
// the manual clock, held once the program runs, when `heldClock`.
class VSerialE2E : public ::testing::Test {
 protected:
  void start(uint16_t peerPort, bool udp = false, bool heldClock = false) {
    std::vector<uint8_t> image = DriverImage("tcpdrv");
    ASSERT_FALSE(image.empty()) << "build the drv_tcpdrv target";
    PanelProcess::Options o;
    o.manualClock = heldClock;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    if (heldClock) clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
    tables::App app;
    LadderImage ladder = Ladder("END");
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_NO_FATAL_FAILURE(
        DownloadTablesAndRun(*host_, {{0, tables::LadderBody(ladder.tokens, ladder.features() | 1u)},
                                      {5, app.io},
                                      {6, app.net},
                                      {20, DriverBlock(image, peerPort, udp)}}));
    if (clock_) clock_->halt();
  }
  uint32_t read32(uint32_t address) {
    auto v = host_->readRegister(address, 32);
    if (!v || v->size() != 4) return 0;
    return static_cast<uint32_t>((*v)[0] | (*v)[1] << 8 | (*v)[2] << 16 | (*v)[3] << 24);
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// A peer answers the first request with its answer and, behind it, bytes that
// the driver leaves unread (a late answer carrying the next transaction
// number), then hangs up. What the first connection left behind is never
// taken as an answer on the second one: the next transaction gets the second
// connection's answer.
TEST_F(VSerialE2E, ReconnectDeliversNothingOfTheLostConnection) {
  std::atomic<int> secondRequests{0};
  ScriptedPeer peer([&](int connection, int fd, const std::atomic<bool>& stop) {
    uint8_t q[12];
    if (connection == 0) {
      if (!ReadRequest(fd, stop, q)) return;
      const uint16_t tid = static_cast<uint16_t>(q[0] << 8 | q[1]);
      // The driver takes 300 bytes at most: the answer padded to that, then
      // an answer to the next transaction that only this connection sent.
      std::vector<uint8_t> out = Answer(q, tid, 0x1111, 0x2222);
      out.resize(300, 0);
      std::vector<uint8_t> stale = Answer(q, static_cast<uint16_t>(tid + 1), 0xDEAD, 0xBEEF);
      out.insert(out.end(), stale.begin(), stale.end());
      (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      return;  // hang up
    }
    // Later connections answer the first request, then stay silent.
    for (int n = 0; ReadRequest(fd, stop, q); ++n) {
      ++secondRequests;
      if (n == 0) {
        std::vector<uint8_t> out = Answer(q, static_cast<uint16_t>(q[0] << 8 | q[1]), 0x3333, 0x4444);
        (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
  });
  ASSERT_NE(peer.port(), 0);
  ASSERT_NO_FATAL_FAILURE(start(peer.port()));

  ASSERT_TRUE(PanelProcess::waitFor([&] { return read32(wordAddr(3100)) == 0x22221111u; }, 30))
      << std::hex << read32(wordAddr(3100));
  // A second request on the new connection means the first one there is done.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return secondRequests >= 2; }, 60));
  EXPECT_EQ(read32(wordAddr(3100)), 0x44443333u) << std::hex << read32(wordAddr(3100));
}

// A UDP socket bound to `address` (host order) and `port` (0: any), or -1.
int BoundUdp(uint32_t address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

uint16_t PortOf(int fd) {
  sockaddr_in a = {};
  socklen_t l = sizeof a;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0 ? ntohs(a.sin_port) : 0;
}

// A UDP channel talks to one device: a datagram from another address, or
// from the device's address but another port, is not taken as the device's
// answer, even when it comes first and carries the right transaction.
TEST_F(VSerialE2E, UdpChannelTakesOnlyTheDevicesDatagrams) {
  struct Case {
    const char* name;
    uint32_t strangerAddress;
    bool samePort;  // the stranger uses the device's port on its own address
  };
  const Case cases[] = {{"another port of the device's address", 0x7F000001, false},
                        {"the device's port on another address", 0x7F000002, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int device = BoundUdp(0x7F000001, 0);
    ASSERT_GE(device, 0);
    const uint16_t port = PortOf(device);
    int stranger = BoundUdp(c.strangerAddress, c.samePort ? port : 0);
    ASSERT_GE(stranger, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    // Each request gets a forged answer from the stranger first, then the
    // device's own.
    std::thread peer([&] {
      while (!stop) {
        pollfd p = {device, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        uint8_t q[64];
        sockaddr_in from = {};
        socklen_t l = sizeof from;
        ssize_t n = ::recvfrom(device, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &l);
        if (n != 12) continue;
        const uint16_t tid = static_cast<uint16_t>(q[0] << 8 | q[1]);
        std::vector<uint8_t> forged = Answer(q, tid, 0x0BAD, 0x0BAD);
        std::vector<uint8_t> real = Answer(q, tid, 0x5555, 0x6666);
        (void)::sendto(stranger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from), l);
        (void)::sendto(device, real.data(), real.size(), 0, reinterpret_cast<sockaddr*>(&from), l);
        ++answered;
      }
    });
    start(port, true);
    // Two answered requests: the first transaction is done whatever it took.
    const bool done = PanelProcess::waitFor([&] { return answered >= 2; }, 30);
    const uint32_t value = read32(wordAddr(3100));
    stop = true;
    peer.join();
    ::close(device);
    ::close(stranger);
    host_.reset();
    link_.reset();
    panel_.reset();
    ASSERT_TRUE(done);
    EXPECT_EQ(value, 0x66665555u) << std::hex << value;
  }
}

// The controller's end of its connection to the peer on `peerPort` has
// read everything that arrived on it.
bool ChannelRead(uint16_t peerPort) {
  return PanelProcess::waitFor([&] {
    for (const sockwait::Sock& k : sockwait::Sockets())
      if (!k.udp && k.remote == peerPort && k.state == sockwait::kEstablished) return k.rxQueue == 0;
    return false;
  });
}

// On a held clock the channel reads an answer that comes in three pieces
// as each arrives, and the driver takes it whole once the last is there.
// The next answer stops half-way and the peer resets the connection: the
// half answer is never taken as one; once the clock moves past the driver's
// time-out and the channel's reconnect delay, the new connection's answer
// is.
TEST_F(VSerialE2E, AnswersInPiecesAndAResetMidAnswerOnAHeldClock) {
  std::mutex m;
  std::condition_variable opened;
  int gate = 0;  // pieces the peer may send
  std::atomic<int> sent{0};
  ScriptedPeer peer([&](int connection, int fd, const std::atomic<bool>& stop) {
    uint8_t q[12];
    if (connection == 0) {
      if (!ReadRequest(fd, stop, q)) return;
      const std::vector<uint8_t> a = Answer(q, static_cast<uint16_t>(q[0] << 8 | q[1]), 0x1111, 0x2222);
      const size_t cuts[] = {0, 3, 8, a.size()};
      for (int p = 0; p < 3 && !stop; ++p) {
        {
          std::unique_lock<std::mutex> l(m);
          while (gate <= p && !stop) opened.wait_for(l, std::chrono::milliseconds(50));
        }
        (void)::send(fd, a.data() + cuts[p], cuts[p + 1] - cuts[p], MSG_NOSIGNAL);
        ++sent;
      }
      if (!ReadRequest(fd, stop, q)) return;
      const std::vector<uint8_t> b = Answer(q, static_cast<uint16_t>(q[0] << 8 | q[1]), 0x0BAD, 0x0BAD);
      (void)::send(fd, b.data(), 5, MSG_NOSIGNAL);
      ++sent;
      struct linger l = {1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return;
    }
    for (; ReadRequest(fd, stop, q);) {
      std::vector<uint8_t> out = Answer(q, static_cast<uint16_t>(q[0] << 8 | q[1]), 0x3333, 0x4444);
      (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  });
  ASSERT_NE(peer.port(), 0);
  ASSERT_NO_FATAL_FAILURE(start(peer.port(), false, true));

  for (int p = 0; p < 3; ++p) {
    {
      std::lock_guard<std::mutex> l(m);
      gate = p + 1;
    }
    opened.notify_all();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return sent > p; }, 30)) << "no request came";
    // Once whole, the answer is taken and the next request may go at once.
    if (p == 2) break;
    ASSERT_TRUE(ChannelRead(peer.port())) << "piece " << p << " was never read";
    EXPECT_EQ(read32(wordAddr(3100)), 0u) << "taken before the answer was whole";
  }
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read32(wordAddr(3100)) == 0x22221111u; }))
      << std::hex << read32(wordAddr(3100));

  // The next request gets half an answer and a reset; nothing changes
  // while the clock stands still.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sent == 4; })) << "no second request";
  for (int k = 0; k < 3; ++k) EXPECT_EQ(read32(wordAddr(3100)), 0x22221111u) << std::hex << read32(wordAddr(3100));
  // Past the driver's 2 s time-out, then past the channel's 10 s delay.
  panel_->advanceClock(uint64_t{2100} * 1000000u);
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(host_->readRegister(wordAddr(3100), 32).has_value());
  panel_->advanceClock(uint64_t{10100} * 1000000u);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read32(wordAddr(3100)) == 0x44443333u; }))
      << std::hex << read32(wordAddr(3100));
}

}  // namespace
