// Mailbox service pass of the screen application.
#pragma once

#include <cstdint>

// Service states of the file-operation and data-log areas (0 idle, 2 handed over).
extern uint16_t cfi_state, cfdl_state;
// One mailbox service pass of the screen side.
void SYS_Update();
// Links the touch-sensitivity register (0 = none).
void SYS_InitTchSen(uint32_t link);
