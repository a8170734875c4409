// Frame-buffer driver.
#include "devices/vdr.h"

int scr_wdt;
int scr_hgt;
int act_wdt;
