// Recipe commands of the ladder program (opcode 368).
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

// position after the opcode; advanced past the operands and an inline name.
uint8_t RecipeLadderBlock(LadderPos* position, uint8_t rung);

// Name and file path of recipe `index` from the retained recipe table. With
// `constant` the name is the recipe's constant name; otherwise it comes from
// the product register (its text, or its number; "None" when empty or 0).
// `name` (when not null) receives at most nameSize - 1 characters and is
// always terminated; `path` (when not null) points at the path inside the
// table. 1 done; 0 for a bad index or an unusable product register (the name
// is then "Config Error").
int GetRecipeNamePath(int index, char* name, uint32_t nameSize, const char** path, int constant);
