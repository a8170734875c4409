// Screen application.
#include "hmi/pgm.h"
#include "platform/plat_log.h"

#include <algorithm>
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/regs/sys_reg.h"
#include "core/base/run_state.h"
#include "graphics/display.h"
#include "core/services/sys_services.h"
#include "core/tables/nvram.h"
#include "core/tables/reg_backup.h"
#include "data/alarm.h"
#include "data/cfm.h"
#include "data/sys_update.h"
#include "devices/key_queue.h"
#include "devices/stills.h"
#include "devices/touch.h"
#include "hmi/objects/graph.h"
#include "hmi/objects/key.h"
#include "hmi/objm.h"
#include "sysscreens/clone.h"
#include "sysscreens/menu.h"
#include "sysscreens/usrmgr.h"
#include "webhmi/binding/dravo_users.h"

// Runs the screen application one pass at a time. PGM_Create requests a check of the downloaded
// program, and the next PGM_TheLoop validates and loads it, leaving PGM_state running or faulted.
// Each pass then picks the system, alarm, user or fault page from the system registers and mode
// flags and has the object manager open and update it. PAGE_current and PAGE_mode record what is
// open: a page is reopened when they differ from what is wanted, so setting PAGE_mode to PAGE_NONE
// forces a fresh open. The language functions at the end choose which segment of the string table
// supplies texts.
uint8_t PGM_state = PGM_STOPPED;
uint16_t PGM_fault;
uint8_t PGM_popupMode;
uint8_t PGM_popupState;
const uint8_t* pPGM_Video;
const uint8_t* pPGM_Menus;
const uint8_t* pPGM_ExtRef;
const uint8_t* pPGM_Bitmaps;
uint16_t PAGE_current;
uint16_t PAGE_mode;
uint16_t PAGE_num;
// Indexed by screen number, which is the page's own index plus one. Slot 0 keeps badPage, so
// screen 0 and out-of-range numbers mapped to 0 still have something to open.
const uint8_t* tPage[PGM_PAGES];
uint8_t openPageExec;
uint32_t ISRCountOnOpenPage;
uint8_t RecoverMode, ForceRecoveryDetectFlag, RecoverScreen;
uint8_t Key_sld;

// Built-in pages: a version-2 header of 24 bytes without external references,
// scan lists or gradient, then the page's object.
#define BUILTIN_HEADER(fault, count, colour) \
  0xFF, 0xFF, 0, (fault), (count), 0, (colour) & 0xFF, (colour) >> 8, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
#define BUILTIN_OBJECT(type, attrLow, attrHigh) \
  (type), 0, (attrLow), (attrHigh), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x38, 0xC6, 0, 0, 1, 0, 0, 0, 0x24, 0x20, 0, 0, 0, 0
uint8_t badPage[56] = {BUILTIN_HEADER(0, 1, 0xFFEC), BUILTIN_OBJECT(12, 0x05, 0x48)};
uint8_t faultPage[24] = {BUILTIN_HEADER(0x80, 0, 0xFFDF)};
uint8_t calTchPage[56] = {BUILTIN_HEADER(0, 1, 0xFFEC), BUILTIN_OBJECT(19, 0x01, 0x40)};
uint8_t BootPage[56] = {BUILTIN_HEADER(0, 1, 0xFFEC), BUILTIN_OBJECT(29, 0x01, 0x40)};
uint8_t RecoverPage[56] = {BUILTIN_HEADER(0, 1, 0xFFEC), BUILTIN_OBJECT(32, 0x01, 0x40)};
// The system menu page: index 0, the built-in menu object (type 3, attributes
// 0x4405, fill colour 0xFFDF, black pen, title alignment 2 and font 32,
// built-in flag 0xFF; the menu places its rectangle and MENU_SetPage its page).
uint8_t sysPage[68] = {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       3, 0, 0x05, 0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xDF, 0xFF,
                       0, 0, 0, 0, 0, 0, 2, 32, 0, 0, 0, 0, 0, 0, 0, 0xFF, 1, 0};

