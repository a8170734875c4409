// Stills and screen capture.
#include "devices/stills.h"

uint8_t StillOpened;

void VIDM_Init() {}
