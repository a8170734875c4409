// Built-in icons: their constructions at large sizes, compared pixel for
// pixel with the same primitives drawn at the coordinates worked out by hand,
// and the pen state each leaves.
#include <gtest/gtest.h>

#include <vector>

#include "devices/vdr.h"
#include "graphics/gdi_arc.h"
#include "graphics/gdi_draw.h"
#include "graphics/icons.h"
#include "support/gfx.h"

namespace {

// Checks icons by drawing the same picture twice: once with the icon function, once with basic
// primitives at coordinates worked out beforehand. same() runs both halves from an identical page,
// pen and fill, and compares whole pages. Large icons are shifted by dx and dy so that a telling
// part falls on the 800 by 480 page, where rounding errors of a single pixel show. The last test
// instead draws icons at one small size and looks at the pen and fill they leave in dc_.
constexpr uint16_t kPaper = 0x8410;
constexpr uint16_t kPen = 0x001F;
constexpr uint16_t kFill = 0xF800;

class IconTest : public GfxTest {
 protected:
  void SetUp() override {
    // The base fixture has to come first, because reset() draws through dc_.
    GfxTest::SetUp();
    reset();
  }
  void reset() {
    clearPage(kPaper);
    GDI_SetPen(dc_, 1, 1, kPen);
    GDI_SetFillColor(dc_, kFill);
  }
  // Takes a copy, since the second drawing goes into the same pixel memory as the first.
  std::vector<uint16_t> page() const { return {dc_->pixels, dc_->pixels + VDR_ScreenWidth() * VDR_ScreenHeight()}; }
  // The icon drawn by draw() equals the reference drawn by ref().
  template <typename A, typename B>
  void same(A draw, B ref) {
    reset();
    draw();
    std::vector<uint16_t> icon = page();
    // Wipes the icon and also undoes the pen and fill it left, which would otherwise leak into the
    // reference drawing.
    reset();
    ref();
    std::vector<uint16_t> want = page();
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < icon.size(); ++i)
      if (icon[i] != want[i] && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "first at " << first % VDR_ScreenWidth() << "," << first / VDR_ScreenWidth();
    // Two empty pages would compare equal; this makes sure that the icon left a mark on the
    // visible page.
    EXPECT_NE(icon, std::vector<uint16_t>(icon.size(), kPaper));
  }
  void poly(std::initializer_list<GdiPoint> p) { GDI_FillPolygon(dc_, p.begin(), static_cast<int>(p.size())); }
  void line(int x0, int y0, int x1, int y1) {
    GDI_MoveTo(dc_, x0, y0);
    GDI_LineTo(dc_, x1, y1);
  }
};

// The casts are needed because braces refuse to narrow an int; coordinates must fit in 16 signed
// bits.
GdiPoint P(int x, int y) { return GdiPoint{static_cast<int16_t>(x), static_cast<int16_t>(y)}; }

TEST_F(IconTest, PreviousAt1000) {
  // Shifted so that the arrowhead lies on the screen.
  const int dx = -400, dy = -100;
  same([&] { Draw_previousIcon(dc_, GdiRect{dx, dy, 1000 + dx, 1000 + dy}); },
       [&] {
         GDI_SetPen(dc_, 1, 26, kPen);
         GDI_Ellipse(dc_, dx, dy, 1000 + dx, 1000 + dy);
         GDI_SetPen(dc_, 1, 1, kPen);
         // Coordinates are written for a box at the origin and then shifted: (813, 140) lands on
         // (413, 40). The outline is back at width 1, as the wide pen would thicken the arrowhead.
         poly({P(813 + dx, 140 + dy), P(250 + dx, 462 + dy), P(813 + dx, 785 + dy), P(531 + dx, 462 + dy)});
       });
  EXPECT_EQ(dc_->penWidth, 1);
}

TEST_F(IconTest, ArrowLeftAt3600) {
  // Brings columns 1600 to 2399 and rows 1300 to 1779 of the icon onto the page. The corner where
  // shaft meets head, (2000, 1512), appears at (400, 212).
  const int dx = -1600, dy = -1300;
  same([&] { Draw_arrowleftIcon(dc_, GdiRect{dx, dy, 3600 + dx, 3600 + dy}); },
       [&] {
         GDI_SetPen(dc_, 1, 182, kPen);
         GDI_Ellipse(dc_, dx, dy, 3600 + dx, 3600 + dy);
         GDI_SetPen(dc_, 1, 1, kPen);
         poly({P(2900 + dx, 1512 + dy), P(2000 + dx, 1512 + dy), P(2000 + dx, 800 + dy), P(400 + dx, 1700 + dy),
               P(2000 + dx, 2600 + dy), P(2000 + dx, 1944 + dy), P(2900 + dx, 1944 + dy)});
       });
}

TEST_F(IconTest, HelpAt3600) {
  // At this size the discs and the hook are taller than a quadrant table
  // holds and draw nothing; the stem and the dot show.
  for (auto [dx, dy] : {std::pair{-1400, -1700}, {-1400, -2700}}) {
    // Unlike the constants in the other tests, dx and dy are run-time values here, so the box
    // needs explicit casts.
    same([&] { Draw_helpIcon(dc_, GdiRect{static_cast<int16_t>(dx), static_cast<int16_t>(dy), static_cast<int16_t>(3600 + dx), static_cast<int16_t>(3600 + dy)}); },
         [&] {
           GDI_SetPen(dc_, 1, 91, 0x003F);
           GDI_SetFillColor(dc_, 0x003F);
           GDI_Ellipse(dc_, dx, dy, 3600 + dx, 3600 + dy);
           GDI_SetPen(dc_, 1, 91, kPen);
           // Without a fill the ring is an outline, and the disc beneath it stays visible.
           GDI_SetFillColor(dc_, GDI_NONE);
           GDI_Ellipse(dc_, 182 + dx, 182 + dy, 3418 + dx, 3418 + dy);
           // Hook, stem and dot use a pen twice as wide as the ring's: 182 against 91 here, 20
           // against 10 at size 360.
           GDI_SetPen(dc_, 1, 182, 0xFFDF);
           GDI_SetFillColor(dc_, 0xFFDF);
           GDI_Arc(dc_, 1173 + dx, 546 + dy, 2584 + dx, 1800 + dy, 1878 + dx, 1800 + dy, 1329 + dx, 1047 + dy);
           line(1800 + dx, 1800 + dy, 1800 + dx, 2552 + dy);
           // The dot is a line one pixel long, so its size comes from the pen width.
           line(1800 + dx, 3054 + dy, 1800 + dx, 3055 + dy);
         });
  }
  // At 360 every part shows: e = 10, ring {20, 20, 340, 340}, hook box
  // {120, 60, 255, 180} from (187, 180) to (135, 108), stem 180-252, dot 300.
  same([&] { Draw_helpIcon(dc_, GdiRect{0, 0, 360, 360}); },
       [&] {
         GDI_SetPen(dc_, 1, 10, 0x003F);
         GDI_SetFillColor(dc_, 0x003F);
         GDI_Ellipse(dc_, 0, 0, 360, 360);
         GDI_SetPen(dc_, 1, 10, kPen);
         GDI_SetFillColor(dc_, GDI_NONE);
         GDI_Ellipse(dc_, 20, 20, 340, 340);
         GDI_SetPen(dc_, 1, 20, 0xFFDF);
         GDI_SetFillColor(dc_, 0xFFDF);
         GDI_Arc(dc_, 120, 60, 255, 180, 187, 180, 135, 108);
         line(180, 180, 180, 252);
         line(180, 300, 180, 301);
       });
  EXPECT_EQ(dc_->penWidth, 20);
  EXPECT_EQ(dc_->penColor, static_cast<int16_t>(0xFFDF));
  EXPECT_EQ(dc_->fillColor, 0xFFDF);
}

TEST_F(IconTest, AlarmAt100x200) {
  const int dx = -1500, dy = -300;
  // The box does not start at the origin, so a construction that ignored its left or top edge
  // would miss. The apex sits halfway across: (100 + 3700) / 2 = 1900.
  same([&] { Draw_alarmIcon(dc_, GdiRect{100 + dx, 200 + dy, 3700 + dx, 2000 + dy}); },
       [&] {
         GDI_SetPen(dc_, 1, 92, 0xFFFF);
         GdiPoint tri[] = {P(1900 + dx, 231 + dy), P(3700 + dx, 1995 + dy), P(100 + dx, 1995 + dy)};
         GDI_Polygon(dc_, tri, 3);
         line(1900 + dx, 795 + dy, 1900 + dx, 1395 + dy);
         line(1900 + dx, 1595 + dy, 1900 + dx, 1635 + dy);
       });
  EXPECT_EQ(dc_->penColor, static_cast<int16_t>(0xFFFF));
}

TEST_F(IconTest, PenStateLeftBehind) {
  using Draw = void (*)(GdiDC*, GdiRect);
  // Every case must keep the pen colour, pen style and fill colour; width is the pen width
  // expected after drawing at 80 by 80.
  struct Case {
    Draw draw;
    int width;  // 0: the pen and fill as they were
    const char* name;
  } cases[] = {
      {Draw_stopIcon, 0, "stop"},          {Draw_startIcon, 0, "start"},       {Draw_printIcon, 0, "print"},
      {Draw_previousIcon, 1, "previous"},  {Draw_nextIcon, 1, "next"},         {Draw_arrowleftIcon, 1, "left"},
      {Draw_arrowrightIcon, 1, "right"},   {Draw_trendsIcon, 6, "trends"},     {Draw_MaintenanceIcon, 3, "maint"},
      {Draw_homeIcon, 3, "home"},
  };
  for (const Case& c : cases) {
    reset();
    // Replaces the width 1 from reset(), so that an icon that leaves width 1 can be told from one
    // that leaves the pen alone.
    GDI_SetPen(dc_, 1, 3, kPen);
    c.draw(dc_, GdiRect{10, 10, 90, 90});
    EXPECT_EQ(dc_->penWidth, c.width == 0 ? 3 : c.width) << c.name;
    EXPECT_EQ(dc_->penColor, static_cast<int16_t>(kPen)) << c.name;
    EXPECT_EQ(dc_->penStyle, 1) << c.name;
    EXPECT_EQ(dc_->fillColor, kFill) << c.name;
  }
}

}  // namespace
