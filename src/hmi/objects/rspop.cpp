// Screen-object type RSPop: the recipe pop-up. A morph of a recipe field
// (EDIT) that lists the products of one recipe file, loads a product into its
// registers, saves the registers into a product, or opens a product's
// ingredients to edit single values and rename the product. All file work is
// done by recipe commands posted through RecipeGraphicsBlock; the pop-up keeps
// one page of names and values at a time.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "core/services/tic_step.h"
#include "data/fld.h"
#include "data/recipe.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/widgets.h"
#include "hmi/objects/busy_clock.h"
#include "hmi/objects/kpad.h"
#include "hmi/objects/rspop.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "sysscreens/usrmgr.h"

namespace {

// Size of the per-row arrays in the record. RSPop_Create picks at most 28 rows, and a larger page
// needs this raised with it.
constexpr int kMaxRows = 28;
constexpr int kKeys = 6;
constexpr int kSystemFont = 32;
constexpr GdiColor kFace = 0xC638, kWhite = 0xFFDF, kDark = 0x7BEF, kBlack = 0x0000, kBlue = 0x003F;
// Periods in sysTic ticks. A command may run for 100 before the busy clock appears, and the clock
// then moves on every 50. A held arrow key repeats after 100 and then every 3.
constexpr uint16_t kFirstTimer = 100, kNextTimer = 50;
constexpr uint16_t kRepeatFirst = 100, kRepeatNext = 3;
constexpr int kListBytes = 1024;
constexpr int kValueBuff = 258;  // a text of 255 characters, a blank and the terminator
// Object types handed to OBJM_MorfObj for editing: the keypad for values, the keyboard for texts.
constexpr int kMorphKeypad = 13, kMorphKeyboard = 28;

// Option word of the opening field.
constexpr int kOptions = 38, kRecipeIndex = 52;
// The low three bits choose what Enter does in either list: 1 loads, 2 saves, 3 opens. Another
// value leaves Enter without effect.
constexpr uint16_t kEnterAction = 0x0007, kRenameAllowed = 0x0010;

enum Mode : uint8_t { PRODUCTS, INGREDIENTS };
// LOAD_LIST runs file commands until a page is read, then goes to IDLE. From there an action moves
// to ACT, and saving a whole product passes through CONFIRM first. SETTLE is one empty update
// after an action that needed no reload. ERROR waits for the Exit key.
enum State : uint8_t { LOAD_LIST, IDLE, CONFIRM, ACT, SETTLE, ERROR };
// One action is held at a time: key() sets it, step() and act() carry it out over as many updates
// as it takes, and new keys are dropped until it is back to NO_ACTION.
enum Action : uint8_t {
  NO_ACTION = 0, ROW_UP = 1, ROW_DOWN = 2, LOAD = 3, SAVE = 4, BACK = 5, OPEN = 6, RENAME = 7, PAGE_UP = 8,
  PAGE_DOWN = 9,
};
// WHOLE saves the registers into the selected product and asks first. FIELD writes a single edited
// value without asking.
enum SaveKind : uint8_t { WHOLE, FIELD };
// Load-list steps.
enum Step : uint8_t { STEP_LOCATE, STEP_PRODUCTS, STEP_VALUES };

// Codes sent by the six on-screen keys from top to bottom. The first four must match the order of
// kArrow in step(), which repeats them while held.
const uint8_t kKeyCode[kKeys] = {28, 29, 30, 31, 27, 13};

// The whole state of the pop-up. startEdit() passes its address to the keypads as their record, so
// kc must stay the first member.
struct RecipePopupData {
  KeypadClient kc;  // the keypads run on this record
  // State of the field that opened the pop-up, put back by close().
  uint16_t savedState;
  uint16_t recipe;
  Mode mode;
  int productCount;  // -1 until located
  // top is the index of the first product on the page and sel the row within it, so the selected
  // product is top + sel.
  int top, sel;
  int product;  // index of the product whose ingredients are shown
  // firstIng is the number of ingredients scrolled off the top, and ingSel is the selected row of
  // the page, counting the name row when it shows.
  int ingCount, firstIng, ingSel;
  // nameHide says the name row has been scrolled away, and renameDone makes the next reload read
  // the product names again before the values.
  bool nameHide, renameDone, renameEnable;
  State state;
  Action action;
  SaveKind saveKind;
  Step step;
  // Set while a command is under way. The following updates then run the same command again
  // instead of filling the storage anew.
  bool stepPosted;
  int16_t status;
  bool busy;
  BusyClock clock;
  uint16_t timerStart, timerPeriod;
  int pressedKey;
  bool keyDown;
  int repeatPhase;
  uint16_t repeatTick;
  bool repaintAll, listRepaint, error, editing, editPending, scrollBar;
  int scrollTotal;
  int confirm;  // 1 OK, 2 Cancel
  uint32_t editValue;
  double editValue64;
  uint8_t enterAction;
  // The row pointers for products and values point into g_prdText and g_valueText, so they hold
  // until the next list command overwrites those buffers.
  char* productNames[kMaxRows];
  const char* rowNames[kMaxRows];
  char* values[kMaxRows];
  char StrBuff[80];
  char ValueBuff[kValueBuff];
  char oldText[kValueBuff];
  int editColumn;
  GdiRect bound;
  int rows;
  GdiRect keyRect[kKeys];
  GdiRect confirmBox, okRect, cancelRect;
};

RecipePopupData g_rs;
// The pop-up's recipe command storage.
RecipeCmd GFX_Cmd;
// Commands carry pointers to these objects and may stay pending over many updates, so they live
// here and not on the stack.
RecipeProductRef ProductdNameCMD;
char g_productName[RCP_NAME_ROOM];
char g_prdText[kListBytes], g_valueText[kListBytes];
RecipeListReq PrdName, IngredientValue;
RecipeFieldUpdate IngredientUpdate;
// The text a field write or rename carries: kept apart from the pop-up's
// record, which the next pop-up clears while the write may still be pending.
char g_updateText[kValueBuff];

GdiRect rect(int l, int t, int r, int b) {
  return GdiRect{static_cast<int16_t>(l), static_cast<int16_t>(t), static_cast<int16_t>(r), static_cast<int16_t>(b)};
}

bool inside(const GdiRect& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

int fontHeight(GdiDC* dc) {
  int h = 0;
  GDI_SelectFont(dc, kSystemFont, nullptr, &h);
  return h;
}

// Rows with the product-name row shown first in the ingredient list.
bool nameRowShown() { return g_rs.mode == INGREDIENTS && g_rs.renameEnable && !g_rs.nameHide; }

int entries() { return g_rs.mode == PRODUCTS ? g_rs.productCount : g_rs.ingCount + (nameRowShown() ? 1 : 0); }

int selected() { return g_rs.mode == PRODUCTS ? g_rs.sel : g_rs.ingSel; }

// Entries on the page as shown (rows that hold something).
int rowsFilled() {
  // Before the products are located the count is -1. The clamp turns that into an empty page.
  if (g_rs.mode == PRODUCTS) return std::clamp(g_rs.productCount - g_rs.top, 0, g_rs.rows);
  const int shown = (nameRowShown() ? 1 : 0) + std::max(0, g_rs.ingCount - g_rs.firstIng);
  return std::min(shown, g_rs.rows);
}

// Column of the selected ingredient row (0 the product name).
int columnOf(int row) {
  // Ingredient columns start at 1, as column 0 is the product name. With the name row shown, row 1
  // is column firstIng + 1. With it hidden and firstIng = 5, row 0 is column 6.
  if (nameRowShown()) return row == 0 ? 0 : g_rs.firstIng + row;
  return g_rs.firstIng + 1 + row;
}

void startTimer() {
  g_rs.timerStart = sysTic;
  g_rs.timerPeriod = kFirstTimer;
}

// A command pending: once the timer's period has passed the busy clock
// shows, and turns every period after.
void pending(uint16_t* result) {
  // The difference is taken in 16 bits, so it stays right when the tick counter wraps: from 65500
  // to 64 counts as 100.
  if (static_cast<uint16_t>(sysTic - g_rs.timerStart) >= g_rs.timerPeriod) {
    g_rs.busy = true;
    g_rs.timerStart = sysTic;
    g_rs.timerPeriod = kNextTimer;
    *result |= OBJ_RES_CHANGED;
  }
}

// Whether the pop-up may fill its command storage for a new command: not
// while a command of a pop-up closed before is still in progress (it is
// waited out with the busy clock).
bool mayPost(uint16_t* result) {
  if (Recipe_PopupSettled()) return true;
  pending(result);
  return false;
}

// Runs the command in GFX_Cmd: RS_BUSY or RS_OCCUPIED while pending, else
// the status (then the busy clock stops and the timer starts again).
int16_t runCommand(uint16_t* result) {
  // Called once per update with the same command until it finishes, and does not wait. Any final
  // status but success puts the pop-up into ERROR and drops the action.
  int16_t s = RecipeGraphicsBlock(&GFX_Cmd);
  if (s == RS_BUSY || s == RS_OCCUPIED) {
    pending(result);
    return s;
  }
  g_rs.busy = false;
  g_rs.clock = BusyClock{};
  startTimer();
  g_rs.status = s;
  if (s != RS_SUCCESS) {
    g_rs.error = true;
    g_rs.state = ERROR;
    g_rs.action = NO_ACTION;
    g_rs.listRepaint = true;
    *result |= OBJ_RES_CHANGED;
  }
  return s;
}

// The product whose ingredients are shown, by its row: a file may hold two
// products of one name, and the one chosen is the one read and written.
RecipeProductRef byIndex() { return RecipeProductRef{g_productName, static_cast<uint16_t>(g_rs.product), 1}; }

// Fills in the command's code and the addresses of the shared storage. Callers set the product,
// list or update contents after this call, which works because the command refers to them by
// address.
void command(uint16_t c) {
  GFX_Cmd = RecipeCmd{c, g_rs.recipe, &ProductdNameCMD, &IngredientUpdate, nullptr};
  if (c == RCP_LOCATE || c == RCP_LIST) GFX_Cmd.list = &PrdName;
  if (c == RCP_READ_VALUES) GFX_Cmd.list = &IngredientValue;
}

// The names lie one after another in g_prdText, each ended by a zero. Rows beyond the last
// product, or beyond the end of the buffer, get null and are drawn empty.
void fillProducts() {
  const char* p = g_prdText;
  const int n = std::clamp(g_rs.productCount - g_rs.top, 0, g_rs.rows);
  for (int r = 0; r < g_rs.rows; ++r) {
    g_rs.productNames[r] = nullptr;
    if (r < n && p < g_prdText + kListBytes) {
      g_rs.productNames[r] = const_cast<char*>(p);
      p += strnlen(p, static_cast<size_t>(g_prdText + kListBytes - p)) + 1;
    }
  }
  g_rs.scrollBar = g_rs.productCount > g_rs.rows;
  g_rs.scrollTotal = g_rs.productCount;
}

void fillIngredients() {
  // The column count includes the product name, hence the minus one. A result below zero is taken
  // as no ingredients.
  g_rs.ingCount = std::max(0, Recipe_Columns(g_rs.recipe) - 1);
  const char* p = g_valueText;
  int r = 0;
  if (nameRowShown()) {
    g_rs.rowNames[r] = g_productName;
    g_rs.values[r++] = nullptr;
  }
  // k counts ingredients and r counts rows. They differ by one when the name row takes the first
  // row, and the values in the buffer belong to k.
  for (int k = 0; r < g_rs.rows; ++r, ++k) {
    const int column = g_rs.firstIng + 1 + k;
    g_rs.rowNames[r] = column <= g_rs.ingCount ? Recipe_IngredientName(g_rs.recipe, column) : nullptr;
    g_rs.values[r] = nullptr;
    // A value is taken while the column exists, the command has passed that many and the buffer
    // isn't used up. A row without one keeps its name and a null value.
    if (column <= g_rs.ingCount && k < IngredientValue.passed && p < g_valueText + kListBytes) {
      g_rs.values[r] = const_cast<char*>(p);
      p += strnlen(p, static_cast<size_t>(g_valueText + kListBytes - p)) + 1;
    }
  }
  // The name row counts here even while it is scrolled away, so the size of the scroll thumb does
  // not change when it goes.
  g_rs.scrollTotal = g_rs.ingCount + (g_rs.renameEnable ? 1 : 0);
  g_rs.scrollBar = g_rs.scrollTotal > g_rs.rows;
}

// Positions the product list on the current product (list.first).
void position(int current) {
  // Puts the current product at the top of the page unless that would leave empty rows. With 16
  // rows and 40 products, product 5 gives top 5 and sel 0, while product 30 gives top 24 and sel
  // 6.
  const int rows = g_rs.rows, count = g_rs.productCount;
  current = std::clamp(current, 0, std::max(count - 1, 0));
  if (count <= rows) {
    g_rs.top = 0;
    g_rs.sel = current;
  } else if (current + rows <= count) {
    g_rs.top = current;
    g_rs.sel = 0;
  } else {
    g_rs.top = count - rows;
    g_rs.sel = current - g_rs.top;
  }
}

// Each finished step returns, and the next update takes up the following one. The loop turns again
// just where a step can be skipped, so the step after it is posted in the same call.
uint16_t loadList() {
  uint16_t res = 0;
  for (;;) {
    if (!g_rs.stepPosted) {
      if (!mayPost(&res)) return res;
      switch (g_rs.step) {
        case STEP_LOCATE:
          // Opening or scrolling ingredients needs the values alone. After a rename the product
          // names are read first.
          if (g_rs.mode == INGREDIENTS && !g_rs.renameDone) {
            g_rs.step = STEP_VALUES;
            continue;
          }
          // The products have been counted before, so locating them again, which would move the
          // page to the current product, is skipped.
          if (g_rs.productCount >= 0) {
            g_rs.step = STEP_PRODUCTS;
            continue;
          }
          command(RCP_LOCATE);
          PrdName = RecipeListReq{0, 1024, 0, kListBytes, g_prdText};
          break;
        case STEP_PRODUCTS:
          command(RCP_LIST);
          PrdName = RecipeListReq{static_cast<uint16_t>(g_rs.top), static_cast<uint16_t>(g_rs.rows), 0, kListBytes,
                                  g_prdText};
          break;
        case STEP_VALUES: {
          command(RCP_READ_VALUES);
          ProductdNameCMD = byIndex();
          IngredientValue = RecipeListReq{static_cast<uint16_t>(g_rs.firstIng), static_cast<uint16_t>(g_rs.rows), 0,
                                          kListBytes, g_valueText};
          break;
        }
      }
      g_rs.stepPosted = true;
    }
    const int16_t s = runCommand(&res);
    if (s == RS_BUSY || s == RS_OCCUPIED || s != RS_SUCCESS) return res;
    g_rs.stepPosted = false;
    switch (g_rs.step) {
      case STEP_LOCATE:
        // Locating returns the number of products in passed and the current product's index in
        // first.
        g_rs.productCount = PrdName.passed;
        position(PrdName.first);
        g_rs.step = STEP_PRODUCTS;
        return res | OBJ_RES_CHANGED;
      case STEP_PRODUCTS:
        fillProducts();
        g_rs.listRepaint = true;
        if (g_rs.mode == INGREDIENTS && g_rs.renameDone) {
          g_rs.renameDone = false;
          // top and sel were left alone while the ingredients were shown, so this row is still the
          // renamed product. The title takes the name as it now stands in the list.
          const int index = g_rs.sel;
          if (g_rs.productNames[index]) std::snprintf(g_productName, sizeof g_productName, "%s", g_rs.productNames[index]);
          g_rs.step = STEP_VALUES;
          return res | OBJ_RES_CHANGED;
        }
        g_rs.renameDone = false;
        g_rs.state = IDLE;
        return res | OBJ_RES_CHANGED;
      case STEP_VALUES:
        fillIngredients();
        g_rs.listRepaint = true;
        g_rs.state = IDLE;
        return res | OBJ_RES_CHANGED;
    }
  }
}

// Restarts the list reading from the step that the mode needs. It must follow the change of top or
// firstIng, as the request is built from them. A finished rename overrides the choice and begins
// at STEP_LOCATE.
void reload() {
  g_rs.state = LOAD_LIST;
  g_rs.step = g_rs.mode == PRODUCTS ? STEP_PRODUCTS : STEP_VALUES;
  if (g_rs.renameDone) g_rs.step = STEP_LOCATE;
  g_rs.stepPosted = false;
}

uint16_t close(ObjData* rec) {
  g_rs.state = LOAD_LIST;
  g_rs.action = NO_ACTION;
  rec->state = g_rs.savedState;
  return OBJ_RES_RELEASE;
}

// Moves within the page or scrolls by one entry.
void rowMove(int delta) {
  const int count = entries();
  if (g_rs.mode == PRODUCTS) {
    const int at = g_rs.top + g_rs.sel + delta;
    if (at < 0 || at >= count) return;
    if (g_rs.sel + delta >= 0 && g_rs.sel + delta < g_rs.rows) {
      g_rs.sel += delta;
      g_rs.listRepaint = true;
      return;
    }
    g_rs.top += delta;
    reload();
    return;
  }
  const int rows = rowsFilled();
  if (g_rs.ingSel + delta >= 0 && g_rs.ingSel + delta < rows) {
    g_rs.ingSel += delta;
    g_rs.listRepaint = true;
    return;
  }
  if (delta > 0) {
    // Hiding the name row already moves the ingredients up one row, so firstIng is not changed in
    // that step. Scrolling up undoes this in reverse, with the name row coming back last.
    if (nameRowShown()) {
      g_rs.nameHide = true;  // the name row goes first
    } else {
      // The last page stays full: with 20 ingredients and 16 rows firstIng stops at 4.
      if (g_rs.firstIng + g_rs.rows >= g_rs.ingCount) return;
      ++g_rs.firstIng;
    }
  } else {
    if (g_rs.firstIng == 0) {
      if (!g_rs.renameEnable || !g_rs.nameHide) return;
      g_rs.nameHide = false;
    } else {
      --g_rs.firstIng;
    }
  }
  reload();
}

void pageMove(int delta) {
  if (g_rs.mode == PRODUCTS) {
    // Moves by a full page but stops so that the last page is full: from top 16 with 16 rows and
    // 40 products the next page starts at 24, not 32. A list shorter than a page stays at 0.
    const int top = std::max(0, std::min(g_rs.top + delta * g_rs.rows, g_rs.productCount - g_rs.rows));
    if (top == g_rs.top) return;
    g_rs.top = top;
  } else {
    const int top = std::max(0, std::min(g_rs.firstIng + delta * g_rs.rows, g_rs.ingCount - g_rs.rows));
    // The name row shows again as soon as the first ingredient is at the top. That is why a page
    // up with renaming allowed reloads even if firstIng is unchanged.
    g_rs.nameHide = g_rs.renameEnable && top > 0;
    if (top == g_rs.firstIng && delta < 0 && !g_rs.renameEnable) return;
    g_rs.firstIng = top;
  }
  reload();
}

// Opens the keypad on the selected ingredient row.
uint16_t startEdit() {
  const int row = g_rs.ingSel;
  const int column = columnOf(row);
  const uint8_t type = Recipe_ColumnType(g_rs.recipe, column);
  // A column without the saved flag can't be edited, and the request ends here with nothing
  // changed.
  if (!(type & RCP_SAVED)) return 0;
  const bool text = column == 0 || (type & RCP_KIND_MASK) == RCP_KIND_TEXT;
  std::memset(g_rs.ValueBuff, 0, sizeof g_rs.ValueBuff);
  const char* old = column == 0 ? g_productName : g_rs.values[row];
  std::snprintf(g_rs.ValueBuff, sizeof g_rs.ValueBuff, "%s", old ? old : "");
  // Kept for the comparison in editKey(), which posts no write if the text comes back the same.
  std::snprintf(g_rs.oldText, sizeof g_rs.oldText, "%s", g_rs.ValueBuff);
  g_rs.editValue = 0;
  g_rs.editValue64 = 0;
  RecipeIngRef ref{g_rs.recipe, static_cast<uint16_t>(column), g_rs.ValueBuff, kValueBuff, &g_rs.editValue, 0, 0,
                   &g_rs.editValue64, 0};
  // RsLoadIngValue gets a copy of the text, so the conversion cannot alter ValueBuff, from which
  // the field is set up next.
  char converted[kValueBuff];
  std::snprintf(converted, sizeof converted, "%s", g_rs.ValueBuff);
  ref.text = converted;
  RsLoadIngValue(&ref);
  ref.text = g_rs.ValueBuff;
  FldDesc& f = g_rs.kc.fld;
  f = FldDesc{};
  if (text) f.len = 255;
  RsLoadFCB(&f, &ref, g_rs.ValueBuff, kValueBuff);
  RsCallFLDUpdate(&f, g_rs.editValue, &ref, 1, g_rs.editValue64);
  if (text) {
    // One blank after the text, cut at the field's length.
    size_t n = std::strlen(g_rs.ValueBuff);
    if (n + 1 < sizeof g_rs.ValueBuff) {
      g_rs.ValueBuff[n] = ' ';
      g_rs.ValueBuff[n + 1] = 0;
    }
    g_rs.ValueBuff[f.len] = 0;  // the length is at most 255
    --f.len;
  }
  // Sets the caret for the first display. editKey() adjusts it after each change.
  g_rs.kc.caretWidth = text ? 3 : 1;
  g_rs.kc.text = g_rs.ValueBuff;
  g_rs.kc.title = nullptr;
  g_rs.editColumn = column;
  // From here key() hands its codes to editKey() until the edit is committed or cancelled, so the
  // list does not move under the keypad.
  g_rs.editing = true;
  OBJM_MorfObj(text ? kMorphKeyboard : kMorphKeypad, &g_rs);
  return OBJ_RES_MORPH | OBJ_RES_CHANGED;
}

// Carries out the pending action. Moves and BACK finish in one call, while file commands return
// with the action still set and are called again from step() on each update until the command
// ends.
uint16_t act(ObjData* rec) {
  uint16_t res = 0;
  switch (g_rs.action) {
    case ROW_UP: case ROW_DOWN:
      rowMove(g_rs.action == ROW_UP ? -1 : 1);
      break;
    case PAGE_UP: case PAGE_DOWN:
      pageMove(g_rs.action == PAGE_UP ? -1 : 1);
      break;
    case BACK:
      // No command is needed: the product names are still in g_prdText, so a full repaint and the
      // product list's scroll figures are enough.
      g_rs.mode = PRODUCTS;
      g_rs.repaintAll = true;
      g_rs.scrollBar = g_rs.productCount > g_rs.rows;
      g_rs.scrollTotal = g_rs.productCount;
      break;
    case OPEN:
      if (g_rs.mode == PRODUCTS) {
        // An empty row can't be opened. The action ends below as if nothing had been chosen.
        if (!g_rs.productNames[g_rs.sel]) break;
        // Copied, because productNames points into the list buffer, which a later list command
        // overwrites.
        std::snprintf(g_productName, sizeof g_productName, "%s", g_rs.productNames[g_rs.sel]);
        g_rs.product = g_rs.top + g_rs.sel;
        g_rs.mode = INGREDIENTS;
        g_rs.firstIng = g_rs.ingSel = 0;
        g_rs.nameHide = false;
        g_rs.repaintAll = true;
        reload();
        g_rs.action = NO_ACTION;
        return OBJ_RES_CHANGED;
      }
      g_rs.action = NO_ACTION;
      // Set before the keypad takes over, so the pop-up is ready for editKey() to start a write
      // from ACT.
      g_rs.state = IDLE;
      return startEdit();
    case LOAD: case SAVE: case RENAME: {
      if (!g_rs.stepPosted) {
        if (!mayPost(&res)) return res;
        // LOAD and a whole SAVE act on the row selected in the product list. A rename or field
        // write goes to the product that was opened.
        const int index = g_rs.top + g_rs.sel;
        if (g_rs.action == LOAD) {
          command(RCP_LOAD);
          ProductdNameCMD = RecipeProductRef{g_productName, static_cast<uint16_t>(index), 1};
        } else if (g_rs.action == SAVE && g_rs.saveKind == WHOLE) {
          command(RCP_SAVE);
          ProductdNameCMD = RecipeProductRef{g_productName, static_cast<uint16_t>(index), 1};
        } else {
          command(g_rs.action == RENAME ? RCP_RENAME : RCP_WRITE_FIELD);
          ProductdNameCMD = byIndex();
          std::snprintf(g_updateText, sizeof g_updateText, "%s", g_rs.ValueBuff);
          IngredientUpdate = RecipeFieldUpdate{g_updateText,
                                               static_cast<uint16_t>(g_rs.action == RENAME ? 0 : g_rs.editColumn)};
        }
        g_rs.stepPosted = true;
      }
      const int16_t s = runCommand(&res);
      if (s == RS_BUSY || s == RS_OCCUPIED) return res;
      // Cleared on failure too, so the next file action fills the command storage afresh.
      g_rs.stepPosted = false;
      if (s != RS_SUCCESS) return res;
      // Loading or saving a whole product ends the pop-up. A field write or rename stays in it and
      // reads the page again, to show what is now in the file.
      if (g_rs.action == LOAD || (g_rs.action == SAVE && g_rs.saveKind == WHOLE)) return close(rec) | OBJ_RES_CHANGED;
      if (g_rs.action == RENAME) {
        g_rs.renameDone = true;
        std::snprintf(g_productName, sizeof g_productName, "%.32s", g_rs.ValueBuff);
      }
      g_rs.action = NO_ACTION;
      reload();
      return res | OBJ_RES_CHANGED;
    }
    default: break;
  }
  g_rs.action = NO_ACTION;
  // A move that scrolled has already set LOAD_LIST through reload(), and that must not be
  // overwritten. An action that left the state at ACT goes to SETTLE.
  if (g_rs.state == ACT) g_rs.state = SETTLE;
  return res | OBJ_RES_CHANGED;
}

// Advances the pop-up by one step per update signal. Keys and touches just record what is wanted,
// apart from closing and editing, and the work starts here.
uint16_t step(ObjData* rec) {
  switch (g_rs.state) {
    case LOAD_LIST: return loadList();
    case IDLE:
      // The action stays set during the question, so OK can go straight on to act() and Cancel has
      // to clear it.
      if (g_rs.action == SAVE && g_rs.saveKind == WHOLE) {
        g_rs.state = CONFIRM;
        g_rs.confirm = 0;
        g_rs.repaintAll = true;
        return OBJ_RES_CHANGED;
      }
      if (g_rs.action == OPEN && g_rs.mode == INGREDIENTS && g_rs.keyDown) return 0;  // on the key's release
      if (g_rs.action != NO_ACTION) {
        g_rs.state = ACT;
        return act(rec);
      }
      // Repeats a held key for the four arrows, which are keys 0 to 3. Exit and Enter act once per
      // press. The repeat waits while a list is loading, because it is checked in IDLE alone.
      if (g_rs.keyDown && g_rs.pressedKey >= 0 && g_rs.pressedKey <= 3) {
        if (Tic_StepDue(&g_rs.repeatTick, g_rs.repeatPhase ? kRepeatNext : kRepeatFirst, kRepeatNext)) {
          g_rs.repeatPhase = 1;
          static const Action kArrow[4] = {PAGE_UP, PAGE_DOWN, ROW_UP, ROW_DOWN};
          g_rs.action = kArrow[g_rs.pressedKey];
          g_rs.state = ACT;
          return act(rec);
        }
      }
      return 0;
    case CONFIRM:
      if (g_rs.confirm == 1) {
        g_rs.state = ACT;
        g_rs.repaintAll = true;
        return act(rec) | OBJ_RES_CHANGED;
      }
      if (g_rs.confirm == 2) {
        g_rs.state = IDLE;
        g_rs.action = NO_ACTION;
        g_rs.repaintAll = true;
        return OBJ_RES_CHANGED;
      }
      return 0;
    case ACT: return act(rec);
    case SETTLE:
      g_rs.state = IDLE;
      g_rs.action = NO_ACTION;
      return 0;
    // Nothing runs here until key() receives the Exit code.
    case ERROR:
    default: return 0;
  }
}

// Feeds one code to the field under edit and acts on the field's answer. Commit and cancel both
// end the edit and release the keypad, but only a commit can lead to a write.
uint16_t editKey(uint8_t key) {
  FldDesc& f = g_rs.kc.fld;
  RecipeIngRef ref{g_rs.recipe, static_cast<uint16_t>(g_rs.editColumn), g_rs.ValueBuff, kValueBuff,
                   &g_rs.editValue, 0, 0, &g_rs.editValue64, 0};
  const bool text = f.type == FLD_TEXT;
  switch (RsCallFLDEdit(&f, &g_rs.editValue, &ref, key, &g_rs.editValue64)) {
    // The field takes no more characters: a long beep, and no repaint.
    case FLDR_FULL:
      TCH_Beep(BEEP_LONG);
      return 0;
    case FLDR_CHANGED:
      g_rs.kc.caretWidth = text && f.state == FLDS_ITEM ? 3 : 1;
      return OBJ_RES_CHANGED;
    case FLDR_CANCELLED:
      g_rs.editing = false;
      RsCallFLDUpdate(&f, g_rs.editValue, &ref, 0, g_rs.editValue64);
      return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
    case FLDR_COMMITTED: {
      g_rs.editing = false;
      if (g_rs.editColumn == 0) {
        // Removes trailing blanks, among them the one startEdit() added, so it neither reaches the
        // file nor makes an unchanged name look changed. Commas then become blanks: "A,B" is
        // stored as "A B".
        size_t n = std::strlen(g_rs.ValueBuff);
        while (n && g_rs.ValueBuff[n - 1] == ' ') g_rs.ValueBuff[--n] = 0;
        for (char* p = g_rs.ValueBuff; *p; ++p)
          if (*p == ',') *p = ' ';
      } else {
        if (text) {
          size_t n = std::strlen(g_rs.ValueBuff);
          while (n && g_rs.ValueBuff[n - 1] == ' ') g_rs.ValueBuff[--n] = 0;
        }
        RsSaveOneIngValue(&ref);
      }
      // An empty or unchanged text is dropped without a command. Otherwise the state goes directly
      // to ACT and the next update posts the write.
      if (g_rs.ValueBuff[0] && std::strcmp(g_rs.ValueBuff, g_rs.oldText) != 0) {
        g_rs.state = ACT;
        g_rs.stepPosted = false;
        if (g_rs.editColumn == 0) {
          g_rs.action = RENAME;
        } else {
          g_rs.action = SAVE;
          g_rs.saveKind = FIELD;
        }
      }
      g_rs.listRepaint = true;
      return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
    }
    default: return 0;
  }
}

// The order of the checks decides who gets the code: a running edit first, then the overwrite
// question, then the error display, and last the lists.
uint16_t key(ObjData* rec, uint8_t code) {
  if (g_rs.editing) return editKey(code);
  if (g_rs.state == CONFIRM) {
    if (code == 13) g_rs.confirm = 1;
    else if (code == 27) g_rs.confirm = 2;
    return OBJ_RES_CHANGED;
  }
  if (g_rs.state == ERROR) {
    if (code != 27) return 0;
    g_rs.error = false;
    g_rs.status = RS_SUCCESS;
    // Leaving an error in the product list closes the pop-up, while one met among the ingredients
    // leads back to the products.
    if (g_rs.mode == PRODUCTS) return close(rec);
    g_rs.mode = PRODUCTS;
    g_rs.state = IDLE;
    g_rs.repaintAll = true;
    return OBJ_RES_CHANGED;
  }
  // A code that comes while an action is pending is dropped, not queued.
  if (g_rs.action != NO_ACTION) return 0;
  switch (code) {
    case 13:
      switch (g_rs.enterAction) {
        case 1: g_rs.action = LOAD; break;
        case 2: g_rs.action = SAVE; g_rs.saveKind = WHOLE; break;
        case 3: g_rs.action = OPEN; break;
        default: return 0;
      }
      g_rs.stepPosted = false;
      break;
    case 27:
      if (g_rs.mode == PRODUCTS) return close(rec);
      g_rs.action = BACK;
      break;
    case 28: g_rs.action = PAGE_UP; break;
    case 29: g_rs.action = PAGE_DOWN; break;
    case 30: g_rs.action = ROW_UP; break;
    case 31: g_rs.action = ROW_DOWN; break;
    default: return 0;
  }
  return OBJ_RES_CHANGED;
}

// ---- Drawing ---------------------------------------------------------------------

GdiRect listArea() {
  // The list lies left of the key column, which takes the rightmost 76 pixels, and below the title
  // bar.
  const GdiRect& b = g_rs.bound;
  return rect(b.left + 4, b.top + 39, b.right - 76, b.bottom - 4);
}

// Used for both drawing and touch, so the two agree. Rows are the font height plus 2 apart: with a
// height of 24, row 3 starts 42 + 78 = 120 below the top. The scroll bar takes 18 from the right.
GdiRect rowRect(GdiDC* dc, int r) {
  const GdiRect& b = g_rs.bound;
  const int h = fontHeight(dc);
  const int right = b.right - 78 - (g_rs.scrollBar ? 18 : 0);
  const int top = b.top + 42 + r * (h + 2);
  return rect(b.left + 6, top, right, top + h + 1);
}

void bevel(GdiDC* dc, const GdiRect& r, bool pressed) {
  // Swapping the light and dark edges makes the key look pushed in.
  UTIL_ShadeRect(dc, &r, pressed ? kBlack : kWhite, pressed ? kWhite : kBlack, 0);
}

void drawKey(GdiDC* dc, int i) {
  const GdiRect& r = g_rs.keyRect[i];
  const bool pressed = g_rs.pressedKey == i && g_rs.keyDown;
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, kFace);
  GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  bevel(dc, r, pressed);
  GDI_SetPen(dc, 1, 2, kBlack);
  GDI_SetTextColor(dc, kBlack);
  GDI_SetFillColor(dc, GDI_NONE);
  const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  // Three corners of the arrow, and a fourth that repeats the first to close the outline. The Exit
  // key returns before that is drawn.
  GdiPoint p[4];
  switch (i) {
    case 0: p[0] = {int16_t(cx - 12), int16_t(cy)}; p[1] = {int16_t(cx + 10), int16_t(cy - 12)};
      p[2] = {int16_t(cx + 10), int16_t(cy + 12)}; break;
    case 1: p[0] = {int16_t(cx + 12), int16_t(cy)}; p[1] = {int16_t(cx - 10), int16_t(cy - 12)};
      p[2] = {int16_t(cx - 10), int16_t(cy + 12)}; break;
    case 2: p[0] = {int16_t(cx), int16_t(cy - 12)}; p[1] = {int16_t(cx - 12), int16_t(cy + 10)};
      p[2] = {int16_t(cx + 12), int16_t(cy + 10)}; break;
    case 3: p[0] = {int16_t(cx), int16_t(cy + 12)}; p[1] = {int16_t(cx - 12), int16_t(cy - 10)};
      p[2] = {int16_t(cx + 12), int16_t(cy - 10)}; break;
    case 4:
      GDI_SelectFont(dc, kSystemFont, nullptr, nullptr);
      KPAD_CentreText(dc, rect(r.left, r.top, r.right - 1, r.bottom - 1), "Exit");
      return;
    // Draws the shaft as three joined points and leaves the head to the common polygon below.
    default:  // Enter glyph: a bent arrow
      GDI_MoveTo(dc, cx + 12, cy - 12);
      GDI_LineTo(dc, cx + 12, cy + 4);
      GDI_LineTo(dc, cx - 12, cy + 4);
      p[0] = {int16_t(cx - 14), int16_t(cy + 4)}; p[1] = {int16_t(cx - 6), int16_t(cy - 2)};
      p[2] = {int16_t(cx - 6), int16_t(cy + 10)}; break;
  }
  p[3] = p[0];
  GDI_Polygon(dc, p, 4);
}

void titleBar(GdiDC* dc) {
  const GdiRect& b = g_rs.bound;
  const GdiRect bar = rect(b.left + 4, b.top + 4, b.right - 76, b.top + 40);
  GDI_SetPen(dc, 1, 1, kBlack);
  GDI_SetFillColor(dc, kBlue);
  GDI_Rectangle(dc, bar.left, bar.top, bar.right, bar.bottom);
  char title[80];
  // The product list is headed by the recipe's name, the ingredient list by the product's.
  if (g_rs.mode == PRODUCTS) GetRecipeNamePath(g_rs.recipe, title, sizeof title, nullptr, 1);
  else std::snprintf(title, sizeof title, "%s", g_productName);
  GDI_SelectFont(dc, kSystemFont, nullptr, nullptr);
  GDI_SetTextColor(dc, kWhite);
  GDI_SetFillColor(dc, GDI_NONE);
  KPAD_CentreText(dc, rect(bar.left, bar.top, bar.right - 1, bar.bottom - 1), title);
}

void confirmBox(GdiDC* dc) {
  const GdiRect& c = g_rs.confirmBox;
  GDI_SetPen(dc, 1, 1, kBlack);
  GDI_SetFillColor(dc, kFace);
  GDI_Rectangle(dc, c.left, c.top, c.right, c.bottom);
  GdiColor light, dark;
  UTIL_3DShades(0, kFace, &light, &dark);
  UTIL_ShadeRect(dc, &c, light, dark, 1);
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, kBlue);
  GDI_Rectangle(dc, c.left + 4, c.top + 4, c.right - 4, c.top + 39);
  GDI_SelectFont(dc, kSystemFont, nullptr, nullptr);
  GDI_SetTextColor(dc, kBlack);
  GDI_SetFillColor(dc, GDI_NONE);
  KPAD_CentreText(dc, rect(c.left, c.top + 4, c.right - 1, c.top + 38), "Save to File");
  KPAD_CentreText(dc, rect(c.left, c.top + 39, c.right - 1, c.top + 73), "Are you sure you'd like");
  KPAD_CentreText(dc, rect(c.left, c.top + 74, c.right - 1, c.top + 108), "to overwrite this record?");
  // Both buttons are drawn alike. The address of the rectangle tells which label belongs to it.
  for (const GdiRect* r : {&g_rs.okRect, &g_rs.cancelRect}) {
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, kFace);
    GDI_Rectangle(dc, r->left, r->top, r->right, r->bottom);
    bevel(dc, *r, false);
    GDI_SetFillColor(dc, GDI_NONE);
    KPAD_CentreText(dc, rect(r->left, r->top, r->right - 1, r->bottom - 1), r == &g_rs.okRect ? "Ok" : "Cancel");
  }
}

