// Reviewed scenes compared pixel for pixel with their golden pictures in
// tests/graphics/golden/. PANEL_UPDATE_GOLDEN=1 rewrites the pictures (review
// them before committing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "devices/vdr.h"
#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/gdi_arc.h"
#include "graphics/gdi_grad.h"
#include "graphics/icons.h"
#include "graphics/tty.h"
#include "graphics/widgets.h"
#include "sim/fb_snapshot.h"
#include "support/gfx.h"

namespace {

// Draws fixed scenes through dc_ and holds the top-left part of the resulting page against a
// stored PNG. A test prepares the page, issues its drawing calls and hands the result to
// compare(), which reads the pixels back through px(). Pen, fill colour, raster operation, text
// alignment and gradient mode stay in dc_ from one call to the next, so moving or dropping a
// setter changes the shapes drawn after it. Changing a scene on purpose therefore means rewriting
// its picture as well.
class GoldenTest : public GfxTest {
 protected:
  void penAndFill(int style, int width, GdiColor pen, GdiColor fill) {
    GDI_SetPen(dc_, style, width, pen);
    GDI_SetFillColor(dc_, fill);
  }
  // Compares columns 0..w-1, rows 0..h-1 of the display page with the golden picture.
  void compare(const std::string& name, int w, int h) {
    // Three bytes per pixel, row after row without padding, the layout the PNG helpers take.
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) FB_Rgb565To888(px(x, y), &rgb[(static_cast<size_t>(y) * w + x) * 3]);
    std::string path = std::string(PANEL_SOURCE_DIR) + "/tests/graphics/golden/" + name + ".png";
    // The variable counts as set whatever its value, even when empty. In that mode the picture is
    // written and nothing is compared, so the test passes whatever was drawn.
    if (std::getenv("PANEL_UPDATE_GOLDEN")) {
      ASSERT_TRUE(PNG_WriteRGB(path, w, h, rgb.data()));
      return;
    }
    int gw = 0, gh = 0;
    std::vector<uint8_t> golden;
    // ASSERT leaves compare() alone, not the calling test; that is enough because compare() is the
    // last call of the scenes.
    ASSERT_TRUE(PNG_ReadRGB(path, &gw, &gh, &golden)) << path;
    // The sizes must agree before the loop, because golden is indexed with offsets taken from rgb.
    ASSERT_EQ(gw, w);
    ASSERT_EQ(gh, h);
    size_t differ = 0, first = 0;
    // Steps a whole pixel at a time, so a pixel counts once however many of its channels differ.
    for (size_t i = 0; i < rgb.size(); i += 3)
      if (rgb[i] != golden[i] || rgb[i + 1] != golden[i + 1] || rgb[i + 2] != golden[i + 2]) {
        // Turns the byte offset into a pixel number. With w = 400, pixel 1205 is reported as x 5,
        // y 3.
        if (differ++ == 0) first = i / 3;
      }
    EXPECT_EQ(differ, 0u) << name << ": first difference at x " << first % w << ", y " << first / w;
  }
};

