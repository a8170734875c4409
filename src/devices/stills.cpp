// Stills and screen capture.
#include "devices/stills.h"

uint8_t StillOpened;

void VIDM_Init() {}

// Until screen capture exists a screen pass has nothing to capture.
void VIDM_Update() {}
