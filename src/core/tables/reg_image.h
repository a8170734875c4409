// Register images on internal flash, the register backup file, the clean-
// shutdown mark and the persistent status word.
#pragma once

#include <cstdint>

#include "core/base/cmd_state.h"  // crc_header: byte 3 holds the OEM code read here

#include "platform/soc_sim.h"

// Register image file: CRC-16, 0, length 109,176, then the register file.
constexpr uint32_t REG_IMAGE_HDR = 8;


// Unclean start: the battery test fails for the whole run.
extern uint8_t AutoregFailed;
// Start-up dialog answer (1 = OK) and its end.
extern volatile uint8_t popupInput, popupDone;
// Start of the countdown of start-up dialog 11 (free-running counts).
extern uint32_t tickAeNoBck;

// Persistent status word (survives resets): failures of saves and loads and the
// clean-shutdown bit.
constexpr uint16_t PSTAT_REG_SAVE = 0x0001;
constexpr uint16_t PSTAT_REG_LOAD = 0x0004;
constexpr uint16_t PSTAT_REG_CREATE = 0x0008;  // shown in the register-file copy only
constexpr uint16_t PSTAT_LADDER_SAVE = 0x0020;
constexpr uint16_t PSTAT_LADDER_LOAD = 0x0040;
constexpr uint16_t PSTAT_APP_SAVE = 0x0080;
constexpr uint16_t PSTAT_APP_LOAD = 0x0100;
constexpr uint16_t PSTAT_CLEAN = 0x8000;
uint16_t PersStatus_Get();
void PersStatus_Put(uint16_t word);
void PersStatus_SetBits(uint16_t bits);
// The unclean-start counter (shown in system register 52).
uint32_t PersCounter_Get();
void PersCounter_Put(uint32_t value);

int AutoSaveRegisters();

bool AutoLoadRegisters();
int CrtAutoSaveRegFile();
// A "retnreg.dta" that cannot be written leaves PSTAT_REG_SAVE in the status.
int DelAutoRegFile();
int ClrRegFile();
int BkpRegisters();
int LoadRegisters(int mode = 0);
// A marker that cannot be written sets PSTAT_REG_SAVE (the next start sees
// no clean stop).
void CreateSavedFile();
// The end of a stop that saved the registers: with imageSaved (the result of
// AutoSaveRegisters) the clean mark is written and the status word's clean
// bit set (1). A failed save, or a mark that cannot be written, removes any
// mark and clears the clean bit instead, with PSTAT_REG_SAVE (0).
int RegImage_MarkCleanStop(int imageSaved);
// Answer of a start-up dialog (1 = OK): ends the wait for it.
void SetLoadState(int state);

// What the register image start-up asks of higher modules, installed at
// start-up; a null hook does nothing (no dialog: the answer is no).
struct RegImageHooks {
  // Shows start-up dialog `dialog` (full screen or not) and returns once the
  // operator answered through SetLoadState.
  void (*askOperator)(bool fullScreen, int dialog);
  void (*iecRetainDelete)();  // the IEC runtime's retain file goes with the backup
};
void RegImage_SetHooks(const RegImageHooks& hooks);

// Register-image state of a fresh start: no failed save, no dialog answer.
void RegImage_ResetState();
// The start did not load the images (the boot installer): the register file
// and the battery-backed area are not the unit's, so saves and the clean
// mark leave the files on flash as the last run left them.
void RegImage_NotLoaded();
