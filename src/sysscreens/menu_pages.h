// System menu pages: the constant page tables of the built-in menu, its
// enumeration tables and the run-time tables the menu object reads.
#pragma once

#include <cstdint>

// Field record (36 bytes, little-endian), the same layout as a user menu's.
struct SysMenuField {
  uint8_t b[36];
};
// Field record offsets.
constexpr int SMF_TYPE = 0;     // field type in bits 0-4
constexpr int SMF_FLAGS = 1;    // bits 0-1 alignment, bit 7 leading zeros
constexpr int SMF_LENGTH = 2;   // characters
constexpr int SMF_DECIMALS = 3; // decimals, or the time/date format selector
constexpr int SMF_MIN = 4;      // minimum; an enumeration's table number
constexpr int SMF_MAX = 8;
constexpr int SMF_COLUMN = 12;  // value column in widest-character units
constexpr int SMF_WIDTH = 13;   // register-link width code
constexpr int SMF_REGISTER = 14;
constexpr int SMF_UNITS = 16;   // unit text offset (user menus)
constexpr int SMF_LMIN = 20, SMF_LMAX = 28;
constexpr uint32_t SMF_BYTES = 36;

// Item flags.
constexpr uint16_t SMI_FIELD = 0x0001;    // editable field
constexpr uint16_t SMI_LINK = 0x0002;     // opens the menu page named by target
constexpr uint16_t SMI_SCREEN = 0x0004;   // switches to a user screen (user menus)
constexpr uint16_t SMI_RIGHT = 0x0100;    // label right-aligned (user menus)
constexpr uint16_t SMI_CENTRE = 0x0200;   // label centred (user menus)
constexpr uint16_t SMI_UNITS = 0x4000;    // unit text after the value (user menus)
constexpr uint16_t SMI_PUSH = 0x8000;     // push the screen on the history (user menus)
constexpr uint16_t SMI_SELECTABLE = SMI_FIELD | SMI_LINK | SMI_SCREEN;

struct SysMenuItem {
  uint16_t flags;
  uint16_t target;
  const char* text;           // null: empty line
  const SysMenuField* field;  // null: none
};

constexpr int SYS_MENU_ITEMS = 31;
constexpr uint16_t SMP_HANDOVER = 1;  // kind of a page that hands over to another object type

struct SysMenuPage {
  uint16_t kind;   // 0xFFFF or 0: item list; 1: hand-over page
  uint16_t count;  // items; for a hand-over page the object type to turn into
  SysMenuItem item[SYS_MENU_ITEMS];
};

constexpr int SYS_MENU_PAGES = 28;
constexpr int SYS_ENUMS = 18;

// The constant pages, copied into pSystemMenu at start-up.
extern const SysMenuPage* const pBasicMenu[SYS_MENU_PAGES];
// Page 9 for a unit with the Ethernet communication board.
extern const SysMenuPage system9A;
// Enumeration tables by number (null where there is none). Entry 15, the
// programming-port choices, is replaced by a communication option.
extern const uint8_t* pSystemEnum[SYS_ENUMS];
extern const uint8_t* const system_enum15A;  // modem board
extern const uint8_t* const system_enum15B;  // Ethernet communication board
extern const uint8_t* const system_enum15D;  // cellular board
extern const uint8_t* const system_enum15E;  // cellular board with GPRS

// The basic page and enumeration tables again (start-up, tests).
void SYSMENU_InitTables();
