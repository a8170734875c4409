/*
 * Loads the given bytes as the screen table, starts page 1, then selects the other pages by system
 * register 1 and presses a grid of points on each. The table, the registers and PGM_state are
 * globals, so two calls must not overlap.
 */
#include "support/screen_fuzz.h"

#include <algorithm>
#include <cstring>

#include "core/regs/plc_reg.h"
#include "core/regs/sys_reg.h"
#include "core/tables/nvram.h"
#include "devices/key_queue.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"

#if defined(__SANITIZE_ADDRESS__)
#define SCREEN_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCREEN_FUZZ_ASAN 1
#endif
#endif
#ifdef SCREEN_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#endif

void ScreenProgramExercise(const uint8_t* data, size_t size) {
  size = std::min<size_t>(size, NV_SCREEN_BOUND - NV_HDR);
  std::memcpy(vkt_pgm, data, size);
  NvHdr_Set(vkt_pgm_bl, 0, static_cast<uint32_t>(size));
  uint8_t* end = vkt_pgm + size;
  size_t rest = static_cast<size_t>(vkt_pgm_bl + sizeof vkt_pgm_bl - end);
  ASAN_POISON_MEMORY_REGION(end, rest);
  SysReg(1) = SysReg(2) = SysReg(3) = 0;
  KEY_Init();
  PGM_Create(1);
  PGM_state = PGM_INIT;
  PGM_TheLoop();
  PGM_TheLoop();
  // Entries equal to badPage are skipped, and the visits stop once PGM_state leaves PGM_RUNNING.
  for (int page = 1; page < PGM_PAGES && PGM_state == PGM_RUNNING; ++page) {
    if (tPage[page] == badPage) continue;
    SYS_WriteSys(1, static_cast<uint16_t>(page));
    PGM_TheLoop();
    // The grid has 16 points: y 20, 170, 320, 470 by x 20, 220, 420, 620.
    for (int y = 20; y < 480; y += 150)
      for (int x = 20; x < 800; x += 200) {
        KEY_Press(512, x, y);
        KEY_Press(256, x, y);
      }
    PGM_TheLoop();
    PGM_TheLoop();
  }
  PGM_Destroy(0);
  // Without this, a longer input in the next call would be copied into poisoned bytes.
  ASAN_UNPOISON_MEMORY_REGION(end, rest);
}
