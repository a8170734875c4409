// Device contexts. Until the frame-buffer driver exists the contexts only keep
// their state.
#include "graphics/gdi_dc.h"

#include "devices/vdr.h"

namespace {
GdiDC g_display;
GdiDC g_copies[5];
}  // namespace

int GDI_Init() {
  g_display = GdiDC{};
  g_display.bounds = {0, 0, static_cast<int16_t>(scr_wdt - 1), static_cast<int16_t>(scr_hgt - 1)};
  g_display.clip = g_display.bounds;
  g_display.penStyle = 1;
  g_display.penWidth = 1;
  g_display.fillColor = 0xFFDF;
  return 1;
}

GdiDC* GDI_GetDisplayDC() { return &g_display; }

GdiDC* GDI_CreateDC(int reserved, int type) {
  if (reserved != 0 || type < 0 || type > 5) return nullptr;
  if (type == 0) return &g_display;
  g_copies[type - 1] = g_display;
  g_copies[type - 1].index = static_cast<int16_t>(type);
  return &g_copies[type - 1];
}

int GDI_SetClipRect(GdiDC* dc, const GdiRect* rect, GdiRect* previous) {
  if (previous) {
    *previous = dc->clip;
    ++previous->right;
    ++previous->bottom;
  }
  GdiRect r = {rect->left, rect->top, static_cast<int16_t>(rect->right - 1),
               static_cast<int16_t>(rect->bottom - 1)};
  auto mx = [](int16_t a, int16_t b) { return a > b ? a : b; };
  auto mn = [](int16_t a, int16_t b) { return a < b ? a : b; };
  GdiRect c = {mx(r.left, dc->bounds.left), mx(r.top, dc->bounds.top), mn(r.right, dc->bounds.right),
               mn(r.bottom, dc->bounds.bottom)};
  if (c.left < c.right && c.top < c.bottom) {
    dc->clip = c;
    return 1;
  }
  dc->clip = {0, 0, 0, 0};
  return 0;
}

GdiDC* GDI_SetPen(GdiDC* dc, int style, int width, int colour) {
  dc->penStyle = static_cast<int16_t>(style);
  dc->penWidth = static_cast<uint16_t>(width);
  dc->penColor = static_cast<int16_t>(colour);
  return dc;
}

GdiColor GDI_SetFillColor(GdiDC* dc, GdiColor colour) {
  GdiColor old = dc->fillColor;
  dc->fillColor = colour;
  return old;
}

GdiColor GDI_SetTextColor(GdiDC* dc, GdiColor colour) {
  GdiColor old = static_cast<GdiColor>(dc->textColor);
  dc->textColor = static_cast<int16_t>(colour);
  return old;
}
