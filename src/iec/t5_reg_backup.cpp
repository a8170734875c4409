// The IEC retain backup kept beside the register backup.
#include "iec/t5_reg_backup.h"

#include "iec/corvane.h"
#include "iec/t5_warm.h"

namespace {

constexpr char kRetainBackup[] = "/mnt/cfg/T5_BKP.RET";
constexpr char kRetain[] = "/mnt/cfg/t5.ret";

}  // namespace

int t5_reg_store_backup() {
  if (!pDB) return 1;
  char path[256];
  return T5_GetFullPath(kRetainBackup, path) && T5VMWarm_SaveToFile(pDB, path) ? 1 : 0;
}

void t5_reg_load_backup() {
  if (pDB) {
    char path[256];
    if (T5_GetFullPath(kRetainBackup, path)) T5VMWarm_LoadFromFile(pDB, path);
  }
  // The runtime's own retain file becomes the backup, replaced whole.
  T5Retain_CopyFile(kRetainBackup, kRetain);
}
