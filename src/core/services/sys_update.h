// Mailbox service pass of the screen application.
#pragma once

#include <cstdint>

// Service states of the file-operation and data-log areas (0 idle, 2 handed over).
extern uint16_t cfi_state, cfdl_state;
