/*
 * Gives fuzz targets a device root on a manual clock and cuts one input into several device files,
 * read in the order of the file list.
 */
#include "support/fuzz_files.h"

#include <fcntl.h>

#include "core/services/timer.h"
#include "platform/platform.h"
#include "support/devroot.h"

void FuzzDeviceOnce() {
  static DevRoot root;  // removed when the process ends
  static bool ready = false;
  if (ready) return;
  ready = true;
  PLAT_ClockUseManual(1000000000ull);
  Timer_Init(&fpga_port, 100);
}

void FuzzWritePieces(const uint8_t* data, size_t size, const char* const* files, size_t count) {
  size_t i = 0;
  for (size_t f = 0; f < count; ++f) {
    const char* file = files[f];
    PLAT_Unlink(file);
    // Too few bytes for a length: this file and the later ones stay removed.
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
}
