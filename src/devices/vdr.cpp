// Frame-buffer driver.
#include "devices/vdr.h"

int scr_wdt;
int scr_hgt;
int act_wdt;

// Until the driver exists there is no pixel pipeline to shut down.
void VDR_Close(GdiDC*) {}
