// Fonts and text output.
#include "graphics/gdi_font.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/base/bytes.h"
#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_dc.h"
#include "core/tables/text_views.h"

namespace {

// Reads stored bitmap font records, places one in the drawing context, and draws or measures text
// with it. The text output calls end in textOut, which looks up each character's rows, wraps them
// in a one-bit GdiDIB, lets the context's callback change it, and passes it to the bitmap code.
// The rectangle calls place a block of lines and run textOut once per line. Font, alignment,
// colours and callback live in the GdiDC, so a font must be selected before text can appear; a
// font without glyph data draws nothing.
int32_t getInt(const uint8_t* p) { return static_cast<int32_t>(UTIL_GetDword(p)); }

// Decides the slot layout as well as the pitch: slotSize and GDI_GetFontChar both rely on it to
// know whether a width byte precedes the rows.
bool isFixed(const GdiFont* f) { return f->avgWidth == f->maxWidth; }

int glyphHeight(const GdiFont* f) { return f->ascent + f->descent; }

// Bytes per character: a proportional font 16 rows high with 2 bytes per row takes 1 + 16 * 2 =
// 33, a fixed one 32.
uint32_t slotSize(const GdiFont* f) {
  return (isFixed(f) ? 0u : 1u) + static_cast<uint32_t>(glyphHeight(f)) * static_cast<uint32_t>(f->bytesPerRow);
}

// The built-in fonts, read once from their stored images.
const GdiFont* builtin(int number) {
  static GdiFont fonts[7];
  static bool loaded = false;
  if (!loaded) {
    const uint8_t* images[7] = {fix5x7Font, arial16Font, arial24Font, arial34Font,
                                arial47Font, arial66Font, sysfontFont};
    const uint32_t sizes[7] = {fix5x7FontSize, arial16FontSize, arial24FontSize, arial34FontSize,
                               arial47FontSize, arial66FontSize, sysfontFontSize};
    // A rejected image leaves its static entry zeroed, with null glyphs, which textOut treats as
    // nothing to draw.
    for (int i = 0; i < 7; ++i) GDI_LoadFont(&fonts[i], images[i], sizes[i]);
    loaded = true;
  }
  if (number >= 0 && number <= 4) return &fonts[number];
  // Numbers 5 to 7 share one font.
  if (number >= 5 && number <= 7) return &fonts[5];
  if (number == 32) return &fonts[6];
  return nullptr;
}

// User font n (8 and up) of the downloaded font table, checked against the table.
bool userFont(int number, GdiFont* out) {
  const uint8_t* table = pPGM_Fonts;
  uint64_t size = PGM_FontsSize;
  if (table == nullptr || size < 16) return false;
  // The caller must pass 8 or more, or the index would wrap. The sums below are 64-bit, so large
  // table values cannot wrap past the size checks.
  uint64_t index = static_cast<uint64_t>(number - 8);
  uint64_t count = UTIL_GetDword(table);
  if (index >= count) return false;
  // Offsets are 4 bytes each after a 16-byte head: font 10 has index 2 and its offset at byte 24.
  uint64_t entry = 16 + 4 * index;
  if (entry + 4 > size) return false;
  uint64_t offset = UTIL_GetDword(table + entry);
  if (PGM_UnicodePresent) offset += 64;
  if (offset >= size) return false;
  // The record's own length is not known here, so the rest of the table is given as its size and
  // GDI_LoadFont checks the glyphs against that.
  return GDI_LoadFont(out, table + offset, static_cast<uint32_t>(size - offset)) == 1;
}

template <typename Ch>
unsigned code(Ch c) {
  // Going through the unsigned type of the same width keeps a signed char of 0xE9 at 233 instead
  // of a huge value.
  return static_cast<unsigned>(static_cast<std::make_unsigned_t<Ch>>(c));
}

// Length of a text up to its first character of value 0 to 3.
template <typename Ch>
int textLength(const Ch* s) {
  int n = 0;
  while (code(s[n]) > 3) ++n;
  return n;
}

void initGlyph(GdiDC* dc, GdiDIB* dib, const uint8_t* rows) {
  const GdiFont* f = &dc->font;
  // Describes the whole stored cell, padding included; the glyph's own width goes to the draw call
  // separately. GDI_LoadFont caps bytesPerRow at 4095, so the width is at most 32760 and fits 16
  // bits.
  dib->width = static_cast<int16_t>(f->bytesPerRow * 8);
  dib->height = static_cast<int16_t>(glyphHeight(f));
  dib->xOrigin = 0;
  dib->bytesPerRow = static_cast<int16_t>(f->bytesPerRow);
  dib->packedLength = glyphHeight(f) * f->bytesPerRow;
  dib->packing = DIB_RAW;
  dib->bitsPerPixel = 1;
  dib->foreground = static_cast<GdiColor>(dc->textColor);
  dib->background = dc->fillColor;
  dib->keyColor = 0;
  dib->flags = 0;
  dib->data = rows;
}

// Draws one glyph cell w x h at (x, y) when it can touch the clip. The pen
// position runs on in 64 bits: a text far longer than the screen walks past
// every coordinate without wrapping round, and its far glyphs cost nothing.
void drawGlyph(GdiDC* dc, int64_t x, int64_t y, int w, int h, GdiDIB* dib) {
  // The cell's right and bottom ends are exclusive: x = -8 with w = 8 ends at 0 and is skipped for
  // a clip starting at 0. Past this test the position is close to the clip, so narrowing to int
  // loses nothing.
  if (x > dc->clip.right || x + w <= dc->clip.left || y > dc->clip.bottom || y + h <= dc->clip.top) return;
  GDI_WriteDIB(dc, static_cast<int>(x), static_cast<int>(y), w, h, dib, 0, 0);
}

// The same for a glyph turned a quarter turn at (x, y): upwards (16) its
// rows become columns rightwards from x and its columns rows upwards from y;
// downwards, columns leftwards and rows downwards.
void drawTurnedGlyph(GdiDC* dc, int64_t x, int64_t y, GdiDIB* dib, int direction) {
  const bool up = direction == 16;
  // Both edges are inclusive, hence the 1: a cell 16 rows high at x = 100 covers columns 100 to
  // 115 upwards and 85 to 100 downwards.
  int64_t left = up ? x : x - dib->height + 1, right = up ? x + dib->height - 1 : x;
  int64_t top = up ? y - dib->width + 1 : y, bottom = up ? y : y + dib->width - 1;
  if (left > dc->clip.right || right < dc->clip.left || top > dc->clip.bottom || bottom < dc->clip.top) return;
  GDI_RotateC2DIB(dc, dib, static_cast<int>(x), static_cast<int>(y), direction);
}

template <typename Ch>
int textOut(GdiDC* dc, int x0, int y0, const Ch* s) {
  int align = dc->textAlign;
  if (align < 0 || align > 6 || s == nullptr) return 0;
  const GdiFont* f = &dc->font;
  if (f->glyphs == nullptr) return 0;
  int len = textLength(s);
  int h = glyphHeight(f);
  GdiDIB dib;
  int w;
  int64_t x = x0, y = y0;

  if (align == GDI_TA_RIGHT) {
    if (len == 0) return 0;
    // x0 is the last column of the text, so the running edge starts one past it: with x0 = 99 and
    // a glyph 8 wide, the glyph covers 92 to 99. Glyphs are drawn last to first, and the callback
    // sees them in that order.
    int64_t right = x + 1;
    for (int i = len - 1; i >= 0; --i) {
      const uint8_t* rows = GDI_GetFontChar(f, static_cast<int>(code(s[i])), &w);
      initGlyph(dc, &dib, rows);
      if (dc->textCallBk) dc->textCallBk(static_cast<int>(code(s[i])), &dib, dc->callBkUser, w);
      right -= w;
      drawGlyph(dc, right, y, w, h, &dib);
    }
    return len;
  }
  // Centring needs the full width first, so the text is walked twice; a total of 41 moves the
  // start left by 20, and the common loop below then draws rightwards.
  if (align == GDI_TA_CENTER) {
    int64_t total = 0;  // widths come from the font table: summed wide
    for (int i = 0; i < len; ++i) {
      GDI_GetFontChar(f, static_cast<int>(code(s[i])), &w);
      total += w;
    }
    x -= total / 2;
  }
  // The stored position replaces the x0 and y0 arguments.
  if (align == GDI_TA_CURRENT) {
    x = dc->curX;
    y = dc->curY;
  }
  for (int i = 0; i < len; ++i) {
    int c = static_cast<int>(code(s[i]));
    const uint8_t* rows = GDI_GetFontChar(f, c, &w);
    // The descriptor is refilled for each glyph, so colours changed by the callback affect that
    // glyph alone. The callback also runs for glyphs that the clip test then skips.
    initGlyph(dc, &dib, rows);
    if (dc->textCallBk) dc->textCallBk(c, &dib, dc->callBkUser, w);
    if (align == GDI_TA_UP || align == GDI_TA_DOWN) {
      // The whole stored cell (bytes per row x 8 wide) turns, so an opaque
      // fill covers it; the next glyph starts one glyph width further on.
      drawTurnedGlyph(dc, x, y, &dib, align == GDI_TA_UP ? 16 : 32);
      y += align == GDI_TA_UP ? -w : w;
      continue;
    }
    drawGlyph(dc, x, y, w, h, &dib);
    if (align == GDI_TA_VERTICAL) y += h;
    else x += w;
  }
  // Only x has moved, so curY stays; the clamp keeps a very long text from wrapping the 16-bit
  // position.
  if (align == GDI_TA_CURRENT) dc->curX = static_cast<int16_t>(std::clamp<int64_t>(x, INT16_MIN, INT16_MAX));
  return len;
}

template <typename Ch>
int rectTextOut(GdiDC* dc, int flags, const GdiRect* rect, const Ch* text) {
  if (rect == nullptr || text == nullptr) return 1;
  // The line count is stored in the character just before the text, so the pointer must have a
  // readable element in front of it.
  int lines = static_cast<int>(code(text[-1]));
  int h = glyphHeight(&dc->font);
  int top = rect->top, bottom = rect->bottom, left = rect->left, right = rect->right;
  int y;
  if (flags & 0x10) {
    y = top;
  } else if (flags & 0x20) {
    // Rounds an odd leftover up while the text is smaller than the box: height 49 with two lines
    // of 16 leaves 17, giving an offset of 9. Text that fills or exceeds the box gets no extra
    // row.
    int c = lines * h < bottom - top ? 1 : 0;
    y = top + ((bottom - top + c) - lines * h) / 2;
  } else {
    y = bottom - lines * h;
  }
  // The right edge is exclusive, while right-aligned text wants its last column, hence right - 1.
  int x = (flags & 1) ? left : (flags & 2) ? right - 1 : left + (right - left) / 2;
  // Flag 1 gives 0 (left), 2 gives 1 (right) and 4 gives 2 (centre), matching the anchor chosen
  // above. The context keeps this alignment after the call.
  dc->textAlign = static_cast<int16_t>((flags >> 1) & 3);
  const Ch* p = text;
  for (int i = 0; i < lines; ++i) {
    int drawn = textOut(dc, x, y, p);
    y += h;
    // Steps over the line's characters and its one terminator; an empty line advances by one.
    p += drawn + 1;
  }
  return 1;
}

template <typename Ch>
void textExtent(GdiDC* dc, const Ch* s, int* width, int* height, int limit) {
  int64_t total = 0;
  int w;
  // Stops at 0 only, unlike textLength, so codes 1 to 3 are measured as characters. A null text
  // has width 0.
  for (int i = 0; s && i < limit && code(s[i]) != 0; ++i) {
    GDI_GetFontChar(&dc->font, static_cast<int>(code(s[i])), &w);
    total += w;
  }
  if (width) *width = static_cast<int>(std::min<int64_t>(total, INT32_MAX));
  if (height) *height = glyphHeight(&dc->font);
}

}  // namespace

