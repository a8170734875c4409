// Clone screen.
#include "sysscreens/clone.h"

uint8_t Clon_McInited;
uint8_t Clon_McLinited;
uint8_t Clon_LoadClone;
