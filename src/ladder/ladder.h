// Ladder interpreter.
#pragma once

#include <cstdint>

// Runs the ladder program once (or one IEC cycle when an IEC application is
// loaded). Returns -1 at END, else the word position of the failing token.
int LogicUpdate(const uint8_t* program);