namespace {

constexpr uint8_t kStatusPowerUp = 255;
constexpr uint8_t kStatusChecked = 119;
constexpr uint8_t kStatusOkRun = 0x11;
constexpr uint32_t kSegmentStart = 8;  // language segments start after S and a spare word

// Last LED pair seen by statusPopup, OK in the low four bits and RUN in the high four, or one of
// the two marker values above.
uint8_t g_lastStatus = kStatusPowerUp;
uint16_t g_lastMode;
bool g_programLoaded;
bool g_pageOpen;
RCB* g_runCtrl;
// Language state.
uint32_t g_maxIndex, g_lastIndex, g_segSize;
RCB* g_langLink;

// The stored length is capped, so a damaged length word cannot carry the bounds checks past the
// screen area.
uint32_t programLength() { return std::min(NvHdr_Length(vkt_pgm_bl), NV_SCREEN_BOUND); }

uint16_t word(const uint8_t* p, uint32_t off) { return UTIL_GetWord(p + off); }
uint32_t dword(const uint8_t* p, uint32_t off) { return UTIL_GetDword(p + off); }

// A section offset of the header: the address inside the program, else null;
// *room (when asked) the bytes from there to the program's end, 0 without it.
const uint8_t* section(uint32_t offset, uint32_t length, uint32_t* room = nullptr) {
  // Offset 0 means the section is absent. An offset equal to the length is refused too, as no byte
  // would be left to read.
  const bool inside = offset != 0 && offset < length;
  if (room) *room = inside ? length - offset : 0;
  return inside ? vkt_pgm + offset : nullptr;
}

// Walks the page chain without trusting it. Fills the offsets of the pages the
// chain reaches; 0 when a page or a definition leaves the data. A type the
// table does not know ends the walk: its page fails to open, later pages are
// unreachable.
int walkChain(const uint8_t* pgm, uint32_t length, uint32_t* pages, int* count) {
  *count = 0;
  uint32_t off = word(pgm, 8);
  uint16_t n = word(pgm, 10);
  for (int p = 0; p < n; ++p) {
    // OBJM_FirstObjOffset depends on the version and flags, so the header must be proven readable
    // first: 14 bytes for any page, 24 from version 2 on.
    if (off + PH_EXTREF + 4 > length) return 0;
    if (word(pgm, off + PH_VERSION) >= 2 && off + PH_FLAGS + 2 > length) return 0;
    uint32_t first = OBJM_FirstObjOffset(pgm + off);
    if (off + first > length) return 0;
    // Recorded before its objects are checked, so a page stopped by an unknown type is still
    // counted.
    pages[(*count)++] = off;
    uint16_t objects = word(pgm, off + PH_COUNT);
    uint32_t o = off + first;
    for (int i = 0; i < objects; ++i) {
      if (o + OD_HEAD > length) return 0;
      const uint8_t* def = pgm + o;
      uint16_t id = ObjDef_TypeId(def);
      uint32_t len;
      if (ObjDef_Attr(def) & OA_OWN_LENGTH) {
        if (o + OD_LENGTH + 2 > length) return 0;
        len = word(def, OD_LENGTH);
      } else if (id < OBJ_TYPES) {
        len = oDefTbl[id].defSize;
      } else {
        return 1;
      }
      // The data must hold the type's full table size even when the definition declares less, but
      // the walk advances by the declared length. With 40 declared and 60 in the table, 60 bytes
      // must remain and the next definition starts 40 further on.
      uint32_t span = std::max<uint32_t>(len, id < OBJ_TYPES ? oDefTbl[id].defSize : 0);
      // A length below the common head, zero included, is refused, which also keeps the walk
      // moving forward.
      if (len < OD_HEAD || o + span > length) return 0;
      o += len;
    }
    // Pages carry no link to the next one: it starts right after the last definition, so one wrong
    // length would misplace all later pages.
    off = o;
  }
  return 1;
}

// The page count is a 16-bit word, so walkChain can store at most 65535 offsets here.
uint32_t g_pageOffsets[65536];

// The state stays faulted because PGM_TheLoop skips checkProgram for it; PGM_Create starts a new
// check.
void setFault(uint16_t code) {
  PGM_fault = code;
  PGM_state = PGM_FAULTED;
}

int loadProgram() {
  // Nothing of the program loaded before survives, whether this one loads or not.
  OBJM_Init();
  uint32_t length = programLength();
  // The fixed header words read below end at byte 15, so at least 16 bytes are needed.
  if (length <= 8 || length < 16) return 0;
  const uint8_t* pgm = vkt_pgm;
  uint32_t header = word(pgm, 8);
  int pages = 0;
  if (header < 16 || header > length || !walkChain(pgm, length, g_pageOffsets, &pages)) return 0;
  // Screen numbers for which the program has no page then open badPage instead of a null or stale
  // pointer.
  std::fill(std::begin(tPage), std::end(tPage), badPage);
  PAGE_current = 0;
  bool longHeader = dword(pgm, 0) >= PGM_HEADER_LONG;
  pPGM_TextTbls = text_table_bl + 16;
  pPGM_Strings = PGM_StringTable() + kSegmentStart;
  pPGM_Bitmaps = bmp_table + 8;
  // The word at 8 is both the header size and the offset of the first page. An optional field is
  // read only when the header reaches past it: the dword at 16 needs a header of at least 20
  // bytes.
  pPGM_Alarms = longHeader && header >= 20 ? section(dword(pgm, 16), length) : nullptr;
  pPGM_Fonts = nullptr;
  PGM_FontsSize = 0;
  // The font table is used only if its dword at 8 equals the one in the program header, so fonts
  // belonging to another program are not picked up.
  if (header >= 24 && dword(pgm, 20) != 0 && UTIL_GetDword(font_table_bl + 8) == dword(pgm, 20)) {
    pPGM_Fonts = font_table_bl + 8;
    PGM_FontsSize = std::min<uint32_t>(NvHdr_Length(font_table_bl), NV_FONT_SIZE - 8);
  }
  pPGM_Video = longHeader && header >= 36 ? section(dword(pgm, 32), length) : nullptr;
  pPGM_Scap = longHeader && header >= 40 ? section(dword(pgm, 36), length, &PGM_ScapSize) : nullptr;
  if (!pPGM_Scap) PGM_ScapSize = 0;
  pPGM_Cfmgr = longHeader && header >= 44 ? section(dword(pgm, 40), length, &PGM_CfmgrSize) : nullptr;
  if (!pPGM_Cfmgr) PGM_CfmgrSize = 0;
  pPGM_ExtRef = header >= 48 ? section(dword(pgm, 44), length) : nullptr;
  pPGM_Menus = header >= 56 ? section(dword(pgm, 52), length) : nullptr;
  uint32_t touchLink = header >= 52 ? dword(pgm, 48) : 0;
  PGM_UnicodePresent = word(pgm, 14) & 0x100 ? 1 : 0;
  PGM_bShowAsterixForNodata = word(pgm, 14) & 0x200 ? 1 : 0;
  PAGE_num = word(pgm, 10);
  SYS_SetProgramExtRef(pPGM_ExtRef, vkt_pgm + length);

  OBJM_Init();
  SYS_InitBBR();
  GRAPH_InitRings();
  SYS_ResetRCBs(1);
  ALRM_Init();
  USRMGR_Init();
  if (header >= 32) STR_Init(dword(pgm, 24), dword(pgm, 28));
  else STR_Init(0, 1);
  SYS_InitTchSen(touchLink);
  VIDM_Init();
  CFM_Init();
  for (int p = 0; p < pages; ++p) {
    const uint8_t* page = pgm + g_pageOffsets[p];
    uint16_t index = word(page, PH_INDEX);
    // Page index 0 becomes screen 1. A page whose index is too high gets no slot but is still
    // scanned, and of two pages with the same index the later one wins.
    if (index < PGM_PAGES - 1) tPage[index + 1] = page;
    OBJM_ScanPage(pDC, page);
  }
  // The header stores the start page counted from 0. 0xFFFF wraps to 0 in 16 bits, and the program
  // is then refused.
  uint16_t first = static_cast<uint16_t>(word(pgm, 12) + 1);
  SYS_LoadRCBs();
  if (first == 0) return 0;
  SYS_WriteSys(SR_USER_SCREEN, first);
  PAGE_current = 0;
  g_programLoaded = true;
  return 1;
}

void closePage() {
  if (g_pageOpen) OBJM_DestroyPage();
  g_pageOpen = false;
}

bool openPage(const uint8_t* page) {
  // Set before the attempt, so that a page whose opening failed is still destroyed by the next
  // closePage.
  g_pageOpen = true;
  return OBJM_OpenPage(pDC, page) != 0;
}

// Repeated each pass that gets here while the state is non-zero. The pop-up reports back through
// PGM_SetPopupState, which changes that state.
void requestStatusPopup() {
  if (PGM_popupState) OBJM_CreatePopup(pDC, dialogObj, PGM_SetPopupState, PGM_popupState);
}

// The cases fall through on purpose: a reload passes the check and then the load within one call.
// A stopped state reaches the default case and faults, so PGM_Create must run before the loop.
void checkProgram() {
  switch (PGM_state) {
    case PGM_RELOAD:
      if (SysReg(SR_STATUS) & PLC_ST_USER_GRAPHICS) {
        PGM_fault = PGM_FAULT_INVALID;
        g_lastStatus = kStatusChecked;
        PGM_state = PGM_FAULTED;
        break;
      }
      [[fallthrough]];
    case PGM_CHECK:
      SYS_ClearCmd();
      g_lastStatus = kStatusChecked;
      if (NvHdr_Length(vkt_pgm_bl) == 0) {
        SysReg(SR_STATUS) |= PLC_ST_USER_GRAPHICS;
        setFault(PGM_FAULT_INVALID);
        break;
      }
      SysReg(SR_STATUS) &= static_cast<uint16_t>(~PLC_ST_USER_GRAPHICS);
      PGM_state = PGM_INIT;
      [[fallthrough]];
    case PGM_INIT:
      g_programLoaded = false;
      if (loadProgram()) {
        PGM_state = PGM_RUNNING;
      } else {
        // The empty table of a device without screens is no program to refuse.
        if (programLength() > sizeof graph_default)
          PLAT_Log("screens", "screen program refused: its pages cannot be read (fault %u); no screen is shown",
                 PGM_FAULT_NO_SCREENS);
        setFault(PGM_FAULT_NO_SCREENS);
      }
      break;
    default:
      setFault(PGM_FAULT_INVALID);
      break;
  }
  SYS_InitGFX();
  // Whatever the outcome, the next choice of page sees a mismatch and opens afresh. Flushing keys
  // and touches keeps input meant for the previous page away from the new one.
  PAGE_mode = PAGE_NONE;
  KEY_Flush();
  KEY_FlushTouch();
}

void statusPopup() {
  if (PGM_popupState > 2) return;
  if (PGM_popupMode == 0) {
    // While pop-ups are off the marker replaces the real status, so turning them on again compares
    // the current LEDs with it rather than with an old reading.
    g_lastStatus = kStatusChecked;
    return;
  }
  uint8_t s = static_cast<uint8_t>(SYS_GetOkLed() | SYS_GetRunLed() << 4);
  if (s == g_lastStatus) return;
  // With both LEDs reading 1 the status is 1 | 1 << 4 = 0x11, which raises nothing in mode 1 but
  // does in other non-zero modes. State 1 is chosen only while the power-up marker is still in
  // place.
  if (!(s == kStatusOkRun && PGM_popupMode == 1)) PGM_popupState = g_lastStatus == kStatusPowerUp ? 1 : 2;
  g_lastStatus = s;
}

// Each option bit asks for the clone screen until its own flag is set; clearing the bit clears the
// flag, so setting it again makes a new request.
void serveSr164() {
  BKP_ServeRequests();
  uint16_t sr = SysReg(SR_OPTIONS);
  if (!(sr & 0x100)) Clon_McInited = 0;
  else if (Sys_CFinitTime > 5 && !Clon_McInited) SYS_WriteSys(SR_SYSTEM_SCREEN, SYS_PAGE_CLONE);
  if (!(sr & 0x200)) Clon_McLinited = 0;
  else if (Sys_CFinitTime > 5 && !Clon_McLinited) SYS_WriteSys(SR_SYSTEM_SCREEN, SYS_PAGE_CLONE);
}

// User and alarm side; false when the pass ends here.
bool userSide(bool runEntered) {
  if (PGM_state == PGM_FAULTED) {
    // Done once on entering the fault. OBJM_Init takes the place of closePage here, which is why
    // g_pageOpen is cleared by hand.
    if (PAGE_mode != PAGE_FAULT) {
      PAGE_mode = PAGE_FAULT;
      PAGE_current = 0;
      OBJM_Init();
      SYS_ResetRCBs(1);
      SYS_LoadRCBs();
      SYS_ResetRCBs(0);
      SYS_LoadRCBs();
      g_pageOpen = false;
      openPage(faultPage);
    }
    requestStatusPopup();
    // The false return makes PGM_TheLoop skip its own update, so the fault page and its pop-up are
    // served here.
    OBJM_Update(pDC);
    return false;
  }
  // A non-zero alarm screen takes precedence over the user screen, which returns once the register
  // is 0 again.
  uint16_t alarm = SysReg(SR_ALARM_SCREEN);
  if (alarm) {
    uint16_t n = alarm < PGM_PAGES ? alarm : 0;
    if (n != PAGE_current || PAGE_mode != PAGE_ALARM) {
      closePage();
      TCH_TickleSaver(0);
      PAGE_current = n;
      PAGE_mode = PAGE_ALARM;
      if (!openPage(tPage[n])) {
        setFault(PGM_FAULT_ALARM_OPEN);
        return false;
      }
    }
  } else {
    uint16_t n = SysReg(SR_USER_SCREEN) < PGM_PAGES ? SysReg(SR_USER_SCREEN) : 0;
    // Entering run mode also reopens an unchanged page if it uses external registers.
    if (n != PAGE_current || PAGE_mode != PAGE_USER || (runEntered && ExternalRegOnPage)) {
      closePage();
      TCH_TickleSaver(0);
      PAGE_current = n;
      PAGE_mode = PAGE_USER;
      // Code that sets both the register and SYS_lastLocalUser, as PGM_FaultPageRecover does,
      // keeps the history. A number arriving by another way makes the stored return path
      // meaningless, so it is dropped.
      if (n != SYS_lastLocalUser) {
        SYS_lastLocalUser = n;
        OBJM_FlushUserScreens();
      }
      if (!openPage(tPage[n])) {
        setFault(PGM_FAULT_USER_OPEN);
        return false;
      }
    }
  }
  requestStatusPopup();
  return true;
}

bool systemSide(uint16_t p) {
  // While the menu is up, system register 3 names its page, the battery page
  // (21) included: that page is the menu's, not the calibration screen.
  bool menuUp = g_pageOpen && pCurPgHdr == sysPage;
  if (p != PAGE_current || PAGE_mode != PAGE_SYSTEM) {
    // Must be settled before closePage, since it asks the menu which page it is showing while it
    // is still up.
    bool menuPage = menuUp && p == MENU_GetPage();
    closePage();
    TCH_TickleSaver(0);
    PAGE_current = p;
    PAGE_mode = PAGE_SYSTEM;
    // The order matters: a page the menu already shows wins over the fixed screens with the same
    // number. MENU_SetPage comes last for other numbers because it both tests and selects the
    // page.
    const uint8_t* page = menuPage && MENU_SetPage(p) ? sysPage
                          : p == SYS_PAGE_CALIBRATE ? calTchPage
                          : p == SYS_PAGE_BOOT    ? BootPage
                          : p == SYS_PAGE_RECOVER ? RecoverPage
                          : MENU_SetPage(p)       ? sysPage
                                                  : badPage;
    if (!openPage(page)) {
      setFault(PGM_FAULT_SYSTEM_OPEN);
      return false;
    }
  } else if (menuUp) {
    int shown = MENU_GetPage();
    // The menu changed page by itself. Copying its number to PAGE_current and the register lets
    // the next pass find them equal, instead of closing the menu and going back.
    if (shown != PAGE_current) {
      PAGE_current = static_cast<uint16_t>(shown);
      SYS_WriteSys(SR_SYSTEM_SCREEN, static_cast<uint16_t>(shown));
    }
  }
  PGM_SetPopupState(0);
  return true;
}

}  // namespace

