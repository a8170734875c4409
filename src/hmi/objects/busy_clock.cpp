/*
 * Draws one frame of a clock per call and keeps the hand's end point and step count in the
 * caller's BusyClock, which must start with step 0 so that the face is drawn before any old hand
 * is wiped.
 */
#include "hmi/objects/busy_clock.h"

#include "graphics/gdi_draw.h"

namespace {

constexpr int kSize = 150, kDiagonal = 30, kFixedHand = 25;
constexpr GdiColor kInk = 0x0000;

void line(GdiDC* dc, int x0, int y0, int x1, int y1) {
  GDI_MoveTo(dc, x0, y0);
  GDI_LineTo(dc, x1, y1);
}

}  // namespace

void BusyClock_Step(GdiDC* dc, BusyClock* c, int cx, int cy, GdiColor back, int inner1, int inner2, int radius) {
  static const int8_t kStep[8][2] = {{0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}};
  if (c->step == 0) {
    GdiRect box{static_cast<int16_t>(cx - kSize / 2), static_cast<int16_t>(cy - kSize / 2),
                static_cast<int16_t>(cx + kSize / 2), static_cast<int16_t>(cy + kSize / 2)};
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, back);
    GDI_Rectangle(dc, box.left, box.top, box.right, box.bottom);
    GDI_SetPen(dc, 1, 1, kInk);
    GDI_DeflateRect(&box, inner1, inner1);
    GDI_Ellipse(dc, box.left, box.top, box.right, box.bottom);
    GDI_DeflateRect(&box, inner2 - inner1, inner2 - inner1);
    GDI_Ellipse(dc, box.left, box.top, box.right, box.bottom);
  } else {
    GDI_SetPen(dc, 1, 2, back);
    line(dc, cx, cy, c->handX, c->handY);
  }
  const int8_t* s = kStep[c->step % 8];
  const int d = s[0] && s[1] ? kDiagonal : radius;
  const int x = cx + s[0] * d, y = cy + s[1] * d;
  GDI_SetPen(dc, 1, 2, kInk);
  line(dc, cx, cy, x, y);
  // Drawn again at each call, because wiping the old hand also clears pixels of this one.
  line(dc, cx, cy, cx - kFixedHand, cy);
  c->handX = static_cast<int16_t>(x);
  c->handY = static_cast<int16_t>(y);
  // Runs from 1 to 8 and never returns to 0, so the face is drawn once; 8 picks entry 0, straight
  // up.
  c->step = static_cast<uint16_t>(c->step % 8 + 1);
}
