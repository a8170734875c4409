// CAN driver on the simulated bus: rings, error frames, counters, bus load.
#include <cstring>

#include "can_fixture.h"
#include "devices/can.h"

namespace {

int g_events[3];
void onRx() { ++g_events[0]; }
void onErr() { ++g_events[2]; }

class CanDriverTest : public CanTest {
 protected:
  void open(uint8_t baud, uint8_t idMode = 0) {
    CanPortConfig c{};
    c.baud = baud;
    c.idMode = idMode;
    _Can_Init(0, &c);
  }
};

TEST_F(CanDriverTest, BusLoadFromFrameBitsAndStaleLoads) {
  struct Case {
    uint8_t idMode;
    uint32_t frames;  // 8-byte frames in one second at 1 Mbit/s
    uint16_t load;
  } cases[] = {{0, 4311, 500}, {5, 3677, 500}, {0, 1000, 116}, {5, 1000, 136}};
  for (const Case& c : cases) {
    open(3, c.idMode);
    peer->send(0x123, {1, 2, 3, 4, 5, 6, 7, 8});  // starts the window
    Can_Isr();
    for (uint32_t sent = 0; sent < c.frames - 1;) {
      for (int i = 0; i < 8 && sent < c.frames - 1; ++i, ++sent) peer->send(0x123, {1, 2, 3, 4, 5, 6, 7, 8});
      Can_Isr();
      _Can_FlushRx(0);
    }
    advanceMs(1000);
    peer->send(0x123, {1, 2, 3, 4, 5, 6, 7, 8});
    Can_Isr();
    EXPECT_EQ(c.load, _Can_Data(0, 0)[1]) << int(c.idMode) << " " << c.frames;
    EXPECT_EQ(0, _Can_Data(0, 0)[0]);
    advanceMs(1001);
    EXPECT_EQ(0, _Can_Data(0, 0)[1]) << "a second without frames";
  }
}

TEST_F(CanDriverTest, IdentifiersAndRemoteFrames) {
  open(0);
  // 11-bit mode: an extended frame is not taken (its low 11 bits, here 0,
  // would read as an NMT command).
  peer->send(0x80000000u | 0x1234000u, {0x81, 0});
  peer->send(0x701, {}, true);
  Can_Isr();
  ASSERT_EQ(1, _Can_CountRx(0)) << "an extended frame taken in 11-bit mode";
  EXPECT_EQ(0x701u, _Can_GetRx(0)->identifier);
  EXPECT_EQ(1, _Can_GetRx(0)->remote);
  open(0, 5);
  peer->send(0x80000000u | 0x1234567u, {9});
  Can_Isr();
  EXPECT_EQ(0x1234567u, _Can_GetRx(0)->identifier);

  CanFrame* f = _Can_NextTx(0);
  f->identifier = 0x1ABCDEF;
  f->length = 2;
  f->data[0] = 0xAA;
  _Can_PutTx(0, f);
  Can_Isr();
  auto got = peer->take();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0x80000000u | 0x1ABCDEF, got[0].id);
  EXPECT_EQ(0xAA, got[0].data[0]);
}