void PGM_TheLoop() {
  if (PGM_state != PGM_FAULTED && PGM_state != PGM_RUNNING) checkProgram();
  SYS_Update();
  dravo_screen_request_service();  // screen switches asked for from the web
  statusPopup();
  bool runEntered = false;
  uint16_t mode = static_cast<uint16_t>(SYS_RunMode());
  // A mode change is noted only once a program is loaded, so a switch to run that came earlier is
  // still acted on after loading.
  if (mode != g_lastMode && g_programLoaded) {
    g_lastMode = mode;
    if (mode == 2) {
      OBJM_FlushUserScreens();
      OBJM_SwitchUserScreen(static_cast<uint16_t>(UTIL_GetWord(vkt_pgm + 12) + 1), 0);
      runEntered = true;
    }
  }
  CFM_Update();
  if (Sys_AutoLoad == 1 && Sys_CFinitTime > 5) SYS_WriteSys(SR_SYSTEM_SCREEN, SYS_PAGE_MEDIA);
  serveSr164();
  // Read after the steps above, which may themselves request a system screen.
  uint16_t p = SysReg(SR_SYSTEM_SCREEN);
  if (BootMode == 1) {
    if (p != SYS_PAGE_CALIBRATE) p = SYS_PAGE_BOOT;
  } else if (p == SYS_PAGE_BOOT) {
    p = 0;
  }
  // Tests the register, not p, so recovery overrides the boot screen just chosen while a
  // calibration request still wins over both.
  if (RecoverMode == 1 && SysReg(SR_SYSTEM_SCREEN) != SYS_PAGE_CALIBRATE) p = SYS_PAGE_RECOVER;
  if (p == 0 || (p == SYS_PAGE_RECOVER && RecoverMode != 1)) {
    // A false return means a fault was set or the fault page has been served; the alarm, user and
    // video updates are skipped for that pass.
    if (!userSide(runEntered)) return;
  } else if (!systemSide(p)) {
    return;
  }
  OBJM_Update(pDC);
  ALRM_Update();
  USRMGR_Update();
  VIDM_Update();
  // After a language change the page has to be reopened for its texts to come from the new
  // segment.
  if (STR_Update()) PAGE_mode = PAGE_NONE;
}

