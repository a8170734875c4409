// Fills every hook table of the lower layers (see seams.h).
#include "core/run/seams.h"

void Seams_Install() {
  Seams_InstallCore();
  Seams_InstallDevices();
  Seams_InstallData();
  Seams_InstallComm();
}
