// The CANopen table on node set-up: the input is the table's body (with a
// valid node ID forced in so that the body is used). Lying counts and list
// offsets must never read outside the table; a few passes then run on it.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DevRoot root;
  static bool once = [] {
    PLAT_ClockUseManual(1000000000ull);
    return true;
  }();
  (void)once;
  if (size > NV_CANOPEN_BOUND) return 0;
  std::memset(copendnet_tbl, 0, NV_HDR + size + 1);
  if (size) std::memcpy(copendnet_tbl + NV_HDR, data, size);
  if (size > 1) copendnet_tbl[NV_HDR + 1] = static_cast<uint8_t>(1 + data[1] % 127);
  NvHdr_Set(copendnet_tbl, 0x1234, static_cast<uint32_t>(size));
  SysReg(29) = 3;
  Plc_NetInit();
  for (int i = 0; i < 4; ++i) {
    CANOpenRxMsg();
    CANOpenTxMsg();
    PLAT_ClockAdvanceNs(20000000ull);
  }
  _Can_FlushTx(0);
  return 0;
}
