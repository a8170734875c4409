// Program images on internal flash.
#include "core/program_image.h"

#include "iec/corvane.h"
#include "platform/platform.h"

// Until the image files are built: nothing to load, nothing saved.
int LoadProgram() { return 1; }
int SaveProgram() { return 1; }
int SaveLadder() { return 1; }
int LoadLadder() { return 1; }

int DeleteProgram() {
  PLAT_Unlink("/mnt/cfg/ladder.pgm");
  PLAT_Unlink("/mnt/cfg/config.pgm");
  return PLAT_Access("/mnt/cfg/ladder.pgm", 0) != 0 && PLAT_Access("/mnt/cfg/config.pgm", 0) != 0;
}

void CorvaneStart() {}

void CorvaneStop() {
  __Exit();
  ClearCorvaneFlags(0);
}