TEST_F(GoldenTest, Shapes) {
  clearPage(0xFFDF);
  GDI_SetFillColor(dc_, 0xFFFF);
  // Lines: thin solid, dotted, dashed, square and round brushes.
  const int pens[5][2] = {{1, 1}, {2, 1}, {3, 1}, {1, 4}, {1, 9}};
  for (int i = 0; i < 5; ++i) {
    // The shift runs 0, 5, 10, 0, 5, so the five pens get 0x001F, 0x03E0, 0x7C00, 0x001F and
    // 0x03E0.
    GDI_SetPen(dc_, pens[i][0], pens[i][1], static_cast<GdiColor>(0x001F << (i % 3 * 5)));
    GDI_MoveTo(dc_, 10 + 40 * i, 10);
    GDI_LineTo(dc_, 40 + 40 * i, 90);
    // No GDI_MoveTo comes in between, so this stroke starts at the end of the previous one and the
    // joint of two steep lines is in the picture too.
    GDI_LineTo(dc_, 30 + 40 * i, 20);
  }
  // Rectangles: filled with a thin outline, wide band, dotted.
  penAndFill(1, 1, 0, 0x07E0);
  GDI_Rectangle(dc_, 220, 10, 260, 40);
  penAndFill(1, 5, 0xF800, 0xFFE0);
  GDI_Rectangle(dc_, 275, 10, 315, 40);
  penAndFill(2, 1, 0, 0xFFFF);
  GDI_Rectangle(dc_, 330, 10, 380, 40);
  // Rounded rectangles, thin and wide.
  penAndFill(1, 1, 0x001F, 0xC618);
  GDI_RoundRect(dc_, 220, 55, 290, 95, 20, 16);
  penAndFill(1, 4, 0x780F, 0xFFFF);
  GDI_RoundRect(dc_, 305, 55, 380, 95, 30, 30);
  // Ellipses: filled thin, wide outline with fill, dotted, a circle.
  penAndFill(1, 1, 0, 0x07FF);
  GDI_Ellipse(dc_, 10, 110, 90, 160);
  penAndFill(1, 6, 0xF800, 0xFFE0);
  GDI_Ellipse(dc_, 100, 110, 180, 170);
  penAndFill(2, 1, 0x001F, 0xFFFF);
  GDI_Ellipse(dc_, 190, 110, 250, 170);
  penAndFill(1, 3, 0x7BEF, 0xFFFF);
  GDI_Ellipse(dc_, 260, 110, 320, 170);
  // Polygons: a filled star and an outlined arrow.
  GdiPoint star[5] = {{350, 110}, {380, 190}, {310, 140}, {390, 140}, {320, 190}};
  penAndFill(1, 1, 0x03E0, 0xFFFF);
  GDI_FillPolygon(dc_, star, 5);
  GdiPoint arrow[7] = {{20, 200}, {60, 180}, {60, 192}, {110, 192}, {110, 208}, {60, 208}, {60, 220}};
  penAndFill(1, 2, 0, 0xFFFF);
  GDI_Polygon(dc_, arrow, 7);
  // Raster operations: an XOR band over everything drawn so far.
  GDI_SetROP(dc_, 2);
  // The fill is 0xFFEF, which under XOR flips every bit except bit 4: the bare page colour 0xFFDF
  // turns into 0x0030.
  penAndFill(0, 1, 0, 0xFFFF ^ 0x0010);
  GDI_Rectangle(dc_, 130, 185, 390, 230);
  GDI_SetROP(dc_, 4);
  compare("shapes", 400, 240);
}

TEST_F(GoldenTest, BuiltInFonts) {
  clearPage(0xFFDF);
  const int fonts[7] = {0, 1, 2, 3, 4, 5, 32};
  int y = 2;
  GDI_SetTextColor(dc_, 0);
  GDI_SetFillColor(dc_, 0xFFFF);
  for (int f : fonts) {
    int w, h;
    // The height returned in h places the next line, so a change in one font's height also moves
    // the lines of the fonts after it.
    ASSERT_EQ(GDI_SelectFont(dc_, f, &w, &h), 1);
    // The escapes are single bytes above 0x7F, which brings the upper half of the character range
    // into the picture. The closing question mark is no hex digit and so ends the last escape.
    GDI_ByteTextOut(dc_, 4, y, "Panel 0123 Ag\xC4\xD6\xDC\xE9\xDF?");
    y += h;
  }
  // Alignments and colours with font 1.
  GDI_SelectFont(dc_, 1, nullptr, nullptr);
  GDI_SetTextColor(dc_, 0xFFDF);
  GDI_SetFillColor(dc_, 0x001F);
  GDI_SetTextAlign(dc_, 1);
  // Five columns remain between x 795 and the edge of the 800-pixel picture, so the word is
  // visible in full only if it extends to the left.
  GDI_ByteTextOut(dc_, 795, 2, "right");
  GDI_SetTextAlign(dc_, 2);
  GDI_ByteTextOut(dc_, 700, 24, "centred");
  GDI_SetTextColor(dc_, 0xF800);
  GDI_SetFillColor(dc_, 0xFFFF);
  GDI_SetTextAlign(dc_, 4);
  GDI_ByteTextOut(dc_, 760, 200, "up");
  GDI_SetTextAlign(dc_, 5);
  GDI_ByteTextOut(dc_, 740, 60, "down");
  compare("fonts", 800, 230);
}

