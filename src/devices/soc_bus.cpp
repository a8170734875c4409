// SoC SPI and I2C register drivers and the serial-port mode shift chains.
#include "devices/soc_bus.h"

#include <cstdio>

#include "platform/platform.h"

// The chains' output images live in the kernel file /proc/Ssp2_Out_Data (three
// 32-bit words). Until the pin-level shifting is built only the images are
// kept; nothing is shifted in.
uint16_t Ssp2_Xch(uint32_t set, uint32_t clear, int chain) {
  if (chain < 0 || chain > 2) return 0;
  uint8_t images[12] = {};
  if (FILE* f = PLAT_Fopen("/proc/Ssp2_Out_Data", "rb")) {
    size_t got = std::fread(images, 1, sizeof images, f);
    (void)got;
    std::fclose(f);
  }
  uint8_t* word = images + 4 * chain;
  uint32_t image = static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
                   static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
  image = (image | set) & ~clear;
  for (int i = 0; i < 4; ++i) word[i] = static_cast<uint8_t>(image >> (8 * i));
  if (FILE* f = PLAT_Fopen("/proc/Ssp2_Out_Data", "wb")) {
    std::fwrite(images, 1, sizeof images, f);
    std::fclose(f);
  }
  return 0;
}
