// Clone screen: the request bits of system register 164 it has taken, and
// those bits' addresses.
#pragma once

#include <cstdint>

// Bits of system register 164, as register bit addresses.
constexpr uint32_t CLONE_MAKE_REQUEST = 5688;
constexpr uint32_t CLONE_LOAD_REQUEST = 5689;
constexpr uint32_t CLONE_MAKE_FAILED = 5690;
constexpr uint32_t CLONE_LOAD_FAILED = 5691;
// Results of the clone screen beside the media codes.
constexpr int CLONE_NO_FILE = 3200;
constexpr int CLONE_NO_ROOM = 3201;
constexpr int CLONE_MADE = 3300;
// Bytes a register data file needs on the card.
constexpr uint64_t CLONE_MIN_FREE = 109178;

extern uint8_t Clon_McInited;   // the make-clone request was taken
extern uint8_t Clon_McLinited;  // the load-clone request was taken
extern uint8_t Clon_LoadClone;  // the program being loaded is a clone's
