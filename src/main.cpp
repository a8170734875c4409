// The controller process.
#include <cstdio>

#include "core/run/main_loop.h"
#include "platform/plat_start.h"

int main(int argc, char** argv) {
  // The device's console lines reach a file or a pipe as they are printed,
  // in order with the messages on standard error.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!PLAT_ClaimDevice()) return 1;
  PLAT_StartupLine(argc);
  return PanelMain(argc, argv);
}
