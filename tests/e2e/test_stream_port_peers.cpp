// The controller's raw byte-stream ports driven by hosts that misbehave: ASCII
// over TCP in a network namespace of the test's own, the USB device serial
// port through its pseudo-terminal, and the character timer that ends the
// frames of a serial line. Whatever the peer does, the bytes of the stream
// arrive once, whole and in order, and the port serves the next host.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net_panel.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/line_arrival.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using pclient::ACK;
using Msg = std::vector<uint8_t>;

uint32_t R(int n) { return 0x8000 + 16u * static_cast<uint32_t>(n - 1); }
constexpr int kTx = 100, kRx = 2000, kTrigger = 10, kAsciiStatus = 11;
constexpr uint16_t kAscii = 2101;

// ASCII over TCP on port 2101: transmit block at register 100, request
// register 10, receive block at 2000, status register 11.
std::vector<uint8_t> IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  r.rec({0x00800000u, 0, kAscii, R(kTx), R(kTrigger), R(kRx), R(kAsciiStatus)});
  std::vector<uint8_t> block = netconfig::Block(r, 0xC0A8010Au);
  Bytes io;
  io.u16(0x00FF).u16(0).u16(0x00FF).u16(0);
  io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block);
  io.u16(0xFFFF).u16(0xFFFF);
  return io.vec();
}

// Whatever the connection holds now, added to `got`, without waiting; false
// once the controller has closed it.
bool TakeIn(int fd, Msg* got) {
  uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got->insert(got->end(), buf, buf + n);
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
}

// Sends bytes into a serial line from its far end and waits until the
// controller has taken them off its end of the line (`device`, the host
// path of the device), once they have arrived there.
void SendTaken(pclient::Transport& line, const std::string& device, const std::vector<uint8_t>& bytes) {
  int fd = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << device;
  auto empty = [&] { return LineEndEmpty(fd); };
  EXPECT_TRUE(PanelProcess::waitFor(empty));
  bool sent = false;
  const bool arrived = SendArrives(fd, [&] { return line.send(bytes); }, &sent);
  const bool taken = PanelProcess::waitFor(empty);
  ::close(fd);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(arrived) << "the bytes never reached the controller's end of the line";
  ASSERT_TRUE(taken);
}

class StreamPortPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ::signal(SIGPIPE, SIG_IGN);
  }
  // The controller in run mode with ASCII over TCP on, its clock held.
  void start() {
    ASSERT_NO_FATAL_FAILURE(StartNetworkPanel(root_, IoConfig(), &panel_, &clock_, &link_, &client_));
    clock_->halt();
  }
  int word(int n) {
    std::optional<Msg> v = client_->readRegister(R(n), 16);
    return v ? (*v)[0] | (*v)[1] << 8 : -1;
  }
  void setWord(int n, uint16_t v) {
    ASSERT_EQ(client_->writeRegister(R(n), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}), ACK);
  }
  // Data bytes from `at` on into the transmit block, a few words a request.
  void setTxData(size_t at, const Msg& bytes) {
    for (size_t off = 0; off < bytes.size(); off += 30) {
      Msg part(bytes.begin() + static_cast<long>(off),
               bytes.begin() + static_cast<long>(std::min(bytes.size(), off + 30)));
      ASSERT_EQ(part.size() % 2, 0u);
      ASSERT_EQ(client_->writeRegister(R(kTx + 2 + static_cast<int>((at + off) / 2)),
                                       static_cast<uint8_t>(8 * part.size()), part),
                ACK);
    }
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

constexpr size_t kBlock = 2000;

// Block k of a stream: 2,000 bytes of a pattern, its number in the first two.
Msg Block(uint16_t k) {
  Msg b(kBlock);
  for (size_t j = 0; j < kBlock; ++j) b[j] = static_cast<uint8_t>(j * 7 + j / 251);
  b[0] = static_cast<uint8_t>(k);
  b[1] = static_cast<uint8_t>(k >> 8);
  return b;
}

class AsciiStreamE2E : public StreamPortPeersE2E {
 protected:
  // A client connected with a small receive buffer, and taken by the
  // controller.
  int connectTaken() {
    int fd = -1;
    EXPECT_TRUE(PanelProcess::waitFor([&] { return (fd = sockwait::ConnectLoopback(kAscii, 4096)) >= 0; }, 30))
        << panel_->output();
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      std::optional<sockwait::Sock> e = sockwait::ServerEnd(fd, kAscii);
      return e && e->open;
    })) << "the controller never took the connection";
    return fd;
  }
  // The program sends blocks 0, 1 ... to a client that does not read until
  // one cannot go (its request stays set); `sent` gets the blocks requested,
  // the one still waiting last.
  void backUp(Msg* sent) {
    ASSERT_NO_FATAL_FAILURE(setTxData(0, Block(0)));
    ASSERT_NO_FATAL_FAILURE(setWord(kTx, kBlock));
    bool backedUp = false;
    for (uint16_t k = 0; k < 5000 && !backedUp; ++k) {
      ASSERT_NO_FATAL_FAILURE(setWord(kTx + 2, k));
      ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 1));
      Msg b = Block(k);
      sent->insert(sent->end(), b.begin(), b.end());
      // A block that has not gone after a while is taken to wait for the
      // client; a slow pass only makes the back-up come a block later.
      backedUp = !PanelProcess::waitFor([&] { return word(kTrigger) == 0; }, 1);
    }
    ASSERT_TRUE(backedUp) << "the connection never backed up";
    ASSERT_EQ(word(kTrigger), 1) << "the block that could not go is still requested";
    EXPECT_TRUE(panel_->running());
  }
};

