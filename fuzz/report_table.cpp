// The report table when reports start: the input is the table's body (with
// the configured flag forced in). Lying counts and offsets of reports, lines,
// texts and field records must never read outside the table; every report is
// then triggered and printed to a file for a few scans.
#include <cstddef>
#include <cstdint>
#include <cstring>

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
  if (size < 8 || size > NV_REPORT_BOUND) return 0;
  std::memset(report_table, 0, NV_HDR + size + 1);
  std::memcpy(report_table + NV_HDR, data, size);
  report_table[NV_HDR] = 1;
  NvHdr_Set(report_table, 0x1234, static_cast<uint32_t>(size));
  REPORT_ResetState();
  REPORT_Start();
  for (int i = 0; i < 40; ++i) {
    for (uint32_t w = 0; w < 64; ++w) plc_reg[w] = 0xFFFF;  // triggers in the low words fire
    REPORT_Scanner();
    PLAT_ClockAdvanceNs(10000000ull);
  }
  REPORT_Stop();
  REPORT_ResetState();
  return 0;
}
