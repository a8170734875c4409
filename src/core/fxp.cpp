// File transfer over the programming protocol. No transfer is posted until
// the programming protocol carries it.
#include "core/fxp.h"

void FxpMain(int) {}
