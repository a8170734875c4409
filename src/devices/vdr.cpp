// Frame-buffer driver.
#include "devices/vdr.h"

#include <cstdint>

#include "data/cfm.h"

int scr_wdt;
int scr_hgt;
int act_wdt;

static uintptr_t bmpNext, bmpEnd;

void VDR_BmpClrMem() {
  uintptr_t start = reinterpret_cast<uintptr_t>(dnld_image);
  bmpNext = (start + 3u) & ~static_cast<uintptr_t>(3u);
  bmpEnd = start + DNLD_IMAGE_SIZE;
}

uint8_t* VDR_BmpGetMem(uint32_t n) {
  if (bmpEnd == 0) VDR_BmpClrMem();
  if (n > bmpEnd - bmpNext) return nullptr;
  uintptr_t p = bmpNext;
  bmpNext = (bmpNext + n + 3u) & ~static_cast<uintptr_t>(3u);
  if (bmpNext > bmpEnd) bmpNext = bmpEnd;
  return reinterpret_cast<uint8_t*>(p);
}

// Until the driver exists there is no pixel pipeline to shut down.
void VDR_Close(GdiDC*) {}