void PGM_Create(int flag) {
  if (flag) {
    g_lastStatus = kStatusPowerUp;
    g_lastMode = 0;
    // A pending exception is handed over once as the first pop-up state, then cleared so a later
    // start does not show it again.
    PGM_popupState = SYS_Exception;
    SYS_Exception = 0;
    g_programLoaded = false;
    g_pageOpen = false;
  }
  PGM_state = PGM_CHECK;
}

void PGM_ResetState() {
  PGM_state = PGM_STOPPED;
  g_lastStatus = kStatusPowerUp;
  g_lastMode = 0;
  g_programLoaded = false;
  g_pageOpen = false;
  PAGE_current = 0;
  PAGE_mode = 0;
  openPageExec = 0;
  RecoverMode = ForceRecoveryDetectFlag = RecoverScreen = 0;
  Key_sld = 0;
  g_maxIndex = g_lastIndex = g_segSize = 0;
}

void PGM_Destroy(int) {
  closePage();
  SysReg(SR_BACKLIGHT) = 255;
  PAGE_current = 0;
  BKLT_Ctrl(1, 255);
  TCH_ScreenSaver(0);
  TCH_BeepOvrd(0);
  PGM_state = PGM_STOPPED;
}

// Must run before a pop-up can answer with state 4, which writes through this link.
RCB* PGM_InitRunCtrl() {
  g_runCtrl = SYS_LinkReg(SR_ADDR(SR_MODE), 16);
  return g_runCtrl;
}

