/*
 * Backs the port table with in-memory queues so that a test can play the far end of a serial line.
 * Constructing a LinePort puts the callbacks in Vcomm_Drv and the object in g_ports, where they
 * find it by port number. Input queued by frame() leaves through CheckRx and GetRx; PutTx gathers
 * output until take() empties it.
 */
#include "comm_fixture.h"

#include <cstring>

#include "comm/ocb.h"
#include "comm/pmgr.h"
#include "devices/vcomm.h"
#include "support/tables.h"

namespace {

// An entry is set only while a LinePort lives, so the callbacks need a live one.
LinePort* g_ports[VCOMM_PORTS];
LinePort& at(int port) { return *g_ports[port]; }

// As a port does: Open drops what was received; what was sent is on the line
// (CountTx 0), so neither Open nor FlushTx takes it back.
int lineOpen(int port, const uint8_t* mode) {
  at(port).rx.clear();
  std::memcpy(at(port).settings, mode, 6);
  return 1;
}
int lineCheckRx(int port) {
  auto& q = at(port).rx;
  if (q.empty()) return 0;
  // Removing the mark here reports each end once: a queue of 17, FRAME_END gives 1, then 255 after
  // GetRx, then 0.
  if (q.front() == LinePort::FRAME_END) {
    q.pop_front();
    return 255;
  }
  return 1;
}
uint8_t lineGetRx(int port) {
  auto& q = at(port).rx;
  // A frame end reads as 0 and stays queued for CheckRx.
  if (q.empty() || q.front() < 0) return 0;
  uint8_t b = static_cast<uint8_t>(q.front());
  q.pop_front();
  return b;
}
void lineFlushRx(int port) { at(port).rx.clear(); }
int lineCheckTx(int port) { return at(port).txRoom > 0 ? 1 : 0; }
uint8_t linePutTx(int port, uint8_t b) {
  at(port).tx.push_back(b);
  --at(port).txRoom;
  return b;
}
int lineRtuTx(int) { return 0; }
uint16_t lineCountTx(int) { return 0; }
void lineFlushTx(int) {}
uint8_t lineStatusRx(int port, int clear) {
  uint8_t s = at(port).lineStatus;
  if (clear) at(port).lineStatus = 0;
  return s;
}

}  // namespace

LinePort::LinePort(int port) : port_(port) {
  std::memcpy(settings, dorix_mode, sizeof settings);
  g_ports[port] = this;
  VcommDrv& d = Vcomm_Drv[port];
  d = VcommDrv{};
  // Points into this object, so the destructor must clear the entry.
  d.settings = settings;
  d.Open = lineOpen;
  d.CheckRx = lineCheckRx;
  d.GetRx = lineGetRx;
  d.FlushRx = lineFlushRx;
  d.CheckTx = lineCheckTx;
  d.PutTx = linePutTx;
  d.RtuTx = lineRtuTx;
  d.CountTx = lineCountTx;
  d.FlushTx = lineFlushTx;
  d.StatusRx = lineStatusRx;
}

LinePort::~LinePort() {
  Vcomm_Drv[port_] = VcommDrv{};
  g_ports[port_] = nullptr;
}

void LinePort::frame(const std::vector<uint8_t>& bytes, bool end) {
  for (uint8_t b : bytes) rx.push_back(b);
  if (end) rx.push_back(FRAME_END);
}

std::vector<uint8_t> LinePort::take() {
  std::vector<uint8_t> out;
  out.swap(tx);
  return out;
}

void CommTest::SetUp() {
  PanelTest::SetUp();
  PlcReg_ClearWords(0, PLC_REG_WORDS - 1);
  TalkInit();
  for (int p = 0; p < TALK_PORTS; ++p) Talk_Release(p);
}

void CommTest::TearDown() {
  TalkInit();
  PanelTest::TearDown();
}