void scrollBar(GdiDC* dc) {
  const GdiRect& b = g_rs.bound;
  const int x0 = b.right - 95, x1 = b.right - 76;
  GDI_SetPen(dc, 1, 1, kBlack);
  GDI_SetFillColor(dc, kFace);
  GDI_Rectangle(dc, x0, b.top + 39, x1, b.top + 39 + 17);
  GDI_Rectangle(dc, x0, b.bottom - 4 - 16, x1, b.bottom - 4);
  const int cx = (x0 + x1) / 2;
  GdiPoint up[4] = {{int16_t(cx), int16_t(b.top + 42)}, {int16_t(cx - 5), int16_t(b.top + 52)},
                    {int16_t(cx + 5), int16_t(b.top + 52)}, {int16_t(cx), int16_t(b.top + 42)}};
  GdiPoint down[4] = {{int16_t(cx), int16_t(b.bottom - 7)}, {int16_t(cx - 5), int16_t(b.bottom - 17)},
                      {int16_t(cx + 5), int16_t(b.bottom - 17)}, {int16_t(cx), int16_t(b.bottom - 7)}};
  GDI_SetPen(dc, 1, 1, kBlack);
  GDI_Polygon(dc, up, 4);
  GDI_Polygon(dc, down, 4);
  const int trackTop = b.top + 57, trackBottom = b.bottom - 21, track = trackBottom - trackTop;
  const int total = std::max(g_rs.scrollTotal, 1);
  // The thumb is to the track as the page is to the list. For 16 rows of 40 on a track of 400 it
  // is 160 long, and at first = 12 it sits 12 * 240 / 24 = 120 down.
  int thumb = g_rs.rows * track / total;
  // In a very long list the division gives 0, so a thumb of 3 pixels is kept visible.
  if (thumb == 0) thumb = 3;
  // A hidden name row counts as one entry scrolled past, to match scrollTotal.
  const int first = g_rs.mode == PRODUCTS ? g_rs.top : g_rs.firstIng + (g_rs.nameHide ? 1 : 0);
  const int span = std::max(total - g_rs.rows, 1);
  const int offset = std::clamp(first, 0, span) * (track - thumb) / span;
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, kBlack);
  GDI_Rectangle(dc, b.right - 92, trackTop + offset, b.right - 79, trackTop + offset + thumb);
}

