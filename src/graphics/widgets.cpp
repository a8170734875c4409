// Widget drawing helpers.
#include "graphics/widgets.h"

#include <algorithm>

#include "graphics/gdi_draw.h"
#include "graphics/gdi_grad.h"

namespace {

// Draws frames, bevels and buttons on a context from scan lines, pen strokes and ellipses.
// UTIL_3DShades derives the light and dark edge colours from a face colour for UTIL_Button and
// UTIL_RoundButton, and UTIL_Button passes them on to UTIL_ShadeRect; UTIL_Bezel and UTIL_HexNut
// use the fixed shades below. Pen, fill colour and clip are state of the context: UTIL_ShadeRect
// puts the pen back, while UTIL_RoundButton puts back fill and clip but leaves its own pen.
constexpr GdiColor kHighlight = UTIL_HIGHLIGHT;
constexpr GdiColor kFace = UTIL_FACE;
constexpr GdiColor kShadow = UTIL_SHADOW;
constexpr GdiColor kOutline = UTIL_OUTLINE;

// One row from x1 to x2 (clipped) in a colour; nothing when x2 < x1.
void row(GdiDC* dc, int y, int x1, int x2, GdiColor c) {
  if (x1 <= x2) GDI_ScanLine(dc, y, x1, x2, c);
}

void line(GdiDC* dc, int x0, int y0, int x1, int y1) {
  GDI_MoveTo(dc, x0, y0);
  GDI_LineTo(dc, x1, y1);
}

// The box is right and bottom exclusive and the clip is inclusive, so 1 is taken off the box
// alone.
bool meets(const GdiRect& box, const GdiRect& clip) {
  return box.left <= clip.right && box.right - 1 >= clip.left && box.top <= clip.bottom && box.bottom - 1 >= clip.top;
}

// Nothing is masked, so the parts must already fit 5, 6 and 5 bits or they spill into their
// neighbours.
GdiColor pack(uint32_t r, uint32_t g6, uint32_t b) {
  return static_cast<GdiColor>(r << 11 | g6 << 5 | b);
}

}  // namespace

int UTIL_3DShades(int pressed, GdiColor face, GdiColor* highlight, GdiColor* shadow) {
  uint32_t r = face >> 11 & 0x1F, g6 = face >> 5 & 0x3F, b = face & 0x1F, g5 = g6 >> 1;
  GdiColor hi, sh;
  int result = pressed;
  // Green is halved to 5 bits so the three parts compare evenly; the largest sum is 93. Above 83
  // the face is near white and no highlight could stand out, so grey takes that place.
  if (r + g5 + b > 83) {
    hi = kFace;
    sh = kShadow;
  } else {
    uint32_t m = std::max({r, g5, b});
    if (m <= 8) {
      hi = kHighlight;
      sh = kShadow;
      if (!pressed) result = 1;
    } else if (m > 21) {
      hi = kHighlight;
      // The grey 0xC638 has parts 24, 49 and 24 and gets the shadow 0x630C, with 12, 24 and 12.
      sh = pack(r >> 1, g6 >> 1, b >> 1);
    } else {
      // A part with its top bit set would overflow when doubled, so it goes to its maximum: red 10
      // becomes 20, red 20 becomes 31.
      hi = pack(r & 0x10 ? 31 : r * 2, g6 & 0x20 ? 63 : g6 * 2, b & 0x10 ? 31 : b * 2);
      sh = kOutline;
      result = 0;
    }
  }
  // The swap puts the dark shade at the top left, which makes the face look sunken.
  if (pressed) std::swap(hi, sh);
  if (highlight) *highlight = hi;
  if (shadow) *shadow = sh;
  return result;
}

void UTIL_ShadeRect(GdiDC* dc, const GdiRect* rect, GdiColor topLeft, GdiColor bottomRight, int inset) {
  int in = (inset & 0xFF) ? 1 : 0;
  int L = rect->left + in, T = rect->top + in, R = rect->right - 1 - in, B = rect->bottom - 1 - in;
  int16_t style = dc->penStyle, colour = dc->penColor;
  uint16_t width = dc->penWidth;
  GDI_SetPen(dc, 1, 1, topLeft);
  for (int i = 0; i < 3; ++i) {
    GDI_MoveTo(dc, R - i, T + i);
    GDI_LineTo(dc, L + i, T + i);
    GDI_LineTo(dc, L + i, B - i);
  }
  GDI_SetPen(dc, 1, 1, bottomRight);
  for (int i = 0; i < 3; ++i) {
    // Starts one row lower, so the top right corner pixel keeps the topLeft colour.
    GDI_MoveTo(dc, R - i, T + i + 1);
    GDI_LineTo(dc, R - i, B - i);
    GDI_LineTo(dc, L + i - 1, B - i);
  }
  GDI_SetPen(dc, style, width, static_cast<GdiColor>(colour));
}