TEST_F(GoldenTest, Bitmaps) {
  clearPage(0x8410);
  // 4-bit: the sixteen colours in a row, twice as tall.
  std::vector<uint8_t> c16;
  // Two pixels share a byte, the left one in the high half: i = 2 gives 0x23. Eight bytes make a
  // row of sixteen pixels, which is the 8 given as row length below.
  for (int r = 0; r < 16; ++r)
    for (int i = 0; i < 16; i += 2) c16.push_back(static_cast<uint8_t>(i << 4 | (i + 1)));
  GdiDIB d16{16, 16, 0, 8, static_cast<int32_t>(c16.size()), 0, 4, 0, 0, 0, 0, c16.data()};
  GDI_WriteDIB(dc_, 10, 10, 16, 16, &d16, 0, 0);
  // 8-bit: the 256-colour cube as a 16 x 16 block, zero-escaped packing.
  std::vector<uint8_t> c256;
  for (int i = 0; i < 256; ++i) {
    // Values 1 to 255 take one byte and zero takes two, so the packed length is 257 although the
    // picture has 256 pixels.
    c256.push_back(static_cast<uint8_t>(i));
    if (i == 0) c256.push_back(1);  // a zero byte is an escape: one zero
  }
  GdiDIB d256{16, 16, 0, 16, static_cast<int32_t>(c256.size()), 1, 8, 0, 0, 0, 0, c256.data()};
  GDI_WriteDIB(dc_, 40, 10, 16, 16, &d256, 0, 0);
  // Two colours on a transparent background (a checker with a diagonal).
  std::vector<uint8_t> c2;
  // The pattern byte swaps between 0xF0 and 0x0F every four rows and from byte to byte; the OR
  // adds the diagonal pixel in the byte that holds column r. Row 5 becomes 0xF4, 0x0F, 0xF0.
  for (int r = 0; r < 24; ++r)
    for (int b = 0; b < 3; ++b) c2.push_back(static_cast<uint8_t>(((r / 4 + b) % 2) ? 0xF0 : 0x0F) | (b * 8 <= r && r < b * 8 + 8 ? 0x80 >> (r % 8) : 0));
  GdiDIB d2{24, 24, 0, 3, static_cast<int32_t>(c2.size()), 0, 1, 0xF800, 0xFFFF, 0, 0, c2.data()};
  GDI_WriteDIB(dc_, 70, 6, 24, 24, &d2, 0, 0);
  // 16-bit gradient, unkeyed, then keyed with a transparent disc cut out.
  std::vector<uint8_t> c32k;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 60; ++x) {
      // The disc has a radius of about 12 pixels (the square root of 150) around (30, 20).
      bool hole = (x - 30) * (x - 30) + (y - 20) * (y - 20) < 150;
      // Red rises and blue falls with x, green rises with y. The largest values, 29 for red, 63
      // for green and 31 for blue, stay inside their 5, 6 and 5 bits.
      uint16_t p = hole ? 0xFFFF : static_cast<uint16_t>((x / 2) << 11 | (y * 63 / 39) << 5 | (31 - x / 2));
      // Low byte first, two bytes per pixel, hence 120 bytes per row.
      c32k.push_back(static_cast<uint8_t>(p));
      c32k.push_back(static_cast<uint8_t>(p >> 8));
    }
  GdiDIB raw{60, 40, 0, 120, static_cast<int32_t>(c32k.size()), 0, 16, 0, 0, 0, 0, c32k.data()};
  GDI_WriteDIB(dc_, 10, 40, 60, 40, &raw, 0, 0);
  GdiDIB keyed = raw;
  keyed.flags = DIB_FLAG_KEY;
  keyed.keyColor = 0xFFDF;
  std::vector<uint8_t> runs(3 * 60 * 40);
  // Reads the raw pixels through keyed.data and writes the keyed form into runs. The flag and key
  // colour have to be set before this call, and data may be pointed at runs only after it.
  ASSERT_NE(VDR_BmpUnpack(&keyed, runs.data(), static_cast<uint32_t>(runs.size())), nullptr);
  keyed.data = runs.data();
  GDI_WriteDIB(dc_, 80, 40, 60, 40, &keyed, 0, 0);
  // A block copied and a copy through XOR.
  GDI_BitBlt(dc_, 150, 40, 60, 40, dc_, 80, 40);
  GDI_SetROP(dc_, 2);
  GDI_BitBlt(dc_, 220, 40, 60, 40, dc_, 10, 40);
  // Lands inside the block just drawn at (220, 40), so this area goes through XOR twice with
  // different sources.
  GDI_BitBlt(dc_, 230, 50, 40, 20, dc_, 80, 40);
  GDI_SetROP(dc_, 4);
  compare("bitmaps", 300, 90);
}

