// Character timers of the serial drivers.
#pragma once

void RCT_Init();
// Service of the running timers.
void RctISR(int argument);
