// FileX-style file layer: drive checks and the drive-statistics process.
#include "core/files/fx_layer.h"

#include <cstdio>
#include <ctime>

#include "platform/platform.h"

int Cf_Check(int drive) {
  // Only the internal flash is reachable until media mounting is built.
  if (drive == 2) return PLAT_Access("/mnt/cfg", 0) == 0 ? 3 : 0;
  return 0;
}

void BackTsk() {
  bool reported = false;
  for (;;) {
    PLAT_SleepHostNs(1000000000ull);
    struct statvfs a;
    if (PLAT_Statvfs("/mnt/USB0", &a) != 0) continue;
    struct statvfs b = {};
    if (PLAT_Statvfs("/mnt/USB1", &b) != 0) b = {};
    char text[160];
    int n = std::snprintf(text, sizeof text, "%lu %lu %lu\n%lu %lu %lu\n",
                          static_cast<unsigned long>(a.f_blocks), static_cast<unsigned long>(a.f_bsize),
                          static_cast<unsigned long>(a.f_bfree), static_cast<unsigned long>(b.f_blocks),
                          static_cast<unsigned long>(b.f_bsize), static_cast<unsigned long>(b.f_bfree));
    if (n <= 0) continue;
    // Replaced whole: a failed write leaves the last figures in place.
    bool ok = PLAT_WriteFileAtomic("/dev/shm/read.dat", text, static_cast<size_t>(n), 0600) == 1;
    if (!ok && !reported) std::fprintf(stderr, "Drive statistics cannot be written to /dev/shm/read.dat\n");
    reported = !ok;
  }
}