// Turns the file's text into a number, formats it as the column's field and adds its unit. If the
// conversion or the field setup fails, "Config Error" is shown in place of the value.
void drawValue(GdiDC* dc, const GdiRect& r, int column, const char* valueText) {
  char value[kValueBuff];
  std::snprintf(value, sizeof value, "%s", valueText ? valueText : "");
  uint32_t v = 0;
  double v64 = 0;
  RecipeIngRef ref{g_rs.recipe, static_cast<uint16_t>(column), value, kValueBuff, &v, 0, 0, &v64, 0};
  char shown[kValueBuff] = {};
  if (!RsLoadIngValue(&ref)) {
    std::snprintf(shown, sizeof shown, "Config Error");
  } else {
    // Filled again, because the conversion was given this buffer to work on.
    std::snprintf(value, sizeof value, "%s", valueText ? valueText : "");
    FldDesc f;
    f.len = 0;
    char text[kValueBuff] = {};
    if (!RsLoadFCB(&f, &ref, text, sizeof text) || !RsCallFLDUpdate(&f, v, &ref, 0, v64)) {
      std::snprintf(shown, sizeof shown, "Config Error");
    } else {
      char unit[64] = {};
      RecipeIngRef u = ref;
      u.text = unit;
      u.textSize = sizeof unit;
      RsLoadEngUnitString(&u);
      // The limits add up to 256 characters, which with the terminator fits the 258 bytes of
      // shown.
      std::snprintf(shown, sizeof shown, "%.200s%.56s", text, unit);
    }
  }
  char line[kValueBuff + 1];
  line[0] = 1;
  std::snprintf(line + 1, sizeof line - 1, "%s", shown);
  GDI_RectByteTextTinyOut(dc, 0x22, &r, line + 1, kSystemFont);
}

