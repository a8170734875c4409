// Register backup and restore.
#include "core/reg_backup.h"

#include "iec/corvane.h"

// Retained IEC variables to and from /mnt/cfg/T5_BKP.RET while an application runs.
void t5_reg_store_backup() {
  char path[255];
  if (pDB && T5_GetFullPath("/mnt/cfg/T5_BKP.RET", path)) T5VMWarm_SaveToFile(pDB, path);
}

void t5_reg_load_backup() {
  char path[255];
  if (pDB && T5_GetFullPath("/mnt/cfg/T5_BKP.RET", path)) T5VMWarm_LoadFromFile(pDB, path);
}