// A client that stops reading while the program sends 2,000-byte blocks one
// after another: the connection backs up until a block cannot go whole, and
// its request stays set meanwhile. Once the client reads again, that block
// goes on from where it stopped: the client gets every block once, whole and
// in order, and not the part that had gone before a second time.
TEST_F(AsciiStreamE2E, BlocksToAClientThatStopsReadingArriveOnceAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(start());
  int fd = connectTaken();
  ASSERT_GE(fd, 0);
  Msg expected;
  ASSERT_NO_FATAL_FAILURE(backUp(&expected));

  // The client reads again: the waiting block goes out, then a last one.
  Msg got;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return TakeIn(fd, &got) && word(kTrigger) == 0; }));
  ASSERT_NO_FATAL_FAILURE(setTxData(0, {'Z', 'Z'}));
  ASSERT_NO_FATAL_FAILURE(setWord(kTx, 2));
  ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 1));
  expected.push_back('Z');
  expected.push_back('Z');
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    return !TakeIn(fd, &got) || (got.size() >= 2 && got[got.size() - 2] == 'Z' && got.back() == 'Z');
  })) << got.size() << " bytes";
  ASSERT_EQ(got.size(), expected.size()) << "blocks of 2000 bytes: " << expected.size() / kBlock;
  size_t first = 0;
  while (first < got.size() && got[first] == expected[first]) ++first;
  EXPECT_EQ(first, got.size()) << "the stream differs from byte " << first << " (block " << first / kBlock
                               << ")";
  ::close(fd);
}

// The client a block waits for leaves without reading it; clients that
// connected meanwhile and hung up before they were taken wait in the listen
// queue ahead of one that stays. The block goes to none of those that hung
// up (it would be lost): it goes whole, from its first byte, to the client
// that stays, and only then is its request cleared.
TEST_F(AsciiStreamE2E, ABlockLeftByAClientGoesWholeToTheNextThatStays) {
  ASSERT_NO_FATAL_FAILURE(start());
  int first = connectTaken();
  ASSERT_GE(first, 0);
  Msg sent;
  ASSERT_NO_FATAL_FAILURE(backUp(&sent));
  const uint16_t waiting = static_cast<uint16_t>(sent.size() / kBlock - 1);
  for (int i = 0; i < 3; ++i) {
    int gone = sockwait::ConnectLoopback(kAscii);
    ASSERT_GE(gone, 0);
    struct sockaddr_in me {};
    socklen_t len = sizeof me;
    ASSERT_EQ(::getsockname(gone, reinterpret_cast<struct sockaddr*>(&me), &len), 0);
    const uint16_t local = ntohs(me.sin_port);
    ::close(gone);
    // The hang-up has reached the controller's end of the connection (the
    // client's end waits for the other half).
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      for (const sockwait::Sock& k : sockwait::Sockets())
        if (!k.udp && k.local == local && k.remote == kAscii) return k.state == 5 || k.state == 6;
      return true;
    }));
  }
  int stays = sockwait::ConnectLoopback(kAscii);
  ASSERT_GE(stays, 0);
  EXPECT_EQ(word(kTrigger), 1);
  ::close(first);
  std::optional<Msg> got = sockwait::ReadExactly(stays, kBlock);
  ASSERT_TRUE(got.has_value()) << "the block never reached the client that stayed; request " << word(kTrigger);
  EXPECT_TRUE(*got == Block(waiting)) << "not block " << waiting << " whole; it begins with block "
                                       << ((*got)[0] | (*got)[1] << 8);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return word(kTrigger) == 0; }));
  ::close(stays);
}

