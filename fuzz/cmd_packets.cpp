// Bytes from a programming-protocol host: the input is what arrives on the
// programming port, in pieces of a length given by the input itself, with
// command-server passes and time between them; the answers are discarded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ftw.h>
#include <string>

#include "comm/ocb.h"
#include "core/cmd.h"
#include "core/main_loop.h"
#include "core/plc_reg.h"
#include "core/timer.h"
#include "devices/vcomm.h"
#include "graphics/gdi_dc.h"
#include "platform/platform.h"

namespace {

std::string g_root;
std::deque<uint8_t> g_rx;
size_t g_txBytes;
uint8_t g_settings[6];

void removeRoot() {
  nftw(g_root.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

int portOpen(int, const uint8_t* mode) {
  if (mode[0] > 9) return 0;
  std::memcpy(g_settings, mode, sizeof g_settings);
  return 1;
}
int portCheckRx(int) { return g_rx.empty() ? 0 : 1; }
uint8_t portGetRx(int) {
  uint8_t b = g_rx.front();
  g_rx.pop_front();
  return b;
}
void portFlushRx(int) { g_rx.clear(); }
int portEmptyTx(int) { return 1; }
uint8_t portPutTx(int, uint8_t b) {
  ++g_txBytes;
  return b;
}
int portPutnTx(int, const uint8_t*, int n) {
  g_txBytes += static_cast<size_t>(n);
  return n;
}

void setUp() {
  char dir[] = "/tmp/panel-fuzz-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  setenv("PANEL_ROOT", dir, 1);
  g_root = dir;
  std::atexit(removeRoot);
  PLAT_Init();
  PLAT_ClockUseManual(1000000000ull);
  // Reset requests return instead of ending the process.
  PLAT_SetRebootHandler([](int) {});
  Timer_Init(&fpga_port, 100);
  FPGA_GetFrt();
  // The download notices are drawn on the display.
  GDI_Init();
  pDC = GDI_GetDisplayDC();
  std::memcpy(g_settings, dorix_mode, sizeof g_settings);
  VcommDrv d{};
  d.settings = g_settings;
  d.Open = portOpen;
  d.CheckRx = portCheckRx;
  d.GetRx = portGetRx;
  d.FlushRx = portFlushRx;
  d.EmptyTx = portEmptyTx;
  d.PutTx = portPutTx;
  d.PutnTx = portPutnTx;
  Vcomm_Drv[0] = d;
  ProgrammingPort = 0;
  SysReg(29) = 1;
  Cmd_Init();
}

void passes(int count, uint64_t stepMs) {
  for (int i = 0; i < count; ++i) {
    Cmd_Check();
    Datagram_Check();
    PLAT_ClockAdvanceNs(stepMs * 1000000u);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    setUp();
    ready = true;
  }
  // Each piece: a length byte (bit 7: a pause of 600 ms after it), then bytes.
  size_t i = 0;
  while (i < size) {
    uint8_t head = data[i++];
    size_t n = head & 0x7Fu;
    if (n > size - i) n = size - i;
    g_rx.insert(g_rx.end(), data + i, data + i + n);
    i += n;
    passes(3, 1);
    if (head & 0x80u) passes(6, 100);
  }
  // Let every command and the link end before the next input.
  g_rx.clear();
  passes(70, 100);
  return 0;
}
