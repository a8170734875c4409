// Device contexts and drawing state.
#include "graphics/gdi_dc.h"

#include <algorithm>
#include <cstdint>

#include "devices/vdr.h"

// These statically allocated contexts hold the drawing state and the driver operations used by the
// shape, text and bitmap code. GDI_Init fills the display context and must succeed first, because
// the other contexts start as whole copies of it or of another context. The setters then change
// one context at a time, and the pixel and span primitives test its inclusive clip before calling
// the driver through its operation table.
GdiDC displayDC, display2DC, display3DC, display4DC, display5DC, display6DC, memoryDC;

namespace {

// Slot 0 is the display itself, so a context type serves directly as the index and a reset reaches
// all six.
GdiDC* const kCopies[6] = {&displayDC, &display2DC, &display3DC, &display4DC, &display5DC, &display6DC};

}  // namespace

// ---- Contexts ----------------------------------------------------------------

int GDI_Init() {
  GdiDC* dc = &displayDC;
  dc->ops = VdrOps{VDR_Init, VDR_Ioctl, VDR_SetPixel, VDR_GetPixel,
                   VDR_ScanLine, VDR_CreateDIB, VDR_WriteDIB, VDR_Close};
  dc->textCallBk = nullptr;
  dc->callBkUser = 0;
  // The operation table has to be filled before this call, and the clip is taken from the bounds
  // only afterwards. On failure the pen, colour and font defaults below stay unset.
  if (!dc->ops.Init(dc)) return 0;
  dc->clip = dc->bounds;
  dc->penStyle = 1;
  dc->penWidth = 1;
  dc->penColor = 0;
  dc->dashPattern = 0xFF;
  dc->dashBit = 0x80;
  dc->fillColor = GDI_WHITE;
  dc->textColor = 0;
  dc->textAlign = 0;
  dc->gradientMode = 0;
  dc->endColor = 0;
  dc->curX = dc->curY = 0;
  dc->index = 0;
  GDI_SelectFont(dc, 0, nullptr, nullptr);
  return 1;
}

GdiDC* GDI_GetDisplayDC() { return &displayDC; }

// Nothing is allocated: asking for the same type from 1 to 5 again overwrites that context with
// the display's present state, also for holders of the earlier pointer. Type 0 returns the live
// display context unchanged.
GdiDC* GDI_CreateDC(int reserved, int type) {
  if (reserved != 0 || type < 0 || type > 5) return nullptr;
  if (type == 0) return &displayDC;
  GdiDC* dc = kCopies[type];
  *dc = displayDC;
  dc->index = static_cast<int16_t>(type);
  dc->ops.Ioctl(dc, 4, type);
  return dc;
}

// There is one memory context, so a second call replaces the state of the first.
GdiDC* GDI_CreateCompDC(GdiDC* source) {
  memoryDC = *source;
  memoryDC.index = 255;
  memoryDC.ops.Ioctl(&memoryDC, 5, 0);
  return &memoryDC;
}

GdiDC* GDI_DeleteDC(GdiDC* dc) { return dc; }

int GDI_Close() {
  if (displayDC.ops.Close) displayDC.ops.Close(&displayDC);
  return 1;
}

void GDI_ResetState() {
  // This also nulls the operation tables, so GDI_Init must run again before anything is drawn.
  for (GdiDC* dc : kCopies) *dc = GdiDC{};
  memoryDC = GdiDC{};
}

// ---- Rectangle helpers ---------------------------------------------------------

void GDI_SetRect(GdiRect* rect, int left, int top, int right, int bottom) {
  rect->left = static_cast<int16_t>(left);
  rect->top = static_cast<int16_t>(top);
  rect->right = static_cast<int16_t>(right);
  rect->bottom = static_cast<int16_t>(bottom);
}

GdiRect* GDI_NormalizeRect(GdiRect* rect) {
  if (rect->right < rect->left) std::swap(rect->left, rect->right);
  if (rect->bottom < rect->top) std::swap(rect->top, rect->bottom);
  return rect;
}

void GDI_InflateRect(GdiRect* rect, int dx, int dy) {
  GDI_SetRect(rect, rect->left - dx, rect->top - dy, rect->right + dx, rect->bottom + dy);
}

// Deflating by more than half the size crosses the edges: 0..10 deflated by 6 gives 6..4, which
// GDI_IntersectRect treats as empty.
void GDI_DeflateRect(GdiRect* rect, int dx, int dy) {
  GDI_SetRect(rect, rect->left + dx, rect->top + dy, rect->right - dx, rect->bottom - dy);
}

// The edges are computed before dst is written, so dst may be a or b. Rectangles that merely touch
// count as empty.
int GDI_IntersectRect(GdiRect* dst, const GdiRect* a, const GdiRect* b) {
  int16_t left = std::max(a->left, b->left), right = std::min(a->right, b->right);
  if (left < right) {
    int16_t top = std::max(a->top, b->top), bottom = std::min(a->bottom, b->bottom);
    if (top < bottom) {
      *dst = GdiRect{left, top, right, bottom};
      return 1;
    }
  }
  *dst = GdiRect{0, 0, 0, 0};
  return 0;
}

