// Text console: grid, cursor, wrap, tab, backspace, scroll, caret; the
// picture it leaves on the frame buffer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "devices/vdr.h"
#include "graphics/gdi_font.h"
#include "graphics/tty.h"
#include "sim/fb_snapshot.h"
#include "support/gfx.h"
#include "support/run_cmd.h"

namespace {

class TtyTest : public GfxTest {
 protected:
  void SetUp() override {
    GfxTest::SetUp();
    TTY_Allocate(dc_);
  }
  std::string row(int r) const { return std::string(reinterpret_cast<const char*>(TTY_Chars() + r * TTY_COLS), TTY_COLS); }
  int col() const {
    int r, c;
    TTY_GetPos(&r, &c);
    return c;
  }
  int rowNo() const {
    int r, c;
    TTY_GetPos(&r, &c);
    return r;
  }
  // True when the cell shows the glyph of ch in black on white.
  bool cellShows(int r, int c, char ch) const {
    int w;
    const uint8_t* glyph = GDI_GetFontChar(&dc_->font, static_cast<uint8_t>(ch), &w);
    for (int y = 0; y < 25; ++y)
      for (int x = 0; x < 13; ++x) {
        bool set = (glyph[y * 2 + x / 8] >> (7 - x % 8)) & 1;
        if (px(c * 13 + x, r * 25 + y) != (set ? 0x0000 : 0xFFDF)) return false;
      }
    return true;
  }
};

TEST_F(TtyTest, AllocateClearsAndSetsTheConsoleUp) {
  EXPECT_EQ(dc_->font.maxWidth, 13);
  EXPECT_EQ(dc_->font.ascent + dc_->font.descent, 25);
  EXPECT_EQ(dc_->penStyle, 0);
  EXPECT_EQ(TTY_SetMode(0, 0), 0x31);
  EXPECT_EQ(row(0), std::string(80, ' '));
  EXPECT_EQ(runs(0, 0xFFDF), "0-799");
  EXPECT_EQ(runs(479, 0xFFDF), "0-799");
}

TEST_F(TtyTest, WrapAndNoWrap) {
  for (int i = 0; i < 80; ++i) TTY_PutChar('a' + i % 26);
  EXPECT_EQ(rowNo(), 1);
  EXPECT_EQ(col(), 0);
  TTY_SetMode(TTY_WRAP, 0);
  TTY_SetPos(3, 0);
  for (int i = 0; i < 81; ++i) TTY_PutChar(i == 80 ? 'Z' : 'x');
  EXPECT_EQ(rowNo(), 3);
  EXPECT_EQ(col(), 79);
  EXPECT_EQ(row(3).back(), 'Z');
  EXPECT_EQ(row(4), std::string(80, ' '));
  // A tab in the last column cannot move the cursor: one space, no hang.
  TTY_PutChar(9);
  EXPECT_EQ(row(3).back(), ' ');
  EXPECT_EQ(col(), 79);
}

TEST_F(TtyTest, TabBackspaceAndPosition) {
  TTY_SetPos(0, 5);
  TTY_PutChar(9);
  EXPECT_EQ(col(), 8);
  TTY_PutChar(9);
  EXPECT_EQ(col(), 16);
  TTY_Puts("abc");
  TTY_PutChar(8);
  EXPECT_EQ(col(), 18);
  EXPECT_EQ(row(0).substr(16, 3), "ab ");
  TTY_SetPos(1, 0);
  TTY_PutChar(8);  // at column 0: nothing
  EXPECT_EQ(col(), 0);
  // Without advance mode a backspace blanks the cell and the cursor stays.
  TTY_SetMode(TTY_ADVANCE, 0);
  TTY_SetPos(0, 17);
  TTY_PutChar(8);
  EXPECT_EQ(col(), 17);
  EXPECT_EQ(row(0).substr(16, 3), "a  ");
  TTY_SetPos(50, -3);
  EXPECT_EQ(rowNo(), 29);
  EXPECT_EQ(col(), 0);
  TTY_SetPos(-1, 200);
  EXPECT_EQ(rowNo(), 0);
  EXPECT_EQ(col(), 79);
}

TEST_F(TtyTest, CarriageReturnScrollsOnTheLastRow) {
  // Rows drawn on the screen (rows 0 to 18 are fully visible).
  TTY_SetPos(1, 0);
  TTY_Puts("second");
  TTY_SetPos(2, 0);
  TTY_Puts("third");
  TTY_SetPos(29, 0);
  TTY_Puts("last");
  TTY_PutChar(13);
  EXPECT_EQ(rowNo(), 29);
  EXPECT_EQ(col(), 0);
  EXPECT_EQ(row(0).substr(0, 6), "second");
  EXPECT_EQ(row(1).substr(0, 5), "third");
  EXPECT_EQ(row(28).substr(0, 4), "last");
  EXPECT_EQ(row(29), std::string(80, ' '));
  EXPECT_TRUE(cellShows(0, 0, 's'));
  EXPECT_TRUE(cellShows(1, 0, 't'));
  EXPECT_TRUE(cellShows(2, 0, ' '));
  // Without wrap mode the row stays and nothing scrolls.
  TTY_SetMode(TTY_WRAP, 0);
  TTY_PutChar(13);
  EXPECT_EQ(row(0).substr(0, 6), "second");
}

TEST_F(TtyTest, Carets) {
  EXPECT_EQ(TTY_SetCaret(3), -1);
  EXPECT_EQ(TTY_SetCaret(21), -1);
  TTY_SetPos(2, 4);
  EXPECT_EQ(TTY_SetCaret(17), 0);
  // Underline: the row just below the cell, from x + 1 to x + width - 1.
  EXPECT_EQ(runs(75, 0), "53-64");
  EXPECT_EQ(TTY_SetCaret(4), 17);  // erasing the underline, drawing a block
  EXPECT_EQ(runs(75, 0), "");
  EXPECT_EQ(runs(60, 0xFFDF, 52, 65), "");  // the cell inverted
  EXPECT_EQ(px(65, 60), 0);                 // and the column right of it
  TTY_SetCaret(2);
  EXPECT_EQ(px(65, 60), 0xFFDF);
  EXPECT_EQ(px(52, 60), 0);  // vertical bar
  TTY_SetCaret(0);
  EXPECT_EQ(px(52, 60), 0xFFDF);
}

TEST_F(TtyTest, InverseModeAndFlashingCells) {
  TTY_SetMode(0x07, 0x02);
  TTY_Puts("A");
  EXPECT_EQ(px(0, 0), 0);  // inverse: white on black
  EXPECT_EQ(TTY_Attrs()[0], 2);
  TTY_SetMode(0x07, 0x04);
  TTY_Puts("B");
  EXPECT_EQ(TTY_Attrs()[1], 4);
  EXPECT_TRUE(cellShows(0, 1, 'B'));
  TTY_Service();
  EXPECT_TRUE(cellShows(0, 1, 'B'));
  TTY_Service();
  EXPECT_TRUE(cellShows(0, 1, ' '));
  EXPECT_EQ(px(0, 0), 0);  // steady cells stay
}

// The console drawn on the display of the default simulated kernel (pixel
// pipeline), presented, read back from the frame-buffer file, and turned into
// a PNG by fbshot that ImageMagick opens.
class TtyPipelineTest : public TtyTest {
 protected:
  int kernelBuild() const override { return 49; }
};

TEST_F(TtyPipelineTest, ConsoleReachesTheFrameBufferAndTheSnapshot) {
  TTY_SetPos(2, 5);
  TTY_Puts("Self-test Running...");
  EXPECT_EQ(VDR_CopyPage(), 1);
  std::vector<uint8_t> rgb;
  int w, h;
  ASSERT_TRUE(FB_Snapshot(&rgb, &w, &h));
  ASSERT_EQ(w, 800);
  ASSERT_EQ(h, 480);
  // 'S' at row 2, column 5: compare every pixel of the cell with the page.
  for (int y = 50; y < 75; ++y)
    for (int x = 65; x < 78; ++x) {
      uint8_t expect[3];
      FB_Rgb565To888(px(x, y), expect);
      ASSERT_EQ(rgb[(y * 800 + x) * 3], expect[0]);
      ASSERT_EQ(rgb[(y * 800 + x) * 3 + 2], expect[2]);
    }
  EXPECT_TRUE(cellShows(2, 5, 'S'));
  std::string png = root_.path() + "/screen.png", out;
  ASSERT_EQ(RunCommand({std::string(PANEL_BINARY_DIR) + "/fbshot", "-r", root_.path(), png}, &out), 0) << out;
  out.clear();
  ASSERT_EQ(RunCommand({"identify", "-format", "%w %h %[type]", png}, &out), 0) << out;
  EXPECT_EQ(out.substr(0, 7), "800 480");
  int pw, ph;
  std::vector<uint8_t> back;
  ASSERT_TRUE(PNG_ReadRGB(png, &pw, &ph, &back));
  EXPECT_EQ(back, rgb);
}

}  // namespace
