// Downloaded ladder programs: the first byte chooses the scan's form (bit 0:
// the decoded form, else the stored tokens interpreted), the operand mode
// (bit 1: 16-bit register references) and the road (bit 2: the on-line
// table, installed by the on-line replace handshake while the old program
// runs); the rest is the table's body, with a right CRC. A few scans in run
// mode follow. A token stream that lies must end in a ladder error, never
// read past the table or write past a register area. A program may loop for
// ever (on the device the watchdog then resets the unit): a scan that takes
// a second of processor time is abandoned and the next input comes.
#include <setjmp.h>
#include <signal.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/regs/plc_reg.h"
#include "core/run/plc_scan.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "fuzz_common.h"
#include "ladder/lad_decode.h"
#include "ladder/ladder.h"
#include "support/fuzz_files.h"

namespace {

sigjmp_buf g_scanLoops;

void abandonScan(int) { siglongjmp(g_scanLoops, 1); }

void watchdog(long seconds) {
  itimerval t{};
  t.it_value.tv_sec = seconds;
  ::setitimer(ITIMER_PROF, &t, nullptr);
}

void setUp() {
  FuzzDeviceOnce();
  FuzzKeepRunning();
  struct sigaction a{};
  a.sa_handler = abandonScan;
  sigemptyset(&a.sa_mask);
  ::sigaction(SIGPROF, &a, nullptr);
}

void setTable(uint8_t* block, size_t room, const uint8_t* body, size_t n) {
  std::memset(block, 0, NV_HDR);
  std::memcpy(block + NV_HDR, body, n);
  // The erase before a load leaves 0xFF behind the body.
  if (n < room - NV_HDR) block[NV_HDR + n] = 0xFF;
  NvHdr_Set(block, crc16(body, n), static_cast<uint32_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size < 1 || size - 1 > 65536 || size - 1 > NV_OLP_SIZE - NV_HDR - 1) return 0;
  const uint8_t how = data[0];
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  PlcReg_ClearWords(0, PLC_REG_WORDS - 1);
  PlcScan_ResetState();
  OLPMode = 0;
  LadDecode_Enable((how & 1) != 0);
  RegTokLen_16b = (how & 2) ? 1 : 0;
  if (how & 4) {
    // The running program is END alone; the new one comes on line.
    const uint8_t end[] = {9, 0};
    setTable(ladder_bl, NV_LADDER_SIZE, end, sizeof end);
    nv_get_features();
    setTable(ladder_olp, NV_OLP_SIZE, body, n);
    SysReg(5) = 2;
    OLPMode = 1;
    plc_reg[REGW_OLP_CONTROL] = 0x03;  // enabled, replace
  } else {
    setTable(ladder_bl, NV_LADDER_SIZE, body, n);
    nv_get_features();
    SysReg(5) = 2;
  }
  if (sigsetjmp(g_scanLoops, 1) == 0) {
    watchdog(1);
    for (int i = 0; i < 4; ++i) {
      PlcScan();
      PLAT_ClockAdvanceNs(10000000ull);
    }
  }
  watchdog(0);
  OLPMode = 0;
  SysReg(5) = 0;
  return 0;
}