// The simulated device's USB gadget: its suspend flag, and the controller's
// descriptors of the USB port's line (the simulation's own end always, the
// driver's while the port is open).
const char* const kSuspendFlag = "/sys/devices/platform/fsl-usb2-udc/gadget/suspended";

class UsbPortPeersE2E : public StreamPortPeersE2E {
 protected:
  // The controller with its USB link awake, a programming tool on it and
  // another on the network link.
  void start() {
    root_.put(kSuspendFlag, "0\n");
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&link_, &client_), "");
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttyGS0"), &usbLink_, &usb_), "");
    // From now on a hundredth of real time: the gadget's pause after each
    // answer still ends, and the half second a host has for the rest of a
    // packet is far longer than any step of a test.
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 10000);
  }
  int usbDescriptors() const {
    char target[256] = {};
    if (::readlink(root_.host("/dev/ttyGS0").c_str(), target, sizeof target - 1) <= 0) return -1;
    const std::string dir = "/proc/" + std::to_string(panel_->pid()) + "/fd/";
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
      char seen[256] = {};
      if (::readlink((dir + std::to_string(fd)).c_str(), seen, sizeof seen - 1) > 0 && std::string(seen) == target)
        ++n;
    }
    return n;
  }
  // The gadget suspends or resumes, and the controller has closed or opened
  // the port.
  bool link(bool awake) {
    root_.writeText(kSuspendFlag, awake ? "0" : "1");
    return PanelProcess::waitFor([&] { return usbDescriptors() == (awake ? 2 : 1); });
  }
  std::unique_ptr<pclient::Transport> usbLink_;
  std::unique_ptr<pclient::Client> usb_;
};

// The USB host is unplugged half-way through a request (the gadget
// suspends): the half request ends with the link, so the network host is
// served at once, and when the USB host comes back its first request is
// answered as it stands, not read as the rest of the old one (the clock
// runs too slowly for a packet time-out to end anything).
TEST_F(UsbPortPeersE2E, ARequestCutByASuspendEndsWithTheLink) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(usbDescriptors(), 2);
  // Command, length 1 and no more.
  Msg half = pclient::Frame(26, {1}, 0);
  half.resize(2);
  ASSERT_NO_FATAL_FAILURE(SendTaken(*usbLink_, root_.host("/dev/ttyGS0"), half));
  EXPECT_TRUE(client_->request(9, {}, true).is(pclient::BUSY)) << "the half request does not hold the link";
  ASSERT_TRUE(link(false)) << "the port stayed open while suspended";
  pclient::Answer net = client_->request(9, {}, true);
  EXPECT_EQ(net.kind, pclient::Answer::Packet) << "byte " << int{net.byte};
  ASSERT_TRUE(link(true)) << "the port did not open again at the resume";
  pclient::Answer id = usb_->request(9, {}, true);
  EXPECT_EQ(id.kind, pclient::Answer::Packet) << "byte " << int{id.byte};
  EXPECT_EQ(usb_->request(26, {}).kind, pclient::Answer::Packet);
}

