// Stills and screen capture.
#pragma once

#include <cstdint>

extern uint8_t StillOpened;  // a still image is shown on page 2

void VIDM_Init();
void VIDM_Update();
