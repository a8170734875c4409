// Bitmaps and block transfer: clipping of WriteDIB and BitBlt.
#include <gtest/gtest.h>

#include <vector>

#include "devices/vdr.h"
#include "graphics/gdi_bitmap.h"
#include "support/gfx.h"

namespace {

constexpr uint16_t kPaper = 0x8410;

// A 16-bit bitmap whose pixel (x, y) holds 64 x y + x + 1 (never the paper).
struct Gradient {
  std::vector<uint8_t> bytes;
  GdiDIB dib{};
  Gradient(int w, int h) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint16_t p = static_cast<uint16_t>(64 * y + x + 1);
        bytes.push_back(static_cast<uint8_t>(p));
        bytes.push_back(static_cast<uint8_t>(p >> 8));
      }
    dib.width = static_cast<int16_t>(w);
    dib.height = static_cast<int16_t>(h);
    dib.bytesPerRow = static_cast<int16_t>(2 * w);
    dib.bitsPerPixel = 16;
    dib.packedLength = static_cast<int32_t>(bytes.size());
    dib.data = bytes.data();
  }
};

class GdiBitmapTest : public GfxTest {
 protected:
  void SetUp() override {
    GfxTest::SetUp();
    clearPage(kPaper);
  }
  // Columns of row y that the bitmap changed.
  int changed(int y) const {
    int n = 0;
    for (int x = 0; x < VDR_ScreenWidth(); ++x) n += px(x, y) != kPaper;
    return n;
  }
};

TEST_F(GdiBitmapTest, WriteDibClipping) {
  Gradient g(100, 50);
  // Left of the clip: 90 columns from source column 10.
  EXPECT_EQ(GDI_WriteDIB(dc_, -10, 5, 100, 50, &g.dib, 0, 0), 1);
  EXPECT_EQ(changed(5), 90);
  EXPECT_EQ(px(0, 5), 64 * 0 + 10 + 1);
  EXPECT_EQ(px(89, 54), 64 * 49 + 99 + 1);
  EXPECT_EQ(changed(55), 0);
  // Wider than the bitmap: only its 100 columns.
  clearPage(kPaper);
  GDI_WriteDIB(dc_, 200, 100, 200, 80, &g.dib, 0, 0);
  EXPECT_EQ(changed(100), 100);
  EXPECT_EQ(changed(150), 0);
  // From a source offset the width and height shrink by it, so nothing past
  // the bitmap's last column or row is read.
  clearPage(kPaper);
  GDI_WriteDIB(dc_, 300, 100, 100, 50, &g.dib, 30, 20);
  EXPECT_EQ(changed(100), 70);
  EXPECT_EQ(px(300, 100), 64 * 20 + 30 + 1);
  EXPECT_EQ(changed(129), 70);
  EXPECT_EQ(changed(130), 0);
  // Right and bottom edges of the clip.
  clearPage(kPaper);
  GdiRect clip{0, 0, 320, 240};
  GDI_SetClipRect(dc_, &clip, nullptr);
  GDI_WriteDIB(dc_, 300, 230, 100, 50, &g.dib, 0, 0);
  EXPECT_EQ(changed(230), 20);
  EXPECT_EQ(changed(239), 20);
  EXPECT_EQ(changed(240), 0);
  // Entirely outside, or nothing left of the source.
  EXPECT_EQ(GDI_WriteDIB(dc_, 400, 10, 100, 50, &g.dib, 0, 0), 0);
  EXPECT_EQ(GDI_WriteDIB(dc_, 10, 10, 100, 50, &g.dib, 100, 0), 0);
  EXPECT_EQ(GDI_WriteDIB(dc_, 10, 10, 100, 50, &g.dib, 0, 60), 0);
}

