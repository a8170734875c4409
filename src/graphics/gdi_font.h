// Bitmap fonts and text output.
#pragma once

#include <cstdint>

struct GdiDC;
struct GdiDIB;
struct GdiRect;

// Stored font record: 112 bytes of header (little-endian) followed by the glyph
// data. The same layout serves the built-in fonts and the user fonts inside the
// downloaded font table.
constexpr uint32_t GDI_FONT_HEADER = 112;

// A font as the library uses it: the header fields read out of the stored
// record, and the glyph data that follows it.
struct GdiFont {
  char name[64];
  int32_t ascent;       // rows above the base line
  int32_t descent;      // glyph height = ascent + descent
  int32_t leading1;
  int32_t leading2;
  int32_t maxWidth;
  int32_t avgWidth;     // equal to maxWidth for a fixed-pitch font
  int32_t reserved[2];
  int32_t firstChar;
  int32_t lastChar;
  int32_t defaultChar;  // drawn for codes outside firstChar..lastChar
  int32_t bytesPerRow;
  const uint8_t* glyphs;  // glyph data (first character's slot)
  uint32_t glyphBytes;    // bytes of glyph data known to be present
};

// Built-in font images in the stored layout (graphics/fonts_builtin.cpp).
extern const uint8_t fix5x7Font[];
extern const uint8_t arial16Font[];
extern const uint8_t arial24Font[];
extern const uint8_t arial34Font[];
extern const uint8_t arial47Font[];
extern const uint8_t arial66Font[];
extern const uint8_t sysfontFont[];
extern const uint32_t fix5x7FontSize, arial16FontSize, arial24FontSize, arial34FontSize,
    arial47FontSize, arial66FontSize, sysfontFontSize;

// Text alignment codes.
enum GdiTextAlign : int16_t {
  GDI_TA_LEFT = 0,
  GDI_TA_RIGHT = 1,
  GDI_TA_CENTER = 2,
  GDI_TA_VERTICAL = 3,
  GDI_TA_UP = 4,
  GDI_TA_DOWN = 5,
  GDI_TA_CURRENT = 6,
};

// Per-glyph callback: character code, the glyph bitmap about to be drawn (its
// colours may be changed), the user word, and the glyph's width.
using GdiTextCallBk = void (*)(int code, GdiDIB* glyph, uint32_t user, int width);

// Reads a stored font record of `size` bytes into `font`. Returns 1 when the
// header is sane and every glyph of first..last lies inside the record, else 0.
int GDI_LoadFont(GdiFont* font, const uint8_t* record, uint32_t size);

int GDI_SelectFont(GdiDC* dc, int number, int* maxWidth, int* height);
const uint8_t* GDI_GetFontChar(const GdiFont* font, int code, int* width);
int GDI_SetTextAlign(GdiDC* dc, int code);
void GDI_SetTextCallBk(GdiDC* dc, GdiTextCallBk callback, uint32_t user);

int GDI_ByteTextOut(GdiDC* dc, int x, int y, const char* string);
int GDI_WordTextOut(GdiDC* dc, int x, int y, const uint16_t* string);
int GDI_TextOut(GdiDC* dc, int x, int y, const void* string);

int GDI_RectByteTextOut(GdiDC* dc, int flags, const GdiRect* rect, const char* text);
int GDI_RectWordTextOut(GdiDC* dc, int flags, const GdiRect* rect, const uint16_t* text);
int GDI_RectTextOut(GdiDC* dc, int flags, const GdiRect* rect, const void* text);

void GDI_ByteTextExtent(GdiDC* dc, const char* string, int* width, int* height);
void GDI_WordTextExtent(GdiDC* dc, const uint16_t* string, int* width, int* height);
void GDI_GetTextExtent(GdiDC* dc, const char* string, int* width, int* height);
void GDI_GetTextnWidth(GdiDC* dc, const char* string, int* width, int n);

// Outputs height, ascent, descent, leading 1, leading 2, average and maximum
// width (seven 16-bit values); returns the ascent.
int GDI_GetTextMetrics(GdiDC* dc, int16_t* metrics);
