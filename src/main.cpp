// The controller process.
#include "core/run/main_loop.h"
#include "platform/plat_start.h"

// Runs PanelMain only once the device claim succeeds, otherwise exits with 1.
int main(int argc, char** argv) {
  if (!PLAT_ClaimDevice()) return 1;
  PLAT_StartupLine(argc);
  return PanelMain(argc, argv);
}
