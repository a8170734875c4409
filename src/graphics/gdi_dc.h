// Device contexts, drawing state, rectangle helpers and the clipped pixel and
// span primitives every shape, text and bitmap is built on.
#pragma once

#include <cstdint>

#include "graphics/gdi_font.h"

// RGB565 colour. As a fill or glyph background 0xFFFF means "none", so opaque
// white is written 0xFFDF; the value 1 is the key of the gradient layer.
using GdiColor = uint16_t;
constexpr GdiColor GDI_NONE = 0xFFFF;
constexpr GdiColor GDI_WHITE = 0xFFDF;

// Rectangles passed to and returned by calls are right/bottom exclusive; the
// context stores its bounds and clip inclusive.
struct GdiRect {
  int16_t left, top, right, bottom;
};

struct GdiPoint {
  int16_t x, y;
};

struct GdiDC;
struct GdiDIB;

// Raster operation applied to one 32-bit page word D under mask M with source S.
using RopFunc = uint32_t (*)(uint32_t d, uint32_t s, uint32_t m);

// The display driver's eight operations, in slot order.
struct VdrOps {
  int (*Init)(GdiDC* dc);
  int16_t (*Ioctl)(GdiDC* dc, int request, int value);
  int (*SetPixel)(GdiDC* dc, int x, int y, GdiColor colour);
  int (*GetPixel)(GdiDC* dc, int x, int y);
  void (*ScanLine)(GdiDC* dc, int x, int y, int count, GdiColor colour);
  void (*CreateDIB)(GdiDC* dc, int x, int y, int w, int h, GdiDIB* dib);
  void (*WriteDIB)(GdiDC* dc, int x, int y, int w, int h, int sx, int sy, GdiDIB* dib);
  void (*Close)(GdiDC* dc);
};

struct GdiDC {
  GdiRect bounds;          // inclusive: 0, 0, width - 1, height - 1
  GdiRect clip;            // inclusive; an empty clip is stored as 0, 0, -1, -1
  uint16_t bitsPerPixel;   // 16
  int16_t penColor;
  uint16_t penWidth;
  int16_t penStyle;        // 0 none, 1 solid, 2 dotted, 3 dashed, 4 dotted over fill colour
  uint8_t dashPattern;     // 0xAA styles 2 and 4, 0xC7 style 3, 0xFF otherwise
  uint8_t dashBit;         // pattern bit of the next pixel, 0x80 .. 0x01
  uint16_t fillColor;
  int16_t textColor;
  int16_t textAlign;
  GdiTextCallBk textCallBk;
  uint32_t callBkUser;
  GdiFont font;            // the selected font
  uint8_t gradientMode;    // 0-4
  uint16_t endColor;
  int16_t curX, curY;      // current position
  GdiRect outer;           // scratch of the shapes: outer edge of the pen band
  GdiRect inner;           // scratch: inner edge of the pen band
  GdiRect centre;          // scratch: left centre x, top centre y, right centre x, bottom centre y
  VdrOps ops;
  uint16_t* pixels;        // first pixel of the context's page; null: no page
  int16_t index;           // 0 display, 1-5 copies, 255 memory context
  int16_t rop;             // raster operation code 1-7
  RopFunc ropFunc;
};

extern GdiDC displayDC, display2DC, display3DC, display4DC, display5DC, display6DC, memoryDC;

// Contexts.
int GDI_Init();
GdiDC* GDI_GetDisplayDC();
GdiDC* GDI_CreateDC(int reserved, int type);
GdiDC* GDI_CreateCompDC(GdiDC* source);
GdiDC* GDI_DeleteDC(GdiDC* dc);
int GDI_Close();
// Every context cleared, as before the first Init (no page, no operations).
void GDI_ResetState();

// Rectangle helpers (exclusive right and bottom).
void GDI_SetRect(GdiRect* rect, int left, int top, int right, int bottom);
GdiRect* GDI_NormalizeRect(GdiRect* rect);
void GDI_InflateRect(GdiRect* rect, int dx, int dy);
void GDI_DeflateRect(GdiRect* rect, int dx, int dy);
int GDI_IntersectRect(GdiRect* dst, const GdiRect* a, const GdiRect* b);
void GDI_UnionRect(GdiRect* dst, const GdiRect* a, const GdiRect* b);
int GDI_PtInRect(const GdiRect* rect, int x, int y);

// State setters.
int GDI_SetClipRect(GdiDC* dc, const GdiRect* rect, GdiRect* previous);
int GDI_SetROP(GdiDC* dc, int code);
GdiDC* GDI_SetPen(GdiDC* dc, int style, int width, GdiColor colour);
void GDI_SetGradient(GdiDC* dc, int mode);
GdiColor GDI_SetTextColor(GdiDC* dc, GdiColor colour);
GdiColor GDI_SetFillColor(GdiDC* dc, GdiColor colour);
GdiColor GDI_SetEndColor(GdiDC* dc, GdiColor colour);
int GDI_MoveTo(GdiDC* dc, int x, int y);

// Clipped pixel primitives.
int GDI_SetPixel(GdiDC* dc, int x, int y, GdiColor colour);
int GDI_GetPixel(GdiDC* dc, int x, int y);
void GDI_ScanLine(GdiDC* dc, int y, int x1, int x2, GdiColor colour);
