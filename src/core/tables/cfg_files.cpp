// Files of the internal flash that the controller replaces whole.
#include "core/tables/cfg_files.h"

#include "platform/platform.h"

namespace {

// Every file of /mnt/cfg that is replaced through a temporary file beside it
// (PLAT_WriteFileAtomic, the retain copy). Other files of the folder (drive
// Z:) are the user's and are never touched.
constexpr const char* kWholeFiles[] = {
    "/mnt/cfg/autoreg.dta",  "/mnt/cfg/bbram.dta", "/mnt/cfg/bkpreg.dta", "/mnt/cfg/saved.dat",
    "/mnt/cfg/retnreg.dta",  "/mnt/cfg/cal.dta",   "/mnt/cfg/TINYIMGE.BIN", "/mnt/cfg/t5.cod",
    "/mnt/cfg/t5.ret",       "/mnt/cfg/T5_BKP.RET",
};

}  // namespace

int CfgFiles_RemoveLeftovers() {
  int removed = 0;
  for (const char* path : kWholeFiles) removed += PLAT_RemoveAtomicLeftover(path);
  return removed;
}
