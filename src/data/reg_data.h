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
// IEC part of LoadDat: the retained variables loaded from EIECclone.dat
// into the running application, and the file copied over the runtime's
// retain file (whole).
void t5LoadDat();
// Puts this unit's kernel release text and RAM-disk version back into the
// registers after a register image was loaded.
void Update_SystemVariables();
