// Program images on internal flash.
#include "core/program_image.h"

#include "iec/corvane.h"

// Until the image files are built: nothing to load, nothing saved.
int LoadProgram() { return 1; }
int SaveProgram() { return 1; }
int SaveLadder() { return 1; }
int LoadLadder() { return 1; }
int T5SaveLadderPgm() { return 1; }

const uint8_t* CorvaneI0_VarLoc;

void CorvaneStart() {}

void CorvaneStop() {
  __Exit();
  ClearCorvaneFlags(0);
}
