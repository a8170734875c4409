// The four serial port drivers through their port-operations records, each on
// a pseudo-terminal whose master the test holds.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "comm/ocb.h"
#include "comm/talk.h"
#include "core/regs/plc_reg.h"
#include "core/run/reset.h"
#include "devices/char_timer.h"
#include "devices/sci.h"
#include "platform/serial_sim.h"
#include "platform/soc_sim.h"
#include "serial_peer.h"
#include "sim/soc_model.h"
#include "support/devroot.h"

namespace {

// Device of each logical port.
const char* const kDevice[4] = {"/dev/ttySP0", "/dev/ttySP3", "/dev/ttySP2", "/dev/ttySP4"};

class SciTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    RCT_Init();
    for (const char* d : kDevice) peers_.push_back(std::make_unique<PeerPty>(root_, d));
    ASSERT_EQ(SCI0_Init(1), 1);
    ASSERT_EQ(SCI2_Init(0), 1);
    ASSERT_EQ(SCI3_Init(2), 1);
    ASSERT_EQ(SCI1_Init(3), 1);
  }

  PeerPty& peer(int port) { return *peers_[port]; }
  VcommDrv& drv(int port) { return Vcomm_Drv[port]; }
  int open(int port, std::vector<uint8_t> m) { return drv(port).Open(port, m.data()); }
  std::vector<uint8_t> settings(int port) {
    return std::vector<uint8_t>(drv(port).settings, drv(port).settings + 6);
  }
  // The line settings the driver applied last.
  struct termios lineOf(int port) { return simState(port).line; }
  bool waitRx(int port, int n) {
    for (int i = 0; i < 400 && drv(port).CountRx(port) < n; ++i) usleep(5000);
    return drv(port).CountRx(port) >= n;
  }
  std::vector<uint8_t> readAll(int port, int n) {
    std::vector<uint8_t> got;
    EXPECT_TRUE(waitRx(port, n));
    while (static_cast<int>(got.size()) < n && drv(port).CheckRx(port) == 1)
      got.push_back(drv(port).GetRx(port));
    return got;
  }
  SerialSimState simState(int port) {
    SerialSimState s = {};
    EXPECT_TRUE(SerialSim_State(kDevice[port], &s));
    return s;
  }

  std::vector<std::unique_ptr<PeerPty>> peers_;
};

TEST_F(SciTest, StartUpOpensEveryPortWithDefaults) {
  for (int port = 0; port < 4; ++port) {
    EXPECT_EQ(settings(port), std::vector<uint8_t>(rism_mode, rism_mode + 6));
    struct termios t = lineOf(port);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CLOCAL | CREAD), CS8 | CLOCAL | CREAD);
    EXPECT_EQ(t.c_lflag, static_cast<tcflag_t>(NOFLSH));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    // Bytes both ways.
    drv(port).PutTx(port, 0x41);
    EXPECT_EQ(peer(port).receive(1), std::vector<uint8_t>{0x41});
    peer(port).send({0x10, 0x20});
    EXPECT_EQ(readAll(port, 2), (std::vector<uint8_t>{0x10, 0x20}));
    EXPECT_EQ(drv(port).CheckRx(port), 0);
    EXPECT_EQ(drv(port).StatusRx(port, 1), 0);
    EXPECT_EQ(drv(port).CheckTx(port), 1);
  }
  // The IEC serial layer's descriptors reach logical ports 0 and 3.
  ASSERT_NE(FileDesForMJ1, nullptr);
  ASSERT_NE(FileDesForMJ3, nullptr);
  ASSERT_EQ(write(*FileDesForMJ1, "0", 1), 1);
  ASSERT_EQ(write(*FileDesForMJ3, "3", 1), 1);
  EXPECT_EQ(peer(0).receive(1), std::vector<uint8_t>{'0'});
  EXPECT_EQ(peer(3).receive(1), std::vector<uint8_t>{'3'});
}

