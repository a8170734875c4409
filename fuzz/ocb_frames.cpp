// What the option communication board's modules send on its serial port: the
// first byte chooses the board (bit 0: the serial-to-Ethernet board, whose
// set-up dialogue runs with the register record's addresses; else the
// modem board, initialised and cycled) and the port set-up value (bits 1 to
// 4); the rest arrives on the board's port a few bytes per step, with time
// between the steps. Prompts and answers that lie must never read past the
// bytes received or the board's buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "comm/gsmgprs.h"
#include "comm/ocb.h"
#include "core/regs/plc_reg.h"
#include "core/run/plc_scan.h"
#include "core/services/timer.h"
#include "devices/vcomm.h"
#include "fuzz_common.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

const uint8_t* g_in;
size_t g_left, g_allowed;
uint8_t g_settings[6] = {5, 0, 3, 0, 0, 1};

int checkRx(int) { return g_allowed && g_left ? 1 : 0; }
uint16_t countRx(int) { return static_cast<uint16_t>(g_allowed < g_left ? g_allowed : g_left); }
uint8_t getRx(int) {
  if (!g_allowed || !g_left) return 0;
  --g_allowed;
  --g_left;
  return *g_in++;
}
int putn(int, const uint8_t*, int n) { return n; }
uint16_t puts(int, const char*) { return 0; }
uint8_t put(int, uint8_t b) { return b; }
int none(int) { return 0; }
void flush(int) {}
int open(int, const uint8_t*) { return 1; }

void fakePort() {
  VcommDrv& d = Vcomm_Drv[2];
  d = VcommDrv{};
  d.settings = g_settings;
  d.Open = open;
  d.CheckRx = checkRx;
  d.CountRx = countRx;
  d.GetRx = getRx;
  d.PutnTx = putn;
  d.PutsTx = puts;
  d.PutTx = put;
  d.RtuTx = none;
  d.FlushRx = flush;
  d.FlushTx = flush;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DevRoot root;
  static bool ready = (FuzzKeepRunning(), PLAT_ClockUseManual(1000000000ull), Timer_Init(&fpga_port, 100), true);
  (void)ready;
  if (size < 1 || size > 4096) return 0;
  OCB_ResetState();
  GSMGPRS_ResetState();
  fakePort();
  g_in = data + 1;
  g_left = size - 1;
  g_allowed = 0;
  const bool ethernet = data[0] & 1;
  IoIdList[1] = ethernet ? 0x720F : 0x700F;
  SysReg(163) = static_cast<uint16_t>((data[0] >> 1) & 0x0F);
  if (ethernet) {
    // The dialogue itself, step by step as the start-up runs it.
    const uint32_t rec[3] = {0xC0A8010Au, 0xFFFFFF00u, 0xC0A80101u};
    Xport_st.step = 0;
    Xport_st.item = 0;
    for (int i = 0; i < 4000 && XportSetup(rec) == 1; ++i) {
      g_allowed = i % 3 ? 4 : 0;
      PLAT_ClockAdvanceNs(5000000ull);
    }
  } else {
    OCB_Open();
    OCB_Init();
    for (int i = 0; i < 200 && g_left; ++i) {
      g_allowed = 8;
      OCB_Update();
      PLAT_ClockAdvanceNs(100000000ull);
    }
  }
  Vcomm_Drv[2] = VcommDrv{};
  return 0;
}
