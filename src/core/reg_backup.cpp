// Register backup and restore.
#include "core/reg_backup.h"

#include "core/nvram.h"
#include "core/plc_reg.h"
#include "graphics/util.h"
#include "platform/platform.h"

namespace {

void mirror(const uint8_t* block, int crcReg, int lenReg) {
  SysReg(crcReg) = NvHdr_Crc(block);
  SysRegSetDword(lenReg, NvHdr_Length(block));
}

}  // namespace

// Until the backup block is built: only the table mirrors are refreshed.
void RestoreSRReg(int, int, int) {
  mirror(ladder_bl, 23, 11);
  mirror(io_config_bl, 26, 17);
  mirror(net_config_bl, 27, 19);
  mirror(vkt_pgm_bl, 125, 113);
  mirror(string_table_bl, 126, 115);
  mirror(rom_map_tbl + NV_MAP_TOTAL, 127, 117);
  mirror(text_table_bl, 128, 119);
  mirror(font_table_bl, 129, 121);
  mirror(promgr_table_bl, 130, 123);
  mirror(sms_table_bl, 147, 143);
}

void EraseBackupData() { PLAT_Unlink("/mnt/cfg/bkpreg.dta"); }