int GDI_LoadFont(GdiFont* font, const uint8_t* record, uint32_t size) {
  if (record == nullptr || size < GDI_FONT_HEADER) return 0;
  GdiFont f;
  std::memcpy(f.name, record, sizeof f.name);
  // The stored name may fill all 64 bytes, so the last one is forced to end it.
  f.name[sizeof f.name - 1] = 0;
  f.ascent = getInt(record + 64);
  f.descent = getInt(record + 68);
  f.leading1 = getInt(record + 72);
  f.leading2 = getInt(record + 76);
  f.maxWidth = getInt(record + 80);
  f.avgWidth = getInt(record + 84);
  f.reserved[0] = getInt(record + 88);
  f.reserved[1] = getInt(record + 92);
  f.firstChar = getInt(record + 96);
  f.lastChar = getInt(record + 100);
  f.defaultChar = getInt(record + 104);
  f.bytesPerRow = getInt(record + 108);
  // Points into the record without copying, so the record must outlive the font and its copies in
  // contexts.
  f.glyphs = record + GDI_FONT_HEADER;
  f.glyphBytes = size - GDI_FONT_HEADER;
  // Every glyph of the code range, the default one among them, must lie
  // inside the record.
  if (f.ascent < 0 || f.descent < 0 || f.ascent > 0x7FFF || f.descent > 0x7FFF) return 0;
  if (f.ascent + f.descent <= 0 || f.ascent + f.descent > 0x7FFF) return 0;
  if (f.bytesPerRow <= 0 || f.bytesPerRow > 0xFFF || f.maxWidth < 0 || f.maxWidth > 0x7FFF) return 0;
  if (f.firstChar < 0 || f.lastChar < f.firstChar || f.lastChar > 0xFFFF) return 0;
  // GDI_GetFontChar substitutes this code without a further range check.
  if (f.defaultChar < f.firstChar || f.defaultChar > f.lastChar) return 0;
  // Codes 32 to 126 with 33-byte slots need 95 * 33 = 3135 bytes. The caller's font is written
  // only after this last check, so a failure leaves it unchanged.
  uint64_t need = static_cast<uint64_t>(f.lastChar - f.firstChar + 1) * slotSize(&f);
  if (need > f.glyphBytes) return 0;
  *font = f;
  return 1;
}