// A Modbus RTU slave (station 17, holding register 0 at R1473 = 0x1234) on
// logical port 1 at 9,600 baud, on a kernel without the RTU frame end, so
// the character timer alone ends its frames: the silence is 26,666
// microseconds, 266 counts of 100 microseconds, and a frame ends once more
// than that has passed since its last byte was read.
class CharTimerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.setUname("Linux panel 2.6.35.3-3544 #1 PREEMPT Sat Dec 12 00:00:00 UTC 2026 armv5tejl GNU/Linux");
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
    std::string error;
    line_ = pclient::Open(root_.host("/sim/ttySP3"), &error);
    ASSERT_TRUE(line_) << error;
    LadderImage img = Ladder(
        "LD R0.0; OP 132; TOK 1 5 3 0x3300; OUT R11.0\n"
        "LD R0.1; OP 137; TOK 1; TOK 17; TOK 0; REF R2200 R2300 R2210; OUT R11.1; END");
    tables::App app;
    ASSERT_NO_FATAL_FAILURE(
        DownloadTables(*host_, {{0, tables::LadderBody(img.tokens, img.features())}, {5, app.io}, {6, app.net}}));
    ASSERT_NO_FATAL_FAILURE(write(0, 3));
    ASSERT_EQ(host_->setMode(2), ACK);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 3) == 3; }, 30)) << read(11);
    ASSERT_NO_FATAL_FAILURE(write(1472, 0x1234));
    clock_->halt();
  }
  static uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }
  uint16_t read(uint32_t word) {
    auto v = host_->readRegister(wordAddr(word), 16);
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0;
  }
  void write(uint32_t word, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}),
              ACK);
  }
  // Moves the held clock, then lets the controller run passes at the new
  // time: each answer of the programming port comes from a later pass.
  void advanceUs(uint32_t us) {
    panel_->advanceClock(uint64_t{us} * 1000u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(host_->readRegister(wordAddr(11), 16).has_value());
  }
  // Bytes on logical port 1, taken by the controller at this time (a pass
  // reads them, and starts the timer, before the clock moves).
  void sendTaken(const std::vector<uint8_t>& bytes) {
    ASSERT_NO_FATAL_FAILURE(SendTaken(*line_, root_.host("/dev/ttySP3"), bytes));
    ASSERT_NO_FATAL_FAILURE(advanceUs(0));
  }
  std::vector<uint8_t> lineBytes(size_t n) {
    std::vector<uint8_t> got;
    for (int b; got.size() < n && (b = line_->receive(kHungMs)) >= 0;) got.push_back(static_cast<uint8_t>(b));
    return got;
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> line_, link_;
  std::unique_ptr<pclient::Client> host_;
};

// A request in three pieces with gaps of exactly the silence is one frame,
// answered only once the silence after its last byte has passed by one
// count; a gap one count longer ends the frame, so its pieces are frames of
// their own that fail their check and get no answer.
TEST_F(CharTimerE2E, GapsAtTheSilenceJoinAFrameAndOneCountMoreEndsIt) {
  const std::vector<uint8_t> request = tables::Rtu({17, 3, 0, 0, 0, 1});
  const std::vector<uint8_t> answer = tables::Rtu({17, 3, 2, 0x12, 0x34});
  const std::vector<std::vector<uint8_t>> pieces = {
      {request.begin(), request.begin() + 1},
      {request.begin() + 1, request.begin() + 5},
      {request.begin() + 5, request.end()}};
  for (const std::vector<uint8_t>& piece : pieces) {
    ASSERT_NO_FATAL_FAILURE(sendTaken(piece));
    ASSERT_NO_FATAL_FAILURE(advanceUs(26600));
    EXPECT_EQ(line_->receive(0), -1) << "the frame ended at a gap of exactly the silence";
  }
  ASSERT_NO_FATAL_FAILURE(advanceUs(100));
  EXPECT_EQ(lineBytes(answer.size()), answer);

  // A gap of 26.7 ms splits the request: neither half is answered, and the
  // next whole request is.
  ASSERT_NO_FATAL_FAILURE(sendTaken({request.begin(), request.begin() + 4}));
  ASSERT_NO_FATAL_FAILURE(advanceUs(26700));
  ASSERT_NO_FATAL_FAILURE(sendTaken({request.begin() + 4, request.end()}));
  ASSERT_NO_FATAL_FAILURE(advanceUs(26700));
  ASSERT_NO_FATAL_FAILURE(sendTaken(request));
  ASSERT_NO_FATAL_FAILURE(advanceUs(26700));
  EXPECT_EQ(lineBytes(answer.size()), answer) << "a half request was answered or the whole one was not";
}

}  // namespace
