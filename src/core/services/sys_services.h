// System services: hardware check, watchdog, indicators, keys, backlight, the
// battery-backed area, the parameter table, resets and the fault screen.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- Identity and start-up -------------------------------------------------
extern char productId[24];       // sign-on text (pProduct, of the start-up, points at it)
extern char KernelRev[10];       // kernel revision text
extern uint16_t InitRdVer;       // initial RAM disk version
extern uint8_t BoardID;          // 0xBB: board with a second Ethernet port
extern uint8_t SYS_fGrayScale;
// Start-up dialog kind waiting for the screen application (0 none).
extern uint8_t SYS_Exception;
// Code address of the last exception that reset the unit (0 when unknown).
extern uintptr_t SYS_ExceptionAddr;
constexpr int SYS_MENU_ENTRIES = 28;
extern const void* pSystemMenu[SYS_MENU_ENTRIES];
extern uint16_t nSystemMenus;

void SYS_HardwareCheck();
// Sign-on text, fault handlers, system menu. Returns the forced-defaults flag.
int SYS_Init(char** out, int unused);
int SYS_GetMACID(uint8_t* destination);
int SYS_GetModel();

// ---- Watchdog ----------------------------------------------------------------
// Watchdog device, -1 closed; the watchdog-scan thread reads it too.
extern std::atomic<int> wdog;
// Set when started with two or more arguments: no hardware watchdog.
extern int WatchDogDisable;
void StartWatchdog();
void TickleWatchdogReal();
void StopWatchdog();
void set_watchdog_time(int seconds);
int LogicTickleWatchdog(int x);

// ---- Indicators, keys, display --------------------------------------------------
int SYS_GetRunLed();
int SYS_GetOkLed();
int SYS_SetStatusLeds(int x);
int SYS_Contrast(int x);
int SYS_RunMode();
int SYS_KeyEnabled();
int SYS_KeyPut(int key);
void BKLT_Ctrl(int direct, int level);
void SYS_InitGFX();
void SYS_MenuOption(int n, int on);
void SYS_MenuOption2(int n);
int SYS_PackRegs(int on);
uint32_t SYS_ReadSeg(int kind, int index);
void SYS_WriteSeg(int kind, int index, uint32_t value);

// ---- Battery-backed area ----------------------------------------------------
constexpr uint32_t BBRAM_SIZE = 106495;
extern uint8_t bbram[BBRAM_SIZE];
extern uint32_t oAllocatedBBR;
void SYS_InitBBR();
uint32_t SYS_AllocBBR();
void SYS_ExpandBBR(uint32_t n);
void SYS_WriteCmd(const void* source, uint32_t offset, uint16_t length);
uint32_t SYS_ReadCmd(void* destination, uint32_t offset, uint32_t length);
void SYS_ClearCmd();
int SYS_FlashWrite(const void* source, void* destination, uint32_t words);
int SYS_BlockErase(void* buffer, uint32_t length);

// ---- Parameter table and touch calibration ---------------------------------
// The parameter table saved with the application: 16-bit length, 16-bit CRC-16,
// then the data.
constexpr uint32_t FLASH_PARM_SIZE = 65536;
extern uint8_t flash_parm_tbl[FLASH_PARM_SIZE];

struct TouchCalib {
  uint16_t length;  // 8
  uint16_t crc;
  int32_t x_offset, y_offset, x_scale, y_scale, x_mx, y_mx;
};
extern TouchCalib PrmTbl;
int SYS_SaveParmTbl(const TouchCalib* table);
TouchCalib* SYS_GetParmTbl();
int SYS_ValidateParmTbl();

// ---- Battery, resets, waits ----------------------------------------------------
int SYS_BattTest();
void SYS_WarmReset();
void SYS_VDG();
void SYS_Wait(int n);
int SYS_Test(int type);
int SYS_GetPriority();

// ---- Fault screen ------------------------------------------------------------
void ExceptionISR(int signal);
int ExcpTch(int event, int x, int y);

// Battery-backed area and parameter-table header cleared, no watchdog
// descriptor, the watchdog enabled.
void SYS_ResetState();

// What the system services ask of higher modules, installed at start-up by
// their owners; a null hook does nothing.
struct SysServicesHooks {
  void (*faultInstall)();       // SYS_Init: the fault handler takes the fault signals
  void (*menuReset)();          // SYS_Init: the system menu starts afresh
  void (*displayStarted)();     // SYS_InitGFX: media update states and port driver records start afresh
  void (*defaultPort)(int n);   // SYS_MenuOption2: the default port protocol changes
};
void SYS_SetHooks(const SysServicesHooks& hooks);