TEST_F(SciTest, PortWithoutDeviceReportsNothingAndNeverWaits) {
  std::string link = root_.host(kDevice[3]);
  unlink(link.c_str());
  ASSERT_EQ(symlink("/nonexistent/tty", link.c_str()), 0);
  EXPECT_EQ(SCI1_Init(3), 0);
  ASSERT_NE(drv(3).Open, nullptr);
  EXPECT_EQ(settings(3), std::vector<uint8_t>(rism_mode, rism_mode + 6));
  EXPECT_EQ(drv(3).CheckRx(3), 0);
  EXPECT_EQ(drv(3).CountRx(3), 0);
  EXPECT_EQ(drv(3).GetRx(3), 0);
  EXPECT_LT(drv(3).PutnTx(3, reinterpret_cast<const uint8_t*>("abc"), 3), 0);
  EXPECT_EQ(drv(3).EmptyTx(3), 1);
}

TEST_F(SciTest, OwnershipChangesFollowTheTransitionTable) {
  const bool allowed[5][5] = {{1, 1, 1, 1, 1},
                              {0, 1, 1, 1, 1},
                              {0, 1, 1, 0, 0},
                              {0, 1, 0, 1, 0},
                              {0, 1, 0, 0, 1}};
  for (int cur = 0; cur < 5; ++cur) {
    for (int next = 0; next < 5; ++next) {
      ASSERT_EQ(SCI2_Init(0), 1);
      ASSERT_EQ(open(0, {5, 0, 3, 0, 0, static_cast<uint8_t>(cur)}), 1);
      int r = open(0, {6, 0, 3, 0, 0, static_cast<uint8_t>(next)});
      EXPECT_EQ(r, allowed[cur][next] ? 1 : 0) << cur << " -> " << next;
      EXPECT_EQ(settings(0)[5] & 15, allowed[cur][next] ? next : cur) << cur << " -> " << next;
      EXPECT_EQ(settings(0)[0], allowed[cur][next] ? 6 : 5);
    }
  }
}

TEST_F(SciTest, SettingsOutOfRange) {
  struct Case {
    std::vector<uint8_t> mode;
    int result;
    bool stored;
  } cases[] = {
      {{5, 0, 3, 0, 0, 0x05}, 0, false},  // protocol 5: outside the table
      {{5, 0, 3, 0, 0, 0x0F}, 0, false},
      {{13, 0, 3, 0, 0, 0x02}, 0, false},  // baud index 13: outside the timing tables
      {{200, 0, 3, 0, 0, 0x03}, 0, false},
      {{10, 0, 3, 0, 0, 0x02}, 0, true},  // 14,400, 28,800, 10,400: not accepted
      {{11, 0, 3, 0, 0, 0x02}, 0, true},
      {{12, 0, 3, 0, 0, 0x03}, 0, true},
      {{5, 3, 3, 0, 0, 0x02}, 0, true},  // parity
      {{5, 0, 4, 0, 0, 0x02}, 0, true},  // data bits
      {{5, 0, 3, 2, 0, 0x02}, 0, true},  // stop bits
      {{5, 0, 3, 0, 6, 0x02}, 0, true},  // handshake
      {{5, 0, 3, 0, 3, 0x02}, 1, true},  // handshake 3 elsewhere than port 3: no effect
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SCI2_Init(0), 1);
    EXPECT_EQ(open(0, c.mode), c.result) << int(c.mode[0]) << "/" << int(c.mode[5]);
    EXPECT_EQ(settings(0), c.stored ? c.mode : std::vector<uint8_t>(rism_mode, rism_mode + 6));
  }
}

