// Register backup and restore, the IEC retain backup and the start-up refresh
// of the system registers that mirror the retained tables.
#include "core/tables/reg_backup.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/base/bytes.h"
#include "core/services/sys_services.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "core/tables/reg_image.h"
#include "platform/platform.h"

alignas(8) uint8_t crcsize_tbl[BKP_BLOCK_SIZE];

namespace {

BkpHooks g_hooks{};

void call(void (*hook)()) {
  if (hook) hook();
}

bool regBit(PlcRegAddr a) {
  uint8_t v = 0;
  PlcReg_Get(&v, a, 1);
  return v != 0;
}

void setRegBit(PlcRegAddr a, bool on) {
  uint8_t v = on ? 1 : 0;
  PlcReg_SetRaw(a, &v, 1);
}

// A backup file that could not be written: the block goes back to what the
// old file holds (its status bits with it), and the failure shows in the
// persistent status word and its register copy at once.
void storeFailed() {
  LoadRegisters();
  const bool present = crcsize_tbl[BKP_MARKER] == BKP_MARKER_STORED;
  setRegBit(BKP_BIT_PRESENT, present);
  setRegBit(BKP_BIT_RESTORED, present && crcsize_tbl[BKP_RESTORED] == 0);
  PersStatus_SetBits(PSTAT_REG_SAVE);
  plc_reg[REGW_PERS_STATUS] = PersStatus_Get();
}

bool imageValid() {
  return UTIL_GetDword(crcsize_tbl + 4) == PLC_REG_BYTES &&
         UTIL_GetWord(crcsize_tbl) == crc16(crcsize_tbl + BKP_IMAGE, PLC_REG_BYTES);
}

}  // namespace

int StoreBBRAM() {
  if (regBit(BKP_BIT_STORE)) setRegBit(BKP_BIT_STORE, false);
  SYS_BlockErase(crcsize_tbl, BKP_BLOCK_SIZE);
  call(g_hooks.beepOff);
  std::memcpy(crcsize_tbl + BKP_IMAGE, plc_reg, PLC_REG_BYTES);
  UTIL_PutWord(crcsize_tbl, crc16(crcsize_tbl + BKP_IMAGE, PLC_REG_BYTES));
  UTIL_PutDword(crcsize_tbl + 4, PLC_REG_BYTES);
  setRegBit(BKP_BIT_PRESENT, true);
  setRegBit(BKP_BIT_RESTORED, false);
  crcsize_tbl[BKP_MARKER] = BKP_MARKER_STORED;
  crcsize_tbl[BKP_RESTORED] = 0xFF;
  // A retain backup that cannot be written keeps the old register backup too.
  const bool iecStored = !PlcReg_IecRuntime() || !g_hooks.iecStore || g_hooks.iecStore();
  if (iecStored && BkpRegisters()) return 1;
  storeFailed();
  return 0;
}

void RestoreBBRAM(int flag) {
  if (!imageValid()) return;
  call(g_hooks.beepOff);
  uint16_t mode = SysReg(SR_MODE);
  bool present = regBit(BKP_BIT_PRESENT);
  PlcReg_TakeImage(crcsize_tbl + BKP_IMAGE);
  if (PlcReg_IecRuntime()) call(g_hooks.iecLoad);
  SysReg(SR_MODE) = static_cast<uint16_t>(mode & 0xFFu);
  if (present) setRegBit(BKP_BIT_PRESENT, true);
  if (flag == 1) {
    setRegBit(BKP_BIT_RESTORED, true);
    crcsize_tbl[BKP_RESTORED] = 0;
  }
  call(g_hooks.closeScreen);
  if (flag == 1 && !BkpRegisters()) {
    PersStatus_SetBits(PSTAT_REG_SAVE);  // the restored mark is not kept
    plc_reg[REGW_PERS_STATUS] = PersStatus_Get();
  }
  AutoSaveRegisters();
  SYS_WarmReset();
}

void EraseBackupData() {
  if (UTIL_GetDword(crcsize_tbl + 4) != 0xFFFFFFFFu) {
    SYS_BlockErase(crcsize_tbl, BKP_BLOCK_SIZE);
    call(g_hooks.beepOff);
    setRegBit(BKP_BIT_PRESENT, false);
    setRegBit(BKP_BIT_RESTORED, false);
  }
  ClrRegFile();
}

void CopyBkToBBRAM() {
  if (imageValid()) std::memcpy(plc_reg, crcsize_tbl + BKP_IMAGE, PLC_REG_BYTES);
}

void RestoreSRReg(int, int, int mode) {
  LoadRegisters(mode);
  call(g_hooks.beepOff);
  NvHdr_Mirror(ladder_bl, 23, 11);
  NvHdr_Mirror(io_config_bl, 26, 17);
  NvHdr_Mirror(net_config_bl, 27, 19);
  NvHdr_Mirror(vkt_pgm_bl, 125, 113);
  NvHdr_Mirror(string_table_bl, 126, 115);
  // Bitmaps: the total {CRC, length} after the 64 slot entries of the saved map.
  NvHdr_Mirror(rom_map_tbl + NV_MAP_TOTAL, 127, 117);
  NvHdr_Mirror(text_table_bl, 128, 119);
  NvHdr_Mirror(font_table_bl, 129, 121);
  NvHdr_Mirror(promgr_table_bl, 130, 123);
  NvHdr_Mirror(sms_table_bl, 147, 143);
}

void BKP_ServeRequests() {
  // A store that fails leaves the block as the old file holds it and reports
  // in the persistent status word: the bits below then show the old backup.
  if (regBit(BKP_BIT_STORE)) StoreBBRAM();
  if (regBit(BKP_BIT_ERASE)) {
    EraseBackupData();
    setRegBit(BKP_BIT_ERASE, false);
  }
  bool present = crcsize_tbl[BKP_MARKER] == BKP_MARKER_STORED;
  setRegBit(BKP_BIT_PRESENT, present);
  setRegBit(BKP_BIT_RESTORED, present && crcsize_tbl[BKP_RESTORED] == 0);
}

void BKP_ResetState() { std::memset(crcsize_tbl, 0xFF, sizeof crcsize_tbl); }

void BKP_SetHooks(const BkpHooks& hooks) { g_hooks = hooks; }
