// Register backup and restore; the start-up refresh of the table mirrors.
#pragma once

// Refreshes the system registers that mirror the retained tables' CRCs and lengths.
void RestoreSRReg(int unused1, int unused2, int mode);
// Drops the register backup and its file.
void EraseBackupData();
