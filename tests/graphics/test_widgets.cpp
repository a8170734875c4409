// 3D shades of a face colour.
#include <gtest/gtest.h>

#include "graphics/widgets.h"

namespace {

// Checks how the widget helpers derive shades from a face colour, then what the widgets really
// paint. The colour tests compare returned values; the pixel tests draw on the fixture's page and
// read back single pixels or the column runs of one colour in a row. Rectangles exclude their
// right and bottom edges, so 10 to 30 paints columns 10 to 29. The button test also checks which
// drawing settings survive a call, since the widgets work through the same device context as their
// caller.
TEST(WidgetsTest, ThreeDShadesByFaceBrightness) {
  struct Case {
    int pressed;
    GdiColor face, highlight, shadow;
    int result;
  } cases[] = {
      {0, 0xFFDF, 0xC638, 0x7BEF, 0},  // very bright
      {1, 0xFFDF, 0x7BEF, 0xC638, 1},
      {0, 0xC638, 0xFFDF, 0x630C, 0},  // bright: halved face as shadow
      {1, 0xC638, 0x630C, 0xFFDF, 1},
      {0, 0x0000, 0xFFDF, 0x7BEF, 1},  // dark
      {1, 0x0000, 0x7BEF, 0xFFDF, 1},
      // middle: red 12, green 40 (top bit set: 63), blue 4 doubled
      {0, static_cast<GdiColor>(12 << 11 | 40 << 5 | 4), static_cast<GdiColor>(24 << 11 | 63 << 5 | 8), 0, 0},
      {1, static_cast<GdiColor>(12 << 11 | 40 << 5 | 4), 0, static_cast<GdiColor>(24 << 11 | 63 << 5 | 8), 0},
  };
  // The halved shadow works channel by channel: 0xC638 is red 24, green 49, blue 24, which gives
  // 12, 24, 12, or 0x630C. Pressing swaps the two shades in each group. The result follows the
  // pressed flag for the bright faces, but stays 1 for the dark face and 0 for the middle one.
  for (const Case& c : cases) {
    // No case expects a shade of 1, so an output left unwritten fails; starting from 0 would hide
    // that in the middle cases.
    GdiColor hi = 1, sh = 1;
    EXPECT_EQ(UTIL_3DShades(c.pressed, c.face, &hi, &sh), c.result) << std::hex << c.face;
    EXPECT_EQ(hi, c.highlight) << std::hex << c.face << " " << c.pressed;
    EXPECT_EQ(sh, c.shadow) << std::hex << c.face << " " << c.pressed;
  }
}

}  // namespace

// ---- Colour helpers and widget pictures ----------------------------------------------

#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/util.h"
#include "support/gfx.h"

