// Program images from internal flash fed arbitrary files: the input is split
// into ladder.pgm, config.pgm, netconfig.pgm and the bitmap-slot file (each
// piece led by a 24-bit little-endian length; a missing piece leaves no file),
// then the application is loaded as at start-up.
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <vector>

#include "core/services/timer.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_image.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

const char* const kFiles[] = {"/mnt/cfg/ladder.pgm", "/mnt/cfg/config.pgm", "/mnt/cfg/netconfig.pgm",
                              "/mnt/cfg/bmpslots.pgm"};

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
  PersStatus_Put(0);
  LoadProgram();
  return 0;
}