TEST_F(GoldenTest, Console) {
  TTY_Allocate(dc_);
  TTY_SetPos(1, 1);
  TTY_Puts("Operator Panel V1.00");
  TTY_SetPos(2, 5);
  TTY_Puts("Self-test Running...");
  TTY_SetPos(4, 0);
  // The tabs go to columns 8 and 16. The two backspaces then step from column 20 to 18 and blank
  // what they pass, so the last word reads "baX".
  TTY_Puts("tab\tstop\tback\b\bX");
  // The first argument selects the bits to change and the second gives their new values: bit 0x02
  // (inverse) goes on and bit 0x01 off. The later call swaps them back.
  TTY_SetMode(0x03, 0x02);
  TTY_SetPos(5, 2);
  TTY_Puts(" inverse ");
  TTY_SetMode(0x03, 0x01);
  TTY_SetCaret(1);
  TTY_SetPos(6, 3);
  // Cells are 13 by 25 pixels, so 480 by 170 covers 36 whole columns, rows 0 to 5 and the top 20
  // lines of row 6.
  compare("console", 480, 170);
}

TEST_F(GoldenTest, Widgets) {
  clearPage(0x8410);
  UTIL_Bezel(dc_, GdiRect{10, 10, 90, 60});
  UTIL_HexNut(dc_, GdiRect{100, 10, 180, 90});
  GDI_SetFillColor(dc_, 0x04DF);
  UTIL_RoundButton(dc_, GdiRect{190, 10, 250, 70}, 0);
  UTIL_RoundButton(dc_, GdiRect{260, 10, 320, 70}, 1);
  GDI_SetPen(dc_, 1, 1, 0);
  GDI_SetFillColor(dc_, 0x001F);
  GDI_SetEndColor(dc_, 0x07FF);
  GDI_SetGradient(dc_, GRAD_MIRRORED);
  GdiRect face{10, 100, 90, 140};
  UTIL_GradButton(dc_, 0, 0, &face);
  UTIL_3DEtch(dc_, GdiRect{100, 100, 180, 140}, 0xFFDF, 0x4208);
  GDI_SetPen(dc_, 1, 1, 0);
  GDI_SetFillColor(dc_, 0xC638);
  UTIL_Button(dc_, GdiRect{190, 100, 250, 140}, 0);
  UTIL_Button(dc_, GdiRect{260, 100, 320, 140}, 1);
  GdiRect edge{330, 10, 390, 60};
  UTIL_ShadeRect(dc_, &edge, 0xFFDF, 0x0000, 0);
  compare("widgets", 400, 150);
}

