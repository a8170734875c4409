// Frames from the bus into a CANopen node with two RPDOs, a TPDO and SDO
// server: SDO requests, block downloads of the programming channel, RPDOs,
// NMT, SYNC and TIME. The input is a sequence of records: identifier (2
// bytes), length (1), data (8). The node is operational, so RPDOs unpack.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/canopen.h"
#include "core/regs/plc_reg.h"
#include "core/run/plc_scan.h"
#include "core/tables/nvram.h"
#include "devices/can.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "can_bus.h"
#include "fuzz_common.h"

namespace {

int g_fd = -1;

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void installTable() {
  uint8_t* b = copendnet_tbl + NV_HDR;
  std::memset(b, 0, 256);
  b[1] = 3;
  b[0x13] = 0x80;
  put32(b + 0x18, 0x80000000u);
  b[0x21] = 1;
  put32(b + 0x04, 0x80);
  put32(b + 0x08, 10000);
  // Two RPDOs (0x203, 0x303; the second synchronous) and a TPDO (0x183).
  b[0x32] = 2;
  b[0x30] = 1;
  put32(b + 0x38, 120);
  b[120] = 3, b[121] = 2;
  put32(b + 0x34, 122);
  b[122] = 2;
  put32(b + 0x40, 124);
  put32(b + 124, 0x203), put32(b + 128, 0x303);
  put32(b + 0x3C, 132);
  put32(b + 132, 0x183);
  put32(b + 0x48, 136);
  b[136] = 255, b[144] = 1;
  put32(b + 0x44, 152);
  b[152] = 254;
  put32(b + 0x50, 160);
  put32(b + 160, 0x20240110), put32(b + 164, 0x20000101), put32(b + 168, 0x20240220);
  put32(b + 172, 0x20250120), put32(b + 176, 0x20380108);
  put32(b + 0x4C, 180);
  put32(b + 180, 0x20240110), put32(b + 184, 0x20380108);
  NvHdr_Set(copendnet_tbl, 0x4321, 192);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DevRoot root;
  static bool once = [] {
    PLAT_ClockUseManual(1000000000ull);
    FuzzKeepRunning();
    return true;
  }();
  (void)once;
  if (g_fd < 0) g_fd = FuzzCanJoin();
  installTable();
  SysReg(29) = 3;
  Plc_NetInit();
  uint8_t start[11] = {0, 0, 2, 1, 0};
  FuzzCanSend(g_fd, start);
  Can_Isr();
  CANOpenRxMsg();
  for (size_t off = 0; off + 11 <= size;) {
    for (int n = 0; n < 8 && off + 11 <= size; ++n, off += 11) FuzzCanSend(g_fd, data + off);
    Can_Isr();
    CANOpenRxMsg();
    CANOpenTxMsg();
    _Can_FlushTx(0);
    PLAT_ClockAdvanceNs(5000000ull);
  }
  FuzzCanDrain(g_fd);
  while (Net_CheckRx()) Net_GetRx();
  return 0;
}
