// Frame-buffer device. On the real device these are the open, the two screen
// information requests and the mapping of /dev/fb. On a simulated root the
// frame buffer is the file <root>/dev/fb, mapped the same way, and the screen
// information comes from <root>/sim/fb.conf (lines "key=value": xres, yres,
// bpp, visual, smem). Absent keys take the values of the display that the
// simulated kernel drives: 800 x 480, true colour, and the depth and memory
// size of the frame buffer of that kernel build (build up to 20: 8 bits and
// one byte per pixel; 21 to 31: 16 bits, one screen; 32 and above: 32 bits,
// eight screens for the pixel pipeline). The simulated mapping is entered in
// the simulated memory map (sim/soc_model.h), which gives it the physical
// addresses the pixel pipeline is programmed with.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatFbInfo {
  uint32_t xres;
  uint32_t yres;
  uint32_t bitsPerPixel;
  uint32_t visual;      // 2 = true colour
  uint32_t lineLength;  // bytes per row of the visible screen
  uint32_t smemLen;     // bytes of frame-buffer memory that can be mapped
};

constexpr uint32_t PLAT_FB_VISUAL_TRUECOLOR = 2;

int PLAT_FbOpen(const char* devicePath);            // descriptor or -1
int PLAT_FbGetInfo(int fd, PlatFbInfo* info);       // 0 or -1
void* PLAT_FbMap(int fd, size_t length);            // address or nullptr
void PLAT_FbUnmap(void* address, size_t length);
void PLAT_FbClose(int fd);

// Two-digit kernel build number of the simulated kernel: the last two of the
// digits and dots collected from the "uname -a" text the way the hardware check
// collects them. -1 when the text holds fewer than two.
int PLAT_FbSimKernelBuild();
