// Frame-buffer driver.
#pragma once

#include <cstdint>

struct GdiDC;

extern int scr_wdt;  // screen width in pixels
extern int scr_hgt;  // screen height in pixels
extern int act_wdt;

// Bitmap memory pool in the download image buffer, reset between page loads.
void VDR_BmpClrMem();
// n bytes from the pool (4-byte aligned) or null when it is exhausted.
uint8_t* VDR_BmpGetMem(uint32_t n);
// Shuts the pixel pipeline down when it is in use.
void VDR_Close(GdiDC* dc);
