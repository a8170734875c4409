// Object manager: live screen objects of the open page, the background objects
// of the loaded program, the per-pass update and input routing, morphs,
// pop-ups, the ACCESS DENIED box, the key panel and the user-screen history.
#pragma once

#include <cstdint>

#include "hmi/objects/objdef.h"

struct GdiDC;

// The manager's entry for one live object.
struct ObjControlBlock {
  ObjCreateFn Create;
  ObjPaintFn Paint;      // the morph type's while a morph occupies the block
  ObjSignalFn Signal;
  ObjDestroyFn Destroy;
  uint8_t* definition;
  ObjData* record;
  uint8_t pending;       // paint part 2 later in this pass
  uint16_t page;         // owning page of a background object
};

constexpr int OBJM_MAX_OBJECTS = 1024;
constexpr uint32_t OBJM_PAGE_POOL = 524028;
constexpr uint32_t OBJM_STATIC_POOL = 262140;
constexpr uint32_t OBJM_POPUP_RECORD = 256;
constexpr uint32_t OBJM_KEY_RECORD = 64;
constexpr int OBJM_MORPH_DEPTH = 16;
constexpr int OBJM_HISTORY = 16;

// Page header (PageHdr) offsets and flags.
constexpr int PH_INDEX = 0;
constexpr int PH_FAULT = 2;
constexpr int PH_COUNT = 4;
constexpr int PH_COLOUR = 6;
constexpr int PH_VERSION = 8;
constexpr int PH_EXTREF = 10;
constexpr int PH_SCANLIST = 14;
constexpr int PH_FLAGS = 22;
constexpr int PH_GRADIENT = 24;
constexpr uint16_t PH_FLAG_GRADIENT = 0x0001;
constexpr uint16_t PH_BUILTIN = 0xFFFF;  // page index of the built-in pages

// Diagnostic register words.
constexpr uint32_t REGW_OBJ_PASS_TIME = 54286;

extern ObjControlBlock doTbl[OBJM_MAX_OBJECTS];
extern ObjControlBlock soTbl[OBJM_MAX_OBJECTS];
extern int num_dobjs, num_sobjs;
extern int selectObject;
extern int initSelect;
extern uint8_t ExternalRegOnPage;
extern const uint8_t* pCurPgHdr;

// Definitions of the built-in dialog pop-ups (writable: Create places them).
extern uint8_t dialogObj[];
extern uint8_t dialogFullObj[];

// Offset of a page's first definition from its header, by version and flags.
uint32_t OBJM_FirstObjOffset(const uint8_t* page);

void OBJM_Init();
// Every table, pool and flag of the object manager as a fresh process has
// them (no page, no pop-up, no key panel, the built-in definitions restored).
void OBJM_ResetState();
const uint8_t* OBJM_ScanPage(GdiDC* dc, const uint8_t* page);
int OBJM_OpenPage(GdiDC* dc, const uint8_t* page);
void OBJM_DestroyPage();
// Repaints the whole open page (background, then every visible object).
void OBJM_PaintPage();
int OBJM_Update(GdiDC* dc);
int OBJM_Keypress(int action, int xOrKey, int y);

void OBJM_MorfObj(int type, void* record);
ObjControlBlock* OBJM_GetRootOCB();
int OBJM_CreatePopup(GdiDC* dc, const void* definition, OBJM_PopupCallback callback, int argument);
void OBJM_DestroyPopup(GdiDC* dc);

void OBJM_SwitchUserScreen(int screen, int push);
void OBJM_PopUserScreen();
void OBJM_FlushUserScreens();
int OBJM_SlideKey();
// Draws the box (mode 0) or passes it one input (mode 1: 1 when OK closed it).
int OBJM_DisplayMesg(const char* text, int mode, int x, int y, int action);

// 1 while the manager hands a held object the lift it will miss (its page is
// closing, or a pop-up or morph takes the touches): the object lets go of
// what it holds (a momentary bit, a step, a drag, a stroke) but does not act
// as for a completed touch.
int OBJM_LettingGo();

// State for tests and diagnostics.
int OBJM_MorphDepth();
int OBJM_PopupShown();
int OBJM_DeniedShown();
int OBJM_FocusSet();
int OBJM_KeyPanelOpen();
uint32_t OBJM_PagePoolUsed();