const uint8_t* GDI_GetFontChar(const GdiFont* font, int code, int* width) {
  if (font->glyphs == nullptr) {
    if (width) *width = 0;
    return nullptr;
  }
  if (code < font->firstChar || code > font->lastChar) code = font->defaultChar;
  // With first code 32 and 33-byte slots, code 65 starts at byte 33 * 33 = 1089.
  const uint8_t* slot = font->glyphs + static_cast<size_t>(code - font->firstChar) * slotSize(font);
  if (isFixed(font)) {
    if (width) *width = font->maxWidth;
    return slot;
  }
  // A proportional slot opens with its width in one byte, so the rows start one byte later.
  if (width) *width = slot[0];
  return slot + 1;
}

int GDI_SelectFont(GdiDC* dc, int number, int* maxWidth, int* height) {
  if (number >= 8 && number != 32) {
    GdiFont f;
    // Failure leaves the context's font and both outputs untouched.
    if (!userFont(number, &f)) return 0;
    dc->font = f;
  } else if (const GdiFont* f = builtin(number)) {
    dc->font = *f;
  }
  // A negative number matches no font: the current one stays, its sizes are reported and the
  // result is still 1.
  if (maxWidth) *maxWidth = dc->font.maxWidth;
  if (height) *height = glyphHeight(&dc->font);
  return 1;
}