void PGM_SetPopupMode(int mode) { PGM_popupMode = static_cast<uint8_t>(mode); }
int PGM_GetPopupMode() { return PGM_popupMode; }

void PGM_SetPopupState(int state) {
  // State 4 is a command, not a state to keep: it writes 2 to the mode register, the value
  // PGM_TheLoop treats as run, and ends the pop-up request.
  if (state == 4) {
    uint16_t run = 2;
    SYS_WriteReg(g_runCtrl, &run, 2);
    PGM_popupState = 0;
    return;
  }
  PGM_popupState = static_cast<uint8_t>(state);
}

int PGM_SetSlice(int ms) { return ms; }

// Tells only whether a length is stored; the pages are not walked, so loading can still fail.
int PGM_QuickCheck() { return NvHdr_Length(vkt_pgm_bl) != 0; }

void PGM_DisplayFault(GdiDC* dc) {
  const char *l1, *l2;
  switch (PGM_fault) {
    case PGM_FAULT_SYSTEM_OPEN: l1 = "DISPLAY FAULT"; l2 = "Open System Screen"; break;
    case PGM_FAULT_ALARM_OPEN: l1 = "DISPLAY FAULT"; l2 = "Open Alarm Screen"; break;
    case PGM_FAULT_USER_OPEN: l1 = "DISPLAY FAULT"; l2 = "Open User Screen"; break;
    case PGM_FAULT_NO_SCREENS: l1 = "No User Screens to Display"; l2 = ""; break;
    case PGM_FAULT_INVALID: l1 = "No User Screens to Display"; l2 = "User Graphics Invalid"; break;
    default: l1 = "FAULT"; l2 = "System Halted - View Diags"; break;
  }
  if ((PGM_fault == PGM_FAULT_NO_SCREENS || PGM_fault == PGM_FAULT_INVALID) && (SysReg(SR_OPTIONS) & SR164_AUTO_LOAD_RUN) &&
      Sys_AppLoad == 1) {
    l1 = "Absent/Corrupt User Tables";
    l2 = "Initializing Auto-Load-Run...";
  }
  SystemMsg(dc, l1, l2);
}

