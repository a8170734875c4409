// Wi-Fi settings page (screen-object type 35; its operations are declared
// with the other types in hmi/objects/types.h): its painters, and its state
// for tests.
#pragma once

#include <cstdint>

#include "graphics/gdi_dc.h"

constexpr int WIFI_PAGE_ROWS = 18;

// Signal bars for a level in dBm at (x, y): up to four bars, 2 pixels wide,
// 4 i pixels high, 4 pixels apart, standing on y + the system font's height.
void PaintSignal(GdiDC* dc, int x, int y, int dBm);
// One legend key (0 up, 1 down, 2 Esc, 3 Enter) at its offset from (x0, y0),
// raised or pressed, in the definition's colours.
void DrawKey(GdiDC* dc, int x0, int y0, int index, int pressed, const uint8_t* def);

// State for tests: the focused row, the scan list shown, an edit running.
int WIFI_Page_Focus();
int WIFI_Page_ScanShown();
int WIFI_Page_Editing();
