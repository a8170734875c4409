// Gradient rectangles, rounded rectangles and ellipses on both output paths:
// scan lines into the page, and the gradient layer with the key in the page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/pxp.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_grad.h"
#include "support/gfx.h"

namespace {

constexpr uint16_t kPaper = 0x8410;
constexpr uint16_t kRed = 0xF800;

class GradTest : public GfxTest {
 protected:
  void SetUp() override {
    GfxTest::SetUp();
    clearPage(kPaper);
    GDI_SetPen(dc_, 0, 1, 0);
    GDI_SetFillColor(dc_, 0x0000);
    GDI_SetEndColor(dc_, kRed);
  }
  // Red channel of the rows y0..y1 at column x, as text.
  std::string reds(int x, int y0, int y1) const {
    std::string s;
    for (int y = y0; y <= y1; ++y) s += (s.empty() ? "" : " ") + std::to_string(px(x, y) >> 11);
    return s;
  }
};

TEST_F(GradTest, RectangleModes) {
  struct Case {
    int mode, leadIn, leadOut;
    const char* reds;
  } cases[] = {
      {GRAD_SOLID, 0, 0, "0 0 0 0 0 0 0 0 0 0 0 0"},
      {GRAD_LINEAR, 0, 0, "0 2 5 8 11 14 16 19 22 25 28 31"},
      {GRAD_MIRRORED, 0, 0, "0 6 12 18 31 26 22 17 13 8 4 0"},
      {GRAD_LEADS, 3, 2, "0 0 0 0 4 8 13 17 22 26 31 31"},
  };
  for (const Case& c : cases) {
    clearPage(kPaper);
    GDI_SetGradient(dc_, c.mode);
    EXPECT_EQ(GDI_GradientRect(dc_, c.leadIn, c.leadOut, 10, 10, 14, 22), 1);
    EXPECT_EQ(reds(10, 10, 21), c.reds) << "mode " << c.mode;
    for (int y = 10; y <= 21; ++y) EXPECT_EQ(runs(y, px(10, y)), "10-13") << "mode " << c.mode << " row " << y;
    EXPECT_EQ(runs(9, kPaper), "0-799");
    EXPECT_EQ(runs(22, kPaper), "0-799");
    EXPECT_EQ(dc_->fillColor, 0x0000);  // restored
  }
}

TEST_F(GradTest, OutlineOnlyCases) {
  GDI_SetPen(dc_, 1, 1, 0x001F);
  GDI_SetGradient(dc_, GRAD_NONE);
  EXPECT_EQ(GDI_GradientRect(dc_, 0, 0, 10, 10, 20, 20), 1);
  EXPECT_EQ(runs(10, 0x001F), "10-19");
  EXPECT_EQ(runs(15, 0x001F), "10,19");
  EXPECT_EQ(runs(15, kPaper, 11, 18), "11-18");
  // One fill row: the outline only.
  GDI_SetGradient(dc_, GRAD_LINEAR);
  GDI_SetPen(dc_, 0, 1, 0);
  EXPECT_EQ(GDI_GradientRect(dc_, 0, 0, 30, 30, 40, 31), 1);
  EXPECT_EQ(runs(30, kPaper, 30, 39), "30-39");
  // No fill colour: the outline only.
  GDI_SetPen(dc_, 1, 1, 0x001F);
  GDI_SetFillColor(dc_, GDI_NONE);
  EXPECT_EQ(GDI_GradientRect(dc_, 0, 0, 50, 10, 60, 20), 1);
  EXPECT_EQ(runs(15, kPaper, 51, 58), "51-58");
  EXPECT_EQ(GDI_GradientRect(dc_, 0, 0, 50, 10, 50, 20), 0);
  EXPECT_EQ(GDI_GradEllipse(dc_, 0, 0, 50, 10, 60, 10), 0);
}

TEST_F(GradTest, RoundedRectangleRowsAndModes) {
  GDI_SetGradient(dc_, GRAD_LINEAR);
  EXPECT_EQ(GDI_GradRoundRect(dc_, 0, 0, 10, 10, 30, 27, 6, 6), 1);
  EXPECT_EQ(runs(10, kPaper), "0-799");
  EXPECT_EQ(runs(26, kPaper), "0-799");
  EXPECT_EQ(runs(11, px(20, 11), 0, 40), "11-28");
  for (int y = 12; y <= 24; ++y) EXPECT_EQ(runs(y, px(20, y), 0, 40), "10-29") << y;
  EXPECT_EQ(runs(25, px(20, 25), 0, 40), "11-28");
  EXPECT_EQ(px(20, 11), 0x0000);
  EXPECT_EQ(px(20, 25) >> 11, 28);
  GDI_SetGradient(dc_, GRAD_MIRRORED);
  GDI_GradRoundRect(dc_, 0, 0, 10, 10, 30, 27, 6, 6);
  EXPECT_EQ(reds(20, 11, 25), "0 4 8 13 17 22 26 31 26 22 17 13 8 4 0");
  // A single fill row in mode 1 has a half count of 0: the start colour.
  clearPage(kPaper);
  EXPECT_EQ(GDI_GradRoundRect(dc_, 0, 0, 10, 40, 30, 43, 6, 6), 1);
  EXPECT_EQ(runs(41, 0x0000, 0, 40), "10-29");
  EXPECT_EQ(runs(40, kPaper, 0, 40), "0-40");
}

TEST_F(GradTest, EllipseModes) {
  GDI_SetGradient(dc_, GRAD_LINEAR);
  EXPECT_EQ(GDI_GradEllipse(dc_, 3, 2, 10, 10, 30, 26), 1);
  EXPECT_EQ(runs(10, kPaper), "0-799");
  EXPECT_EQ(runs(25, kPaper), "0-799");
  EXPECT_EQ(runs(11, px(20, 11), 0, 40), "14-25");
  for (int y = 15; y <= 20; ++y) EXPECT_EQ(runs(y, px(20, y), 0, 40), "10-29") << y;
  EXPECT_EQ(px(20, 11), 0x0000);
  EXPECT_EQ(px(20, 23) >> 11, 26);
  GDI_SetGradient(dc_, GRAD_MIRRORED);
  GDI_GradEllipse(dc_, 0, 0, 10, 10, 30, 26);
  EXPECT_EQ(reds(20, 11, 24), "0 4 8 13 17 22 26 26 22 17 13 8 4 0");
  // Odd height: n = 8, fill rows 11-25 with steps 0-14 of 16.
  clearPage(kPaper);
  GDI_SetGradient(dc_, GRAD_LINEAR);
  GDI_GradEllipse(dc_, 0, 0, 10, 10, 30, 27);
  EXPECT_EQ(reds(20, 11, 25), "0 1 3 5 7 9 11 13 15 17 19 21 23 25 27");
  EXPECT_EQ(px(20, 10), kPaper);
  EXPECT_EQ(px(20, 26), kPaper);
  // Lead-in and lead-out that leave no ramp rows stay within the fill rows.
  clearPage(kPaper);
  GDI_SetGradient(dc_, GRAD_LEADS);
  GDI_GradEllipse(dc_, 10, 10, 10, 10, 30, 27);
  EXPECT_EQ(reds(20, 11, 25), "0 0 0 0 0 0 0 0 0 0 31 31 31 31 31");
  EXPECT_EQ(px(20, 26), kPaper);
}

TEST_F(GradTest, WidePenFillMeetsTheOutline) {
  GDI_SetPen(dc_, 1, 3, 0x001F);
  GDI_SetGradient(dc_, GRAD_LINEAR);
  GDI_GradEllipse(dc_, 0, 0, 100, 100, 161, 141);
  int cy = dc_->centre.top, ol = dc_->outer.left, orr = dc_->outer.right;
  EXPECT_EQ(runs(cy, 0x001F, 90, 170), std::to_string(ol) + "-" + std::to_string(ol + 2) + "," +
                                            std::to_string(orr - 2) + "-" + std::to_string(orr));
  // The fill runs from 3 pixels inside each outer edge: no gap to the ring.
  EXPECT_EQ(runs(cy, kPaper, ol, orr), "");
  EXPECT_NE(px(ol + 3, cy), 0x001F);
  EXPECT_NE(px(orr - 3, cy), 0x001F);
}

TEST_F(GradTest, MetallicBands) {
  EXPECT_EQ(GDI_MetallicEllipse(dc_, 10, 10, 40, 40), 1);
  // Fill rows start at 11 (row 10 is the outermost quadrant row).
  EXPECT_EQ(px(25, 11), 0x7BEF);
  EXPECT_EQ(px(25, 11 + 9), 0xFFDF);
  EXPECT_EQ(px(25, 11 + 11), 0x0000);
  GDI_SetFillColor(dc_, GDI_NONE);
  GDI_SetPen(dc_, 1, 1, 0x001F);
  clearPage(kPaper);
  EXPECT_EQ(GDI_MetallicEllipse(dc_, 10, 10, 40, 40), 1);
  EXPECT_EQ(px(25, 25), kPaper);
  EXPECT_EQ(px(10, 25), 0x001F);
}

TEST_F(GradTest, Bevelled3DRoundRect) {
  GDI_SetPen(dc_, 1, 1, 0x001F);
  EXPECT_EQ(GDI_Grad3DRoundRect(dc_, 4, 4, 10, 10, 60, 40, 0, 0), 0);
  EXPECT_EQ(runs(20, kPaper), "0-799");
  EXPECT_EQ(dc_->penStyle, 1);
  GDI_SetFillColor(dc_, 0x001F);
  GDI_SetEndColor(dc_, 0x07E0);
  GDI_SetGradient(dc_, GRAD_SOLID);
  EXPECT_EQ(GDI_Grad3DRoundRect(dc_, 4, 4, 10, 10, 60, 40, 10, 10), 1);
  EXPECT_EQ(dc_->penStyle, 0);
  EXPECT_EQ(dc_->fillColor, 0x001F);
  EXPECT_EQ(dc_->endColor, 0x07E0);
  EXPECT_EQ(dc_->gradientMode, GRAD_SOLID);
  EXPECT_EQ(px(35, 11), 0x001F);       // first fill row: c0, the fill colour
  EXPECT_EQ(px(35, 15), 0x07E0);       // the face starts at the end colour
  EXPECT_EQ(px(35, 10), 0x001F);       // outline
}

TEST_F(GradTest, ShapesTallerThanTheScreenStayInside) {
  GDI_SetGradient(dc_, GRAD_LINEAR);
  EXPECT_EQ(GDI_GradientRect(dc_, 0, 0, 0, -30000, 8, 30000), 1);
  EXPECT_EQ(GDI_GradRoundRect(dc_, 0, 0, 10, -30000, 20, 30000, 8, 8), 1);
  GDI_SetGradient(dc_, GRAD_MIRRORED);
  EXPECT_EQ(GDI_GradRoundRect(dc_, 0, 0, 30, -30000, 40, 30000, 8, 8), 1);
  EXPECT_EQ(runs(0, kPaper, 0, 40), "8-9,20-29,40");
  EXPECT_EQ(runs(479, kPaper, 0, 40), "8-9,20-29,40");
  EXPECT_EQ(GDI_GradEllipse(dc_, 0, 0, 50, -300, 60, 700), 0);  // semi-axis of 480 rows or more
}

class GradLayerTest : public GradTest {
 protected:
  int kernelBuild() const override { return 32; }
  uint32_t layer(int x, int y) { return PXP_GradientEnabled(1)[y * VDR_ScreenWidth() + x]; }
};

TEST_F(GradLayerTest, FillsGoToTheLayerWithTheKeyInThePage) {
  GDI_SetGradient(dc_, GRAD_LINEAR);
  ASSERT_EQ(GDI_GradientRect(dc_, 0, 0, 10, 10, 14, 22), 1);
  for (int y = 10; y <= 21; ++y) EXPECT_EQ(runs(y, 1, 0, 40), "10-13");
  // Green and blue equal (0): both ends get the low bits, so they stay constant.
  EXPECT_EQ(layer(10, 10), 0xFF000307u);
  EXPECT_EQ(layer(13, 21), 0xFFFF0307u);
  EXPECT_EQ(runs(9, kPaper, 0, 40), "0-40");
  // Mode 1 on the layer: red steps of the widened channel.
  GDI_SetGradient(dc_, GRAD_MIRRORED);
  GDI_GradRoundRect(dc_, 0, 0, 10, 30, 30, 47, 6, 6);
  EXPECT_EQ(layer(20, 31) >> 16 & 0xFF, 0u);
  EXPECT_EQ(layer(20, 38) >> 16 & 0xFF, 255u);
  EXPECT_EQ(px(20, 38), 1);
  EXPECT_EQ(px(20, 30), kPaper);
  // The same ellipse on both paths covers the same pixels.
  GDI_SetGradient(dc_, GRAD_LINEAR);
  GDI_GradEllipse(dc_, 0, 0, 100, 10, 140, 40);
  GDI_MetallicEllipse(dc_, 200, 10, 240, 40);
  EXPECT_EQ(runs(11, 1, 90, 150), "111-128");
  EXPECT_EQ(layer(220, 11 + 9), 0xFFFFFBFFu);  // white, widened against black
}

TEST_F(GradLayerTest, RectangleModesOnTheLayer) {
  // Red runs 0 to 255 on the widened channel.
  struct Case {
    int mode, leadIn, leadOut;
    std::vector<uint32_t> reds;
  } cases[] = {
      {GRAD_LINEAR, 0, 0, {0, 23, 46, 69, 92, 115, 139, 162, 185, 208, 231, 255}},
      {GRAD_MIRRORED, 0, 0, {0, 51, 102, 153, 255, 218, 182, 145, 109, 72, 36, 0}},
      {GRAD_LEADS, 3, 2, {0, 0, 0, 0, 36, 72, 109, 145, 182, 218, 255, 255}},
  };
  for (const Case& c : cases) {
    GDI_SetGradient(dc_, c.mode);
    ASSERT_EQ(GDI_GradientRect(dc_, c.leadIn, c.leadOut, 10, 10, 14, 22), 1);
    for (int j = 0; j < 12; ++j) {
      EXPECT_EQ(layer(12, 10 + j) >> 16 & 0xFF, c.reds[j]) << "mode " << c.mode << " row " << j;
      EXPECT_EQ(layer(12, 10 + j) >> 24, 0xFFu);
      EXPECT_EQ(px(12, 10 + j), 1);
    }
    EXPECT_EQ(px(12, 22), kPaper);
  }
}

TEST_F(GradLayerTest, LayerWritesAreCutToTheClip) {
  GdiRect clip{12, 12, 30, 20};
  GDI_SetClipRect(dc_, &clip, nullptr);
  GDI_SetGradient(dc_, GRAD_SOLID);
  GDI_GradientRect(dc_, 0, 0, 0, 0, 100, 100);
  EXPECT_EQ(runs(11, 1, 0, 100), "");
  EXPECT_EQ(runs(12, 1, 0, 100), "12-29");
  EXPECT_EQ(runs(19, 1, 0, 100), "12-29");
  EXPECT_EQ(runs(20, 1, 0, 100), "");
  EXPECT_EQ(layer(11, 15), 0u);
}

}  // namespace
