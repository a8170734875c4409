// Fills every hook table of the lower layers (see seams.h).
#include "core/run/seams.h"

void Seams_Install() {
  Seams_InstallTables();
  Seams_InstallRegs();
  Seams_InstallDevices();
  Seams_InstallServices();
}
