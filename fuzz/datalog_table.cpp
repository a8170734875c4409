// The data-log table at the start of logging: the input is the table's body
// (with its length word and magic forced in so that the body is looked at).
// Lying group and item counts and text offsets must never read outside the
// table; a few scans then sample and run the writer on it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/tables/nvram.h"
#include "data/scan_services.h"
#include "platform/platform.h"
#include "support/devroot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DevRoot root;
  static bool once = [] {
    PLAT_ClockUseManual(1000000000ull);
    return true;
  }();
  (void)once;
  if (size < 24 || size > NV_DATALOG_BOUND) return 0;
  std::memset(datalog_table, 0, NV_HDR + size + 1);
  std::memcpy(datalog_table + NV_HDR, data, size);
  UTIL_PutDword(datalog_table + NV_HDR, static_cast<uint32_t>(size));
  UTIL_PutDword(datalog_table + NV_HDR + 4, 0x444C4F47u);
  NvHdr_Set(datalog_table, static_cast<uint16_t>(size * 31u), static_cast<uint32_t>(size));
  LOG_ResetState();
  LOG_Start();
  for (int i = 0; i < 6; ++i) {
    SysReg(44) = static_cast<uint16_t>(i);
    plc_reg[data[8] % 64] = 0xFFFF;  // enable and trigger bits in the low words may be set
    LOG_Update();
  }
  LOG_ResetState();
  return 0;
}
