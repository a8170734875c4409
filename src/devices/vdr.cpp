// Frame-buffer driver.
#include "devices/vdr.h"

#include <cstdint>

#include "data/cfm.h"

int scr_wdt = 800;
int scr_hgt = 480;
int act_wdt = 800;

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

// Until the frame buffer is mapped, presenting a page has nothing to copy.
int VDR_SetActiveFrame(GdiDC*) { return VDR_CopyPage(); }
int VDR_CopyPage() { return 1; }
int VDR_IsPageCopied() { return 1; }
