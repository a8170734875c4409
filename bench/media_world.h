// The controller's side of the media mailbox for the benchmarks: a device
// root with the card in, the media side, a display and keys. Made once per
// process; the clock registers are the caller's.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/run/main_loop.h"
#include "core/services/tx_api.h"
#include "data/cfm.h"
#include "data/dpram.h"
#include "data/sys_update.h"
#include "devices/key_queue.h"
#include "graphics/gdi_dc.h"
#include "hmi/pgm.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/gfx.h"

// The root, made on the first call; later calls return it. manualClock: the
// process runs on the manual clock from one second, set once the root is.
inline DevRoot* MediaWorld(bool manualClock = false) {
  static uint32_t cfi[4], cfo[2];
  static DevRoot* root = nullptr;
  if (root) return root;
  root = NewProgramRoot();
  if (manualClock) PLAT_ClockUseManual(1000000000ull);
  SetKernelBuild(*root, 25);
  if (GDI_Init() != 1) std::abort();
  pDC = GDI_GetDisplayDC();
  KEY_Init();
  SYS_ResetRCBs(2);
  PGM_InitRunCtrl();
  for (const char* d : {"/sys", "/sys/block", "/sys/block/mmcblk0", "/dev", "/mnt", "/mnt/USB0"})
    ::mkdir(root->host(d).c_str(), 0755);
  root->writeText("/dev/mmcblk0p1", "");
  _txe_queue_create(&qcb_cfi, "CFI_REQUEST", 4, cfi, sizeof cfi);
  _txe_queue_create(&qcb_cfo, "CFI_RESPONSE", 2, cfo, sizeof cfo);
  Dpram_Init();
  SYS_UpdateReset();
  CFM_Open();
  BackTskSample();
  SysReg(5) = 2;
  return root;
}

// One pass of the media side.
inline void MediaPass() {
  Dpram_Service();
  CFM_TheLoop();
  SYS_Update();
  CFM_Update();
}
