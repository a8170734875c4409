// Frame-buffer driver.
#pragma once

extern int scr_wdt;  // screen width in pixels
extern int scr_hgt;  // screen height in pixels
extern int act_wdt;
