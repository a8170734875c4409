// The three posters of recipe commands: the recipe pop-up, ladder instruction
// 368 (its operands decoded in ladder/lad_recipe.cpp) and the IEC recipe
// blocks. Each kind owns its command record and one capture: it posts its
// command into the recipe area of the mailbox and polls the area on later
// calls until the media side stored the result. A poster that finds the area
// occupied waits and posts its own command once the area is free, so the
// result it reports is always that of its own command.
#include <cstring>

#include "core/regs/plc_reg.h"
#include "data/dpram.h"
#include "data/recipe.h"
#include "data/sys_update.h"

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
// The pop-up's command belongs to a pop-up that has closed (a page change,
// Escape while its list loaded): it runs to its end, its result unused.
bool g_popupOrphan;
Storage g_ladderCmd, g_iecCmd;
PlcRegAddr g_ladderStatus;     // status register of the capturing instruction
// No instruction's status register: the capture's program was replaced. (An
// instruction's unusable status register reads as 0, never as this.)
constexpr PlcRegAddr NO_LADDER_OWNER = 0xFFFFFFFFu;
const int16_t* g_iecStatus;    // status variable of the capturing block (null: its application ended)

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
  // Given up for the medium's status before the media side took it (as
  // while a safe removal holds every request): withdrawn, so that it never
  // runs later, on whatever card is in by then, after its poster was told
  // it failed.
  if (s != RS_BUSY && !Dpram_Idle(a.toggle) && a.word[0] == reinterpret_cast<uintptr_t>(p.cmd) &&
      cfrs_state == SYS_AREA_IDLE)
    Dpram_Ack(dpram.recipe.toggle);
  if (s != RS_BUSY) p.capture = FREE;
  return s;
}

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
  g_popupOrphan = false;
  g_ladderCmd = g_iecCmd = Storage{};
  g_ladderStatus = 0;
  g_iecStatus = nullptr;
}

int16_t RecipeGraphicsBlock(RecipeCmd* cmd) {
  if (!Recipe_PopupSettled()) return RS_BUSY;
  if (g_popup.capture == FREE) return post(g_popup, cmd);
  return poll(g_popup);
}

void Recipe_PopupStart() {
  if (g_popup.capture == WAITING) g_popup.capture = FREE;  // never posted
  g_popupOrphan = g_popup.capture == POSTED;
}

bool Recipe_PopupSettled() {
  if (!g_popupOrphan) return true;
  if (poll(g_popup) == RS_BUSY) return false;
  g_popupOrphan = false;
  return true;
}

RecipeProductRef* Recipe_LadderCommand(uint16_t mode, uint32_t recipe) {
  setCommand(g_ladderCmd, mode, recipe);
  return &g_ladderCmd.product;
}

int16_t Recipe_LadderPost(uint32_t statusReg) {
  g_ladderStatus = statusReg;
  return post(g_ladder, &g_ladderCmd.cmd);
}

bool Recipe_LadderHeld() { return g_ladder.capture != FREE; }

void Recipe_LadderSettle(int16_t status) {
  // The request of a program that was replaced is seen to its end and its
  // result dropped (the command storage is the media side's until then); an
  // instruction that still shows a request in progress takes the result.
  if (g_ladder.capture == POSTED && g_ladderStatus == NO_LADDER_OWNER && status != RS_BUSY) poll(g_ladder);
}

void Recipe_LadderStart() {
  if (g_ladder.capture == WAITING) g_ladder.capture = FREE;
  g_ladderStatus = NO_LADDER_OWNER;
}

uint32_t Recipe_LadderOwner() { return g_ladderStatus; }

int16_t Recipe_LadderPoll() { return poll(g_ladder); }

void Recipe_CopyName(char* out, const char* text, uint32_t n) { copyName(out, text, n); }

void Recipe_IecStart() {
  if (g_iec.capture == WAITING) g_iec.capture = FREE;
  g_iecStatus = nullptr;
}

uint8_t T5RecipeLadderBlock(const T5RecipeArgs* args, uint8_t enable) {
  if (!args || !args->status) return 0;
  // A request of an application that ended is seen to its end and its
  // result dropped (the command storage is the media side's until then); a
  // block that still shows it in progress takes the result below.
  int16_t* status = args->status;
  if (g_iec.capture == POSTED && !g_iecStatus && *status != RS_BUSY) poll(g_iec);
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
