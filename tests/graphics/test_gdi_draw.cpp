// Lines, pens, rectangles, ellipses and polygons: exact pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "support/gfx.h"

namespace {

constexpr uint16_t kPaper = 0x8410;
constexpr uint16_t kPen = 0x001F;
constexpr uint16_t kFill = 0xF800;

class GdiDrawTest : public GfxTest {
 protected:
  void SetUp() override {
    GfxTest::SetUp();
    clearPage(kPaper);
    GDI_SetPen(dc_, 1, 1, kPen);
    GDI_SetFillColor(dc_, kFill);
  }
  void line(int x0, int y0, int x1, int y1) {
    GDI_MoveTo(dc_, x0, y0);
    GDI_LineTo(dc_, x1, y1);
  }
};

TEST_F(GdiDrawTest, ThinLinesExcludeTheirEndPoint) {
  line(100, 50, 110, 50);
  EXPECT_EQ(runs(50, kPen), "100-109");
  EXPECT_EQ(dc_->curX, 110);
  line(100, 51, 90, 51);
  EXPECT_EQ(runs(51, kPen), "91-100");
  line(200, 100, 210, 102);
  EXPECT_EQ(runs(100, kPen), "200-202");
  EXPECT_EQ(runs(101, kPen), "203-207");
  EXPECT_EQ(runs(102, kPen), "208-209");
  line(300, 100, 302, 106);  // steep: one pixel per row, x follows the ray
  std::vector<std::string> steep = art(300, 100, 302, 106, kPen, kPaper);
  EXPECT_EQ(steep, (std::vector<std::string>{"#..", "#..", ".#.", ".#.", ".#.", "..#", "..."}));
  line(400, 100, 400, 100);  // zero length draws nothing
  EXPECT_EQ(px(400, 100), kPaper);
}

TEST_F(GdiDrawTest, PatternedLines) {
  GDI_SetPen(dc_, 2, 1, kPen);
  line(100, 60, 108, 60);
  EXPECT_EQ(art(100, 60, 108, 60, kPen, kFill)[0], "#.#.#.#.?");
  // The pattern runs on across the lines of a polyline.
  GDI_MoveTo(dc_, 100, 61);
  GDI_LineTo(dc_, 103, 61);
  GDI_LineTo(dc_, 107, 61);
  EXPECT_EQ(art(100, 61, 106, 61, kPen, kFill)[0], "#.#.#.#");
  // Without a fill colour the gaps keep the page.
  GDI_SetFillColor(dc_, 0xFFFF);
  line(100, 62, 106, 62);
  EXPECT_EQ(art(100, 62, 105, 62, kPen, kPaper)[0], "#.#.#.");
  // Dashed: 0xC7 = two on, three off, three on.
  GDI_SetPen(dc_, 3, 1, kPen);
  line(100, 63, 110, 63);
  EXPECT_EQ(art(100, 63, 109, 63, kPen, kPaper)[0], "##...#####");
}

TEST_F(GdiDrawTest, WideLines) {
  // Square brush, even width: the extra pixel goes right and down.
  GDI_SetPen(dc_, 1, 4, kPen);
  line(100, 220, 110, 220);
  for (int y = 219; y <= 222; ++y) EXPECT_EQ(runs(y, kPen), "99-111") << y;
  EXPECT_EQ(runs(218, kPen), "");
  EXPECT_EQ(runs(223, kPen), "");
  // Round brush: both end points get a cap; rows narrow towards the edge.
  GDI_SetPen(dc_, 1, 7, kPen);
  line(300, 200, 320, 200);
  EXPECT_EQ(runs(200, kPen), "297-323");
  EXPECT_EQ(runs(196, kPen), "");
  std::string top = runs(197, kPen);
  EXPECT_FALSE(top.empty());
  for (int y = 197; y <= 203; ++y) {
    // symmetric about x = 310 and y = 200
    EXPECT_EQ(runs(y, kPen), runs(400 - y, kPen)) << y;
    int first = 0;
    while (px(first, y) != kPen && first < 799) {
      ++first;
    }
    int last = first;
    while (px(last + 1, y) == kPen) ++last;
    EXPECT_EQ(first + last, 620) << y;
  }
  EXPECT_EQ(GDI_SetPen(dc_, 1, 961, kPen), dc_);
  GDI_MoveTo(dc_, 5, 5);
  EXPECT_EQ(GDI_LineTo(dc_, 50, 50), 0);
  EXPECT_EQ(dc_->curX, 5);
}

TEST_F(GdiDrawTest, Rectangles) {
  GDI_SetPen(dc_, 1, 1, 0);
  GDI_SetFillColor(dc_, 0xFFDF);
  EXPECT_EQ(GDI_Rectangle(dc_, 10, 10, 20, 20), 1);
  EXPECT_EQ(runs(10, 0), "10-19");
  EXPECT_EQ(runs(19, 0), "10-19");
  EXPECT_EQ(runs(15, 0), "10,19");
  EXPECT_EQ(runs(15, 0xFFDF, 0, 100), "11-18");
  EXPECT_EQ(runs(20, 0), "");
  // Pen bands: odd widths centred on the edge, even widths one more outward
  // on the left and top and inward on the right and bottom.
  struct Case {
    int width;
    const char* middle;
    const char* topRows;
    int firstRow, lastRow;
  } cases[] = {{3, "109-111,118-120", "109-120", 109, 120}, {2, "109-110,118-119", "109-119", 109, 119}};
  for (const Case& c : cases) {
    clearPage(kPaper);
    GDI_SetPen(dc_, 1, c.width, 0);
    GDI_Rectangle(dc_, 110, 110, 120, 120);
    EXPECT_EQ(runs(115, 0), c.middle) << c.width;
    EXPECT_EQ(runs(c.firstRow, 0), c.topRows) << c.width;
    EXPECT_EQ(runs(c.lastRow, 0), c.topRows) << c.width;
    EXPECT_EQ(runs(c.firstRow - 1, 0), "") << c.width;
    EXPECT_EQ(runs(c.lastRow + 1, 0), "") << c.width;
  }
  EXPECT_EQ(GDI_Rectangle(dc_, 10, 10, 10, 20), 0);
  EXPECT_EQ(GDI_Rectangle(dc_, 10, 20, 30, 20), 0);
}

TEST_F(GdiDrawTest, RectangleFillAndOutlineChoices) {
  // No outline: the whole rectangle in the fill colour.
  GDI_SetPen(dc_, 0, 1, kPen);
  GDI_Rectangle(dc_, 10, 10, 14, 13);
  EXPECT_EQ(art(9, 9, 14, 13, kFill, kPaper),
            (std::vector<std::string>{"......", ".####.", ".####.", ".####.", "......"}));
  // Neither outline nor fill: nothing.
  GDI_SetFillColor(dc_, 0xFFFF);
  EXPECT_EQ(GDI_Rectangle(dc_, 20, 10, 24, 13), 1);
  EXPECT_EQ(runs(11, kPen, 20, 30) + runs(11, kFill, 20, 30), "");
  // Dotted outline, clockwise, the pattern restarting at the corner.
  GDI_SetPen(dc_, 2, 1, kPen);
  GDI_Rectangle(dc_, 30, 10, 35, 14);
  EXPECT_EQ(art(30, 10, 34, 13, kPen, kPaper), (std::vector<std::string>{"#.#.#", "....." , "#...#", ".#.#."}));
}

TEST_F(GdiDrawTest, RoundRectangles) {
  GDI_SetPen(dc_, 1, 1, 0);
  GDI_Rectangle(dc_, 10, 10, 60, 40);
  std::vector<std::string> plain = art(0, 0, 70, 50, 0, kFill);
  clearPage(kPaper);
  GDI_RoundRect(dc_, 10, 10, 60, 40, 0, 20);
  EXPECT_EQ(art(0, 0, 70, 50, 0, kFill), plain);
  // Corner sizes beyond the rectangle are limited to its width and height - 1.
  clearPage(kPaper);
  GDI_RoundRect(dc_, 10, 10, 60, 40, 49, 29);
  std::vector<std::string> limited = art(0, 0, 70, 50, 0, kFill);
  clearPage(kPaper);
  GDI_RoundRect(dc_, 10, 10, 60, 40, 1000, 1000);
  EXPECT_EQ(art(0, 0, 70, 50, 0, kFill), limited);
  EXPECT_EQ(GDI_RoundRect(dc_, 10, 10, 9, 40, 5, 5), 0);
  // A wide pen leaves no gap between the corners and the straight bands.
  clearPage(kPaper);
  GDI_SetPen(dc_, 1, 4, 0);
  GDI_SetFillColor(dc_, 0xFFFF);
  GDI_RoundRect(dc_, 100, 100, 200, 150, 20, 20);
  for (int y = 98; y <= 101; ++y) EXPECT_EQ(runs(y, 0, 110, 190), "110-190") << y;
  for (int x = 98; x <= 101; ++x)
    for (int y = 115; y <= 135; ++y) EXPECT_EQ(px(x, y), 0) << x << "," << y;
}

TEST_F(GdiDrawTest, Ellipses) {
  GDI_SetPen(dc_, 1, 1, kPen);
  GDI_SetFillColor(dc_, kFill);
  EXPECT_EQ(GDI_Ellipse(dc_, 300, 100, 310, 110), 1);
  // Even size: two centre columns and rows; the middle rows span the width.
  for (int y = 104; y <= 105; ++y) {
    EXPECT_EQ(runs(y, kPen, 290, 320), "300,309") << y;
    EXPECT_EQ(runs(y, kFill, 290, 320), "301-308") << y;
  }
  EXPECT_EQ(runs(99, kPen) + runs(110, kPen), "");
  for (int y = 100; y <= 109; ++y) EXPECT_EQ(art(300, y, 309, y, kPen, kFill), art(300, 209 - y, 309, 209 - y, kPen, kFill)) << y;
  // Odd size: one centre column, every row symmetric about it.
  clearPage(kPaper);
  GDI_Ellipse(dc_, 400, 100, 409, 109);
  for (int y = 100; y <= 108; ++y) {
    std::string row = art(400, y, 408, y, kPen, kFill)[0];
    EXPECT_EQ(row, std::string(row.rbegin(), row.rend())) << y;
    EXPECT_NE(row.find('#'), std::string::npos) << y;
  }
  EXPECT_EQ(runs(104, kPen, 390, 420), "400,408");
  // A semi-axis of 0 draws nothing.
  EXPECT_EQ(GDI_Ellipse(dc_, 500, 100, 501, 140), 0);
  EXPECT_EQ(GDI_Ellipse(dc_, 500, 100, 500, 140), 0);
  // The tallest ellipse the quadrant tables hold (b = 479).
  EXPECT_EQ(GDI_Ellipse(dc_, 600, -240, 700, 719), 1);
  EXPECT_EQ(GDI_Ellipse(dc_, 600, -240, 700, 721), 0);
}

TEST_F(GdiDrawTest, QuadrantTableMatchesTheEllipse) {
  uint16_t t[GDI_QUAD_ENTRIES];
  for (int a : {1, 3, 10, 57, 400}) {
    for (int b : {1, 4, 13, 120, 479}) {
      ASSERT_EQ(CreateEllipse(t, a, b), b);
      EXPECT_EQ(t[0], a);
      EXPECT_EQ(t[b + 1], 0);
      // Row j holds the points whose y lies within half a row of j: its
      // largest x lies where the ellipse crosses y = j - 1/2, within one
      // pixel across or one row up or down.
      for (int j = 1; j <= b; ++j) {
        double yc = (j - 0.5) / b;
        double xOnCurve = a * std::sqrt(std::max(0.0, 1.0 - yc * yc));
        double xt = double(t[j]) / a;
        double yOnCurve = b * std::sqrt(std::max(0.0, 1.0 - xt * xt));
        bool near = std::fabs(t[j] - xOnCurve) <= 1.0 || std::fabs(yOnCurve - (j - 0.5)) <= 1.0;
        EXPECT_TRUE(near) << a << "x" << b << " row " << j << ": " << t[j];
        EXPECT_LE(t[j], t[j - 1]);
      }
    }
  }
  EXPECT_EQ(CreateEllipse(t, 0, 5), 0);
  EXPECT_EQ(CreateEllipse(t, 5, 480), 0);
}

TEST_F(GdiDrawTest, FilledPolygons) {
  GdiPoint tri[3] = {{400, 100}, {410, 100}, {400, 110}};
  GDI_FillPolygon(dc_, tri, 3);
  EXPECT_EQ(runs(100, kPen), "400-409");
  for (int r = 1; r <= 8; ++r) EXPECT_EQ(runs(100 + r, kPen), "400" + (r == 8 ? std::string() : "-" + std::to_string(408 - r))) << r;
  EXPECT_EQ(runs(109, kPen) + runs(110, kPen), "");
  clearPage(kPaper);
  GDI_FillPolygon(dc_, tri, 2);
  GdiPoint seg[2] = {{500, 10}, {510, 10}};
  GDI_Polygon(dc_, seg, 2);  // there and back
  EXPECT_EQ(runs(10, kPen), "500-510");
  EXPECT_EQ(runs(100, kPen), "");
  // Outline of a polygon: each side without its end point, closed.
  GdiPoint sq[4] = {{600, 20}, {605, 20}, {605, 25}, {600, 25}};
  GDI_Polygon(dc_, sq, 4);
  EXPECT_EQ(runs(20, kPen, 590, 620), "600-605");
  EXPECT_EQ(runs(22, kPen, 590, 620), "600,605");
  EXPECT_EQ(runs(25, kPen, 590, 620), "600-605");
}

// Coordinates far outside the screen and polygons with more edges than the
// table holds never reach past the tables.
TEST_F(GdiDrawTest, FarCoordinatesAndLargePolygons) {
  line(-30000, -30000, 30000, 30000);
  EXPECT_EQ(runs(100, kPen), "100");
  EXPECT_EQ(runs(479, kPen), "479");
  GDI_SetPen(dc_, 1, 9, kPen);
  line(-30000, 240, 30000, 240);
  for (int y = 236; y <= 244; ++y) EXPECT_EQ(runs(y, kPen), "0-799") << y;
  line(30000, -30000, -30000, 30000);
  GDI_SetPen(dc_, 2, 1, kPen);
  line(-32000, 300, 32000, 300);  // patterned: only the visible part is walked
  EXPECT_EQ(art(0, 300, 3, 300, kPen, kFill)[0], "#.#.");
  clearPage(kPaper);
  GDI_SetPen(dc_, 1, 1, kPen);
  GdiPoint big[3] = {{-30000, -30000}, {30000, -30000}, {0, 30000}};
  GDI_FillPolygon(dc_, big, 3);
  EXPECT_EQ(runs(0, kPen), "0-799");
  EXPECT_EQ(runs(479, kPen), "0-799");
  clearPage(kPaper);
  std::vector<GdiPoint> many;
  for (int i = 0; i < 40; ++i)
    many.push_back(GdiPoint{static_cast<int16_t>(400 + 100 * std::cos(i * 0.157)),
                            static_cast<int16_t>(240 + 100 * std::sin(i * 0.157))});
  GDI_FillPolygon(dc_, many.data(), static_cast<int>(many.size()));
  EXPECT_EQ(runs(240, kPen), "");  // refused: more edges than the table holds
  GDI_FillPolygon(dc_, many.data(), 32);
  EXPECT_NE(runs(240, kPen), "");
  GDI_Polygon(dc_, many.data(), 40);
  GDI_Polygon(dc_, many.data(), 200);  // a count past 127 is negative: nothing
}

}  // namespace
