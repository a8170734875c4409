// Register images from internal flash fed arbitrary files: the input is split
// into autoreg.dta, bbram.dta and bkpreg.dta (each piece led by a 24-bit
// little-endian length; a missing piece leaves no file). The images are read
// as after a clean shutdown, and the register backup as the backup service
// reads it.
#include <cstddef>
#include <cstdint>
#include <fcntl.h>

#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "core/tables/reg_image.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

const char* const kFiles[] = {"/mnt/cfg/autoreg.dta", "/mnt/cfg/bbram.dta", "/mnt/cfg/bkpreg.dta"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DevRoot root;  // lives until the process ends
  static bool ready = false;
  if (!ready) {
    PLAT_ClockUseManual(1000000000ull);
    Timer_Init(&fpga_port, 100);
    ready = true;
  }
  size_t i = 0;
  for (const char* file : kFiles) {
    PLAT_Unlink(file);
    if (size - i < 3) continue;
    size_t n = data[i] | data[i + 1] << 8 | data[i + 2] << 16;
    i += 3;
    if (n > size - i) n = size - i;
    int fd = PLAT_Open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      PLAT_WriteAll(fd, data + i, n);
      PLAT_Close(fd);
    }
    i += n;
  }
  // A clean shutdown: the loaded image is judged by its CRC, with no dialog.
  CreateSavedFile();
  AutoLoadRegisters();
  LoadRegisters(0);
  return 0;
}
