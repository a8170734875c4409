// Register links: a 12-byte record that binds a screen object or a service to a
// register. Three pools: the page pool (emptied at every page open), the
// system pool (background objects, program-wide services) and the fixed pool
// (links made once at start-up).
#pragma once

#include <cstdint>

#include "core/regs/plc_reg.h"

struct RCB {
  uint32_t address;  // register bit address; RCB_UNRESOLVED when none
  uint16_t width;    // width code the link was made with
  uint16_t bits;     // bits of the linked field (0 for a placeholder)
  uint8_t isSigned;  // sign-extend when read into more bytes
  uint8_t pool;
  uint16_t spare;
};

constexpr uint32_t RCB_UNRESOLVED = 0xFFFFFFFFu;
constexpr int RCB_PAGE_POOL = 1224;
constexpr int RCB_SYSTEM_POOL = 192;
constexpr int RCB_FIXED_POOL = 16;
// Link numbers: 0 none, 1 placeholder, 2..1023 rows of the external-reference
// table, from 1024 a register bit address.
constexpr uint32_t RCB_LINK_FIRST_ROW = 2;
constexpr uint32_t RCB_LINK_FIRST_ADDRESS = 1024;
constexpr uint32_t EXTREF_ROW_BYTES = 8;

// Selects and empties pool 0 (page), 1 (system) or any other value (fixed), and
// takes the program-wide external-reference table again.
void SYS_ResetRCBs(int pool);
int SYS_LoadRCBs(int x = 0);
// The program-wide external-reference table and the table of the page whose
// links are resolved now; rows that reach `end` or beyond resolve to nothing.
void SYS_SetProgramExtRef(const uint8_t* table, const uint8_t* end);
void SYS_SetPageExtRef(const uint8_t* table, const uint8_t* end);
// Binds a 16-bit link (width code: bit 15 set = (code & 0x7F) bytes; else
// n = code & 0x3F with top bits 00 signed n bits, 01/10 n unsigned bits,
// 11 n bytes). Null for link 0 or a full pool.
RCB* SYS_LinkReg(uint32_t link, uint32_t width);
RCB* SYS_32LinkReg(uint32_t link, uint32_t width);
// Copies the linked value into n bytes (beyond the link's width: 0, or 0xFF
// for a negative signed field). A null or unresolved link reads nothing.
void SYS_ReadReg(void* destination, const RCB* link, uint32_t n);
// Writes n bytes through the link (system registers keep their checks).
void SYS_WriteReg(const RCB* link, const void* source, uint32_t n);
