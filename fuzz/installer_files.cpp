// The boot installer's medium: the input is split into MACIDS.TXT, the OEM
// code file oeminfo.txt, the FPGA image qr7ef.hex and the add-on command
// list path.info (each piece led by a 24-bit length; a missing piece leaves
// no file), beside the firmware files an install needs. The install is
// chosen and confirmed on the installer's page by taps, as a user does, and
// its result acknowledged. What the files hold must never be read past their
// ends; the tools the install runs are only recorded on the simulated device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/run/main_loop.h"
#include "core/tables/mac_id.h"
#include "devices/fpga.h"
#include "devices/key_queue.h"
#include "fuzz_common.h"
#include "graphics/gdi_dc.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "sim/fpga_sim.h"
#include "support/devroot.h"
#include "support/fuzz_files.h"
#include "support/gfx.h"
#include "sysscreens/boot.h"

namespace {

const char* const kFiles[] = {"/mnt/USB0/MACIDS.TXT", "/mnt/USB0/oeminfo.txt", "/mnt/USB0/qr7ef.hex",
                              "/dev/shm/update/path.info"};
// The page: Install at (400, 120), Yes at (335, 260), OK at (400, 330).
constexpr int kButtonX = 400, kInstallY = 120, kYesX = 335, kYesY = 260, kOkY = 330;

DevRoot* g_root;

void pass(int n = 1) {
  for (int i = 0; i < n; ++i) PGM_TheLoop();
}

void tap(int x, int y) {
  KEY_Press(512, x, y);
  KEY_Press(256, x, y);
  pass();
}

void applicationFiles() {
  g_root->writeText("/mnt/cfg/ladder.pgm", "L");
  g_root->writeText("/mnt/cfg/config.pgm", "C");
  g_root->writeText("/mnt/cfg/autoreg.dta", "R");
}

void setUp() {
  static DevRoot root;
  g_root = &root;
  FuzzKeepRunning();
  PLAT_ClockUseManual(1000000000ull);
  SetKernelBuild(root, 25);
  if (GDI_Init() != 1) std::abort();
  pDC = GDI_GetDisplayDC();
  pMem3DC = GDI_CreateDC(0, 5);
  SimFpga_Reset();
  Fpga_Init();
  KEY_Init();
  SYS_ResetRCBs(2);
  PGM_InitRunCtrl();
  OBJM_Init();
  BootMode = 1;
  PGM_Create(1);
  PGM_state = PGM_INIT;
  root.mkdirs("/mnt/cfg");
  root.mkdirs("/dev/shm/update");
  root.insertCard();
  for (const char* f : {"qrkern.sb", "qrinit.ufs", "qrfirm.ufs", "qrcfg.ufs", "keys.bmp", "update.init"})
    root.writeText(std::string("/mnt/USB0/") + f, "x");
  root.writeText("/mnt/USB0/vmt9ew", "IMAGE");
  root.writeText("/usr/bin/ubiformat", "");
  root.writeText("/proc/cmdline", "console=ttyAM0 rootfstype=ubifs\n");
  applicationFiles();
  pass(3);
  if (BOOT_State() != 2) std::abort();  // the menu, or the target tests nothing
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size > 200000) return 0;
  FuzzWritePieces(data, size, kFiles, sizeof kFiles / sizeof kFiles[0]);
  applicationFiles();
  MacId_ResetState();
  tap(kButtonX, kInstallY);
  tap(kYesX, kYesY);
  for (int i = 0; i < 8 && BOOT_State() != 6; ++i) pass();
  tap(kButtonX, kOkY);
  // Back at the menu for the next input.
  for (int i = 0; i < 8 && BOOT_State() != 2; ++i) pass();
  return 0;
}