TEST_F(SciTest, LineSettingsApplied) {
  ASSERT_EQ(open(0, {6, 2, 2, 1, 0, 0x01}), 1);
  struct termios t = lineOf(0);
  EXPECT_EQ(cfgetospeed(&t), B19200);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), CS7 | PARENB | CSTOPB);
  EXPECT_EQ(t.c_iflag & (IGNPAR | IXON | IXOFF), 0u);

  ASSERT_EQ(open(0, {9, 1, 3, 0, 1, 0x01}), 1);
  t = lineOf(0);
  EXPECT_EQ(cfgetospeed(&t), B115200);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), CS8 | PARENB | PARODD);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));

  // High nibble 1 switches the receiver off before the new settings apply; the
  // new settings switch it on again.
  ASSERT_EQ(open(0, {5, 0, 3, 0, 0, 0x11}), 1);
  EXPECT_NE(lineOf(0).c_cflag & CREAD, 0u);
}

// Re-opening never takes back what was already sent: a pseudo-terminal holds
// nothing waiting, so the bytes written just before reach the other end;
// what was received is discarded unless the settings stay as they were.
TEST_F(SciTest, ReopeningKeepsWhatTheLineCarries) {
  for (int port = 0; port < 4; ++port) {
    SCOPED_TRACE(port);
    ASSERT_EQ(open(port, {5, 0, 3, 0, 0, 0x01}), 1);
    for (int k = 0; k < 20; ++k) {
      drv(port).PutTx(port, static_cast<uint8_t>(0xA0 + k));
      ASSERT_EQ(drv(port).EmptyTx(port), 1);
      ASSERT_EQ(open(port, {static_cast<uint8_t>(k % 2 ? 6 : 7), 0, 3, 0, 0, 0x01}), 1);
      ASSERT_EQ(peer(port).receive(1), std::vector<uint8_t>{static_cast<uint8_t>(0xA0 + k)}) << k;
    }
    peer(port).send({1, 2, 3});
    ASSERT_TRUE(waitRx(port, 3));
    ASSERT_EQ(open(port, {9, 0, 3, 0, 0, 0x01}), 1);
    EXPECT_EQ(drv(port).CountRx(port), 0);
    // The same settings again change nothing on the line: received bytes stay.
    peer(port).send({4, 5});
    ASSERT_TRUE(waitRx(port, 2));
    ASSERT_EQ(open(port, {9, 0, 3, 0, 0, 0x01}), 1);
    EXPECT_EQ(drv(port).CountRx(port), 2);
  }
}

TEST_F(SciTest, ProgrammingPortPublishesItsProtocol) {
  ProgrammingPort = 0;
  SysReg(34) = 9;
  ASSERT_EQ(open(1, {5, 0, 3, 0, 0, 0x02}), 1);
  EXPECT_EQ(SysReg(34), 9);
  ASSERT_EQ(open(0, {5, 0, 3, 0, 0, 0x03}), 1);
  EXPECT_EQ(SysReg(34), 3);
}

TEST_F(SciTest, OptionBoardPortForces115200) {
  struct Case {
    int port;
    uint8_t flags;  // byte 5
    bool ethernetSetUp;
    uint8_t shown;
  } cases[] = {
      {2, 0x31, false, 9}, {2, 0x72, false, 9}, {2, 0x30, false, 4}, {2, 0x21, false, 4},
      {2, 0x31, true, 4},  {0, 0x31, false, 4},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.port == 2 ? SCI3_Init(2) : SCI2_Init(0), 1);
    PortIP_ads[PORTIP_ADS_FLAGS] = c.ethernetSetUp ? 1 : 0;
    EXPECT_EQ(open(c.port, {4, 0, 3, 0, 0, c.flags}), 1);
    EXPECT_EQ(settings(c.port)[0], c.shown) << std::hex << int(c.flags);
  }
}

