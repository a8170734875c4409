// 3D shades of a face colour.
#include <gtest/gtest.h>

#include "graphics/widgets.h"

namespace {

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
  for (const Case& c : cases) {
    GdiColor hi = 1, sh = 1;
    EXPECT_EQ(UTIL_3DShades(c.pressed, c.face, &hi, &sh), c.result) << std::hex << c.face;
    EXPECT_EQ(hi, c.highlight) << std::hex << c.face << " " << c.pressed;
    EXPECT_EQ(sh, c.shadow) << std::hex << c.face << " " << c.pressed;
  }
}

}  // namespace
