// Register data files (clone.dat): the whole register file and its CRC. With
// an IEC application loaded its retained variables travel beside it in
// /mnt/USB0/EIECclone.dat (retain-file format).
#pragma once

#include <cstdint>

constexpr uint32_t REGDATA_BODY = 109176;             // the register file's bytes
constexpr uint32_t REGDATA_SIZE = REGDATA_BODY + 2;   // and the CRC, low byte first

// Writes the register file to path; a CfmResult.
int MakeDat(const char* path);
// Reads a register data file into the register file; 73 (registers untouched)
// when its CRC does not match. A CfmResult.
int LoadDat(const char* path);
// The IEC application's part of the file, beside it on the card; installed
// at start-up, a null hook does nothing (no IEC runtime).
struct RegDataHooks {
  int (*iecSave)();   // MakeDat, before the registers are written: 0 failed
  void (*iecLoad)();  // LoadDat, once the file is open
};
void RegData_SetHooks(const RegDataHooks& hooks);
// Puts this unit's kernel release text and RAM-disk version back into the
// registers after a register image was loaded.
void Update_SystemVariables();
