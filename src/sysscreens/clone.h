// Clone screen: the request bits of system register 164 it has taken.
#pragma once

#include <cstdint>

extern uint8_t Clon_McInited;   // the make-clone request was taken
extern uint8_t Clon_McLinited;  // the load-clone request was taken
extern uint8_t Clon_LoadClone;  // the program being loaded is a clone's
