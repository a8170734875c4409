// FileX-style file layer: drive checks and the drive-statistics process.
#include "core/files/fx_layer.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/platform.h"

int Cf_Check(int drive) {
  // Only the internal flash is reachable until media mounting is built.
  if (drive == 2) return PLAT_Access("/mnt/cfg", 0) == 0 ? 3 : 0;
  return 0;
}

void BackTsk() {
  const std::string usb0 = PLAT_Path("/mnt/USB0");
  const std::string usb1 = PLAT_Path("/mnt/USB1");
  const std::string out = PLAT_Path("/dev/shm/read.dat");
  for (;;) {
    struct timespec second = {1, 0};
    while (nanosleep(&second, &second) != 0) {
    }
    struct statvfs a;
    if (::statvfs(usb0.c_str(), &a) != 0) continue;
    struct statvfs b = {};
    if (::statvfs(usb1.c_str(), &b) != 0) b = {};
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0600);
    if (fd < 0) continue;
    char text[160];
    int n = std::snprintf(text, sizeof text, "%lu %lu %lu\n%lu %lu %lu\n",
                          static_cast<unsigned long>(a.f_blocks), static_cast<unsigned long>(a.f_bsize),
                          static_cast<unsigned long>(a.f_bfree), static_cast<unsigned long>(b.f_blocks),
                          static_cast<unsigned long>(b.f_bsize), static_cast<unsigned long>(b.f_bfree));
    if (n > 0 && ::write(fd, text, static_cast<size_t>(n)) < 0) {
    }
    ::close(fd);
  }
}