int GDI_SetTextAlign(GdiDC* dc, int code) {
  int old = dc->textAlign;
  // Stored unchecked; textOut draws nothing for codes outside 0 to 6.
  dc->textAlign = static_cast<int16_t>(code);
  return old;
}

void GDI_SetTextCallBk(GdiDC* dc, GdiTextCallBk callback, uint32_t user) {
  dc->textCallBk = callback;
  dc->callBkUser = callback ? user : 0;
}

int GDI_ByteTextOut(GdiDC* dc, int x, int y, const char* string) { return textOut(dc, x, y, string); }
int GDI_WordTextOut(GdiDC* dc, int x, int y, const uint16_t* string) { return textOut(dc, x, y, string); }
int GDI_TextOut(GdiDC* dc, int x, int y, const void* string) {
  // The program's Unicode flag, not the caller, decides how the untyped text is read.
  if (PGM_UnicodePresent) return GDI_WordTextOut(dc, x, y, static_cast<const uint16_t*>(string));
  return GDI_ByteTextOut(dc, x, y, static_cast<const char*>(string));
}

int GDI_RectByteTextOut(GdiDC* dc, int flags, const GdiRect* rect, const char* text) {
  return rectTextOut(dc, flags, rect, text);
}
int GDI_RectWordTextOut(GdiDC* dc, int flags, const GdiRect* rect, const uint16_t* text) {
  return rectTextOut(dc, flags, rect, text);
}
int GDI_RectTextOut(GdiDC* dc, int flags, const GdiRect* rect, const void* text) {
  if (PGM_UnicodePresent) return GDI_RectWordTextOut(dc, flags, rect, static_cast<const uint16_t*>(text));
  return GDI_RectByteTextOut(dc, flags, rect, static_cast<const char*>(text));
}

void GDI_ByteTextExtent(GdiDC* dc, const char* string, int* width, int* height) {
  textExtent(dc, string, width, height, 0x7FFFFFFF);
}
void GDI_WordTextExtent(GdiDC* dc, const uint16_t* string, int* width, int* height) {
  textExtent(dc, string, width, height, 0x7FFFFFFF);
}
void GDI_GetTextExtent(GdiDC* dc, const char* string, int* width, int* height) {
  textExtent(dc, string, width, height, 0x7FFFFFFF);
}
void GDI_GetTextnWidth(GdiDC* dc, const char* string, int* width, int n) {
  // Measures at most n characters, fewer when the text ends first.
  textExtent(dc, string, width, nullptr, n);
}

int GDI_GetTextMetrics(GdiDC* dc, int16_t* metrics) {
  const GdiFont* f = &dc->font;
  if (metrics) {
    metrics[0] = static_cast<int16_t>(glyphHeight(f));
    metrics[1] = static_cast<int16_t>(f->ascent);
    metrics[2] = static_cast<int16_t>(f->descent);
    metrics[3] = static_cast<int16_t>(f->leading1);
    metrics[4] = static_cast<int16_t>(f->leading2);
    metrics[5] = static_cast<int16_t>(f->avgWidth);
    metrics[6] = static_cast<int16_t>(f->maxWidth);
  }
  return f->ascent;
}