void drawList(GdiDC* dc) {
  const GdiRect area = listArea();
  GDI_SetPen(dc, 1, 1, kBlack);
  GDI_SetFillColor(dc, kFace);
  GDI_Rectangle(dc, area.left, area.top, area.right, area.bottom);
  if (g_rs.scrollBar) scrollBar(dc);
  GDI_SelectFont(dc, kSystemFont, nullptr, nullptr);
  // After a failed command its message takes the place of the rows, until Exit resets the status.
  if (g_rs.status != RS_SUCCESS && g_rs.status != RS_BUSY && g_rs.status != RS_OCCUPIED) {
    RsStatusText(g_rs.status);
    const GdiRect r = rowRect(dc, 0);
    GDI_SetTextColor(dc, kBlack);
    GDI_SetFillColor(dc, GDI_NONE);
    char line[82];
    line[0] = 1;
    std::snprintf(line + 1, sizeof line - 1, "%s", g_rs.StrBuff);
    GDI_RectByteTextOut(dc, 0x21, &r, line + 1);
    return;
  }
  const int filled = rowsFilled();
  for (int row = 0; row < filled; ++row) {
    const GdiRect r = rowRect(dc, row);
    const bool sel = row == selected();
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, sel ? kBlack : kFace);
    GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
    GDI_SetTextColor(dc, sel ? kFace : kBlack);
    GDI_SetFillColor(dc, GDI_NONE);
    GDI_SelectFont(dc, kSystemFont, nullptr, nullptr);
    char line[kValueBuff + 1];
    line[0] = 1;
    if (g_rs.mode == PRODUCTS) {
      std::snprintf(line + 1, sizeof line - 1, "%s", g_rs.productNames[row] ? g_rs.productNames[row] : "");
      GDI_RectByteTextOut(dc, 0x21, &r, line + 1);
      continue;
    }
    if (nameRowShown() && row == 0) {
      std::snprintf(line + 1, sizeof line - 1, "%s", g_productName);
      GDI_RectByteTextOut(dc, 0x24, &r, line + 1);
      continue;
    }
    std::snprintf(line + 1, sizeof line - 1, "%s", g_rs.rowNames[row] ? g_rs.rowNames[row] : "");
    GDI_RectByteTextOut(dc, 0x21, &r, line + 1);
    // The value goes into the same rectangle as the ingredient's name, with other text flags.
    drawValue(dc, r, columnOf(row), g_rs.values[row]);
  }
}

}  // namespace

