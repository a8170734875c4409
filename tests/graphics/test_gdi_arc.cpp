// Arcs, chords and pies: slices, radii, chord lines and caps.
#include <gtest/gtest.h>

#include <string>

#include "devices/vdr.h"
#include "graphics/gdi_arc.h"
#include "support/gfx.h"

namespace {

constexpr uint16_t kPaper = 0x8410;
constexpr uint16_t kPen = 0x001F;
constexpr uint16_t kFill = 0xF800;

class ArcTest : public GfxTest {
 protected:
  void SetUp() override {
    GfxTest::SetUp();
    clearPage(kPaper);
    GDI_SetPen(dc_, 1, 1, kPen);
    GDI_SetFillColor(dc_, kFill);
  }
  // Which of the four diagonal probes of the 101 x 101 box hold the fill:
  // top-right, bottom-right, bottom-left, top-left.
  std::string quarters() const {
    std::string s;
    for (auto [x, y] : {std::pair{75, 25}, {75, 75}, {25, 75}, {25, 25}}) s += px(x, y) == kFill ? '#' : '.';
    return s;
  }
};

TEST_F(ArcTest, PieQuartersByTheOrderOfThePoints) {
  struct Case {
    int x1, y1, x2, y2;
    const char* filled;
  } cases[] = {
      {90, 50, 50, 10, "#..."},  // right, then up: the top-right quarter
      {50, 10, 90, 50, ".###"},  // swapped: the other three
      {90, 50, 95, 50, "####"},  // identical directions: the whole ellipse
      {90, 50, 10, 50, "#..#"},  // half a turn: the upper half
  };
  for (const Case& c : cases) {
    clearPage(kPaper);
    EXPECT_EQ(GDI_Pie(dc_, 0, 0, 101, 101, c.x1, c.y1, c.x2, c.y2), 1);
    EXPECT_EQ(quarters(), c.filled) << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2;
  }
}

TEST_F(ArcTest, PieDrawsBothRadiiAndTheArc) {
  GDI_Pie(dc_, 0, 0, 101, 101, 90, 50, 50, 10);
  EXPECT_EQ(runs(50, kPen, 0, 100), "50-100");  // the radius and the arc's end pixel
  for (int y = 1; y <= 50; ++y) ASSERT_EQ(px(50, y), kPen) << y;
  EXPECT_EQ(px(50, 0), kPen);                  // the arc's top
  EXPECT_EQ(px(100, 49), kPen);                // the arc's right end
  EXPECT_EQ(px(49, 0), kPaper);                // nothing left of the slice
  EXPECT_EQ(px(100, 52), kPaper);              // nor below it
  // The same with no fill colour: the radii and the arc only.
  clearPage(kPaper);
  GDI_SetFillColor(dc_, GDI_NONE);
  GDI_Pie(dc_, 0, 0, 101, 101, 90, 50, 50, 10);
  EXPECT_EQ(px(75, 25), kPaper);
  EXPECT_EQ(px(50, 25), kPen);
}

TEST_F(ArcTest, SameQuadrantPieceOrItsComplement) {
  // Both ends in the top-right quadrant, at about 30 and 60 degrees.
  GDI_Pie(dc_, 0, 0, 101, 101, 93, 25, 75, 7);
  EXPECT_EQ(px(80, 20), kFill);  // 45 degrees: inside the piece
  EXPECT_EQ(quarters().substr(1), "...");
  clearPage(kPaper);
  GDI_Pie(dc_, 0, 0, 101, 101, 75, 7, 93, 25);
  EXPECT_NE(px(80, 20), kFill);
  EXPECT_EQ(quarters().substr(1), "###");
}

TEST_F(ArcTest, PieWithoutSidesCapsTheWideArc) {
  GDI_SetPen(dc_, 1, 4, kPen);
  EXPECT_EQ(GDI_PieNS(dc_, 0, 0, 101, 101, 90, 50, 50, 10), 1);
  EXPECT_EQ(px(75, 25), kFill);
  EXPECT_EQ(runs(50, kPen, 0, 80), "");  // no radius
  // The ends get square caps of the pen width around the end points: the
  // top end's cap reaches left of the centre column, where the ring stops.
  EXPECT_NE(runs(50, kPen, 90, 110), "");
  EXPECT_EQ(px(49, 0), kPen);
  // A round brush above width 5.
  clearPage(kPaper);
  GDI_SetPen(dc_, 1, 9, kPen);
  GDI_PieNS(dc_, 0, 0, 101, 101, 90, 50, 50, 10);
  EXPECT_EQ(runs(50, kPen, 0, 80), "");
  EXPECT_NE(runs(50, kPen, 90, 110), "");
}

TEST_F(ArcTest, ChordIsNeverFilled) {
  EXPECT_EQ(GDI_Chord(dc_, 0, 0, 101, 101, 90, 50, 50, 10), 1);
  EXPECT_EQ(px(80, 15), kPaper);  // between the chord and the arc
  EXPECT_EQ(px(60, 30), kPaper);  // inside the pie's triangle
  EXPECT_EQ(px(75, 25), kPen);    // on the chord line
  EXPECT_EQ(px(50, 0), kPen);
  EXPECT_EQ(px(25, 25), kPaper);
}

TEST_F(ArcTest, ArcFollowsTheEllipseOnly) {
  EXPECT_EQ(GDI_Arc(dc_, 0, 0, 101, 101, 90, 50, 50, 10), 1);
  EXPECT_EQ(px(50, 0), kPen);
  EXPECT_EQ(px(75, 25), kPaper);
  EXPECT_EQ(runs(50, kPen, 0, 99), "");  // no radius
  // A dotted arc leaves every other pixel of the top row.
  clearPage(kPaper);
  GDI_SetFillColor(dc_, GDI_NONE);
  GDI_SetPen(dc_, 2, 1, kPen);
  GDI_Arc(dc_, 0, 0, 101, 101, 90, 50, 10, 50);
  std::string top = runs(0, kPen, 0, 100);
  EXPECT_NE(top, "");
  EXPECT_NE(top.find(','), std::string::npos);
}

TEST_F(ArcTest, RefusedShapes) {
  GDI_SetPen(dc_, 0, 1, kPen);
  EXPECT_EQ(GDI_Arc(dc_, 0, 0, 101, 101, 90, 50, 50, 10), 1);  // nothing visible
  EXPECT_EQ(runs(0, kPaper, 0, 100), "0-100");
  GDI_SetPen(dc_, 1, 1, kPen);
  EXPECT_EQ(GDI_Pie(dc_, 0, 0, 101, 1, 90, 0, 50, 0), 0);     // height 1
  EXPECT_EQ(GDI_Pie(dc_, 10, 10, 5, 20, 90, 0, 50, 0), 0);    // inverted
  GDI_SetPen(dc_, 1, 21, kPen);
  EXPECT_EQ(GDI_Pie(dc_, 200, 200, 202, 202, 300, 0, 0, 0), 0);  // nothing left after the wide-pen shrink
  EXPECT_EQ(runs(201, kPaper, 150, 250), "150-250");
}

}  // namespace