// Empty rectangles get no special treatment: 0,0,0,0 joined with 10,10,20,20 gives 0,0,20,20.
void GDI_UnionRect(GdiRect* dst, const GdiRect* a, const GdiRect* b) {
  *dst = GdiRect{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                 std::max(a->bottom, b->bottom)};
}

int GDI_PtInRect(const GdiRect* rect, int x, int y) {
  return rect->left <= x && x < rect->right && rect->top <= y && y < rect->bottom ? 1 : 0;
}

// ---- State setters ----------------------------------------------------------------

int GDI_SetClipRect(GdiDC* dc, const GdiRect* rect, GdiRect* previous) {
  if (previous) {
    // The old clip is returned in exclusive form, so it can be passed back later to restore it; an
    // empty clip becomes 0,0,0,0 and turns empty again. It is written before rect is read, so the
    // two must not be the same object.
    GDI_SetRect(previous, dc->clip.left, dc->clip.top, dc->clip.right + 1, dc->clip.bottom + 1);
  }
  GdiRect want = *rect;
  // Exclusive to inclusive; a right or bottom of -32768 stays below every left.
  if (want.right > INT16_MIN) --want.right;
  if (want.bottom > INT16_MIN) --want.bottom;
  int ok = GDI_IntersectRect(&dc->clip, &want, &dc->bounds);
  // An empty clip admits no pixel at all.
  if (!ok) dc->clip = GdiRect{0, 0, -1, -1};
  return ok;
}

int GDI_SetROP(GdiDC* dc, int code) { return dc->ops.Ioctl(dc, 1, code); }

GdiDC* GDI_SetPen(GdiDC* dc, int style, int width, GdiColor colour) {
  dc->penStyle = static_cast<int16_t>(style);
  dc->penWidth = static_cast<uint16_t>(width);
  // The colour is stored signed, so 0xFFDF is held as -33 and needs a cast back to GdiColor before
  // it is compared or drawn.
  dc->penColor = static_cast<int16_t>(colour);
  // Bits are used from 0x80 downwards and wrap: 0xAA alternates single pixels, while 0xC7 repeats
  // as five pen pixels and three gap pixels.
  dc->dashPattern = (style == 2 || style == 4) ? 0xAA : style == 3 ? 0xC7 : 0xFF;
  dc->dashBit = 0x80;
  return dc;
}

void GDI_SetGradient(GdiDC* dc, int mode) { dc->gradientMode = static_cast<uint8_t>(mode); }

GdiColor GDI_SetTextColor(GdiDC* dc, GdiColor colour) {
  GdiColor old = static_cast<GdiColor>(dc->textColor);
  dc->textColor = static_cast<int16_t>(colour);
  return old;
}

GdiColor GDI_SetFillColor(GdiDC* dc, GdiColor colour) {
  GdiColor old = dc->fillColor;
  dc->fillColor = colour;
  return old;
}

GdiColor GDI_SetEndColor(GdiDC* dc, GdiColor colour) {
  GdiColor old = dc->endColor;
  dc->endColor = colour;
  return old;
}

int GDI_MoveTo(GdiDC* dc, int x, int y) {
  dc->curX = static_cast<int16_t>(x);
  dc->curY = static_cast<int16_t>(y);
  // GDI_LineTo does not restart the pattern, so dashes run on across joined lines until the next
  // move.
  dc->dashBit = 0x80;
  return 1;
}

// ---- Clipped pixel primitives -------------------------------------------------------

int GDI_SetPixel(GdiDC* dc, int x, int y, GdiColor colour) {
  // With the empty clip 0,0,-1,-1 this test rejects every coordinate.
  if (x < dc->clip.left || x > dc->clip.right || y < dc->clip.top || y > dc->clip.bottom) return -1;
  return dc->ops.SetPixel(dc, x, y, colour);
}

int GDI_GetPixel(GdiDC* dc, int x, int y) {
  if (x < dc->clip.left || x > dc->clip.right || y < dc->clip.top || y > dc->clip.bottom) return -1;
  return dc->ops.GetPixel(dc, x, y);
}

void GDI_ScanLine(GdiDC* dc, int y, int x1, int x2, GdiColor colour) {
  if (y < dc->clip.top || y > dc->clip.bottom || x2 < dc->clip.left || x1 > dc->clip.right) return;
  x1 = std::max<int>(x1, dc->clip.left);
  x2 = std::min<int>(x2, dc->clip.right);
  // Only a span passed in reversed order gets this far with its ends crossed.
  if (x2 < x1) return;
  // Both ends are inclusive, hence the + 1: -5..10 under a clip of 0..99 becomes 0..10, a count of
  // 11.
  dc->ops.ScanLine(dc, x1, y, x2 - x1 + 1, colour);
}
