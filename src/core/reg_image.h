// Register images and identity files on internal flash, the persistent status
// word, the GPIO set-up and the power-down sequence.
#pragma once

#include <cstdint>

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
// The mapped SoC register window (null until GPIOInit).
extern volatile uint8_t* GPIOPtr;

// Persistent status word (survives resets): failures of saves and loads and the
// clean-shutdown bit.
constexpr uint32_t PSTAT_REG_SAVE = 0x0001;
constexpr uint32_t PSTAT_REG_LOAD = 0x0004;
constexpr uint32_t PSTAT_REG_CREATE = 0x0008;
constexpr uint32_t PSTAT_LADDER_SAVE = 0x0020;
constexpr uint32_t PSTAT_LADDER_LOAD = 0x0040;
constexpr uint32_t PSTAT_APP_SAVE = 0x0080;
constexpr uint32_t PSTAT_APP_LOAD = 0x0100;
constexpr uint32_t PSTAT_CLEAN = 0x8000;
uint32_t PersistStatus_Get();
void PersistStatus_Set(uint32_t value);
void PersistStatus_Or(uint32_t bits);
// The unclean-start counter (shown in system register 52).
uint32_t PersistCounter_Get();
void PersistCounter_Set(uint32_t value);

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
