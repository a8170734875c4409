// Frame-buffer driver.
#include "devices/vdr.h"

int scr_wdt = 800;
int scr_hgt = 480;
int act_wdt = 800;

int VDR_SetActiveFrame(GdiDC*) { return VDR_CopyPage(); }
int VDR_CopyPage() { return 1; }
int VDR_IsPageCopied() { return 1; }
