// Hooks of this group of lower modules, filled at start-up.
#include "core/run/seams.h"

void Seams_InstallDevices() {}
