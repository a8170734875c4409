// Register backup and restore: one backup of the whole register file in the
// block `crcsize_tbl`, kept on internal flash as bkpreg.dta.
#pragma once

#include <cstdint>

#include "core/regs/plc_reg.h"

// Block layout: CRC-16 of the image, spare (0xFFFF), 32-bit length, the image,
// the marker (90 when a backup is stored) and the restored flag (0 after a
// restore with the flag, else 0xFF).
constexpr uint32_t BKP_BLOCK_SIZE = 262144;
constexpr uint32_t BKP_IMAGE = 8;
constexpr uint32_t BKP_MARKER = BKP_IMAGE + PLC_REG_BYTES;
constexpr uint32_t BKP_RESTORED = BKP_MARKER + 1;
constexpr uint8_t BKP_MARKER_STORED = 90;
extern uint8_t crcsize_tbl[BKP_BLOCK_SIZE];

// Bit addresses in system register 164.
constexpr PlcRegAddr BKP_BIT_RESTORED = 5682;  // bit 2
constexpr PlcRegAddr BKP_BIT_PRESENT = 5683;   // bit 3
constexpr PlcRegAddr BKP_BIT_STORE = 5686;     // bit 6: request a store
constexpr PlcRegAddr BKP_BIT_ERASE = 5687;     // bit 7: request an erase

// Stores the register file into the backup block and its file: 1, or 0 when
// the backup file could not be written: the old file stays whole, the block
// and status bits go back to it, and PSTAT_REG_SAVE is set in the persistent
// status word and its register copy.
int StoreBBRAM();
void RestoreBBRAM(int flag);
void EraseBackupData();
void CopyBkToBBRAM();
void RestoreSRReg(int unused1, int unused2, int mode);
// The request bits of system register 164, served once per screen pass: store,
// erase, then the present and restored bits from the block.
void BKP_ServeRequests();

// No register backup block: the block reads as erased.
void BKP_ResetState();

// What a store or restore asks of higher modules, installed at start-up by
// their owners; a null hook does nothing.
struct BkpHooks {
  void (*beepOff)();        // the long flash work ends any override beep
  void (*closeScreen)();    // a restore closes the screen before the warm reset
  int (*iecStore)();        // the IEC runtime's retained values are stored too (0 failed)
  void (*iecLoad)();        // and loaded back
};
void BKP_SetHooks(const BkpHooks& hooks);
