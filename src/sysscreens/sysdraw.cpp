/*
 * Draws the shared building blocks of the system screens through the GDI calls: multi-line text,
 * shaded edges, a titled box, key symbols and a scroll bar. The routines keep no state of their
 * own; what passes between them is the DC, so colour, pen and font settings carry over from one
 * call to the next. The key symbols take their colour from the current pen, which is why
 * SYSD_ScrollBar sets the pen to its ink before it draws the arrows.
 */
#include "sysscreens/sysdraw.h"

#include <algorithm>
#include <cstdio>

#include "core/base/bytes.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/widgets.h"

GdiRect SYSD_Rect(int l, int t, int r, int b) {
  return GdiRect{static_cast<int16_t>(l), static_cast<int16_t>(t), static_cast<int16_t>(r), static_cast<int16_t>(b)};
}

void SYSD_Text(GdiDC* dc, int flags, const GdiRect& r, const char* lines) {
  // The line count stands in the byte before the text; lines end at a 0.
  char buf[512];
  // For "A\nB" the buffer becomes 2, 'A', 0, 'B', 0, and the output call gets the address of 'A'.
  // The buffer has room for 510 characters of text.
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

namespace {

int16_t s16(int v) { return static_cast<int16_t>(v); }

// Points of a triangle pointing up, down, left or right inside a key.
void triangle(GdiDC* dc, int l, int t, int w, int h, int penWidth, int dir) {
  int cx = l + w / 2, cy = t + h / 2, s = std::min(w, h) / 4;
  GdiPoint p[3];
  switch (dir) {
    case 0: p[0] = {s16(cx), s16(cy - s)}; p[1] = {s16(cx + s), s16(cy + s)}; p[2] = {s16(cx - s), s16(cy + s)}; break;
    case 1: p[0] = {s16(cx), s16(cy + s)}; p[1] = {s16(cx - s), s16(cy - s)}; p[2] = {s16(cx + s), s16(cy - s)}; break;
    case 2: p[0] = {s16(cx - s), s16(cy)}; p[1] = {s16(cx + s), s16(cy - s)}; p[2] = {s16(cx + s), s16(cy + s)}; break;
    default: p[0] = {s16(cx + s), s16(cy)}; p[1] = {s16(cx - s), s16(cy + s)}; p[2] = {s16(cx - s), s16(cy - s)}; break;
  }
  uint16_t width = dc->penWidth;
  GDI_SetPen(dc, 1, penWidth, static_cast<GdiColor>(dc->penColor));
  GDI_Polygon(dc, p, 3);
  GDI_SetPen(dc, dc->penStyle, width, static_cast<GdiColor>(dc->penColor));
}

}  // namespace

void SymUp(GdiDC* dc, int l, int t, int w, int h, int pen) { triangle(dc, l, t, w, h, pen, 0); }
void SymDn(GdiDC* dc, int l, int t, int w, int h, int pen) { triangle(dc, l, t, w, h, pen, 1); }
void SymLf(GdiDC* dc, int l, int t, int w, int h, int pen) { triangle(dc, l, t, w, h, pen, 2); }
void SymRt(GdiDC* dc, int l, int t, int w, int h, int pen) { triangle(dc, l, t, w, h, pen, 3); }

// The Enter symbol: a hooked arrow inset by a third of the key.
void SymCR(GdiDC* dc, int l, int t, int w, int h) {
  uint16_t width = dc->penWidth;
  GdiColor c = static_cast<GdiColor>(dc->penColor);
  int x0 = l + w / 3, x1 = l + w - w / 3, y0 = t + h / 3, y1 = t + h - h / 3;
  GDI_SetPen(dc, 1, 3, c);
  GDI_MoveTo(dc, x1, y0);
  GDI_LineTo(dc, x1, y1);
  // The shaft stops 3 pixels short of the tip so that the thicker line does not blunt the arrow
  // head.
  GDI_LineTo(dc, x0 + 3, y1);
  GDI_SetPen(dc, 1, 2, c);
  GDI_MoveTo(dc, x0, y1);
  GDI_LineTo(dc, x0 + 5, y1 - 5);
  GDI_MoveTo(dc, x0, y1);
  GDI_LineTo(dc, x0 + 5, y1 + 5);
  GDI_SetPen(dc, dc->penStyle, width, c);
}

void SYSD_ScrollBar(GdiDC* dc, int l, int t, int b, int first, int visible, int total, GdiColor face, GdiColor ink) {
  const int w = SYSD_SCROLL_WIDTH, r = l + w;
  GDI_SetPen(dc, 1, 1, ink);
  GDI_SetFillColor(dc, face);
  GDI_Rectangle(dc, l, t, r, b);
  GDI_Rectangle(dc, l, t, r, t + w);
  GDI_Rectangle(dc, l, b - w, r, b);
  SymUp(dc, l, t, w, w, 1);
  SymDn(dc, l, b - w, w, w, 1);
  const int top = t + w, track = b - w - top;
  // The thumb is to the track as visible is to total, and at least one pixel. A track of 200 with
  // 5 of 20 rows gives 50; first = 15 moves it by 150, flush with the lower arrow cell. The 64-bit
  // products avoid overflow, and a list that fits keeps the thumb at the top, which also avoids
  // dividing by zero.
  const int thumb = std::max(1, static_cast<int>(static_cast<int64_t>(track) * visible / std::max(total, 1)));
  const int y = total > visible ? top + static_cast<int>(static_cast<int64_t>(track - thumb) * first / (total - visible)) : top;
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, ink);
  GDI_Rectangle(dc, l + 1, y, r - 1, y + thumb);
}