// Leaves the text in the pop-up's StrBuff, where drawList() and RsStatusBuffer() read it, so the
// next call replaces it. An unlisted code is shown by its number.
void RsStatusText(int status) {
  static const struct {
    int code;
    const char* text;
  } kTexts[] = {
      {2, "Media Card Not Present"}, {3, "Invalid Type Media Card"}, {4, "Media Card Initializing"},
      {6, "Operation Suspended"}, {7, "WAIT - Suspending CF"}, {8, "Product Not found"}, {9, "Recipe Not found"},
      {10, "Data Error in File"}, {11, "Config Error"}, {12, "Indexing Error"}, {13, "Bad Format"},
      {66, "Specified file doesn't exist."}, {73, "Bad file."}, {77, "Attempt to del/ren open file."},
      {81, "Specified file already exists."}, {86, "Invalid argument."}, {88, "Too many open files."},
      {92, "Attempt to write failed."}, {94, "Sharing violation."}, {95, "No disk present."},
      {96, "Directory structure corrupt. "}, {97, "Media task msg lost"}, {3000, "Failure during FLASH write"},
      {-1, "Attempt to read past file."},
  };
  for (const auto& t : kTexts)
    if (t.code == status) {
      std::snprintf(g_rs.StrBuff, sizeof g_rs.StrBuff, "%s", t.text);
      return;
    }
  std::snprintf(g_rs.StrBuff, sizeof g_rs.StrBuff, "Media Error - Unknown: %d", status);
}

