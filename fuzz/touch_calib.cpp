// The touch-screen calibration file "/mnt/cfg/cal.dta" and the events of the
// touch device: the input's first byte is the file's length (its bytes
// follow), the rest are events of the touch device (type, code, each one
// byte, and a 32-bit value); an event whose type byte has bit 7 set is
// followed by the timing service, which reads what the device sent. Ranges,
// offsets and scales from the file must never overflow or divide by zero.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "devices/key_queue.h"
#include "devices/touch.h"
#include "fuzz_common.h"
#include "graphics/gdi_dc.h"
#include "hmi/objm.h"
#include "platform/touch_sim.h"
#include "support/devroot.h"
#include "support/gfx.h"

namespace {

DevRoot* g_root;
int g_writer = -1;

int drop(int, int, int) { return 0; }

void setUp() {
  static DevRoot root;
  g_root = &root;
  FuzzKeepRunning();
  PLAT_ClockUseManual(1000000000ull);
  SetKernelBuild(root, 25);
  if (GDI_Init() != 1) std::abort();
  pDC = GDI_GetDisplayDC();
  OBJM_Init();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size < 1 || size > 4096) return 0;
  size_t n = data[0];
  if (n > size - 1) n = size - 1;
  g_root->writeFile("/mnt/cfg/cal.dta", std::vector<uint8_t>(data + 1, data + 1 + n));
  // The touch driver reads the calibration when it opens.
  if (g_writer >= 0) ::close(g_writer);
  KEY_Init();
  g_writer = ::open(g_root->host("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  for (size_t at = 1 + n; at + 6 <= size; at += 6) {
    uint8_t b[TOUCH_EVENT_BYTES];
    const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(data[at + 2]) | data[at + 3] << 8 |
                                               data[at + 4] << 16 | static_cast<uint32_t>(data[at + 5]) << 24);
    PLAT_TouchEncode({1, 0, static_cast<uint16_t>(data[at] % 4), data[at + 1], value}, b);
    if (g_writer >= 0) {
      ssize_t w = ::write(g_writer, b, sizeof b);
      (void)w;
    }
    if (data[at] & 0x80) {
      TimerISR();
      PLAT_ClockAdvanceNs(10000000ull);
    }
  }
  TimerISR();
  while (KEY_TouchCount()) KEY_Check(drop);
  return 0;
}
