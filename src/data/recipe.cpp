// Recipe commands. Until the recipe area is built, the ladder instruction
// consumes exactly its operands and reports that no recipe was handled.
#include "data/recipe.h"

#include "ladder/ladder.h"

// Mode, flags (2), status (2), index (2), product (2); by name with a length
// of 32 or less the name follows inline (the length with bit 0 cleared, in
// bytes).
uint8_t RecipeLadderBlock(LadderPos* position, uint8_t) {
  uint16_t mode;
  uint32_t flags, status, index, product;
  if (!Lad_Token(position, &mode) || !Lad_Dword(position, &flags) || !Lad_Dword(position, &status) ||
      !Lad_Dword(position, &index) || !Lad_Dword(position, &product))
    return 0;
  if (!(flags & 1u) && product <= 32) Lad_Skip(position, (product & ~1u) / 2u);
  return 0;
}
