// Menu object internals shared by its engine (menu.cpp) and its painter
// (menu_paint.cpp): the run-time record, the definition offsets and the view
// of a menu page, built-in or from the screen program.
#pragma once

#include <cstdint>

#include "data/fld.h"
#include "hmi/objects/kpad.h"
#include "sysscreens/menu_pages.h"

struct RCB;

// Definition offsets.
constexpr int MD_FILL = 18, MD_PEN = 20, MD_TITLE = 22, MD_TITLE_ALIGN = 26, MD_TITLE_FONT = 27, MD_COUNT = 28,
              MD_ITEM_FONT = 29, MD_LENGTH = 30, MD_SELECT = 32, MD_SELECT_WIDTH = 34, MD_BUILTIN = 35,
              MD_MENU = 36, MD_STATE_COLOURS = 38;
// Extended colour block (definition length above 38): title text, title fill,
// key fill or key gradient offset, then the same three while the control
// register selects state colours.
constexpr int MD_X_TITLE_INK = 38, MD_X_TITLE_FILL = 40, MD_X_KEY = 42, MD_X_STATE_TITLE_INK = 44,
              MD_X_STATE_TITLE_FILL = 46, MD_X_STATE_KEY = 48;
constexpr uint32_t MD_OLD_LENGTH = 38;

// Attribute bits of a menu.
constexpr uint32_t MA_FRAME = 0x0004, MA_ENTER = 0x0008, MA_CHEVRONS = 0x0010, MA_BAR_SHOWN = 0x0400,
                   MA_TITLE = 0x0800;

// User page kind bits.
constexpr uint16_t MK_VISIBILITY = 0x0002, MK_FULL_BAR = 0x2000;

// Bar field: a value shown as filled character cells.
constexpr uint8_t MENU_FLD_BAR = 13;

constexpr int MENU_ITEMS = 25;
constexpr int MENU_LEVELS = 8;
constexpr int MENU_TEXT = 258;
constexpr int MENU_KEYS = 16;      // built-in legend keys
constexpr int MENU_SIDE_KEYS = 4;  // user-menu legend keys

// One item as the engine sees it.
struct MenuItem {
  uint16_t flags = 0;
  uint16_t target = 0;
  const void* text = nullptr;   // label, null for none
  bool wideText = false;        // 16-bit characters (user menus with such texts)
  const uint8_t* field = nullptr;  // 36-byte field record or null
};

// One page: built-in from the constant table, or a user page in the program.
struct MenuPage {
  bool valid = false;
  bool user = false;
  uint16_t kind = 0;
  uint16_t count = 0;  // items (at most 25), or the hand-over type
  const SysMenuPage* sys = nullptr;
  const uint8_t* bytes = nullptr;  // user page
  uint32_t visibility = 0;         // visibility register (kind bit 1)
  bool handover() const { return kind == SMP_HANDOVER; }
  MenuItem item(int i) const;
};

struct MenuData {
  KeypadClient kc;  // head; boxRect = object, captionRect = title, fld = the field being edited
  // Geometry.
  GdiRect list;     // left, top, right end of the value column, bottom (exclusive right and bottom)
  int16_t rowX, rowY, rowH;
  uint8_t rows;
  GdiRect title, okLamp, runLamp;
  int16_t valueRight;
  // Register links.
  RCB* ctrl;
  RCB* select;
  RCB* link[MENU_ITEMS];
  // Navigation.
  uint16_t base, menu;
  uint8_t top;
  int16_t sel, lastSel;
  uint8_t level;
  uint16_t stackMenu[MENU_LEVELS];
  int16_t stackSel[MENU_LEVELS];
  uint8_t stackTop[MENU_LEVELS];
  uint32_t stackVisible[MENU_LEVELS];
  // Legend keys.
  uint8_t held, escArmed, keyFromTouch;
  int8_t drawnKey;  // legend key drawn pressed, -1 none
  int8_t heldKey;
  uint16_t heldTick, heldInterval;
  // Values.
  uint16_t refreshTick;
  uint8_t changed[MENU_ITEMS];
  int16_t painted[MENU_ITEMS];
  uint32_t cache[MENU_ITEMS];
  double lcache[MENU_ITEMS];
  char text[MENU_ITEMS][MENU_TEXT];
  FldDesc fd;           // formatting descriptor, rebuilt per item
  int16_t editItem;     // item being edited, -1 none
  uint16_t timeBuf[3];  // time record of the field being edited
  uint8_t barHold, barFlash;
  // Visibility (kind bit 1).
  uint32_t visibleWord;
  int16_t vis[MENU_ITEMS + 1];
  uint8_t visCount;
  // State.
  uint8_t builtin, oldFormat, shown, enter, flash, lampBits;
  uint8_t repaintAll, repaintTitle, barShown;
  uint8_t stateColours;  // the control register selects state colours
  GdiColor ink;          // current text colour
  GdiColor fill, pen;
};

// Lamp state bits.
constexpr uint8_t ML_PAINT = 0x02, ML_OK = 0x04, ML_RUN = 0x08;

// Page of the menu table entry n (built-in or user); invalid when there is none.
MenuPage MENU_Page(const MenuData* m, uint16_t n);
// Items shown: the visible list of a kind-bit-1 page, else all.
int MENU_Shown(const MenuData* m, const MenuPage& page);
int MENU_ItemAt(const MenuData* m, int shownIndex);
// Key rectangle i (exclusive right and bottom) and its code.
GdiRect MENU_KeyRect(const MenuData* m, int i);
int MENU_KeyCount(const MenuData* m);
uint8_t MENU_KeyCode(const MenuData* m, int i);
// Unit text of an item (user menus), or null.
const void* MENU_Units(const MenuItem& it);
// Full paint and changes only; used by MENU_Paint.
void MENU_PaintFrame(const uint8_t* def, MenuData* m);
void MENU_PaintChanges(const uint8_t* def, MenuData* m);
