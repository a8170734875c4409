// AS-i mapping of IEC variables (database table 31) and the target's AS-i
// and generic I/O hooks. This target has no AS-i master: outputs are written
// into the masters' images and inputs never change.
//
// AS-i configuration in the code image (extension entry 3), little-endian:
//   +0 16-bit options (0x01: apply the configuration), +2 16-bit master count
//   M, +4 16-bit variable count V, +6 reserved; then M master definitions of
//   192 bytes (bytes 0..127: the configured profiles, 4 per slave); then V
//   variable definitions of 16 bytes (20 when flag 0x80 is set):
//   +0 16-bit master (1..M), +2 slave address (0..63), +3 kind (1 input bit,
//   2 output bit, 3 status flag, 4 flag-list bit, 5 inverted input, 6 inverted
//   output), +4 bit mask (0x0F / 0xF0 the whole nibble; kind 3 the flag
//   number 1..16; kind 4 the list 1, 2, 4, 8 or 16, whose bit is the slave's),
//   +5 flags (0x80: a complex-type segment offset follows at +16), +6 16-bit
//   type code, +8 16-bit variable index.
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

constexpr uint32_t T5ASI_HEADER = 20, T5ASI_MASTER = 412, T5ASI_VAR = 20, T5ASI_MASTERDEF = 192;
constexpr uint32_t T5ASI_PROFILES = 256;
constexpr int T5RET_ASI = 39;

uint32_t T5VMAsi_GetSizing(const T5CodeImage& code);
// Builds the records, links the variables and initialises the target: 0.
int T5VMAsi_Open(const T5CodeImage& code, uint8_t* table, uint8_t* db);
// 0, or 39 when the master count differs, the variables do not fit, or the
// table (size in bytes) holds no header or less than its allocated counts.
int T5VMAsi_CanHotStart(const T5CodeImage& code, const uint8_t* table, uint32_t tableSize);
int T5VMAsi_HotStart(const T5CodeImage& code, uint8_t* table, uint8_t* db);
void T5VMAsi_Exchange(uint8_t* table, uint8_t* db);
// Clears every master's output image and lists and sends them out once:
// the slaves' outputs go off with the application.
void T5VMAsi_Close(uint8_t* table, uint8_t* db);
// The master's two profile tables (256 bytes); all 0xFF for master 0 or one
// above the count.
void T5VMAsi_GetMasterProfiles(const uint8_t* table, uint16_t master, uint8_t* out);

// Record access for tests: a master's images (input, output) and status bytes.
uint8_t* T5VMAsi_MasterImage(uint8_t* table, uint16_t master, int output);
uint8_t* T5VMAsi_MasterStatus(uint8_t* table, uint16_t master);
uint8_t* T5VMAsi_MasterList(uint8_t* table, uint16_t master, uint8_t selector);
// Database offset of variable record n's variable (0: unlinked).
uint32_t T5VMAsi_VarAddress(const uint8_t* table, uint16_t n);

// Target hooks (this target has no AS-i master).
void* T5Asi_Init(uint8_t* table);
int T5Asi_IsHWOpen();
void T5Asi_Exit();
void T5Asi_Exchange(uint8_t* table);
void T5Asi_ReadConfig(uint8_t* table);
void T5Asi_ApplyConfig(uint8_t* table);
int T5Asi_ReadPP(uint16_t master, uint16_t slave);
int T5Asi_WritePP(uint16_t master, uint16_t slave, uint16_t value);
int T5Asi_SendParameter(uint16_t master, uint16_t slave, uint16_t value);
int T5Asi_ReadPI(uint16_t master, uint16_t slave);
int T5Asi_StorePI(uint16_t master);

// Generic I/O hooks of this target.
uint32_t T5Ios_GetMemorySizing(const T5CodeImage& code);
int T5Ios_Open(const T5CodeImage& code, uint8_t* db);
int T5Ios_CanHotRestart(const T5CodeImage& code, uint8_t* db);
int T5Ios_HotRestart(const T5CodeImage& code, uint8_t* db);
void T5Ios_Close(uint8_t* db);
int T5Ios_Exchange(uint8_t* db);
