// Device contexts, clipping, rectangle helpers and the clipped primitives.
#include <gtest/gtest.h>

#include "devices/vdr.h"
#include "graphics/gdi_dc.h"
#include "support/gfx.h"

namespace {

// Checks the device context state that the drawing calls share: clip, pen, dash position, raster
// operation and page. Each test changes the fixture's dc_ through the GDI calls, then reads its
// fields or the pixels on the page. Rectangles passed in exclude their right and bottom edges,
// while the clip and bounds stored in the context include them, so expected values often differ by
// one.
class GdiDcTest : public GfxTest {};

bool same(const GdiRect& r, int l, int t, int rr, int b) {
  return r.left == l && r.top == t && r.right == rr && r.bottom == b;
}

TEST_F(GdiDcTest, InitialState) {
  EXPECT_TRUE(same(dc_->bounds, 0, 0, 799, 479));
  EXPECT_TRUE(same(dc_->clip, 0, 0, 799, 479));
  EXPECT_EQ(dc_->penStyle, 1);
  EXPECT_EQ(dc_->penWidth, 1);
  EXPECT_EQ(dc_->penColor, 0);
  EXPECT_EQ(dc_->dashPattern, 0xFF);
  EXPECT_EQ(dc_->textColor, 0);
  EXPECT_EQ(dc_->textAlign, 0);
  EXPECT_EQ(dc_->rop, 4);
  EXPECT_EQ(dc_->font.maxWidth, 6);  // font 0
  // The setter returns the colour it replaces, so this call reveals the initial fill and the next
  // one puts it back.
  EXPECT_EQ(GDI_SetFillColor(dc_, 0x1234), 0xFFDF);
  EXPECT_EQ(GDI_SetFillColor(dc_, 0xFFDF), 0x1234);
}

TEST_F(GdiDcTest, ClipRectangles) {
  GdiRect previous;
  GdiRect small{10, 20, 30, 40};
  EXPECT_EQ(GDI_SetClipRect(dc_, &small, nullptr), 1);
  EXPECT_TRUE(same(dc_->clip, 10, 20, 29, 39));
  GdiRect all{0, 0, 0x7FFF, 0x7FFF};
  EXPECT_EQ(GDI_SetClipRect(dc_, &all, &previous), 1);
  // The stored clip 10,20,29,39 comes back with one added to right and bottom, so the result can
  // be passed in again unchanged.
  EXPECT_TRUE(same(previous, 10, 20, 30, 40));
  EXPECT_TRUE(same(dc_->clip, 0, 0, 799, 479));
  // A one-pixel-wide request counts as empty, and an empty clip admits nothing,
  // not even pixel (0, 0).
  GdiRect thin{10, 10, 11, 50};
  EXPECT_EQ(GDI_SetClipRect(dc_, &thin, nullptr), 0);
  EXPECT_EQ(GDI_SetPixel(dc_, 0, 0, 0), -1);
  EXPECT_EQ(GDI_GetPixel(dc_, 0, 0), -1);
  // Columns -5 to 5 would cover pixel (0, 0) if the empty clip let anything through.
  GDI_ScanLine(dc_, 0, -5, 5, 0);
  EXPECT_EQ(px(0, 0), 0xFFDF);
  EXPECT_EQ(GDI_SetClipRect(dc_, &all, &previous), 1);
  // An empty clip is reported as all zeros, not as the thin request that caused it.
  EXPECT_TRUE(same(previous, 0, 0, 0, 0));
}

TEST_F(GdiDcTest, RectangleHelpers) {
  GdiRect a{0, 0, 10, 10}, b{10, 0, 20, 10}, out{1, 1, 1, 1};
  // The two only share the edge x = 10, which belongs to b alone; the output is zeroed as well as
  // 0 returned.
  EXPECT_EQ(GDI_IntersectRect(&out, &a, &b), 0);
  EXPECT_TRUE(same(out, 0, 0, 0, 0));
  GdiRect c{5, 5, 15, 15};
  EXPECT_EQ(GDI_IntersectRect(&a, &a, &c), 1);  // the result may be an input
  EXPECT_TRUE(same(a, 5, 5, 10, 10));
  GDI_UnionRect(&out, &b, &c);
  EXPECT_TRUE(same(out, 5, 0, 20, 15));
  GdiRect n{20, 30, 10, 5};
  GDI_NormalizeRect(&n);
  EXPECT_TRUE(same(n, 10, 5, 20, 30));
  GDI_InflateRect(&n, 2, 3);
  EXPECT_TRUE(same(n, 8, 2, 22, 33));
  GDI_DeflateRect(&n, 2, 3);
  EXPECT_TRUE(same(n, 10, 5, 20, 30));
  GdiRect p{0, 0, 10, 10};
  EXPECT_EQ(GDI_PtInRect(&p, 10, 5), 0);
  EXPECT_EQ(GDI_PtInRect(&p, 9, 9), 1);
  EXPECT_EQ(GDI_PtInRect(&p, -1, 5), 0);
}

TEST_F(GdiDcTest, ClippedPixelsAndSpans) {
  GdiRect r{100, 0, 200, 50};
  GDI_SetClipRect(dc_, &r, nullptr);
  EXPECT_EQ(GDI_SetPixel(dc_, 199, 10, 0x001F), 0x001F);  // clip.right is inside
  EXPECT_EQ(GDI_SetPixel(dc_, 200, 10, 0x001F), -1);
  EXPECT_EQ(GDI_GetPixel(dc_, 199, 10), 0x001F);
  EXPECT_EQ(GDI_GetPixel(dc_, 99, 10), -1);
  // Reversed ends are not swapped: the span draws nothing.
  GDI_ScanLine(dc_, 20, 105, 103, 0);  // end left of start
  EXPECT_EQ(runs(20, 0), "");
  GDI_ScanLine(dc_, 21, 80, 105, 0);
  EXPECT_EQ(runs(21, 0), "100-105");
  GDI_ScanLine(dc_, 22, 150, 900, 0);
  EXPECT_EQ(runs(22, 0), "150-199");
  // The request's bottom of 50 makes row 49 the last one inside.
  GDI_ScanLine(dc_, 50, 100, 150, 0);  // below the clip
  EXPECT_EQ(runs(50, 0), "");
  GdiRect all{0, 0, 0x7FFF, 0x7FFF};
  GDI_SetClipRect(dc_, &all, nullptr);
  GDI_ScanLine(dc_, 30, -20, 5, 0);
  EXPECT_EQ(runs(30, 0), "0-5");
}

TEST_F(GdiDcTest, PenStylesAndPatterns) {
  struct Case {
    int style;
    uint8_t pattern;
  } cases[] = {{0, 0xFF}, {1, 0xFF}, {2, 0xAA}, {3, 0xC7}, {4, 0xAA}, {7, 0xFF}};
  for (const Case& c : cases) {
    // Start from a moved dash position so that the check below proves GDI_SetPen rewinds it to the
    // first bit, whatever the style.
    dc_->dashBit = 0x10;
    GDI_SetPen(dc_, c.style, 2, 0x1234);
    EXPECT_EQ(dc_->dashPattern, c.pattern) << c.style;
    EXPECT_EQ(dc_->dashBit, 0x80);
  }
  dc_->dashBit = 0x04;
  GDI_MoveTo(dc_, 3, 4);
  // Moving the pen also restarts the dash pattern.
  EXPECT_EQ(dc_->dashBit, 0x80);
  EXPECT_EQ(dc_->curX, 3);
  // A refused operation returns -1 and leaves the current one; an accepted one returns its
  // predecessor, here 4.
  EXPECT_EQ(GDI_SetROP(dc_, 8), -1);
  EXPECT_EQ(dc_->rop, 4);
  EXPECT_EQ(GDI_SetROP(dc_, 2), 4);
}

TEST_F(GdiDcTest, CopiesAndPages) {
  EXPECT_EQ(GDI_CreateDC(0, 0), dc_);
  EXPECT_EQ(GDI_CreateDC(0, 6), nullptr);
  EXPECT_EQ(GDI_CreateDC(1, 1), nullptr);
  EXPECT_EQ(GDI_CreateDC(0, -1), nullptr);
  // Set before the contexts are created, since they copy the display context's state at creation.
  GDI_SetTextColor(dc_, 0x0F0F);
  GdiDC* one = GDI_CreateDC(0, 1);
  GdiDC* three = GDI_CreateDC(0, 3);
  GdiDC* four = GDI_CreateDC(0, 4);
  GdiDC* five = GDI_CreateDC(0, 5);
  ASSERT_TRUE(one && three && four && five);
  EXPECT_EQ(one->index, 1);
  EXPECT_EQ(one->textColor, 0x0F0F);  // a whole copy of the display context
  EXPECT_NE(one->pixels, dc_->pixels);
  EXPECT_NE(four->pixels, one->pixels);
  EXPECT_EQ(three->pixels, dc_->pixels);  // type 3 keeps the display page
  EXPECT_EQ(five->pixels, nullptr);
  EXPECT_EQ(GDI_SetPixel(five, 1, 1, 0), 0);  // nothing to draw on, nothing happens
  GdiDC* mem = GDI_CreateCompDC(dc_);
  EXPECT_EQ(mem->index, 255);
  // The compatible context draws on the same page as type 1, so the two share pixels though not
  // settings.
  EXPECT_EQ(mem->pixels, one->pixels);
  // Each copy keeps its own state afterwards.
  GDI_SetTextColor(one, 0x1111);
  EXPECT_EQ(dc_->textColor, 0x0F0F);
  GDI_SetPixel(one, 5, 5, 0x07E0);
  EXPECT_EQ(px(5, 5), 0xFFDF);
  EXPECT_EQ(GDI_GetPixel(one, 5, 5), 0x07E0);
  EXPECT_EQ(GDI_DeleteDC(one), one);
}

}  // namespace