const char* RsStatusBuffer() { return g_rs.StrBuff; }

// Draws short texts in the given font. One longer than 16 characters looks through fonts 8 to 63
// for a 4 by 6 face, stopping at the first that can't be selected, and keeps the given font if
// none is found.
int GDI_RectByteTextTinyOut(GdiDC* dc, int flags, const GdiRect* rect, const char* text, int font) {
  int selected = font;
  if (text && std::strlen(text) > 16 && pPGM_Fonts) {
    for (int f = 8; f < 64; ++f) {
      int w = 0, h = 0;
      if (!GDI_SelectFont(dc, f, &w, &h)) break;
      if (w == 4 && h == 6) {
        selected = f;
        break;
      }
    }
  }
  GDI_SelectFont(dc, selected, nullptr, nullptr);
  const int r = GDI_RectByteTextOut(dc, flags, rect, text);
  // Selects the given font again, so what the caller draws next isn't left in the small face.
  GDI_SelectFont(dc, font, nullptr, nullptr);
  return r;
}

// The pop-up keeps its data in g_rs and needs no room in the object record, which means one pop-up
// can exist at a time.
const uint32_t RSPop_RecSize = 0;

uint32_t RSPop_Create(uint8_t* def, ObjData* rec) {
  const int W = VDR_ScreenWidth(), H = VDR_ScreenHeight();
  // Size by screen width: up to 800 it is 640 by 480, up to 1024 it is 714 by 586, and above that
  // 800 by 800. The rows per page follow the same steps.
  const int width = W <= 800 ? 640 : W <= 1024 ? 714 : 800;
  const int height = W <= 800 ? 480 : W <= 1024 ? 586 : 800;
  g_rs = RecipePopupData{};
  Recipe_PopupStart();
  g_rs.rows = W <= 800 ? 16 : W <= 1024 ? 20 : 28;
  g_rs.bound = rect(W / 2 - width / 2, H / 2 - height / 2, W / 2 + width / 2, H / 2 + height / 2);
  const GdiRect& b = g_rs.bound;
  // Six keys 62 high at a pitch of 66, starting 400 above the bottom edge, so the last one ends 8
  // pixels above it.
  for (int i = 0; i < kKeys; ++i)
    g_rs.keyRect[i] = rect(b.right - 73, b.bottom - 400 + 66 * i, b.right - 73 + 65, b.bottom - 400 + 66 * i + 62);
  g_rs.kc.head.dc = rec->dc;
  // Taken before the visible flag is set, so close() gives the field back the state it had.
  g_rs.savedState = rec->state;
  rec->state |= OS_VISIBLE;
  const uint16_t options = ObjDef_Word(def, kOptions);
  g_rs.recipe = ObjDef_Word(def, kRecipeIndex);
  g_rs.enterAction = options & kEnterAction;
  g_rs.renameEnable = options & kRenameAllowed;
  g_rs.mode = PRODUCTS;
  // -1 makes the first STEP_LOCATE count the products. Once a count is known that step is skipped.
  g_rs.productCount = -1;
  g_rs.state = LOAD_LIST;
  g_rs.step = STEP_LOCATE;
  g_rs.status = RS_SUCCESS;
  g_rs.pressedKey = -1;
  g_rs.repaintAll = true;
  startTimer();
  const int cw = width / 2 + 15, ch = height / 3 + 5;
  const int cx = (b.left + b.right) / 2, cy = (b.top + b.bottom) / 2;
  g_rs.confirmBox = rect(cx - cw / 2, cy - ch / 2, cx - cw / 2 + cw, cy - ch / 2 + ch);
  const GdiRect& c = g_rs.confirmBox;
  g_rs.okRect = rect(c.left + 30, c.bottom - 15 - 41, c.left + 30 + 121, c.bottom - 15);
  g_rs.cancelRect = rect(c.right - 30 - 121, c.bottom - 15 - 41, c.right - 30, c.bottom - 15);
  return 0;
}

