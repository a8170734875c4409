// Binding of IEC variables to the register file: the six row tables built
// from the application's 6,464 binding slots, their per-scan synchronisation,
// the decoding of IEC variable addresses and the bit packers.
#pragma once

#include <cstdint>

#include "iec/t5_map.h"

constexpr uint32_t CORVANE_SLOTS = 6464;
constexpr uint32_t WORD_INPUT_ROWS = 544, WORD_OUTPUT_ROWS = 544, BOOL_INPUT_ROWS = 2304,
                   BOOL_OUTPUT_ROWS = 2304, WORD_SR_ROWS = 256, BOOL_SYS_ROWS = 512;

// One bound register (row of the word and bit tables).
struct VmDbRegRow {
  uint32_t addr;  // register bit address
  uint8_t* reg;   // register byte (bit rows) or word
  uint8_t* var;   // IEC variable
  uint8_t on, off;
  uint8_t last;   // last synchronised BOOL
  uint8_t bitno;  // bit number, 0x10 = writable system bit
  uint16_t lastw; // last synchronised word
  uint8_t width;  // bytes of the variable a word row moves (1 or 2)
};

// One bound system register.
struct VmDbSRRow {
  uint32_t addr;
  uint8_t* reg;
  uint8_t* var;
  uint16_t last;
  uint16_t min, max;
  uint8_t flags;  // CORVANE_SR_*
  uint8_t width;
};
constexpr uint8_t CORVANE_SR_WRITABLE = 0x01, CORVANE_SR_NOCHECK = 0x02;
constexpr uint8_t CORVANE_SYSBIT_WRITABLE = 0x10;
// FistScanRegFlag bits.
constexpr uint8_t CORVANE_FIRST_SR = 0x01, CORVANE_FIRST_SB = 0x02;

extern VmDbRegRow VmDbWordInput_ptr[WORD_INPUT_ROWS];
extern VmDbRegRow VmDbWordOutput_ptr[WORD_OUTPUT_ROWS];
extern VmDbRegRow VmDbBitInput_ptr[BOOL_INPUT_ROWS];
extern VmDbRegRow VmDbBitOutput_ptr[BOOL_OUTPUT_ROWS];
extern VmDbSRRow VmDbWordSR_ptr[WORD_SR_ROWS];
extern VmDbRegRow VmDbBitSys_ptr[BOOL_SYS_ROWS];
extern uint32_t WordInputEntries, WordOutputEntries, BoolInputEntries, BoolOutputEntries,
    WordSREntries, BoolSysEntries;
extern uint8_t FistScanRegFlag;
extern uint32_t corvane_total_variables_enumerated;

// Builds the six tables from CorvaneI0_VarLoc against the running database
// (empties them when there is none).
void CorvaneBuildRegRows();
// Empties the six tables (the database is being released).
void CorvaneClearRegRows();
// Register bit address of slot i.
uint32_t CorvaneSlotAddress(uint32_t slot);

int EnumCorvaneVars();
// The map item of the variable named `path` (the whole text as a symbol);
// null when there is none.
T5MapItem* CorvaneEnumerateVarialbes(uint8_t* db, const T5CodeImage& code, const char* path);
uint32_t CorvaneCalculateRegToken(const void* variable, int kind, int input);

// Gives the register file its IEC port: addressing of IEC variables through
// this runtime's database and the check that they are bound.
void Corvane_InstallRegPort();
