// Frame-buffer driver.
#pragma once

struct GdiDC;

extern int scr_wdt;  // screen width in pixels
extern int scr_hgt;  // screen height in pixels
extern int act_wdt;

// Shuts the pixel pipeline down when it is in use.
void VDR_Close(GdiDC* dc);
