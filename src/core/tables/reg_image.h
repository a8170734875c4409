// Register images and identity files on internal flash, the persistent status
// word, the GPIO set-up and the power-down sequence.
#pragma once

#include <cstdint>

#include "platform/soc_sim.h"

struct TouchCalib;

constexpr int TINY_IMAGE_SIZE = 124;
extern uint8_t tinyImage[TINY_IMAGE_SIZE];

// Register image file: CRC-16, 0, length 109,176, then the register file.
constexpr uint32_t REG_IMAGE_HDR = 8;

// Unclean start: the battery test fails for the whole run.
extern uint8_t AutoregFailed;
// Start-up dialog answer (1 = OK) and its end.
extern volatile uint8_t popupInput, popupDone;
// Start of the countdown of start-up dialog 11 (free-running counts).
extern uint32_t tickAeNoBck;
// The SoC register window (SOC_WINDOW_BASE, SOC_WINDOW_SIZE bytes) mapped at
// start-up by GPIOInit; null while it is not mapped. Offsets are bytes from its base.
extern volatile uint8_t* GPIOPtr;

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
int DelAutoRegFile();
int ClrRegFile();
int BkpRegisters();
int LoadRegisters(int mode = 0);
void CreateSavedFile();
int StrTchClb(const TouchCalib* table);
int ReadTchClb(TouchCalib* table);
int GenLogFile();
// Prepares the backtrace file's path and the unwinder, so that GenLogFile
// allocates nothing inside a fault.
void GenLogFile_Prepare();
int SaveAndSetMACID();
int SaveMACID(uint8_t* record, int port);
void SetLoadState(int state);

void GPIOInit();
void PowerDownSignaled(int signal);
void PowerDown();

// Register-image state of a fresh start: no failed save, empty tiny image.
void RegImage_ResetState();
