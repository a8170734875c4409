// Fonts and text output: built-in and user fonts, alignment, multi-line text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/vdr.h"
#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_font.h"
#include "hmi/pgm.h"
#include "support/gfx.h"

namespace {

constexpr uint16_t kPaper = 0x8410;
constexpr uint16_t kInk = 0x0000;
constexpr uint16_t kBack = 0x07E0;

// Inclusive bounding box: left, top, right, bottom.
struct Box {
  int l, t, r, b;
  bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Box& x) {
  return os << "{" << x.l << ", " << x.t << ", " << x.r << ", " << x.b << "}";
}

class GdiFontTest : public GfxTest {
 protected:
  void SetUp() override {
    GfxTest::SetUp();
    clearPage(kPaper);
    GDI_SetTextColor(dc_, kInk);
    GDI_SetFillColor(dc_, kBack);
  }
  // Bounding box of the pixels that are not paper.
  void box(int& l, int& t, int& r, int& b) const {
    l = t = 1 << 20;
    r = b = -1;
    for (int y = 0; y < VDR_ScreenHeight(); ++y)
      for (int x = 0; x < VDR_ScreenWidth(); ++x)
        if (px(x, y) != kPaper) {
          l = std::min(l, x);
          r = std::max(r, x);
          t = std::min(t, y);
          b = std::max(b, y);
        }
  }
  Box box() const {
    Box x;
    box(x.l, x.t, x.r, x.b);
    return x;
  }
};

TEST_F(GdiFontTest, BuiltInFonts) {
  struct Case {
    int number;
    const char* name;
    int ascent, descent, lead1, lead2, maxW, avgW, first, bpr;
  } cases[] = {
      {0, "5x7 Font", 8, 2, 1, 0, 6, 6, 8, 1},        {1, "San Seirf 10", 13, 3, 3, 0, 14, 7, 31, 2},
      {2, "Unnamed", 19, 5, 3, 1, 21, 11, 31, 3},     {3, "Unnamed", 27, 6, 4, 1, 30, 16, 31, 4},
      {4, "San Serif 30", 38, 9, 6, 1, 43, 22, 30, 6}, {5, "San Serif 40", 53, 13, 8, 2, 59, 31, 30, 8},
      {32, "sysFont", 20, 5, 5, 0, 13, 13, 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    int w = 0, h = 0;
    ASSERT_EQ(GDI_SelectFont(dc_, c.number, &w, &h), 1);
    const GdiFont& f = dc_->font;
    EXPECT_STREQ(f.name, c.name);
    EXPECT_EQ(w, c.maxW);
    EXPECT_EQ(h, c.ascent + c.descent);
    EXPECT_EQ(f.leading1, c.lead1);
    EXPECT_EQ(f.leading2, c.lead2);
    EXPECT_EQ(f.avgWidth, c.avgW);
    EXPECT_EQ(f.firstChar, c.first);
    EXPECT_EQ(f.lastChar, 255);
    EXPECT_EQ(f.defaultChar, 31);
    EXPECT_EQ(f.bytesPerRow, c.bpr);
    int16_t m[7];
    EXPECT_EQ(GDI_GetTextMetrics(dc_, m), c.ascent);
    EXPECT_EQ(m[0], c.ascent + c.descent);
    EXPECT_EQ(m[6], c.maxW);
    // Every glyph fits its font's maximum width.
    for (int code = c.first; code <= 255; ++code) {
      int gw;
      GDI_GetFontChar(&f, code, &gw);
      EXPECT_LE(gw, c.maxW) << code;
    }
  }
  GDI_SelectFont(dc_, 5, nullptr, nullptr);
  const uint8_t* five = dc_->font.glyphs;
  for (int n : {6, 7}) {
    GDI_SelectFont(dc_, n, nullptr, nullptr);
    EXPECT_EQ(dc_->font.glyphs, five);
  }
  // A negative number keeps the font and reports it.
  int w, h;
  EXPECT_EQ(GDI_SelectFont(dc_, -3, &w, &h), 1);
  EXPECT_EQ(h, 66);
  // No font table: user fonts are refused, the selection stays.
  EXPECT_EQ(GDI_SelectFont(dc_, 8, &w, &h), 0);
  EXPECT_EQ(dc_->font.glyphs, five);
}

TEST_F(GdiFontTest, AlignmentsAndLength) {
  // Right alignment: the last pixel of a 30-pixel string is at x.
  GDI_SetTextAlign(dc_, 1);
  EXPECT_EQ(GDI_ByteTextOut(dc_, 100, 50, "ABCDE"), 5);
  int l, t, r, b;
  EXPECT_EQ(box(), (Box{71, 50, 100, 59}));
  EXPECT_EQ(GDI_ByteTextOut(dc_, 100, 50, ""), 0);
  // Centred: starts at x - floor(W / 2).
  clearPage(kPaper);
  GDI_SetTextAlign(dc_, 2);
  GDI_ByteTextOut(dc_, 100, 50, "ABC");
  box(l, t, r, b);
  EXPECT_EQ(l, 91);
  EXPECT_EQ(r, 108);
  // Vertical: each glyph below the previous one.
  clearPage(kPaper);
  GDI_SetTextAlign(dc_, 3);
  GDI_ByteTextOut(dc_, 10, 10, "ABC");
  box(l, t, r, b);
  EXPECT_EQ(r - l + 1, 6);
  EXPECT_EQ(b - t + 1, 30);
  // At the current position, which then moves to the end of the text.
  clearPage(kPaper);
  GDI_SetTextAlign(dc_, 6);
  GDI_MoveTo(dc_, 200, 60);
  GDI_ByteTextOut(dc_, 0, 0, "AB");
  GDI_ByteTextOut(dc_, 0, 0, "C");
  EXPECT_EQ(dc_->curX, 218);
  EXPECT_EQ(dc_->curY, 60);
  box(l, t, r, b);
  EXPECT_EQ(l, 200);
  EXPECT_EQ(r, 217);
  // Codes above 6 draw nothing.
  clearPage(kPaper);
  GDI_SetTextAlign(dc_, 7);
  EXPECT_EQ(GDI_ByteTextOut(dc_, 10, 10, "A"), 0);
  box(l, t, r, b);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(GDI_SetTextAlign(dc_, 0), 7);
  // The text ends at a character of value 0 to 3; the extents measure to the 0.
  EXPECT_EQ(GDI_ByteTextOut(dc_, 10, 10, "AB\x02" "CD"), 2);
  int w, h;
  GDI_ByteTextExtent(dc_, "AB\x02" "CD", &w, &h);
  EXPECT_EQ(w, 30);
  EXPECT_EQ(h, 10);
  GDI_GetTextnWidth(dc_, "AB", &w, 5);
  EXPECT_EQ(w, 12);
  GDI_GetTextnWidth(dc_, "ABCDEF", &w, 3);
  EXPECT_EQ(w, 18);
  const uint16_t wide[] = {'A', 'B', 0};
  GDI_WordTextExtent(dc_, wide, &w, &h);
  EXPECT_EQ(w, 12);
}

TEST_F(GdiFontTest, DefaultGlyphAndTransparentText) {
  GDI_ByteTextOut(dc_, 10, 10, "\x07");
  GDI_ByteTextOut(dc_, 30, 10, "\x1F");
  EXPECT_EQ(art(10, 10, 15, 19, kInk, kBack), art(30, 10, 35, 19, kInk, kBack));
  // Fill 0xFFFF: only the glyph's own pixels change.
  clearPage(kPaper);
  GDI_SetFillColor(dc_, 0xFFFF);
  GDI_SelectFont(dc_, 1, nullptr, nullptr);
  GDI_ByteTextOut(dc_, 10, 10, "Hello");
  int ink = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 80; ++x) {
      EXPECT_TRUE(px(x, y) == kPaper || px(x, y) == kInk);
      ink += px(x, y) == kInk;
    }
  EXPECT_GT(ink, 40);
}

// Rotated glyphs turn their whole stored cell: font 0 is 6 pixels wide in
// one byte per row, so each cell is 8 wide and the fill covers all of it,
// while the next glyph starts 6 pixels further on.
TEST_F(GdiFontTest, RotatedText) {
  GDI_SelectFont(dc_, 0, nullptr, nullptr);
  GDI_SetTextAlign(dc_, 4);  // upwards from y: rows become columns to the right of x
  GDI_ByteTextOut(dc_, 100, 200, "AB");
  EXPECT_EQ(box(), (Box{100, 187, 109, 200}));
  clearPage(kPaper);
  GDI_SetTextAlign(dc_, 5);  // downwards: columns to the left of x
  GDI_ByteTextOut(dc_, 100, 200, "AB");
  EXPECT_EQ(box(), (Box{91, 200, 100, 213}));
  // A lone glyph's cell is covered whole: no paper shows inside it.
  clearPage(kPaper);
  GDI_ByteTextOut(dc_, 100, 200, "I");
  for (int y = 200; y <= 207; ++y)
    for (int x = 91; x <= 100; ++x) EXPECT_NE(px(x, y), kPaper) << x << "," << y;
  // Only two-colour bitmaps turn.
  GdiDIB d{};
  d.bitsPerPixel = 16;
  EXPECT_EQ(GDI_RotateC2DIB(dc_, &d, 0, 0, 16), 0);
}

TEST_F(GdiFontTest, MultiLineTextInRectangles) {
  GDI_SelectFont(dc_, 1, nullptr, nullptr);  // 16 pixels high
  const char text[] = "\x02" "AB\0CD";
  GdiRect rect{0, 0, 100, 40};
  int w, h, w2;
  GDI_ByteTextExtent(dc_, "AB", &w, &h);
  GDI_ByteTextExtent(dc_, "CD", &w2, &h);
  EXPECT_EQ(GDI_RectByteTextOut(dc_, 0x14, &rect, text + 1), 1);
  EXPECT_EQ(dc_->textAlign, 2);
  int l, t, r, b;
  box(l, t, r, b);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(b, 31);
  EXPECT_EQ(l, 50 - std::max(w, w2) / 2);
  struct Case {
    int flags;
    int top;
  } cases[] = {{0x20, 4}, {0x00, 8}, {0x11, 0}};
  for (const Case& c : cases) {
    clearPage(kPaper);
    GDI_RectByteTextOut(dc_, c.flags, &rect, text + 1);
    box(l, t, r, b);
    EXPECT_EQ(t, c.top) << c.flags;
    EXPECT_EQ(b, c.top + 31) << c.flags;
  }
  EXPECT_EQ(l, 0);  // flag 1: left
  // 16-bit text of the same form.
  PGM_UnicodePresent = 1;
  const uint16_t words[] = {2, 'A', 'B', 0, 'C', 'D', 0};
  clearPage(kPaper);
  GDI_RectTextOut(dc_, 0x12, &rect, words + 1);
  box(l, t, r, b);
  EXPECT_EQ(r, 99);
  EXPECT_EQ(b, 31);
}

// A user font table: the count, one offset per font from byte 16, each
// leading to a stored font record.
std::vector<uint8_t> fontRecord(int first, int last, int bpr, bool fixed, int glyphs) {
  Bytes f;
  f.str("user").fill(60, 0);
  f.u32(3).u32(1).u32(0).u32(0).u32(8).u32(fixed ? 8 : 5).u32(0).u32(0);
  f.u32(static_cast<uint32_t>(first)).u32(static_cast<uint32_t>(last)).u32(static_cast<uint32_t>(first)).u32(static_cast<uint32_t>(bpr));
  for (int g = 0; g < glyphs; ++g) {
    if (!fixed) f.u8(static_cast<uint8_t>(3 + g));
    for (int row = 0; row < 4; ++row) f.u8(static_cast<uint8_t>(row == g % 4 ? 0xFF : 0x00)).fill(static_cast<size_t>(bpr - 1), 0);
  }
  return f.vec();
}

TEST_F(GdiFontTest, UserFontsAreCheckedAgainstTheTable) {
  std::vector<uint8_t> good = fontRecord('A', 'C', 1, true, 3);
  std::vector<uint8_t> prop = fontRecord('A', 'C', 1, false, 3);
  std::vector<uint8_t> shortRange = fontRecord('A', 'Z', 1, true, 3);  // claims 26 glyphs, holds 3
  Bytes table;
  uint32_t n = 5;
  uint32_t at = 16 + 4 * n;
  std::vector<uint32_t> offsets = {at, at + static_cast<uint32_t>(good.size()),
                                   at + static_cast<uint32_t>(good.size() + prop.size()), 0x7FFFFFF0u, 10};
  table.u32(n).fill(12, 0);
  for (uint32_t o : offsets) table.u32(o);
  table.raw(good).raw(prop).raw(shortRange);
  pPGM_Fonts = table.data();
  PGM_FontsSize = static_cast<uint32_t>(table.size());

  int w, h;
  ASSERT_EQ(GDI_SelectFont(dc_, 8, &w, &h), 1);
  EXPECT_EQ(h, 4);
  EXPECT_EQ(w, 8);
  GDI_ByteTextOut(dc_, 0, 0, "BZ");  // Z is outside A..C: the default glyph (A)
  EXPECT_EQ(art(0, 0, 15, 3, kInk, kBack),
            (std::vector<std::string>{"........########", "########........", "................", "................"}));
  ASSERT_EQ(GDI_SelectFont(dc_, 9, &w, &h), 1);
  int gw;
  GDI_GetFontChar(&dc_->font, 'C', &gw);
  EXPECT_EQ(gw, 5);
  const uint8_t* before = dc_->font.glyphs;
  for (int bad : {10, 11, 12, 13, 40}) {
    EXPECT_EQ(GDI_SelectFont(dc_, bad, &w, &h), 0) << bad;
    EXPECT_EQ(dc_->font.glyphs, before);
  }
  // A table cut short: its offsets may not lead past its end.
  PGM_FontsSize = at + 50;
  EXPECT_EQ(GDI_SelectFont(dc_, 8, &w, &h), 0);
  PGM_FontsSize = 20;
  EXPECT_EQ(GDI_SelectFont(dc_, 8, &w, &h), 0);
  // With 16-bit text the record starts 64 bytes after the offset.
  Bytes wide;
  wide.u32(1).fill(12, 0).u32(20).fill(64, 0xEE).raw(good);
  pPGM_Fonts = wide.data();
  PGM_FontsSize = static_cast<uint32_t>(wide.size());
  EXPECT_EQ(GDI_SelectFont(dc_, 8, &w, &h), 0);
  PGM_UnicodePresent = 1;
  EXPECT_EQ(GDI_SelectFont(dc_, 8, &w, &h), 1);
  EXPECT_STREQ(dc_->font.name, "user");
}

// Ascent and descent are each checked before they are added: two large
// stored values must not overflow the height; the width is bounded too.
TEST_F(GdiFontTest, UserFontsWithHugeMetricsAreRefused) {
  std::vector<uint8_t> good = fontRecord('A', 'C', 1, true, 3);
  GdiFont f{};
  ASSERT_EQ(GDI_LoadFont(&f, good.data(), static_cast<uint32_t>(good.size())), 1);
  auto put = [](std::vector<uint8_t>& r, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0x7FFFFFFFu, 1}, {1, 0x7FFFFFFFu}, {0x40000000u, 0x40000000u}, {0x7FFF, 1}, {0x8000, 0}};
  for (auto [ascent, descent] : cases) {
    std::vector<uint8_t> r = good;
    put(r, 64, ascent);
    put(r, 68, descent);
    EXPECT_EQ(GDI_LoadFont(&f, r.data(), static_cast<uint32_t>(r.size())), 0) << ascent << " " << descent;
  }
  // The maximum width is a 16-bit metric: a larger one is no font, and the
  // widths of a line are never summed past an int.
  for (uint32_t width : {0x8000u, 0x7FFFFFFFu}) {
    std::vector<uint8_t> r = good;
    put(r, 80, width);  // maximum and average width: a fixed-pitch font
    put(r, 84, width);
    EXPECT_EQ(GDI_LoadFont(&f, r.data(), static_cast<uint32_t>(r.size())), 0) << width;
  }
}

