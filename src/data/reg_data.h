// Register data files (clone.dat): the whole register file and its CRC.
#pragma once

#include <cstdint>

constexpr uint32_t REGDATA_BODY = 109176;             // the register file's bytes
constexpr uint32_t REGDATA_SIZE = REGDATA_BODY + 2;   // and the CRC, low byte first

// Writes the register file to path; a CfmResult.
int MakeDat(const char* path);
// Reads a register data file into the register file; 73 (registers untouched)
// when its CRC does not match. A CfmResult.
int LoadDat(const char* path);
// Puts this unit's kernel release text and RAM-disk version back into the
// registers after a register image was loaded.
void Update_SystemVariables();