int UTIL_IsBright(GdiColor colour) {
  unsigned r = colour >> 11 & 0x1F, g = colour >> 5 & 0x3F;
  // Green is compared on its 6-bit scale, so 22 of 63 is bright, where red needs 22 of 31.
  return std::max(r, g) > 21 ? 1 : 0;
}

GdiColor UTIL_InvertIntensity(GdiColor colour) {
  uint32_t r = colour >> 11 & 0x1F, g = colour >> 5 & 0x3F, b = colour & 0x1F;
  // Green counts with its 6 bits here but halved in UTIL_3DShades, so the two can class a colour
  // differently: green 30 alone is bright here and middle there.
  uint32_t m = std::max({b, g, r});
  if (m <= 8) return kFace;
  if (m > 21) return pack(r >> 1, g >> 1, b >> 1);
  return pack(r & 0x10 ? 31 : r * 2, std::min<uint32_t>(g * 2, 31), b & 0x10 ? 31 : b * 2);
}

// Works inward in pairs of rows, so i is the distance from the top and from the bottom edge alike.
// An odd height ends with one row drawn twice, the bottom version last.
void UTIL_Bezel(GdiDC* dc, GdiRect rect) {
  int L = rect.left, R = rect.right - 1;
  for (int i = 0;; ++i) {
    int t = rect.top + i, b = rect.bottom - 1 - i;
    if (t > b) break;
    for (int pass = 0; pass < 2; ++pass) {  // the bottom row after the top row
      int y = pass == 0 ? t : b;
      bool top = pass == 0;
      if (i == 0) {
        row(dc, y, L, R, kOutline);
        continue;
      }
      GDI_SetPixel(dc, L, y, kOutline);
      GDI_SetPixel(dc, R, y, kOutline);
      if (i <= 3) {
        row(dc, y, L + 1, R - 1, top ? kHighlight : kShadow);
        // Forms the slanted joint of the two shades: one pixel in the second bevel row, two in the
        // third.
        if (i >= 2) {
          if (top) row(dc, y, R - i + 1, R - 1, kShadow);
          else row(dc, y, L + 1, L + i - 1, kHighlight);
        }
      } else {
        row(dc, y, L + 1, L + 3, kHighlight);
        row(dc, y, L + 4, R - 4, kFace);
        row(dc, y, R - 3, R - 1, kShadow);
      }
    }
  }
}

void UTIL_HexNut(GdiDC* dc, GdiRect rect) {
  int w = rect.right - rect.left;
  // The corner cut is 29 percent of the width, close to a regular octagon: width 100 gives 29 and
  // a top edge of 42 pixels.
  int n = w * 29 / 100;
  int x1 = rect.left + n, x2 = rect.left + w - n - 1;
  int t = rect.top, b = rect.bottom - 1;
  if (t > b) return;
  row(dc, t, x1, x2, kOutline);
  row(dc, b, x1, x2, kOutline);
  bool bandsEnded = false;  // the pair after the cut ran out has been drawn
  for (int pair = 1;; ++pair) {
    ++t;
    --b;
    if (t > b) break;
    // One pixel outward per row gives the 45 degree edge until the cut is used up.
    if (n > 0) {
      --n;
      --x1;
      ++x2;
    }
    for (int y : {t, b}) {
      GDI_SetPixel(dc, x1, y, kOutline);
      GDI_SetPixel(dc, x2, y, kOutline);
    }
    if (pair <= 3) {
      row(dc, t, x1 + 1, x2 - 1, kHighlight);
      row(dc, b, x1 + 1, x2 - 1, kShadow);
      continue;
    }
    row(dc, t, x1 + 4, x2 - 4, kFace);
    row(dc, b, x1 + 4, x2 - 4, kFace);
    // While the cut lasts, both slanted edges are light in the upper half and dark in the lower.
    // After it the sides are upright, so left is light and right is dark. The bands come after the
    // face because they overlap it by a pixel.
    if (n > 0) {
      row(dc, t, x1 + 1, x1 + 4, kHighlight);
      row(dc, t, x2 - 4, x2 - 1, kHighlight);
      row(dc, b, x1 + 1, x1 + 4, kShadow);
      row(dc, b, x2 - 4, x2 - 1, kShadow);
    } else if (!bandsEnded) {
      bandsEnded = true;
      row(dc, t, x1 + 1, x1 + 4, kHighlight);
      row(dc, t, x2 - 3, x2 - 1, kShadow);
      row(dc, t, x2 - 4, x2 - 3, kHighlight);
      row(dc, b, x1 + 1, x1 + 3, kHighlight);
      row(dc, b, x2 - 4, x2 - 1, kShadow);
      row(dc, b, x1 + 3, x1 + 4, kShadow);
    } else {
      for (int y : {t, b}) {
        row(dc, y, x1 + 1, x1 + 3, kHighlight);
        row(dc, y, x2 - 3, x2 - 1, kShadow);
      }
    }
  }
}