TEST_F(GdiBitmapTest, RotatedTwoColourBitmap) {
  const uint8_t rows[2] = {0xC0, 0x80};  // row 0: two pixels, row 1: one
  GdiDIB d{};
  d.width = 3;
  d.height = 2;
  d.bytesPerRow = 1;
  d.bitsPerPixel = 1;
  d.foreground = 0x001F;
  d.background = 0xFFFF;
  d.data = rows;
  EXPECT_EQ(GDI_RotateC2DIB(dc_, &d, 100, 100, 16), 1);  // a quarter turn anticlockwise
  EXPECT_EQ(art(100, 97, 101, 100, 0x001F, kPaper), (std::vector<std::string>{"..", "..", "#.", "##"}));
  clearPage(kPaper);
  GDI_RotateC2DIB(dc_, &d, 100, 100, 32);  // clockwise
  EXPECT_EQ(art(99, 100, 100, 103, 0x001F, kPaper), (std::vector<std::string>{"##", ".#", "..", ".."}));
  // Clipped pixel by pixel.
  clearPage(kPaper);
  GdiRect clip{0, 0, 101, 0x7FFF};
  GDI_SetClipRect(dc_, &clip, nullptr);
  GDI_RotateC2DIB(dc_, &d, 100, 100, 16);
  EXPECT_EQ(art(100, 99, 101, 100, 0x001F, kPaper), (std::vector<std::string>{"#.", "#."}));
}

TEST_F(GdiBitmapTest, BlockTransfer) {
  // Scrolling: rows 1 to 29 one row up within one page.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) dc_->pixels[y * VDR_ScreenWidth() + x] = static_cast<uint16_t>(y * 100 + x);
  GDI_BitBlt(dc_, 0, 0, 40, 29, dc_, 0, 1);
  for (int y = 0; y < 29; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(px(x, y), (y + 1) * 100 + x) << x << "," << y;
  EXPECT_EQ(px(0, 29), 2900);
  // Between pages of different parity; the destination clip moves the source.
  GdiDC* off = GDI_CreateDC(0, 1);
  for (int x = 0; x < 20; ++x) off->pixels[5 * VDR_ScreenWidth() + x] = static_cast<uint16_t>(0x1000 + x);
  clearPage(kPaper);
  GdiRect clip{104, 0, 0x7FFF, 0x7FFF};
  GDI_SetClipRect(dc_, &clip, nullptr);
  GDI_BitBlt(dc_, 101, 7, 9, 1, off, 2, 5);
  EXPECT_EQ(changed(7), 6);
  EXPECT_EQ(px(104, 7), 0x1000 + 5);
  EXPECT_EQ(px(109, 7), 0x1000 + 10);
  // Through the destination's raster operation.
  GDI_SetROP(dc_, 2);
  GDI_BitBlt(dc_, 104, 7, 6, 1, off, 5, 5);
  EXPECT_EQ(runs(7, 0), "104-109");
}

// The console scroll copies 29 rows of 25 pixels over 80 cells of 13: the
// source is cut to the source page, so the rows below it stay as they were
// instead of receiving whatever lies past the page.
TEST_F(GdiBitmapTest, BlockTransferStaysInsideTheSourcePage) {
  for (int y = 0; y < VDR_ScreenHeight(); ++y)
    for (int x = 0; x < VDR_ScreenWidth(); ++x) dc_->pixels[y * VDR_ScreenWidth() + x] = static_cast<uint16_t>(y);
  GDI_BitBlt(dc_, 0, 0, 80 * 13, 29 * 25, dc_, 0, 25);
  for (int y = 0; y < VDR_ScreenHeight(); ++y) {
    uint16_t expect = static_cast<uint16_t>(y < VDR_ScreenHeight() - 25 ? y + 25 : y);
    ASSERT_EQ(px(0, y), expect) << y;
    ASSERT_EQ(px(799, y), expect) << y;
  }
  // A source left of or above the page starts at its edge.
  GdiDC* off = GDI_CreateDC(0, 4);
  for (int i = 0; i < VDR_ScreenWidth() * VDR_ScreenHeight(); ++i) off->pixels[i] = 0x07E0;
  clearPage(kPaper);
  GDI_BitBlt(dc_, 100, 100, 20, 20, off, -5, -8);
  EXPECT_EQ(changed(107), 0);
  EXPECT_EQ(changed(108), 15);
  EXPECT_EQ(px(105, 108), 0x07E0);
  EXPECT_EQ(px(104, 108), kPaper);
  // Nothing to copy from a context without a page.
  GdiDC* none = GDI_CreateDC(0, 5);
  GDI_BitBlt(dc_, 0, 0, 10, 10, none, 0, 0);
  EXPECT_EQ(px(0, 0), kPaper);
}

}  // namespace
