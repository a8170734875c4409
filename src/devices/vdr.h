// Frame-buffer driver.
#pragma once

struct GdiDC;

extern int scr_wdt;  // screen width in pixels
extern int scr_hgt;  // screen height in pixels
extern int act_wdt;

// Makes the context's page the drawing page and presents it.
int VDR_SetActiveFrame(GdiDC* dc);
// Presents the current drawing page.
int VDR_CopyPage();
// 1: presentation is synchronous.
int VDR_IsPageCopied();