struct Seen {
  std::string codes;
  int widths = 0;
};
Seen g_seen;

void recolour(int code, GdiDIB* glyph, uint32_t user, int width) {
  g_seen.codes += static_cast<char>(code);
  g_seen.widths += width;
  if (code == 'B') glyph->foreground = static_cast<GdiColor>(user);
}

TEST_F(GdiFontTest, GlyphCallback) {
  g_seen = Seen{};
  GDI_SetTextCallBk(dc_, recolour, 0xF800);
  GDI_ByteTextOut(dc_, 0, 0, "ABA");
  EXPECT_EQ(g_seen.codes, "ABA");
  EXPECT_EQ(g_seen.widths, 18);
  int red = 0, black = 0;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 18; ++x) {
      red += (x >= 6 && x < 12 && px(x, y) == 0xF800);
      black += (x >= 12 && px(x, y) == kInk);
      if (x < 6 || x >= 12) {
        EXPECT_NE(px(x, y), 0xF800);
      }
    }
  EXPECT_GT(red, 5);
  EXPECT_GT(black, 5);
  GDI_SetTextCallBk(dc_, nullptr, 0);
  g_seen = Seen{};
  GDI_ByteTextOut(dc_, 0, 0, "A");
  EXPECT_EQ(g_seen.codes, "");
}

}  // namespace
