#include "sysscreens/sysdraw.h"

#include <cstdio>

#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/util.h"
#include "graphics/widgets.h"

GdiRect SYSD_Rect(int l, int t, int r, int b) {
  return GdiRect{static_cast<int16_t>(l), static_cast<int16_t>(t), static_cast<int16_t>(r), static_cast<int16_t>(b)};
}

void SYSD_Text(GdiDC* dc, int flags, const GdiRect& r, const char* lines) {
  // The line count stands in the byte before the text; lines end at a 0.
  char buf[512];
  int n = 1;
  for (const char* p = lines; *p; ++p)
    if (*p == '\n') ++n;
  buf[0] = static_cast<char>(n);
  std::snprintf(buf + 1, sizeof buf - 1, "%s", lines);
  for (char* p = buf + 1; *p; ++p)
    if (*p == '\n') *p = 0;
  GDI_RectByteTextOut(dc, flags, &r, buf + 1);
}

void SYSD_Raised(GdiDC* dc, const GdiRect& r, GdiColor face) {
  GdiColor hi, sh;
  UTIL_3DShades(0, face, &hi, &sh);
  UTIL_ShadeRect(dc, &r, hi, sh, 0);
}

void SYSD_TitledBox(GdiDC* dc, const GdiRect& r, GdiColor face, GdiColor ink, const GdiRect& title, GdiColor bar,
                    GdiColor titleInk, int font) {
  GDI_SetPen(dc, 1, 1, ink);
  GDI_SetFillColor(dc, face);
  GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  SYSD_Raised(dc, SYSD_Rect(r.left + 1, r.top + 1, r.right - 1, r.bottom - 1), face);
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, bar);
  GDI_Rectangle(dc, title.left, title.top, title.right + 1, title.bottom + 1);
  GDI_SelectFont(dc, font, nullptr, nullptr);
  GDI_SetTextColor(dc, titleInk);
  GDI_SetFillColor(dc, GDI_NONE);
}