TEST_F(GoldenTest, IconsAtTwoSizes) {
  clearPage(0x4208);
  using Draw = void (*)(GdiDC*, GdiRect);
  const Draw icons[12] = {Draw_stopIcon,        Draw_previousIcon,    Draw_nextIcon,  Draw_arrowleftIcon,
                          Draw_arrowrightIcon,  Draw_MaintenanceIcon, Draw_homeIcon,  Draw_trendsIcon,
                          Draw_startIcon,       Draw_printIcon,       Draw_helpIcon,  Draw_alarmIcon};
  // With a pitch of 66 the last large icon spans x 734 to 798. The small row ends at y 40 and the
  // large one runs from 50 to 114, so the icons stay apart and inside 800 by 120.
  for (int i = 0; i < 12; ++i) {
    for (int size : {32, 64}) {
      int x = 8 + i * 66, y = size == 32 ? 8 : 50;
      // Set again for each icon, since some icons leave a different pen or fill behind.
      GDI_SetPen(dc_, 1, 1, 0xFFE0);
      GDI_SetFillColor(dc_, 0x0410);
      icons[i](dc_, GdiRect{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(x + size),
                            static_cast<int16_t>(y + size)});
    }
  }
  compare("icons", 800, 120);
}

TEST_F(GoldenTest, ArcsAndGradients) {
  clearPage(0xFFDF);
  GDI_SetPen(dc_, 1, 1, 0);
  GDI_SetFillColor(dc_, 0xF800);
  // The last four numbers are two points, here right of and above the box centre (50, 50), that
  // bound the slice.
  GDI_Pie(dc_, 10, 10, 90, 90, 80, 50, 50, 20);
  GDI_SetPen(dc_, 1, 4, 0x001F);
  GDI_SetFillColor(dc_, 0x07E0);
  GDI_PieNS(dc_, 100, 10, 180, 90, 100, 80, 180, 80);
  GDI_SetPen(dc_, 1, 8, 0x780F);
  GDI_Arc(dc_, 190, 10, 290, 90, 190, 60, 290, 60);
  GDI_SetPen(dc_, 3, 1, 0);
  GDI_SetFillColor(dc_, 0xFFFF);
  GDI_Chord(dc_, 300, 10, 390, 70, 390, 30, 300, 30);
  GDI_SetPen(dc_, 1, 1, 0);
  GDI_SetFillColor(dc_, 0x001F);
  GDI_SetEndColor(dc_, 0xFFE0);
  const int modes[4] = {GRAD_SOLID, GRAD_MIRRORED, GRAD_LINEAR, GRAD_LEADS};
  for (int i = 0; i < 4; ++i) {
    // Pen, fill colour and end colour stay as set above the loop, so the four columns differ in
    // the gradient mode alone.
    GDI_SetGradient(dc_, modes[i]);
    GDI_GradientRect(dc_, 6, 6, 10 + 60 * i, 100, 60 + 60 * i, 150);
    GDI_GradRoundRect(dc_, 6, 6, 10 + 60 * i, 160, 60 + 60 * i, 210, 20, 20);
    GDI_GradEllipse(dc_, 6, 6, 250 + 40 * i, 100, 285 + 40 * i, 150);
  }
  GDI_SetPen(dc_, 1, 3, 0);
  GDI_MetallicEllipse(dc_, 250, 160, 310, 215);
  GDI_SetPen(dc_, 1, 1, 0);
  // The loop ends with GRAD_LEADS selected, so the mode has to be chosen again for the last shape.
  GDI_SetGradient(dc_, GRAD_LINEAR);
  GDI_Grad3DRoundRect(dc_, 5, 5, 320, 160, 390, 215, 20, 20);
  compare("arcs_gradients", 400, 220);
}

}  // namespace