namespace {

TEST(WidgetsTest, BrightnessAndContrast) {
  EXPECT_EQ(UTIL_IsBright(0x07E0), 1);  // green 63
  EXPECT_EQ(UTIL_IsBright(0x001F), 0);  // blue ignored
  EXPECT_EQ(UTIL_IsBright(22 << 11), 1);
  EXPECT_EQ(UTIL_IsBright(21 << 11), 0);
  // Doubling black would leave it black, so it gets a light grey instead.
  EXPECT_EQ(UTIL_InvertIntensity(0x0000), 0xC638);
  EXPECT_EQ(UTIL_InvertIntensity(20 << 5), 31 << 5);           // green doubled, at most 31
  EXPECT_EQ(UTIL_InvertIntensity(0xF800), 15 << 11);           // bright: halved
  EXPECT_EQ(UTIL_InvertIntensity(17 << 11 | 9), 31 << 11 | 18);  // red's top bit set: 31
}

class WidgetPixels : public GfxTest {};

TEST_F(WidgetPixels, StringWidthIsTheWidestLine) {
  ASSERT_EQ(GDI_SelectFont(dc_, 0, nullptr, nullptr), 1);  // fixed, 6 pixels a character
  // The literal is split after \x02 because a and b are hex digits and would otherwise be read as
  // part of the escape.
  const char text[] = "\x02" "ab\0" "abcd\0";
  // The lines are 2 and 4 characters wide, and the wider one counts: 4 x 6 = 24.
  EXPECT_EQ(UTIL_StringWidth(dc_, text + 1), 24);
  const char none[] = "\x00" "ab\0";
  // The count before the text rules: with 0 lines the "ab" behind it is not measured.
  EXPECT_EQ(UTIL_StringWidth(dc_, none + 1), 0);
}

TEST_F(WidgetPixels, BezelRows) {
  clearPage(0x1234);
  UTIL_Bezel(dc_, GdiRect{10, 10, 30, 30});
  EXPECT_EQ(runs(10, 0x0000, 0, 40), "10-29");
  EXPECT_EQ(runs(29, 0x0000, 0, 40), "10-29");
  EXPECT_EQ(runs(11, 0xFFDF, 0, 40), "11-28");
  EXPECT_EQ(runs(28, 0x7BEF, 0, 40), "11-28");
  EXPECT_EQ(runs(12, 0x7BEF, 0, 40), "28");        // mitre on the top row
  EXPECT_EQ(runs(27, 0xFFDF, 0, 40), "11");        // mitre on the bottom row
  EXPECT_EQ(runs(13, 0x7BEF, 0, 40), "27-28");
  // Across the middle the 20 columns split into outline 1, highlight 3, face 12, shadow 3 and
  // outline 1.
  EXPECT_EQ(runs(15, 0xFFDF, 0, 40), "11-13");
  EXPECT_EQ(runs(15, 0xC638, 0, 40), "14-25");
  EXPECT_EQ(runs(15, 0x7BEF, 0, 40), "26-28");
  EXPECT_EQ(runs(15, 0x0000, 0, 40), "10,29");
}

TEST_F(WidgetPixels, HexNutCutsItsCorners) {
  clearPage(0x1234);
  UTIL_HexNut(dc_, GdiRect{100, 100, 200, 200});
  // w = 100: corner cut 29; first row from 129 to 170.
  EXPECT_EQ(runs(100, 0x0000, 90, 210), "129-170");
  EXPECT_EQ(runs(199, 0x0000, 90, 210), "129-170");
  // The outline steps out one column per row; at that rate the left edge goes from 129 on row 100
  // to 100 on row 129.
  EXPECT_EQ(runs(101, 0x0000, 90, 210), "128,171");
  EXPECT_EQ(runs(101, 0xFFDF, 90, 210), "129-170");
  EXPECT_EQ(runs(198, 0x7BEF, 90, 210), "129-170");
  EXPECT_EQ(runs(150, 0x0000, 90, 210), "100,199");  // the cut has run out: straight sides
  EXPECT_EQ(runs(150, 0xFFDF, 90, 210), "101-103");
  EXPECT_EQ(runs(150, 0x7BEF, 90, 210), "196-198");
}

TEST_F(WidgetPixels, ButtonsRestoreTheirState) {
  GDI_SetFillColor(dc_, 0x07E0);
  GdiRect clip{0, 0, 400, 300};
  GDI_SetClipRect(dc_, &clip, nullptr);
  // Taken from the context after the clip is set, so the later checks compare with what was really
  // in force.
  GdiRect before = dc_->clip;
  UTIL_RoundButton(dc_, GdiRect{10, 10, 70, 70}, 0);
  EXPECT_EQ(dc_->fillColor, 0x07E0);
  EXPECT_EQ(dc_->clip.left, before.left);
  EXPECT_EQ(dc_->clip.right, before.right);
  EXPECT_EQ(dc_->clip.bottom, before.bottom);
  EXPECT_EQ(px(40, 60), 0x07E0);  // face
  EXPECT_EQ(px(10, 40), 0x0000);  // outline
  GDI_SetPen(dc_, 2, 1, 0x001F);
  UTIL_3DEtch(dc_, GdiRect{100, 100, 140, 130}, 0xFFDF, 0x7BEF);
  // Unlike the fill colour above, the pen colour is not put back: the etch leaves its highlight in
  // the pen. The field is a signed 16-bit value, so 0xFFDF needs the cast to compare equal.
  EXPECT_EQ(dc_->penColor, static_cast<int16_t>(0xFFDF));
  // Both vertical sides show shadow first and highlight second, from left to right, which makes
  // the frame look like a groove.
  EXPECT_EQ(px(100, 110), 0x7BEF);
  EXPECT_EQ(px(101, 110), 0xFFDF);
  EXPECT_EQ(px(138, 110), 0x7BEF);
  EXPECT_EQ(px(139, 110), 0xFFDF);
  GDI_SetPen(dc_, 1, 1, 0x0000);
  // The button takes the fill colour as its face, so 0xC638 leads to the same shades as in the
  // table of the first test.
  GDI_SetFillColor(dc_, 0xC638);
  UTIL_Button(dc_, GdiRect{200, 100, 240, 130}, 0);
  EXPECT_EQ(px(201, 110), 0xFFDF);  // highlight inside the outline
  EXPECT_EQ(px(238, 110), 0x630C);  // halved face as shadow
  EXPECT_EQ(px(220, 115), 0xC638);
  EXPECT_EQ(dc_->penWidth, 1);
}

}  // namespace
