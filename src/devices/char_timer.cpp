// Character timers. No timer runs until the serial drivers allocate them.
#include "devices/char_timer.h"

void RCT_Init() {}
void RctISR(int) {}