// The ring holds only the bytes a frame carries: the rest of its wire image
// (a sender's leftovers past the length, a remote frame's data) reads as 0.
TEST_F(CanDriverTest, BytesPastTheLengthAreNotTaken) {
  open(0);
  struct Case {
    uint32_t word;
    uint8_t len;
    int kept;
  } cases[] = {{0x181, 2, 2}, {0x181, 0, 0}, {0x40000000u | 0x701, 1, 0}, {0x181, 15, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    uint8_t w[16];
    std::memset(w, 0xA5, sizeof w);
    std::memcpy(w, &c.word, 4);
    w[4] = c.len;
    peer->sendRaw(w);
    Can_Isr();
    ASSERT_EQ(1, _Can_CountRx(0));
    const CanFrame* f = _Can_GetRx(0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(i < c.kept ? 0xA5 : 0, f->data[i]) << i;
    _Can_NextRx(0);
  }
}

TEST_F(CanDriverTest, ReceiveOverflowDropsTheFrameAndFlags) {
  open(0);
  _Can_SetEvent(0, 2, onErr);
  std::memset(g_events, 0, sizeof g_events);
  for (int i = 0; i < 201; ++i) {
    peer->send(static_cast<uint32_t>(i), {static_cast<uint8_t>(i)});
    if (i % 8 == 7) Can_Isr();  // a datagram queue holds 10
  }
  Can_Isr();
  EXPECT_EQ(200, _Can_CountRx(0));
  EXPECT_EQ(0x10, _Can_Status(0) & 0x10);
  EXPECT_EQ(1, _Can_Data(0, 0)[4]);
  EXPECT_EQ(1, g_events[2]);
  _Can_NextRx(0);
  peer->send(0x300, {1});
  Can_Isr();
  EXPECT_EQ(0, _Can_Status(0) & 0x10);
  EXPECT_EQ(1, _Can_Data(0, 1)[4]);
  EXPECT_EQ(0, _Can_Data(0, 0)[4]) << "cleared by the read with clear set";
}

TEST_F(CanDriverTest, TransmitRingFullThenSent) {
  open(0);
  for (int i = 0; i < 200; ++i) {
    CanFrame* f = _Can_NextTx(0);
    ASSERT_NE(nullptr, f);
    f->identifier = 0x100;
    f->length = 1;
    f->data[0] = static_cast<uint8_t>(i);
    _Can_PutTx(0, f);
  }
  EXPECT_EQ(nullptr, _Can_NextTx(0));
  EXPECT_EQ(0, _Can_CheckTx(0));
  // The member's queue holds 10 datagrams: what it has not taken waits in
  // the ring for the next pass, nothing is lost or sent twice.
  std::vector<WireFrame> got;
  for (int pass = 0; pass < 100 && _Can_CountTx(0) > 0; ++pass) {
    Can_Isr();
    for (const auto& f : peer->take()) got.push_back(f);
  }
  EXPECT_EQ(0, _Can_CountTx(0));
  EXPECT_EQ(200u, got.size());
}

TEST_F(CanDriverTest, ReopenKeepsCallbacksEmptiesRingsSlotThreeIgnored) {
  open(0);
  _Can_SetEvent(0, 0, onRx);
  _Can_SetEvent(0, 3, onErr);
  EXPECT_EQ(nullptr, _Can_GetEvent(0, 3));
  peer->send(0x100, {1});
  Can_Isr();
  open(1);
  EXPECT_EQ(&onRx, _Can_GetEvent(0, 0));
  EXPECT_EQ(0, _Can_CountRx(0));
  std::memset(g_events, 0, sizeof g_events);
  peer->send(0x100, {1});
  peer->send(0x101, {1});
  Can_Isr();
  EXPECT_EQ(1, g_events[0]) << "one receive callback per pass";
  EXPECT_EQ("250000", root_.readText("/sys/devices/platform/FlexCAN.0/bitrate").substr(0, 6));
  bool down = false;
  for (const auto& l : root_.shellLog()) down |= l.find("ip link set can0 down") != std::string::npos;
  EXPECT_TRUE(down);
}

// Frames still queued when the port is re-opened leave on the re-opened
// port, in order and once each: a second member that takes nothing holds
// the head frame, which the first member already has, and the rest in the
// ring; after the re-open the first member gets only what it lacked.
TEST_F(CanDriverTest, ReopenKeepsTheQueuedFramesAndSendsEachOnce) {
  open(0);
  BusPeer holder;
  for (int i = 0; i < 15; ++i) {
    CanFrame* f = _Can_NextTx(0);
    ASSERT_NE(nullptr, f);
    f->identifier = 0x100u + static_cast<uint32_t>(i);
    _Can_PutTx(0, f);
  }
  std::vector<WireFrame> got;
  for (int pass = 0; pass < 3; ++pass) {
    Can_Isr();
    for (const auto& f : peer->take()) got.push_back(f);
  }
  // The holder's queue is full; the first member has the head frame too.
  ASSERT_LT(got.size(), 15u);
  const int waiting = _Can_CountTx(0);
  ASSERT_EQ(16, static_cast<int>(got.size()) + waiting);
  open(1);
  EXPECT_EQ(waiting, _Can_CountTx(0));
  std::vector<WireFrame> held;
  for (int pass = 0; pass < 10 && _Can_CountTx(0) > 0; ++pass) {
    for (const auto& f : holder.take()) held.push_back(f);
    Can_Isr();
    for (const auto& f : peer->take()) got.push_back(f);
  }
  for (const auto& f : holder.take()) held.push_back(f);
  EXPECT_EQ(0, _Can_CountTx(0));
  for (const std::vector<WireFrame>* member : {&got, &held}) {
    ASSERT_EQ(15u, member->size());
    for (size_t i = 0; i < member->size(); ++i) EXPECT_EQ(0x100u + i, (*member)[i].cob()) << i;
  }
}

TEST_F(CanDriverTest, ErrorFrameBitsStayUntilTheNextFrame) {
  open(0);
  uint8_t w[16] = {};
  uint32_t word = 0x20000000u | 0x40u | 0x4u;
  std::memcpy(w, &word, 4);
  w[4] = 8;
  w[9] = 0x04 | 0x20;  // receive warning, transmit passive
  peer->sendRaw(w);
  Can_Isr();
  EXPECT_EQ(0x80 | 0x08 | 0x04, _Can_Status(0));
  EXPECT_EQ(0x80 | 0x08 | 0x04, _Can_Status(0)) << "a poller sees the bits";
  const uint16_t* d = _Can_Data(0, 0);
  EXPECT_EQ(1, d[2]);
  EXPECT_EQ(1, d[3]);
  EXPECT_EQ(1, d[7]);
  EXPECT_EQ(0, _Can_CountRx(0)) << "error frames are not stored";
  peer->send(0x100, {1});
  Can_Isr();
  EXPECT_EQ(0, _Can_Status(0));
}

// Port 1 is a port of its own: its own bus folder, bit rate, link commands,
// rings, callbacks and error bits; port 0 behaves as before beside it.
TEST_F(CanDriverTest, PortOneRunsBesidePortZeroOnItsOwnBus) {
  EXPECT_FALSE(Can_PortPresent(1)) << "no can1 bus folder yet";
  BusPeer peer1("can1");
  EXPECT_TRUE(Can_PortPresent(1));
  EXPECT_TRUE(Can_PortPresent(0));
  EXPECT_FALSE(Can_PortPresent(2));

  open(0);
  CanPortConfig c{};
  c.baud = 2;
  _Can_Init(1, &c);
  EXPECT_TRUE(Can_Simulated(1));
  EXPECT_EQ("500000", root_.readText("/sys/devices/platform/FlexCAN.1/bitrate").substr(0, 6));
  EXPECT_EQ("125000", root_.readText("/sys/devices/platform/FlexCAN.0/bitrate").substr(0, 6));
  bool down = false, up = false;
  for (const auto& l : root_.shellLog()) {
    down |= l.find("ip link set can1 down") != std::string::npos;
    up |= l.find("ip link set can1 up") != std::string::npos;
  }
  EXPECT_TRUE(down && up);

  _Can_SetEvent(1, 0, onRx);
  std::memset(g_events, 0, sizeof g_events);
  peer1.send(0x181, {1});
  peer->send(0x182, {2});
  uint8_t w[16] = {};
  uint32_t busOff = 0x20000000u | 0x40u;
  std::memcpy(w, &busOff, 4);
  peer1.sendRaw(w);
  Can_Isr();
  ASSERT_EQ(1, _Can_CountRx(1));
  EXPECT_EQ(0x181u, _Can_GetRx(1)->identifier);
  ASSERT_EQ(1, _Can_CountRx(0));
  EXPECT_EQ(0x182u, _Can_GetRx(0)->identifier);
  EXPECT_EQ(1, g_events[0]) << "only port 1 has a receive callback";
  EXPECT_EQ(0x80, _Can_Status(1));
  EXPECT_EQ(0, _Can_Status(0));
  EXPECT_EQ(1, _Can_Data(1, 0)[7]);
  EXPECT_EQ(0, _Can_Data(0, 0)[7]);

  CanFrame* f = _Can_NextTx(1);
  ASSERT_NE(nullptr, f);
  *f = CanFrame{};
  f->identifier = 0x201;
  f->length = 1;
  f->data[0] = 0x55;
  _Can_PutTx(1, f);
  EXPECT_EQ(0, _Can_CountTx(0));
  Can_Isr();
  EXPECT_EQ(0, _Can_CountTx(1));
  auto got = peer1.take();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0x201u, got[0].id);
  EXPECT_EQ(0x55, got[0].data[0]);
  EXPECT_TRUE(peer->take().empty()) << "port 1's frame stays off port 0's bus";

  open(0);  // reopening port 0 leaves port 1 alone
  EXPECT_EQ(1, _Can_CountRx(1));
  EXPECT_EQ(&onRx, _Can_GetEvent(1, 0));
}

}  // namespace
