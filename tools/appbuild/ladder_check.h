// The logic stack of an assembled ladder program, followed along every way
// the program can run: a coil, jump or logic instruction that finds fewer
// rung values than it takes, or a contact that would overflow the stack,
// stops the controller's scan with a ladder error (or works on a value no
// contact put there); it is refused here, before the program is sent.
#pragma once

#include <string>

#include "support/ladder_asm.h"

namespace appbuild {

// True when no way through the program misuses the logic stack. Otherwise
// false with the statement index (into image.statements) and what is wrong.
bool CheckLogicStack(const LadderImage& image, int* statement, std::string* error);

}  // namespace appbuild
