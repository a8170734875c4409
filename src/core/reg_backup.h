// Register backup and restore; the start-up refresh of the table mirrors; the
// IEC retain backup.
#pragma once

// Refreshes the system registers that mirror the retained tables' CRCs and lengths.
void RestoreSRReg(int unused1, int unused2, int mode);
// Drops the register backup and its file.
void EraseBackupData();
// Retained IEC variables to and from /mnt/cfg/T5_BKP.RET while an application runs.
void t5_reg_store_backup();
void t5_reg_load_backup();
