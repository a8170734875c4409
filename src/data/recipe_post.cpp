// The three posters of recipe commands: the recipe pop-up, ladder instruction
// 368 and the IEC recipe blocks. Each kind owns its command record and one
// capture: it posts its command into the recipe area of the mailbox and polls
// the area on later calls until the media side stored the result. A poster
// that finds the area occupied waits and posts its own command once the area
// is free, so the result it reports is always that of its own command.
#include <algorithm>
#include <cstring>

#include "core/regs/plc_reg.h"
#include "data/dpram.h"
#include "data/recipe.h"
#include "ladder/ladder.h"

namespace {

enum Capture : uint8_t { FREE = 0, WAITING = 1, POSTED = 2 };

struct Poster {
  Capture capture = FREE;
  RecipeCmd* cmd = nullptr;
};

// Command storage of the ladder and IEC kinds.
struct Storage {
  RecipeCmd cmd{};
  RecipeProductRef product{};
  char name[RCP_NAME_ROOM] = {};
};

Poster g_popup, g_ladder, g_iec;
Storage g_ladderCmd, g_iecCmd;
PlcRegAddr g_ladderStatus;     // status register of the capturing instruction
const int16_t* g_iecStatus;    // status variable of the capturing block

int16_t post(Poster& p, RecipeCmd* cmd) {
  p.cmd = cmd;
  DpramClientArea& a = dpram.recipe;
  if (!Dpram_Idle(a.toggle)) {
    p.capture = WAITING;
    return RS_OCCUPIED;
  }
  a.word[0] = reinterpret_cast<uintptr_t>(cmd);
  a.subOp = 0;
  a.slot = 0;
  Dpram_Post(a.toggle);
  p.capture = POSTED;
  return RS_BUSY;
}

int16_t poll(Poster& p) {
  if (p.capture == WAITING) return post(p, p.cmd);
  const DpramClientArea& a = dpram.recipe;
  int16_t s;
  if (a.word[0] != reinterpret_cast<uintptr_t>(p.cmd) && !Dpram_Idle(a.toggle))
    s = static_cast<int16_t>(a.result);  // ours is done; another poster's runs now
  else
    s = Dpram_AreaResult(a);
  if (s != RS_BUSY) p.capture = FREE;
  return s;
}

int16_t readStatus(PlcRegAddr reg) {
  int16_t v = 0;
  if (reg) PlcReg_Get(&v, reg, 16);
  return v;
}

void writeStatus(PlcRegAddr reg, int16_t v) {
  if (reg) PlcReg_Set(reg, &v, 16);
}

bool usable(uint32_t address) { return address >= 1024 && address <= 0x10030FFFu; }

// Up to n characters of a text, ending early at its terminator.
void copyName(char* out, const char* text, uint32_t n) {
  uint32_t i = 0;
  for (; text && i < n && i < static_cast<uint32_t>(RCP_FIELD_MAX) && text[i]; ++i) out[i] = text[i];
  out[i] = 0;
}

void setCommand(Storage& s, uint16_t mode, uint32_t recipe) {
  if (mode == 0) s.cmd.command = RCP_LOAD;
  else if (mode == 1) s.cmd.command = RCP_SAVE;
  s.cmd.recipe = static_cast<uint16_t>(recipe);
  s.cmd.product = &s.product;
  s.cmd.update = nullptr;
  s.cmd.list = nullptr;
  s.product.name = s.name;
}

}  // namespace

void Recipe_ResetState() {
  g_popup = g_ladder = g_iec = Poster{};
  g_ladderCmd = g_iecCmd = Storage{};
  g_ladderStatus = 0;
  g_iecStatus = nullptr;
}

int16_t RecipeGraphicsBlock(RecipeCmd* cmd) {
  if (g_popup.capture == FREE) return post(g_popup, cmd);
  return poll(g_popup);
}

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
  if (!rung) {
    writeStatus(statusReg, RS_READY);
  } else if (g_ladder.capture == FREE && readStatus(statusReg) == RS_READY) {
    Storage& s = g_ladderCmd;
    setCommand(s, mode, recipe);
    int16_t st = 0;
    if (byNumber) {
      s.product.byIndex = 1;
      if (product > 1024) {
        int32_t number = usable(product) ? readStatus(product) : 0;
        if (number - 1 < 0 || number - 1 > 1022) st = RS_BAD_PRODUCT;
        else s.product.index = static_cast<uint16_t>(number - 1);
      } else {
        s.product.index = static_cast<uint16_t>(product);
      }
    } else {
      s.product.byIndex = 0;
      if (inlineName) copyName(s.name, inlineName, std::min<uint32_t>(product, inlineBytes));
      else if (usable(product)) Recipe_RegisterName(product, s.name);
      else st = RS_BAD_PRODUCT;
    }
    if (st == 0) {
      st = post(g_ladder, &s.cmd);
      g_ladderStatus = statusReg;
    }
    writeStatus(statusReg, st);
  }
  int16_t st = readStatus(statusReg);
  if (g_ladder.capture != FREE && (st == RS_BUSY || statusReg == g_ladderStatus)) {
    st = poll(g_ladder);
    writeStatus(statusReg, st);
  }
  return st == RS_SUCCESS ? 1 : 0;
}

uint8_t T5RecipeLadderBlock(const T5RecipeArgs* args, uint8_t enable) {
  if (!args || !args->status) return 0;
  int16_t* status = args->status;
  if (!enable) {
    *status = RS_READY;
  } else if (g_iec.capture == FREE && *status == RS_READY) {
    Storage& s = g_iecCmd;
    setCommand(s, args->mode, args->recipe);
    if (args->flags & 1u) {
      int64_t index = static_cast<int64_t>(args->product) - 1;
      if (index < 0 || index > 1022) return 0;  // nothing happens while the number is bad
      s.product.byIndex = 1;
      s.product.index = static_cast<uint16_t>(index);
    } else {
      s.product.byIndex = 0;
      uint32_t n = args->product;
      if (n <= static_cast<uint32_t>(RCP_FIELD_MAX)) {
        copyName(s.name, args->name, n);
      } else {
        uint32_t i = 0;
        for (; args->name && i < static_cast<uint32_t>(RCP_FIELD_MAX) && args->name[i] >= 32 && args->name[i] <= 126;
             ++i)
          s.name[i] = args->name[i];
        s.name[i] = 0;
      }
    }
    *status = post(g_iec, &s.cmd);
    g_iecStatus = status;
  }
  if (g_iec.capture != FREE && (*status == RS_BUSY || status == g_iecStatus)) *status = poll(g_iec);
  return *status == RS_SUCCESS ? 1 : 0;
}
