// The port-operations table, filled by the serial drivers at start-up.
#include "devices/vcomm.h"

VcommDrv Vcomm_Drv[VCOMM_PORTS];

void Vcomm_ResetState() {
  for (VcommDrv& d : Vcomm_Drv) d = VcommDrv{};
}
