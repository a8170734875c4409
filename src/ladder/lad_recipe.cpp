// Ladder recipe instruction (opcode 368): its operands, its status register,
// and the ladder poster of the recipe services that runs its command.
#include <algorithm>

#include "core/regs/plc_reg.h"
#include "data/recipe.h"
#include "ladder/lad_media.h"
#include "ladder/ladder.h"

namespace {

int16_t readStatus(PlcRegAddr reg) {
  int16_t v = 0;
  if (reg) PlcReg_Get(&v, reg, 16);
  return v;
}

void writeStatus(PlcRegAddr reg, int16_t v) {
  if (reg) PlcReg_Set(reg, &v, 16);
}

bool usable(uint32_t address) { return address >= 1024 && address <= 0x10030FFFu; }

}  // namespace

// Mode, flags (2), status (2), recipe (2), product (2); by name with a length
// of 32 or less the name follows inline (the length with bit 0 cleared, in
// bytes).
uint8_t RecipeLadderBlock(LadderPos* position, uint8_t rung) {
  uint16_t mode;
  uint32_t flags, statusReg, recipe, product;
  if (!Lad_Token(position, &mode) || !Lad_Dword(position, &flags) || !Lad_Dword(position, &statusReg) ||
      !Lad_Dword(position, &recipe) || !Lad_Dword(position, &product))
    return 0;
  const bool byNumber = flags & 1u;
  const char* inlineName = nullptr;
  uint32_t inlineBytes = 0;
  if (!byNumber && product <= static_cast<uint32_t>(RCP_FIELD_MAX)) {
    inlineName = reinterpret_cast<const char*>(*position);
    inlineBytes = product & ~1u;
    if (!Lad_Skip(position, inlineBytes / 2u)) return 0;
  }
  if (!usable(statusReg)) statusReg = 0;
  Recipe_LadderSettle(readStatus(statusReg));
  if (!rung) {
    writeStatus(statusReg, RS_READY);
  } else if (!Recipe_LadderHeld() && readStatus(statusReg) == RS_READY) {
    RecipeProductRef* p = Recipe_LadderCommand(mode, recipe);
    int16_t st = 0;
    if (byNumber) {
      p->byIndex = 1;
      if (product > 1024) {
        int32_t number = usable(product) ? readStatus(product) : 0;
        if (number - 1 < 0 || number - 1 > 1022) st = RS_BAD_PRODUCT;
        else p->index = static_cast<uint16_t>(number - 1);
      } else {
        p->index = static_cast<uint16_t>(product);
      }
    } else {
      p->byIndex = 0;
      if (inlineName) Recipe_CopyName(p->name, inlineName, std::min<uint32_t>(product, inlineBytes));
      else if (usable(product)) Recipe_RegisterName(product, p->name);
      else st = RS_BAD_PRODUCT;
    }
    if (st == 0) st = Recipe_LadderPost(statusReg);
    writeStatus(statusReg, st);
  }
  int16_t st = readStatus(statusReg);
  if (Recipe_LadderHeld() && (st == RS_BUSY || statusReg == Recipe_LadderOwner())) {
    st = Recipe_LadderPoll();
    writeStatus(statusReg, st);
  }
  return st == RS_SUCCESS ? 1 : 0;
}
