// Hooks of the lower modules of this group, filled at start-up.
#include "core/run/seams.h"

void Seams_InstallTables() {}