TEST_F(SciTest, LineControlPerPort) {
  // The UARTs' line-control registers with the FIFO switched on; the drivers
  // switch it off through the clear alias 8 bytes above.
  PLAT_SocWrite32(0x58030, 0x70);
  PLAT_SocWrite32(0x5A030, 0x70);
  auto fifoOn = [](uint32_t reg) { return (PLAT_SocRead32(reg) & 0x10) != 0; };
  auto transceiverSelect = [&]() {
    std::vector<uint8_t> img = root_.readFile("/proc/Ssp2_Out_Data");
    return img.size() == 12 && (img[0] & 0x04) != 0;
  };

  // Handshake 2: kernel flow control on ports 0 and 2, RTS on ports 1 and 3.
  for (int port : {0, 1, 2, 3}) {
    ASSERT_EQ(open(port, {5, 0, 3, 0, 2, 0x01}), 1);
    bool flow = (lineOf(port).c_cflag & CRTSCTS) != 0;
    EXPECT_EQ(flow, port == 0 || port == 2) << port;
  }

  // Port 1: RS-485 mode on and the UART FIFO off at every open.
  int before = simState(1).rs485Requests;
  ASSERT_EQ(open(1, {5, 0, 3, 0, 0, 0x01}), 1);
  EXPECT_EQ(simState(1).rs485Requests, before + 1);
  EXPECT_EQ(simState(1).rs485Last, 1);
  EXPECT_EQ(PLAT_SocRead32(0x58038), 0x10u);
  EXPECT_FALSE(fifoOn(0x58030));
  EXPECT_TRUE(fifoOn(0x5A030));

  // Port 3: transceiver select and RS-485 by handshake.
  struct {
    uint8_t hs, flags;
    bool select;
    long rs485;
  } cases[] = {{4, 0x01, true, 1}, {5, 0x01, false, 0}, {3, 0x01, true, 0},
               {0, 0x11, true, 0}, {0, 0x31, false, 0}, {1, 0x01, false, 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(open(3, {5, 0, 3, 0, c.hs, c.flags}), 1) << int(c.hs) << " " << int(c.flags);
    EXPECT_EQ(transceiverSelect(), c.select) << int(c.hs);
    EXPECT_EQ((SimSoc_ChainOutputs(0) & 0x04) != 0, c.select) << "shifted out to the chain, handshake " << int(c.hs);
    EXPECT_EQ(simState(3).rs485Last, c.rs485) << int(c.hs);
  }
  EXPECT_EQ(PLAT_SocRead32(0x5A038), 0x10u);  // from handshake 4
  EXPECT_FALSE(fifoOn(0x5A030));

  // FlushRx restarts the frame-end detection everywhere except on port 2.
  for (int port : {0, 2}) {
    int r = simState(port).restarts;
    drv(port).FlushRx(port);
    EXPECT_EQ(simState(port).restarts, r + (port == 2 ? 0 : 1));
  }
}

TEST_F(SciTest, InterceptModeRings) {
  ASSERT_EQ(open(0, {5, 0, 3, 0, 0, 0x01}), 1);
  VcommDrv& d = drv(0);
  d.SetIntrcpt(1);
  for (int i = 0; i < 2048; ++i) d.StuffRx(static_cast<uint8_t>(i));
  EXPECT_EQ(d.CountRx(0), 2047);
  ASSERT_EQ(d.CheckRx(0), 1);
  EXPECT_EQ(d.GetRx(0), 0);
  EXPECT_EQ(d.GetRx(0), 1);
  d.FlushRx(0);
  EXPECT_EQ(d.CheckRx(0), 0);
  EXPECT_EQ(d.GetRx(0), 0);  // an empty ring gives up instead of waiting

  // The whole answer is kept (not its length mod 256) as far as the ring has room.
  std::vector<uint8_t> answer(300);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(d.PutnTx(0, answer.data(), 300), 300);
  EXPECT_EQ(d.CountTx(0), 300);
  EXPECT_EQ(d.EmptyTx(0), 0);
  std::vector<uint8_t> drained;
  uint8_t b;
  while (d.DrainTx(&b)) drained.push_back(b);
  EXPECT_EQ(drained, answer);
  EXPECT_EQ(d.EmptyTx(0), 1);

  // A full ring refuses bytes instead of wrapping into an empty-looking one.
  std::vector<uint8_t> big(3000, 0x55);
  EXPECT_EQ(d.PutnTx(0, big.data(), 3000), 2047);
  d.PutTx(0, 0x66);
  EXPECT_EQ(d.CountTx(0), 2047);
  int n = 0;
  while (d.DrainTx(&b)) {
    EXPECT_EQ(b, 0x55);
    ++n;
  }
  EXPECT_EQ(n, 2047);
  EXPECT_TRUE(peer(0).quiet());

  // Text still goes to the device; what the device received meanwhile is
  // discarded when intercept mode ends.
  EXPECT_EQ(d.PutsTx(0, "hi"), 2);
  EXPECT_EQ(peer(0).receive(2), (std::vector<uint8_t>{'h', 'i'}));
  peer(0).send({1, 2, 3});
  ASSERT_TRUE(WaitInput(*FileDesForMJ1, 3));
  d.SetIntrcpt(0);
  EXPECT_EQ(d.CheckRx(0), 0);
  EXPECT_EQ(d.CountRx(0), 0);
}

TEST_F(SciTest, LineBytesPassThroughTheReceiveRing) {
  for (int port = 0; port < 4; ++port) {
    SCOPED_TRACE(port);
    VcommDrv& d = drv(port);
    ASSERT_EQ(open(port, {9, 0, 3, 0, 0, 0x02}), 1);
    // More than the ring holds arrives at once: every byte comes out once and
    // in order, and the count includes what was already taken off the line.
    std::vector<uint8_t> sent(3000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    peer(port).send(sent);
    ASSERT_TRUE(waitRx(port, 3000));
    ASSERT_EQ(d.CheckRx(port), 1);
    std::vector<uint8_t> got = {d.GetRx(port)};
    EXPECT_EQ(d.CountRx(port), 2999);
    while (d.CheckRx(port) == 1) got.push_back(d.GetRx(port));
    EXPECT_EQ(got, sent);
    EXPECT_EQ(d.CountRx(port), 0);

    // A flush discards what was taken off the line too.
    peer(port).send({1, 2, 3, 4});
    ASSERT_TRUE(waitRx(port, 4));
    ASSERT_EQ(d.CheckRx(port), 1);
    EXPECT_EQ(d.GetRx(port), 1);
    d.FlushRx(port);
    EXPECT_EQ(d.CountRx(port), 0);
    EXPECT_EQ(d.CheckRx(port), 0);

    // Opening with the same settings keeps it, as the line keeps its bytes;
    // new settings drop it.
    peer(port).send({5, 6, 7});
    ASSERT_TRUE(waitRx(port, 3));
    ASSERT_EQ(d.CheckRx(port), 1);
    ASSERT_EQ(open(port, {9, 0, 3, 0, 0, 0x02}), 1);
    EXPECT_EQ(d.CountRx(port), 3);
    ASSERT_EQ(d.CheckRx(port), 1);
    EXPECT_EQ(d.GetRx(port), 5);
    ASSERT_EQ(open(port, {8, 0, 3, 0, 0, 0x02}), 1);
    EXPECT_EQ(d.CountRx(port), 0);
    EXPECT_EQ(d.CheckRx(port), 0);

    // Bytes put in for intercept mode are not line bytes once it ends.
    d.SetIntrcpt(1);
    d.StuffRx(0x11);
    d.SetIntrcpt(0);
    EXPECT_EQ(d.CheckRx(port), 0);
    EXPECT_EQ(d.CountRx(port), 0);
  }
}

TEST_F(SciTest, KernelFrameEndWaitsForTheBytesTakenOffTheLine) {
  SetKernelBuild(3545);
  for (int port : {0, 2}) {
    SCOPED_TRACE(port);
    VcommDrv& d = drv(port);
    ASSERT_EQ(open(port, {5, 0, 3, 0, 0, 0x33}), 1);
    peer(port).send({1, 2, 3});
    ASSERT_TRUE(waitRx(port, 3));
    ASSERT_EQ(d.CheckRx(port), 1);
    EXPECT_EQ(d.GetRx(port), 1);
    advanceCounts(37);  // the silence passes while two bytes wait to be read
    ASSERT_EQ(d.CheckRx(port), 1);
    EXPECT_EQ(d.GetRx(port), 2);
    ASSERT_EQ(d.CheckRx(port), 1);
    EXPECT_EQ(d.GetRx(port), 3);
    EXPECT_EQ(d.CheckRx(port), 255);
    EXPECT_EQ(d.CheckRx(port), 0);
  }
}

TEST_F(SciTest, RtuFrameLeavesInOneWrite) {
  for (int port : {1, 2}) {
    ASSERT_EQ(open(port, {5, 2, 3, 0, 0, 0x33}), 1);
    VcommDrv& d = drv(port);
    EXPECT_EQ(d.RtuTx(port), 0);  // nothing buffered: nothing written
    const std::vector<uint8_t> frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
    for (uint8_t b : frame) d.PutTx(port, b);
    EXPECT_TRUE(peer(port).quiet());
    EXPECT_EQ(d.RtuTx(port), 8);
    EXPECT_EQ(peer(port).readOnce(), frame);
    EXPECT_EQ(d.RtuTx(port), 0);

    // Port 2 buffers every put; the others write PutnTx and PutsTx at once.
    const uint8_t tail[2] = {0xAB, 0xCD};
    d.PutTx(port, 0x11);
    d.PutnTx(port, tail, 2);
    d.PutsTx(port, "Z");
    if (port == 2) {
      EXPECT_TRUE(peer(port).quiet());
      EXPECT_EQ(d.RtuTx(port), 4);
      EXPECT_EQ(peer(port).receive(4), (std::vector<uint8_t>{0x11, 0xAB, 0xCD, 'Z'}));
    } else {
      EXPECT_EQ(peer(port).receive(3), (std::vector<uint8_t>{0xAB, 0xCD, 'Z'}));
      EXPECT_EQ(d.RtuTx(port), 1);
      EXPECT_EQ(peer(port).receive(1), std::vector<uint8_t>{0x11});
    }
  }
}

TEST_F(SciTest, RtuFrameLongerThanTheBufferIsRefused) {
  ASSERT_EQ(open(0, {5, 0, 3, 0, 0, 0x33}), 1);
  VcommDrv& d = drv(0);
  for (int i = 0; i < 2047; ++i) d.PutTx(0, static_cast<uint8_t>(i));
  EXPECT_EQ(d.RtuTx(0), 2047);
  EXPECT_EQ(peer(0).receive(2047).size(), 2047u);
  for (int i = 0; i < 2048; ++i) d.PutTx(0, 0x77);
  EXPECT_LT(d.RtuTx(0), 0);
  EXPECT_TRUE(peer(0).quiet());
  // The next frame is whole again.
  for (uint8_t b : {1, 2, 3}) d.PutTx(0, b);
  EXPECT_EQ(d.RtuTx(0), 3);
  EXPECT_EQ(peer(0).receive(3), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(SciTest, SoftwareFrameEndAfterTheSilence) {
  SetKernelBuild(3544);
  ASSERT_EQ(open(0, {5, 0, 3, 0, 0, 0x33}), 1);
  EXPECT_EQ(simState(0).silenceUs, 0u);  // kernel detection switched off
  peer(0).send({1, 3, 0, 0, 0, 1, 0x84, 0x0A});
  EXPECT_EQ(readAll(0, 8).size(), 8u);
  EXPECT_EQ(drv(0).CheckRx(0), 0);
  advanceCounts(266);  // 26,666 us at 9,600 baud
  EXPECT_EQ(drv(0).CheckRx(0), 0);
  advanceCounts(1);
  EXPECT_EQ(drv(0).CheckRx(0), 255);
  EXPECT_EQ(drv(0).CheckRx(0), 0);
}

TEST_F(SciTest, PendingFrameEndBeforeTheNextByte) {
  for (int port : {0, 2}) {
    ASSERT_EQ(open(port, {5, 0, 3, 0, 0, 0x33}), 1);
    VcommDrv& d = drv(port);
    peer(port).send({0x42});
    ASSERT_EQ(readAll(port, 1), std::vector<uint8_t>{0x42});
    advanceCounts(300);  // the frame has ended; nobody has looked yet
    peer(port).send({0x43});
    ASSERT_TRUE(waitRx(port, 1));
    if (port == 2) {
      // The option board's port reports the frame end before the waiting byte.
      EXPECT_EQ(d.CheckRx(port), 255);
      EXPECT_EQ(d.CheckRx(port), 1);
      EXPECT_EQ(d.GetRx(port), 0x43);
    } else {
      // The others report the byte; taking it restarts the silence, so the
      // pending frame end is lost.
      EXPECT_EQ(d.CheckRx(port), 1);
      EXPECT_EQ(d.GetRx(port), 0x43);
      EXPECT_EQ(d.CheckRx(port), 0);
    }
  }
}

TEST_F(SciTest, KernelFrameEndDetection) {
  SetKernelBuild(3545);
  struct {
    int port;
    uint8_t hs, flags;
    uint32_t silence;
  } cases[] = {
      {0, 0, 0x33, 3645},  // 3.5 characters at 9,600 baud
      {0, 0, 0x03, 9360},  // high nibble 0: nine characters
      {0, 3, 0x33, 9360},  // handshake 3: nine characters
      {2, 0, 0x73, 3645},  // the given index, not the forced 115,200
  };
  for (const auto& c : cases) {
    int restarts = simState(c.port).restarts;
    ASSERT_EQ(open(c.port, {5, 0, 3, 0, c.hs, c.flags}), 1);
    EXPECT_EQ(simState(c.port).silenceUs, c.silence);
    EXPECT_EQ(simState(c.port).restarts, restarts + 1);
  }
  ASSERT_EQ(open(0, {5, 0, 3, 0, 0, 0x33}), 1);
  peer(0).send({7, 8, 9});
  EXPECT_EQ(readAll(0, 3).size(), 3u);
  EXPECT_EQ(drv(0).CheckRx(0), 0);
  advanceCounts(37);
  EXPECT_EQ(drv(0).CheckRx(0), 255);
  EXPECT_EQ(drv(0).CheckRx(0), 0);
  SerialSim_KernelFrameEnd(kDevice[0]);
  EXPECT_EQ(drv(0).CheckRx(0), 255);
}

void noTimer() {}

// What one user of the ports leaves must not reach the next: the reset closes
// every device, forgets settings and held bytes, and gives the character
// timers back, so a port started again never releases a timer now another's.
TEST_F(SciTest, ResetLeavesEveryPortAsAtProcessStart) {
  const uint8_t* mode[4];
  for (int port = 0; port < 4; ++port) {
    ASSERT_EQ(open(port, {7, 0, 3, 0, 0, SCI_PROTO_RTU}), 1);  // takes a character timer
    mode[port] = drv(port).settings;
  }
  drv(0).SetIntrcpt(1);
  drv(0).StuffRx(0x55);
  ASSERT_EQ(SCI2_CountRx(0), 1);

  Panel_ResetState();

  for (int port = 0; port < 4; ++port) {
    SCOPED_TRACE(port);
    // Nobody holds the device open any more: the far end sees the line hang up.
    struct pollfd w = {peer(port).master(), POLLIN, 0};
    ASSERT_EQ(poll(&w, 1, 2000), 1);
    EXPECT_NE(w.revents & POLLHUP, 0);
    EXPECT_EQ(std::vector<uint8_t>(mode[port], mode[port] + 6), std::vector<uint8_t>(6, 0));
  }
  EXPECT_EQ(SCI2_CountRx(0), 0);
  EXPECT_EQ(SCI2_CheckRx(0), 0);
  EXPECT_EQ(FileDesForMJ1, nullptr);
  EXPECT_EQ(FileDesForMJ3, nullptr);

  const int other = RCT_Allocate(noTimer);
  ASSERT_NE(other, 0);
  for (int port = 0; port < 4; ++port) peers_[port] = std::make_unique<PeerPty>(root_, kDevice[port]);
  ASSERT_EQ(SCI0_Init(1), 1);
  ASSERT_EQ(SCI2_Init(0), 1);
  ASSERT_EQ(SCI3_Init(2), 1);
  ASSERT_EQ(SCI1_Init(3), 1);
  EXPECT_NE(RCT_Allocate(noTimer), other);
}

TEST_F(SciTest, WaitForAReply) {
  VcommDrv& d = drv(0);
  ASSERT_EQ(open(0, {5, 0, 3, 0, 0, 0x01}), 1);
  uint8_t b = 0;
  SysReg(5) = 0;
  EXPECT_EQ(d.WaitRx(0, &b), 0);  // not running: no wait
  SysReg(5) = 2;
  b = 0xAA;
  EXPECT_EQ(d.WaitRx(0, &b), 2);  // the caller's abort mark
  peer(0).send({0x5A});
  ASSERT_TRUE(waitRx(0, 1));
  b = 0;
  EXPECT_EQ(d.WaitRx(0, &b), 1);
  EXPECT_EQ(b, 0x5A);

  // In protocol 3 the wait armed by InitWait ends the wait when it expires.
  ASSERT_EQ(open(0, {5, 0, 3, 0, 0, 0x33}), 1);
  d.InitWait(0, 10000, 0);
  advanceCounts(101);
  b = 0;
  EXPECT_EQ(d.WaitRx(0, &b), 0);

  // IoCtl re-arms a running wait with a new time.
  int32_t us = 5000;
  d.InitWait(0, 100000, 0);
  EXPECT_EQ(d.IoCtl(0, 1, &us), 1);
  advanceCounts(51);
  EXPECT_EQ(d.WaitRx(0, &b), 0);
  EXPECT_EQ(d.IoCtl(0, 3, nullptr), 1);
  EXPECT_EQ(d.IoCtl(0, 7, &us), 0);
  EXPECT_EQ(d.IoCtl(0, 2, nullptr), 0);
}

// A send instruction on a line whose far end reads nothing: once the line is
// full the port reports no room, so the send waits part-way instead of
// counting bytes the line dropped; when the far end reads, every counted
// byte is there, in order, and the send goes on.
TEST_F(SciTest, SendWaitsForALineThatTakesNoMore) {
  ASSERT_EQ(open(1, {5, 0, 3, 0, 0, 0x02}), 1);
  const uint32_t dataWord = 3100, progressWord = 3010;
  uint8_t* data = PlcRegBytes() + 2 * dataWord;
  for (int k = 0; k < 255; ++k) data[k] = static_cast<uint8_t>(k + 1);
  auto send = [&](uint8_t rung) {
    return Talk_Transfer(1, 255, 1024 + 16 * dataWord, 1024 + 16 * progressWord, rung, 0, true);
  };
  uint16_t& progress = plc_reg[progressWord];
  progress = TALK_IDLE;
  size_t sends = 0;
  // A megabyte is far more than any line holds.
  while (sends < 4096 && send(1)) {
    ++sends;
    EXPECT_EQ(send(0), 0);  // enable off between sends
  }
  ASSERT_LT(sends, 4096u) << "the send never waited for the line";
  const uint16_t part = progress;
  ASSERT_LT(part, 255);
  EXPECT_EQ(drv(1).CheckTx(1), 0);
  EXPECT_EQ(send(1), 0);
  EXPECT_EQ(progress, part);

  const size_t total = sends * 255 + part;
  std::vector<uint8_t> got = peer(1).receive(total);
  ASSERT_EQ(got.size(), total);
  for (size_t i = 0; i < total; ++i)
    ASSERT_EQ(got[i], static_cast<uint8_t>(i % 255 + 1)) << "byte " << i;
  EXPECT_TRUE(peer(1).quiet());
  EXPECT_EQ(drv(1).CheckTx(1), 1);
  EXPECT_EQ(send(1), 1);
  EXPECT_EQ(peer(1).receive(255 - part).size(), 255u - part);
}

}  // namespace