void UTIL_RoundButton(GdiDC* dc, GdiRect rect, int pressed) {
  GdiRect clip = dc->clip;
  GdiColor face = dc->fillColor;
  int w = rect.right - rect.left, l = 7 * w / 10;
  GDI_SetPen(dc, 1, 1, kOutline);
  GDI_Ellipse(dc, rect.left, rect.top, rect.right, rect.bottom);
  GdiRect upper{rect.left, rect.top, static_cast<int16_t>(rect.left + l), static_cast<int16_t>(rect.top + l)};
  if (meets(upper, clip)) {
    GdiRect inside;
    // The clip is inclusive, so 1 is added to intersect it with the exclusive rectangle.
    // Intersecting keeps the drawing within the caller's clip.
    GdiRect clipEx{clip.left, clip.top, static_cast<int16_t>(clip.right + 1), static_cast<int16_t>(clip.bottom + 1)};
    GDI_IntersectRect(&inside, &upper, &clipEx);
    GDI_SetClipRect(dc, &inside, nullptr);
    GdiColor highlight, shadow;
    UTIL_3DShades(pressed, face, &highlight, &shadow);
    // The ellipse is filled with the edge shade, then covered by a face ellipse moved 3 to 4
    // pixels down and right, which leaves a crescent at the top left. When pressed, the shades are
    // swapped and the crescent is the darker one.
    dc->fillColor = highlight;
    GDI_Ellipse(dc, rect.left, rect.top, rect.right, rect.bottom);
    GDI_SetPen(dc, 0, 1, kOutline);
    dc->fillColor = face;
    GDI_Ellipse(dc, rect.left + 3, rect.top + 3, rect.right + 4, rect.bottom + 4);
    dc->clip = clip;
    GDI_SetPen(dc, 1, 1, kOutline);
  }
  GdiRect lower{static_cast<int16_t>(rect.right - l), static_cast<int16_t>(rect.bottom - l), rect.right, rect.bottom};
  if (meets(lower, clip)) {
    // With no fill, this redraws the outline where the moved face ellipse can have covered it.
    dc->fillColor = GDI_NONE;
    GDI_Ellipse(dc, rect.left, rect.top, rect.right, rect.bottom);
  }
  dc->fillColor = face;
  dc->clip = clip;
}

void UTIL_GradButton(GdiDC* dc, int leadIn, int leadOut, const GdiRect* rect) {
  GDI_GradientRect(dc, leadIn, leadOut, rect->left, rect->top, rect->right, rect->bottom);
}

// Two frames one pixel apart make the groove: shadow from L, T to R - 2, B - 2 and highlight from
// L + 1, T + 1 to R - 1, B - 1.
void UTIL_3DEtch(GdiDC* dc, GdiRect rect, GdiColor highlight, GdiColor shadow) {
  int L = rect.left, T = rect.top, R = rect.right, B = rect.bottom;
  GDI_SetPen(dc, 1, 1, shadow);
  line(dc, L, B - 2, L, T);
  GDI_LineTo(dc, R - 2, T);
  GDI_SetPen(dc, 1, 1, highlight);
  line(dc, L + 1, B - 1, L + 1, T + 1);
  GDI_LineTo(dc, R - 2, T + 1);
  // Follows the inner highlight because these sides cross its ends and must cover them.
  GDI_SetPen(dc, 1, 1, shadow);
  line(dc, R - 2, T, R - 2, B - 2);
  GDI_LineTo(dc, L, B - 2);
  GDI_SetPen(dc, 1, 1, highlight);
  line(dc, R - 1, T, R - 1, B - 1);
  GDI_LineTo(dc, L - 1, B - 1);
}

void UTIL_Button(GdiDC* dc, GdiRect rect, int pressed) {
  GDI_Rectangle(dc, rect.left, rect.top, rect.right, rect.bottom);
  GdiColor highlight, shadow;
  UTIL_3DShades(pressed, dc->fillColor, &highlight, &shadow);
  // The inset of 1 leaves the outline drawn by GDI_Rectangle visible.
  UTIL_ShadeRect(dc, &rect, highlight, shadow, 1);
}