void RSPop_Paint(uint8_t*, ObjData* rec, int parts) {
  GdiDC* dc = rec->dc;
  const GdiRect& b = g_rs.bound;
  if ((parts & OBJ_PART_STATIC) || g_rs.repaintAll) {
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, kFace);
    GDI_Rectangle(dc, b.left, b.top, b.right, b.bottom);
    GDI_SetPen(dc, 1, 1, kBlack);
    GDI_Rectangle(dc, b.left + 4, b.top + 4, b.right - 4, b.bottom - 4);
    UTIL_ShadeRect(dc, &b, kWhite, kDark, 0);
    GDI_SetPen(dc, 1, 1, kBlack);
    GDI_MoveTo(dc, b.right - 77, b.top + 4);
    GDI_LineTo(dc, b.right - 77, b.bottom - 4);
    // A static repaint wipes the area, so everything inside has to be drawn again. Setting the
    // flag makes the code below do so even if the call asked for the static part alone.
    g_rs.repaintAll = true;
  }
  if (!(parts & OBJ_PART_DYNAMIC) && !g_rs.repaintAll) return;
  titleBar(dc);
  if (g_rs.repaintAll)
    for (int i = 0; i < kKeys; ++i) drawKey(dc, i);
  else if (g_rs.pressedKey >= 0)
    drawKey(dc, g_rs.pressedKey);
  // The busy clock and the overwrite question take precedence over the list. listRepaint is
  // cleared after drawList() alone, so a redraw asked for meanwhile is made once they are gone.
  if (g_rs.busy) {
    const GdiRect a = listArea();
    BusyClock_Step(dc, &g_rs.clock, (a.left + a.right) / 2, (a.top + a.bottom) / 2, kFace, 18, 25, 50);
  } else if (g_rs.state == CONFIRM) {
    confirmBox(dc);
  } else if (g_rs.listRepaint || g_rs.repaintAll) {
    drawList(dc);
    g_rs.listRepaint = false;
  }
  g_rs.repaintAll = false;
}

