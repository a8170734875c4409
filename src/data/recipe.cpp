// Recipe commands and recipe names. Until the recipe area is built, the ladder
// instruction consumes exactly its operands and reports that no recipe was
// handled.
#include "data/recipe.h"

#include <cstdio>
#include <cstring>

#include "core/regs/plc_reg.h"
#include "core/tables/nvram.h"
#include "graphics/util.h"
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

namespace {

constexpr char kConfigError[] = "Config Error";
constexpr char kNone[] = "None";
constexpr uint32_t kTableBytes = NV_RECIPE_BOUND - NV_HDR;
constexpr uint32_t kRecordBytes = 36;
constexpr uint32_t kProductNameMax = 32;  // characters of a product name held in a register
constexpr uint8_t kKindText = 0x01;

const uint8_t* tableData() { return recipe_tbl + NV_HDR; }

// A zero-terminated text at an offset of the table, or null when it leaves it.
const char* tableText(uint32_t offset) {
  if (offset >= kTableBytes) return nullptr;
  const uint8_t* p = tableData() + offset;
  if (!std::memchr(p, 0, kTableBytes - offset)) return nullptr;
  return reinterpret_cast<const char*>(p);
}

void putName(char* name, uint32_t size, const char* text) {
  if (!name || !size) return;
  std::snprintf(name, size, "%s", text ? text : "");
}

}  // namespace

int GetRecipeNamePath(int index, char* name, uint32_t nameSize, const char** path, int constant) {
  const uint8_t* t = tableData();
  uint32_t count = UTIL_GetWord(t + 2);
  uint32_t offsets = UTIL_GetDword(t + 4);
  if (index < 0 || static_cast<uint32_t>(index) >= count || offsets > kTableBytes - 4 * count) {
    putName(name, nameSize, kConfigError);
    return 0;
  }
  uint32_t rec = UTIL_GetDword(t + offsets + 4u * static_cast<uint32_t>(index));
  if (rec > kTableBytes - kRecordBytes) {
    putName(name, nameSize, kConfigError);
    return 0;
  }
  const uint8_t* r = t + rec;
  if (path) *path = tableText(UTIL_GetDword(r + 32));
  if (constant) {
    putName(name, nameSize, tableText(UTIL_GetDword(r + 24)));
    return 1;
  }
  PlcRegAddr product = UTIL_GetDword(r + 16);
  if (r[0] & kKindText) {
    char text[kProductNameMax + 1] = {};
    if (!PlcReg_Get(text, product, kProductNameMax * 8)) {
      putName(name, nameSize, kConfigError);
      return 0;
    }
    putName(name, nameSize, text[0] ? text : kNone);
    return 1;
  }
  uint8_t b[2] = {};
  if (!PlcReg_Get(b, product, 16)) {
    putName(name, nameSize, kConfigError);
    return 0;
  }
  uint16_t v = UTIL_GetWord(b);
  char number[8];
  std::snprintf(number, sizeof number, "%d", static_cast<int>(v));
  putName(name, nameSize, v ? number : kNone);
  return 1;
}
