// Screen application: loads the screen program, chooses the page from the
// system registers, opens it through the object manager and runs the object
// pass; language switching.
#pragma once

#include <cstdint>

#include "core/regs/sr_names.h"  // the system screens (SYS_PAGE_*)
#include "core/tables/text_views.h"
#include "data/pgm_sections.h"
#include "devices/key_queue.h"  // PressKeyON

struct GdiDC;
struct RCB;

// PGM_state values.
constexpr uint8_t PGM_FAULTED = 1;
constexpr uint8_t PGM_STOPPED = 2;
constexpr uint8_t PGM_CHECK = 3;
constexpr uint8_t PGM_INIT = 4;
constexpr uint8_t PGM_RUNNING = 5;
constexpr uint8_t PGM_RELOAD = 6;

// PAGE_mode values.
constexpr uint16_t PAGE_NONE = 0;
constexpr uint16_t PAGE_USER = 1;
constexpr uint16_t PAGE_ALARM = 2;
constexpr uint16_t PAGE_SYSTEM = 3;
constexpr uint16_t PAGE_FAULT = 4;

// Fault codes of the fault page.
constexpr uint16_t PGM_FAULT_SYSTEM_OPEN = 1025;
constexpr uint16_t PGM_FAULT_ALARM_OPEN = 1026;
constexpr uint16_t PGM_FAULT_USER_OPEN = 1027;
constexpr uint16_t PGM_FAULT_NO_SCREENS = 2048;
constexpr uint16_t PGM_FAULT_INVALID = 2049;


constexpr int PGM_PAGES = 1024;  // page numbers 0..1023; 0 is never a program page
constexpr uint32_t PGM_HEADER_LONG = 56;  // word 0 from which the sections count

extern uint8_t PGM_state;
extern uint16_t PGM_fault;
extern uint8_t PGM_popupMode;
extern uint8_t PGM_popupState;
extern const uint8_t* pPGM_Video;
extern const uint8_t* pPGM_Menus;
extern const uint8_t* pPGM_ExtRef;
extern const uint8_t* pPGM_Bitmaps;
extern uint16_t PAGE_current;
extern uint16_t PAGE_mode;
extern uint16_t PAGE_num;
extern const uint8_t* tPage[PGM_PAGES];
extern uint8_t openPageExec;
extern uint32_t ISRCountOnOpenPage;
extern uint8_t RecoverMode, ForceRecoveryDetectFlag, RecoverScreen;
extern uint8_t Key_sld;

// Built-in pages (writable: their objects place themselves).
extern uint8_t badPage[], faultPage[], calTchPage[], BootPage[], RecoverPage[], sysPage[];

void PGM_TheLoop();
void PGM_Create(int flag);
// Back to the state before the first create: stopped, no program, no page.
void PGM_ResetState();
void PGM_Destroy(int argument);
RCB* PGM_InitRunCtrl();
void PGM_SetPopupMode(int mode);
int PGM_GetPopupMode();
void PGM_SetPopupState(int state);
int PGM_SetSlice(int ms);
int PGM_QuickCheck();
void PGM_DisplayFault(GdiDC* dc);
void PGM_FaultPageRecover();
// Languages of the string table: the highest language index (0 with one).
uint32_t PGM_MaxLanguage();
// The text at a string offset in the segment of language lang (not only the
// active one), and the bytes of the string table from there to its end in
// *room; null when the offset lies outside.
const uint8_t* PGM_LanguageText(uint32_t lang, uint32_t offset, uint32_t* room);
// The bitmap store from an offset: null when fewer than n bytes are there.
const uint8_t* PGM_Bitmap(uint32_t offset, uint32_t n);
// Bytes of the bitmap store from the offset to its end (0 outside).
uint32_t PGM_BitmapRoom(uint32_t offset);
void STR_Init(uint32_t link, uint32_t count);
int STR_Update();
void REC_ScreenInit();
void KEY_SlideInit();