uint16_t RSPop_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  const int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
  switch (code) {
    case OBJ_SIG_UPDATE: return step(rec);
    case OBJ_SIG_KEY: return key(rec, static_cast<uint8_t>(arg));
    case OBJ_SIG_PRESS: {
      // Access is checked again at each press. Without it the pop-up is released at once, with a
      // warning beep.
      if (!UserGotAccess(ObjDef_Access(def))) {
        TCH_Beep(BEEP_LONGEST);
        return OBJ_RES_DENIED | OBJ_RES_RELEASE;
      }
      USRMGR_resetTimeout();
      if (g_rs.state == CONFIRM) {
        // Takes the first answer only: once confirm is set, more touches have no effect until
        // step() has handled it.
        if (g_rs.confirm == 0 && (inside(g_rs.okRect, x, y) || inside(g_rs.cancelRect, x, y))) {
          TCH_Beep(BEEP_CLICK);
          return key(rec, inside(g_rs.okRect, x, y) ? 13 : 27);
        }
        return 0;
      }
      if (g_rs.action != NO_ACTION || g_rs.editing) return 0;
      for (int i = 0; i < kKeys; ++i) {
        if (!inside(g_rs.keyRect[i], x, y)) continue;
        g_rs.pressedKey = i;
        g_rs.keyDown = true;
        // Starts the repeat from the moment of the press, with the long first delay.
        g_rs.repeatPhase = 0;
        g_rs.repeatTick = sysTic;
        TCH_Beep(BEEP_CLICK);
        return key(rec, kKeyCode[i]) | OBJ_RES_CHANGED;
      }
      // A touch on a row selects it and does no more. Loading, saving or opening it takes the
      // Enter key.
      for (int row = 0; row < rowsFilled(); ++row) {
        if (!inside(rowRect(rec->dc, row), x, y)) continue;
        if (g_rs.mode == PRODUCTS) g_rs.sel = row;
        else g_rs.ingSel = row;
        g_rs.listRepaint = true;
        TCH_Beep(BEEP_CLICK);
        return OBJ_RES_CHANGED;
      }
      // A press that hits no key and no row is handled like a release, which also ends a key still
      // marked as down.
      [[fallthrough]];
    }
    case OBJ_SIG_RELEASE:
      if (!UserGotAccess(ObjDef_Access(def))) return OBJ_RES_RELEASE;
      USRMGR_resetTimeout();
      g_rs.keyDown = false;
      // Asks for a repaint so the key is drawn raised. pressedKey stays set, because RSPop_Paint
      // uses it to find the key to redraw.
      if (g_rs.pressedKey >= 0) return OBJ_RES_CHANGED;
      return 0;
    default: return 0;
  }
}

// Returns the pop-up and its command storage to their starting values. Commands refer to these
// buffers by address, so a call while one is still pending would clear its data.
void RSPop_ResetState() {
  g_rs = RecipePopupData{};
  GFX_Cmd = RecipeCmd{};
  ProductdNameCMD = RecipeProductRef{};
  std::memset(g_productName, 0, sizeof g_productName);
  std::memset(g_prdText, 0, sizeof g_prdText);
  std::memset(g_valueText, 0, sizeof g_valueText);
  PrdName = IngredientValue = RecipeListReq{};
  IngredientUpdate = RecipeFieldUpdate{};
  std::memset(g_updateText, 0, sizeof g_updateText);
}
