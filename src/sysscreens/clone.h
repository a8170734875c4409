// Clone screen: its results and the request bits of system register 164 it
// has taken (the bits' addresses are in data/pgm_file.h).
#pragma once

#include <cstdint>

#include "data/pgm_file.h"  // the clone request bits and the load-clone state

// Results of the clone screen beside the media codes.
constexpr int CLONE_NO_FILE = 3200;
constexpr int CLONE_NO_ROOM = 3201;
constexpr int CLONE_MADE = 3300;
// Bytes a register data file needs on the card.
constexpr uint64_t CLONE_MIN_FREE = 109178;

extern uint8_t Clon_McInited;   // the make-clone request was taken