void PGM_FaultPageRecover() {
  // The fault page and other built-in pages carry this index. The menu page has index 0 and is
  // left alone.
  if (!pCurPgHdr || UTIL_GetWord(pCurPgHdr + PH_INDEX) != PH_BUILTIN) return;
  uint16_t first = static_cast<uint16_t>(UTIL_GetWord(vkt_pgm + 12) + 1);
  SYS_WriteSys(SR_USER_SCREEN, first);
  SYS_lastLocalUser = first;
}

uint32_t PGM_BitmapRoom(uint32_t offset) {
  if (!pPGM_Bitmaps) return 0;
  // Added in 64 bits so that a huge offset cannot wrap back into the table. Offsets count from
  // byte 8, so offset 100 is table byte 108.
  uint64_t at = static_cast<uint64_t>(pPGM_Bitmaps - bmp_table) + offset;
  return at < sizeof bmp_table ? static_cast<uint32_t>(sizeof bmp_table - at) : 0;
}

const uint8_t* PGM_Bitmap(uint32_t offset, uint32_t n) {
  // A request for zero bytes gives null, like one that runs past the table.
  return PGM_BitmapRoom(offset) >= n && n ? pPGM_Bitmaps + offset : nullptr;
}

void STR_Init(uint32_t link, uint32_t count) {
  g_maxIndex = count ? count - 1 : 0;
  g_langLink = nullptr;
  g_lastIndex = 0;
  g_segSize = 0;
  if (g_maxIndex == 0) return;
  uint32_t s = UTIL_GetDword(PGM_StringTable());
  // The size dword includes the spare word, hence the 4 taken off. With size 304 and 3 languages
  // each segment has 100 bytes, and language 2 starts at 8 + 2 * 100 = 208.
  g_segSize = s >= 4 ? (s - 4) / count : 0;
  g_langLink = SYS_32LinkReg(link, 16);
}

