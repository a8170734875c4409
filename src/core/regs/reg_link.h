// Register links: link numbers resolved into register control blocks (RCB)
// drawn from three fixed pools, and reads and writes through them.
#pragma once

#include <cstdint>

struct RCB {
  uint32_t base;     // resolved address
  uint32_t current;  // the address accessed: base plus an offset
  uint16_t bits;     // bit count
  uint8_t size;      // bit 7 signed, bits 0-6 byte count
  uint8_t marker;
};

// Pools: 0 page, 1 system, any other value fixed.
constexpr int RCB_POOL_PAGE = 0;
constexpr int RCB_POOL_SYSTEM = 1;
constexpr int RCB_POOL_FIXED = 2;

// Width codes: bits 6-7 = 01 or 10 with bits 0-5 the bit count, unsigned.
constexpr uint16_t RCB_WIDTH_U16 = 0x40 | 16;

// Selects and empties a pool (later links are drawn from it).
void SYS_ResetRCBs(int pool);
int SYS_LoadRCBs(int x);
// Resolves a 32-bit link (2 to 1023: the screen program's external-reference
// table; any other value is the register address itself) into an RCB of the
// current pool; null when the pool is full.
RCB* SYS_32LinkReg(uint32_t link, uint16_t width);
// Reads or writes the register behind an RCB, sign- or zero-extended to
// length bytes. A null RCB does nothing.
void SYS_ReadReg(void* dst, const RCB* rcb, int length);
void SYS_WriteReg(const RCB* rcb, const void* src, int length);
