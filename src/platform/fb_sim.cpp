// Frame-buffer device: the real /dev/fb, or a file under the simulated root.
#include "platform/fb_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/plat_start.h"
#include "platform/platform.h"
#include "sim/soc_model.h"

namespace {

// Screen information of the simulated display.
PlatFbInfo simInfo() {
  // The order of steps matters: built-in defaults first, then fb.conf over them, and the sizes
  // last, so that they follow the final resolution and depth.
  PlatFbInfo info{};
  info.xres = 800;
  info.yres = 480;
  info.visual = PLAT_FB_VISUAL_TRUECOLOR;
  int build = PLAT_FbSimKernelBuild();
  // An unreadable build number (-1) falls through both tests and gives the 8-bit display, as a
  // build of 20 or less does.
  info.bitsPerPixel = build >= 32 ? 32 : build >= 21 ? 16 : 8;
  bool smemGiven = false;
  // A missing fb.conf is no error: the defaults stand.
  FILE* f = std::fopen(PLAT_SimPath("fb.conf").c_str(), "r");
  if (f) {
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
      char key[32];
      unsigned long value;
      // The width 31 leaves room for the terminator in key; a line of another form, such as a
      // comment or an empty line, is skipped.
      if (std::sscanf(line, " %31[a-z_] = %lu", key, &value) != 2) continue;
      uint32_t v = static_cast<uint32_t>(value);
      if (!std::strcmp(key, "xres")) info.xres = v;
      else if (!std::strcmp(key, "yres")) info.yres = v;
      else if (!std::strcmp(key, "bpp")) info.bitsPerPixel = v;
      else if (!std::strcmp(key, "visual")) info.visual = v;
      else if (!std::strcmp(key, "smem")) {
        // The flag and not the value marks the key as given, so that an explicit smem of 0 is kept
        // and not replaced below.
        info.smemLen = v;
        smemGiven = true;
      }
    }
    std::fclose(f);
  }
  // Counted in 64 bits, as the product of the 32-bit fields could overflow. At 800 x 480 and 32
  // bits, one screen is 1,536,000 bytes and the eight screens are 12,288,000.
  uint64_t screen = static_cast<uint64_t>(info.xres) * info.yres * (info.bitsPerPixel / 8);
  info.lineLength = info.xres * (info.bitsPerPixel / 8);
  // The pixel-pipeline kernels give eight 32-bit screens; the others one screen.
  if (!smemGiven) info.smemLen = static_cast<uint32_t>(info.bitsPerPixel == 32 ? screen * 8 : screen);
  return info;
}

}  // namespace

// A '4' is dropped while nothing is collected yet, and the first space after a collected character
// ends the scan. From "Linux panel 4.9.11 x" the '4' is dropped, ".9.11" is collected and the
// result is 11.
int PLAT_FbSimKernelBuild() {
  std::string text = PLAT_UnameText();
  std::string collected;
  for (char c : text) {
    if (c == ' ' && !collected.empty()) break;
    if (c == '.' || (c >= '0' && c <= '9')) {
      if (c == '4' && collected.empty()) continue;
      collected += c;
    }
  }
  if (collected.size() < 2) return -1;
  char t = collected[collected.size() - 2], u = collected[collected.size() - 1];
  // Both of the last two characters must be digits: a text ending in ".7" gives -1, not 7.
  if (t < '0' || t > '9' || u < '0' || u > '9') return -1;
  return 10 * (t - '0') + (u - '0');
}

int PLAT_FbOpen(const char* devicePath) {
  if (!PLAT_IsSimulated()) {
    if (!PLAT_HostActsAllowed()) return PLAT_RefuseHostAct("frame buffer");
    return ::open(devicePath, O_RDWR);
  }
  std::string host = PLAT_Path(devicePath);
  PlatFbInfo info = simInfo();
  // O_CREAT makes the file on first use; the folder it lies in must exist already.
  int fd = ::open(host.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return -1;
  struct stat st;
  // The simulated memory is a sparse file at least as large as the display's
  // memory; it never shrinks under a controller that has it mapped.
  if (::fstat(fd, &st) != 0 ||
      (static_cast<uint64_t>(st.st_size) < info.smemLen && ::ftruncate(fd, info.smemLen) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int PLAT_FbGetInfo(int fd, PlatFbInfo* info) {
  if (fd < 0 || info == nullptr) return -1;
  if (PLAT_IsSimulated()) {
    *info = simInfo();
    return 0;
  }
  struct fb_fix_screeninfo fix;
  struct fb_var_screeninfo var;
  if (::ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) return -1;
  if (::ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) return -1;
  info->xres = var.xres;
  info->yres = var.yres;
  info->bitsPerPixel = var.bits_per_pixel;
  info->visual = fix.visual;
  info->lineLength = fix.line_length;
  info->smemLen = fix.smem_len;
  return 0;
}

// The mapping is shared, so that writes reach the device or the file. A length of 0 makes mmap
// fail and gives nullptr.
void* PLAT_FbMap(int fd, size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  // The simulated kernel gives the display memory its physical addresses.
  if (PLAT_IsSimulated()) SimMem_Map(p, length);
  return p;
}

void PLAT_FbUnmap(void* address, size_t length) {
  if (!address) return;
  // The entry is taken out while the address still belongs to this mapping; after munmap the
  // kernel may give the same address to another one.
  SimMem_Unmap(address);
  ::munmap(address, length);
}

void PLAT_FbClose(int fd) {
  if (fd >= 0) ::close(fd);
}