int STR_Update() {
  if (g_maxIndex == 0 || !g_langLink) return 0;
  uint16_t v = 0;
  SYS_ReadReg(&v, g_langLink, 2);
  // An out-of-range number leaves the current language in use.
  if (v > g_maxIndex || v == g_lastIndex) return 0;
  uint64_t start = kSegmentStart + static_cast<uint64_t>(v) * g_segSize;
  // Only a segment that begins inside the downloaded strings is taken.
  if (g_segSize == 0 || start >= PGM_StringLength()) return 0;
  g_lastIndex = v;
  pPGM_Strings = PGM_StringTable() + start;
  return 1;
}

// Without a usable segment size only language 0 can be addressed, whatever count the header gave.
uint32_t PGM_MaxLanguage() { return g_segSize ? g_maxIndex : 0; }

// Reads a text in any language without switching the active one. The room reported runs to the end
// of all strings, not to the end of that language's segment.
const uint8_t* PGM_LanguageText(uint32_t lang, uint32_t offset, uint32_t* room) {
  if (room) *room = 0;
  if (!pPGM_Strings || lang > PGM_MaxLanguage()) return nullptr;
  const uint64_t at = kSegmentStart + static_cast<uint64_t>(lang) * g_segSize + offset;
  if (at >= PGM_StringLength()) return nullptr;
  if (room) *room = static_cast<uint32_t>(PGM_StringLength() - at);
  return PGM_StringTable() + at;
}

void REC_ScreenInit() {
  // The flag is up only during this direct call of the timer routine.
  RecoverScreen = 1;
  TimerISR();
  RecoverScreen = 0;
}

void KEY_SlideInit() { KEY_LoadImage("/mnt/cfg/keys.bmp"); }
