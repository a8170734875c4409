// Downloaded application tables read by their users: the first byte chooses
// the table, the rest is its body (stored with a right header).
//   0 string table with the screen program that shows it: the input is
//     split into the screen program and the string table (each led by a
//     24-bit length), languages are switched through their register and
//     every page is opened, painted and touched
//   1 text table, with the screen program likewise
//   2 recipe table: every recipe's name, path, product and columns
//   3 user table: the user manager's load, a log-in and its updates
// Offsets and counts that lie must never read outside the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "data/recipe.h"
#include "fuzz_common.h"
#include "graphics/gdi_dc.h"
#include "hmi/pgm.h"
#include "support/devroot.h"
#include "support/gfx.h"
#include "support/screen_fuzz.h"
#include "sysscreens/usrmgr.h"

namespace {

enum Table : uint8_t { kStrings, kTexts, kRecipes, kLogins, kTables };

void setUp() {
  static DevRoot root;
  SetKernelBuild(root, 25);
  PLAT_ClockUseManual(1000000000ull);
  FuzzKeepRunning();
  if (GDI_Init() != 1) std::abort();
  pDC = GDI_GetDisplayDC();
}

void setTable(uint8_t* block, uint32_t room, const uint8_t* body, size_t n) {
  if (n > room - NV_HDR) n = room - NV_HDR;
  std::memset(block, 0, NV_HDR);
  if (n) std::memcpy(block + NV_HDR, body, n);
  NvHdr_Set(block, crc16(body, n), static_cast<uint32_t>(n));
}

// The next piece of the input: 24-bit length, then its bytes.
bool piece(const uint8_t*& in, size_t& left, const uint8_t** at, size_t* n) {
  if (left < 3) return false;
  size_t k = in[0] | in[1] << 8 | in[2] << 16;
  in += 3;
  left -= 3;
  if (k > left) k = left;
  *at = in;
  *n = k;
  in += k;
  left -= k;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size < 1 || size > 400000) return 0;
  const uint8_t table = data[0] % kTables;
  const uint8_t* in = data + 1;
  size_t left = size - 1;
  switch (table) {
    case kStrings:
    case kTexts: {
      const uint8_t *screen = nullptr, *body = nullptr;
      size_t screenN = 0, bodyN = 0;
      if (!piece(in, left, &screen, &screenN) || !piece(in, left, &body, &bodyN)) break;
      uint8_t* other = table == kStrings ? text_table_bl : string_table_bl;
      std::memset(other, 0, NV_HDR + 64);
      setTable(table == kStrings ? string_table_bl : text_table_bl, NV_STRING_SIZE, body, bodyN);
      // Languages: the count and the link register come from the rest.
      const uint32_t languages = left >= 1 ? in[0] % 9 : 1;
      const uint32_t link = 0x8000 + 16 * 500;
      STR_Init(link, languages);
      for (uint16_t lang = 0; lang < languages; ++lang) {
        PlcReg_Set(link, &lang, 16);
        STR_Update();
        for (uint32_t off = 0; off < 4096; off += 97) {
          uint32_t room = 0;
          PGM_LanguageText(lang, off, &room);
          PGM_Text(off);
          PGM_TextTblsRoom(off);
        }
      }
      ScreenProgramExercise(screen, screenN);
      STR_Init(link, 0);
      break;
    }
    case kRecipes: {
      setTable(recipe_tbl, sizeof recipe_tbl, in, left);
      for (int r = 0; r < 40; ++r) {
        char name[64];
        const char* path = nullptr;
        GetRecipeNamePath(r, name, sizeof name, &path, 0);
        GetRecipeNamePath(r, name, sizeof name, &path, 1);
        uint32_t reg = 0;
        int byName = 0;
        Recipe_Product(r, &reg, &byName);
        const int columns = Recipe_Columns(r);
        for (int c = 0; c < columns && c < 300; ++c) {
          Recipe_IngredientName(r, c);
          Recipe_ColumnType(r, c);
        }
      }
      break;
    }
    case kLogins: {
      setTable(login_tbl, sizeof login_tbl, in, left);
      USRMGR_Init();
      ValidateUser("admin", "secret");
      ValidateUser("", "");
      USRMGR_Update();
      UserGotAccess(3);
      USRMGR_logout();
      NvHdr_Set(login_tbl, 0, 0);
      USRMGR_Init();
      break;
    }
    default:
      break;
  }
  return 0;
}
