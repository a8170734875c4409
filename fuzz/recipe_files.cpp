// Recipe files on the card: two recipes (numeric, signed, text, enumeration
// and fixed ingredients; one chosen by the product's number, one by its
// name). The input's first byte chooses the command (load, read values,
// list, locate, save, write a field, rename), the recipe and the product;
// the second the field a write replaces; the rest is the recipe's CSV file.
// Rows, fields and quotes that lie must never read past the file or write
// past a register area or the caller's list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/files/cf_api.h"
#include "core/files/fx_layer.h"
#include "core/protocol/fxp.h"
#include "core/regs/plc_reg.h"
#include "data/recipe.h"
#include "fuzz_common.h"
#include "support/devroot.h"
#include "support/recipes.h"

namespace {

using namespace recipes;

constexpr uint32_t PROD = 3000, FLOUR = 3010, TEMP = 3011, MODE = 3012, FIXED = 3013, NOTE = 3020, PNAME = 3100;

DevRoot* g_root;

void setUp() {
  static DevRoot root;
  g_root = &root;
  PLAT_ClockUseManual(1000000000ull);
  FuzzKeepRunning();
  root.insertCard();
  root.mkdirs("/mnt/USB0");
  Fx_Reset();
  CF_Init();
  Fxp_Initialise();
  const Recipe mix{"Mix", "A:\\MIX.CSV", Addr(PROD), false,
                   {{"Flour", SAVED | NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(FLOUR), ""},
                    {"Temp", SAVED | NUMERIC, SIGNED, 4, 1, 16, 9999, -9999, Addr(TEMP), "C"},
                    {"Note", SAVED | TEXT, 0, 8, 0, 8, 0, 0, Addr(NOTE), ""},
                    {"Mode", SAVED | ENUMERATION, 0, 6, 0, 16, 0, 0, Addr(MODE), ""},
                    {"Fixed", NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(FIXED), ""}}};
  const Recipe named{"Named", "A:\\R.CSV", Addr(PNAME), true,
                     {{"Flour", SAVED | NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(FLOUR), ""},
                      {"Rate", SAVED | NUMERIC, REAL, 6, 2, 32, 0, 0, Addr(FLOUR + 2), ""}}};
  Install(Table({mix, named}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size < 2 || size > 65536) return 0;
  const uint8_t how = data[0], field = data[1];
  const uint16_t recipe = how & 1;
  g_root->writeFile(recipe ? "/mnt/USB0/R.CSV" : "/mnt/USB0/MIX.CSV", std::vector<uint8_t>(data + 2, data + size));
  plc_reg[PROD] = static_cast<uint16_t>(how >> 4);
  std::memcpy(&plc_reg[PNAME], "B\0", 2);
  char name[RCP_NAME_ROOM] = "Cake";
  char list[1024] = {};
  RecipeProductRef product{name, static_cast<uint16_t>(how >> 4), static_cast<uint8_t>((how >> 3) & 1)};
  RecipeListReq req{static_cast<uint16_t>(field & 7), static_cast<uint16_t>(1 + (field >> 3)), 0,
                    static_cast<uint16_t>(64 + (how & 0x80 ? 960 : 0)), list};
  const std::string text = "new value";
  RecipeFieldUpdate update{text.c_str(), static_cast<uint16_t>(field % 8)};
  const uint16_t command = static_cast<uint16_t>(1 + (how >> 1) % 7);
  RecipeCmd cmd{command, recipe, &product, &update, &req};
  RecipeBlock(&cmd);
  return 0;
}
