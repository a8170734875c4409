// CAN and CANopen figures.
//  - PDO passes: CANOpenRxMsg plus CANOpenTxMsg with 63 TPDOs (type 255,
//    triggered every pass) and 63 RPDOs (asynchronous, one frame each per
//    pass), four 16-bit objects per PDO, next to the same packing and
//    unpacking written directly. Frames reach the node through the driver's
//    receive ring as a member of the simulated bus delivers them.
//  - SDO round trips/s: a member uploads object 0x1000 from the node over
//    the simulated bus (driver and both passes per round trip), next to a
//    plain member that echoes each datagram.
//  - Programming bytes/s: CANOpen_PutByte of a 250-byte packet, with the
//    peer answering the block initiate, on the real clock; the segment pacing
//    allows 7 bytes per 4.1 ms (1,707 bytes/s).
#include <benchmark/benchmark.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "comm/canopen.h"
#include "core/regs/plc_reg.h"
#include "core/run/plc_scan.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "devices/can.h"
#include "platform/platform.h"
#include "support/bytes.h"
#include "support/devroot.h"

namespace {

DevRoot& root() {
  static DevRoot r;
  return r;
}

struct Member {
  int fd = -1;
  std::string self;
  explicit Member(const char* name) {
    std::string dir = PLAT_SimPath("can0");
    ::mkdir(dir.c_str(), 0777);
    self = dir + "/" + name;
    fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, self.c_str(), self.size() + 1);
    unlink(self.c_str());
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Member() {
    close(fd);
    unlink(self.c_str());
  }
  void sendTo(const std::string& path, const uint8_t* w) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    sendto(fd, w, 16, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The controller's socket in the folder.
  std::string node() {
    std::string dir = PLAT_SimPath("can0"), found;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
      if (e->d_name[0] == 'p') found = dir + "/" + e->d_name;
    closedir(d);
    return found;
  }
  int recvFrame(uint8_t* w) { return static_cast<int>(recv(fd, w, 16, MSG_DONTWAIT)); }
};

void frame(uint8_t* w, uint32_t id, const uint8_t* data, uint8_t len) {
  std::memset(w, 0, 16);
  std::memcpy(w, &id, 4);
  w[4] = len;
  if (len) std::memcpy(w + 8, data, len);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// 63 TPDOs of type 255 and 63 asynchronous RPDOs, 4 x 16 bits each.
void installPdoTable() {
  std::vector<uint8_t> t(116, 0);
  t[1] = 3;
  t[0x13] = 0x80;
  put32(&t[0x18], 0x80000000u);
  t[0x21] = 1;
  auto at = [&](uint32_t off, const std::vector<uint8_t>& v) {
    put32(&t[off], static_cast<uint32_t>(t.size()));
    Append(t, v);
  };
  const int n = 63;
  t[0x30] = n, t[0x32] = n;
  std::vector<uint8_t> counts(n, 4), tcob(4 * n), rcob(4 * n), tcomm(8 * n), rcomm(8 * n), tmap, rmap;
  for (int i = 0; i < n; ++i) {
    put32(&tcob[4 * i], 0x180u + i);
    put32(&rcob[4 * i], 0x200u + i);
    uint32_t trigger = 1024 + 16 * 4000 + i;  // bit i of register 4001
    tcomm[8 * i] = 255;
    tcomm[8 * i + 1] = static_cast<uint8_t>(trigger);
    tcomm[8 * i + 2] = static_cast<uint8_t>(trigger >> 8);
    tcomm[8 * i + 3] = static_cast<uint8_t>(trigger >> 16);
    rcomm[8 * i] = 255;
    for (int k = 0; k < 4; ++k) {
      uint8_t e[4];
      put32(e, 0x20240010u | static_cast<uint32_t>(1 + 4 * i + k) << 8);
      Append(tmap, {e, e + 4});
      put32(e, 0x202D0010u | static_cast<uint32_t>(1 + 4 * i + k) << 8);
      Append(rmap, {e, e + 4});
    }
  }
  at(0x34, counts), at(0x38, counts), at(0x3C, tcob), at(0x40, rcob);
  at(0x44, tcomm), at(0x48, rcomm), at(0x4C, tmap), at(0x50, rmap);
  std::memcpy(copendnet_tbl + NV_HDR, t.data(), t.size());
  NvHdr_Set(copendnet_tbl, crc16(t.data(), static_cast<uint32_t>(t.size())), static_cast<uint32_t>(t.size()));
}

void startNode() {
  root();
  PLAT_ClockUseReal();
  SysReg(29) = 3;
  Plc_NetInit();
}

void PdoPasses(benchmark::State& state) {
  installPdoTable();
  startNode();
  Member m("bench");
  std::string node = m.node();
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8}, w[16];
  uint16_t* triggers = &plc_reg[4000];
  for (auto _ : state) {
    triggers[0] = triggers[1] = triggers[2] = triggers[3] = 0xFFFF;
    for (int i = 0; i < 63; ++i) {
      frame(w, 0x200u + i, data, 8);
      m.sendTo(node, w);
      if (i % 8 == 7) Can_Isr();
    }
    Can_Isr();
    CANOpenRxMsg();
    CANOpenTxMsg();
    _Can_FlushTx(0);
    while (m.recvFrame(w) == 16) {
    }
  }
  state.SetItemsProcessed(state.iterations() * 126);
}

void DirectPacking(benchmark::State& state) {
  startNode();
  Member m("bench");
  std::string node = m.node();
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8}, w[16], out[63][8];
  for (auto _ : state) {
    for (int i = 0; i < 63; ++i) {
      frame(w, 0x200u + i, data, 8);
      m.sendTo(node, w);
      if (i % 8 == 7) Can_Isr();
    }
    Can_Isr();
    // Unpack every RPDO into its four words, pack every TPDO from its four.
    while (const CanFrame* f = _Can_GetRx(0)) {
      uint32_t i = f->identifier - 0x200;
      if (i < 63) std::memcpy(&plc_reg[(24576 - 1024) / 16 + 4 * i], f->data, 8);
      _Can_NextRx(0);
    }
    for (int i = 0; i < 63; ++i) std::memcpy(out[i], &plc_reg[(16384 - 1024) / 16 + 4 * i], 8);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 126);
}

void SdoRoundTrip(benchmark::State& state) {
  NvHdr_Set(copendnet_tbl, 0, 0);
  startNode();
  Member m("bench");
  std::string node = m.node();
  const uint8_t req[8] = {0x40, 0x00, 0x10, 0};
  uint8_t w[16];
  for (auto _ : state) {
    frame(w, 0x603, req, 8);
    m.sendTo(node, w);
    for (;;) {
      Can_Isr();
      CANOpenRxMsg();
      CANOpenTxMsg();
      Can_Isr();
      if (m.recvFrame(w) == 16) break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void EchoRoundTrip(benchmark::State& state) {
  root();
  Member a("bench-a"), b("bench-b");
  uint8_t w[16] = {}, e[16];
  for (auto _ : state) {
    a.sendTo(b.self, w);
    while (b.recvFrame(e) != 16) {
    }
    b.sendTo(a.self, e);
    while (a.recvFrame(e) != 16) {
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void ProgrammingBytes(benchmark::State& state) {
  NvHdr_Set(copendnet_tbl, 0, 0);
  startNode();
  Member m("bench");
  std::string node = m.node();
  std::vector<uint8_t> packet(250, 0x5A);
  packet[2] = 12;  // relayed to node 12
  uint8_t w[16];
  const uint8_t segs = static_cast<uint8_t>((packet.size() + 1 + 6) / 7);
  const uint8_t a0[8] = {0xA0, 0x00, 0x50, 0, segs};
  for (auto _ : state) {
    CANOpen_PutByte(packet.data(), static_cast<int>(packet.size()), 1);
    Can_Isr();
    frame(w, 0x58C, a0, 8);
    m.sendTo(node, w);
    int got = 0;
    while (got < segs) {
      Can_Isr();
      CANOpenRxMsg();
      CANOpenTxMsg();
      Can_Isr();
      while (m.recvFrame(w) == 16)
        if ((w[0] | w[1] << 8) == 0x60C && w[8] != 0xC2) ++got;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(packet.size()));
}

}  // namespace

BENCHMARK(PdoPasses);
BENCHMARK(DirectPacking);
BENCHMARK(SdoRoundTrip)->UseRealTime();
BENCHMARK(EchoRoundTrip)->UseRealTime();
BENCHMARK(ProgrammingBytes)->Iterations(8)->UseRealTime();
BENCHMARK_MAIN();
