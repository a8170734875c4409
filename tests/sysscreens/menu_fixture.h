// System menu tests: a running screen program, the menu opened through system
// register 3, and taps on the menu's own keypad.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/regs/sys_reg.h"
#include "core/run/main_loop.h"
#include "devices/key_queue.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "hmi/screen_fixture.h"
#include "sysscreens/menu.h"

namespace menutest {

// Key codes of the menu keypad.
enum : uint8_t { UP = 30, DOWN = 31, LEFT = 28, RIGHT = 29, ESC = 27, ENTER = 13, D0 = 16 };

constexpr uint16_t kInk = 0x0000, kPaper = 0xFFDF, kUserPage = 0x07FF;
constexpr int kRowH = 25, kRows = 15, kFont = 32;

// Keypad keys relative to the list's top-left corner: x, y, width, height.
struct KeyPos {
  uint8_t code;
  int x, y, w, h;
};
constexpr KeyPos kKeys[] = {{UP, 402, 4, 53, 48},     {LEFT, 343, 31, 53, 48},  {RIGHT, 461, 31, 53, 48},
                            {DOWN, 402, 58, 53, 48},  {ESC, 343, 112, 53, 48},  {ENTER, 402, 112, 112, 48},
                            {17, 343, 166, 53, 48},   {18, 402, 166, 53, 48},   {19, 461, 166, 53, 48},
                            {20, 343, 220, 53, 48},   {21, 402, 220, 53, 48},   {22, 461, 220, 53, 48},
                            {23, 343, 274, 53, 48},   {24, 402, 274, 53, 48},   {25, 461, 274, 53, 48},
                            {D0, 402, 328, 53, 48}};

}  // namespace menutest

class MenuTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    screens::Program p;
    screens::Page page;
    page.colour = menutest::kUserPage;
    page.objects = {screens::Shape(screens::RECTANGLE, {10, 10, 50, 50}, 0xF800, 0)};
    p.pages = {page};
    install(p);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
    TCH_BeepEnable(1);
    TimerISR();  // the tick counters start from here
  }

  // The window's list rectangle on this display.
  int listLeft() const { return VDR_ScreenWidth() / 2 - 275 + 5; }
  int listTop() const { return VDR_ScreenHeight() / 2 - 223 + 44; }
  int rowY(int r) const { return listTop() + 12 + menutest::kRowH * r; }
  int rowMid(int r) const { return rowY(r) + menutest::kRowH / 2; }

  void open(int page) {
    SYS_WriteSys(3, static_cast<uint16_t>(page));
    pass(2);
  }
  // A tap on a keypad key, then a pass.
  void press(uint8_t code) {
    for (const menutest::KeyPos& k : menutest::kKeys) {
      if (k.code != code) continue;
      tap(listLeft() + k.x + k.w / 2, listTop() + k.y + k.h / 2);
      pass();
      return;
    }
    FAIL() << "no key " << int(code);
  }
  void presses(std::initializer_list<uint8_t> codes) {
    for (uint8_t c : codes) press(c);
  }
  // n ticks of 10 ms, a screen pass after each.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      advanceCounts(100);
      TimerISR();
      pass();
    }
  }
  bool menuShown() const { return pCurPgHdr == sysPage; }
  // Row r's label pixels inverted: ink-coloured background behind paper text.
  bool rowInverted(int r) const {
    int ink = 0;
    for (int x = listLeft() + 4; x < listLeft() + 40; ++x)
      if (px(x, rowY(r) + 1) == menutest::kInk) ++ink;
    return ink > 30;
  }
  int selectedRow() const {
    for (int r = 0; r < menutest::kRows; ++r)
      if (rowInverted(r)) return r;
    return -1;
  }
  // Whether row r shows `text` right-aligned at `right`, in black on paper
  // (inverted: paper on black behind the characters): the band is drawn
  // again the way the menu draws it and compared.
  bool shows(int r, const char* text, int right, bool inverted = false) {
    int w = 0, h = 0;
    GDI_SelectFont(dc_, menutest::kFont, nullptr, nullptr);
    GDI_ByteTextExtent(dc_, text, &w, &h);
    int left = right - w - 2, top = rowY(r);
    auto band = [&] { return art(left, top, right + 1, top + menutest::kRowH - 1, menutest::kInk); };
    std::vector<std::string> before = band();
    GDI_SetPen(dc_, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc_, menutest::kPaper);
    GDI_Rectangle(dc_, left, top, right + 2, top + menutest::kRowH);
    GDI_SetTextColor(dc_, inverted ? menutest::kPaper : menutest::kInk);
    GDI_SetFillColor(dc_, inverted ? menutest::kInk : menutest::kPaper);
    GDI_SetTextAlign(dc_, GDI_TA_RIGHT);
    GDI_ByteTextOut(dc_, right, top, text);
    GDI_SetTextAlign(dc_, GDI_TA_LEFT);
    bool same = before == band();
    if (!same) {
      for (const std::string& line : before) std::printf("%s\n", line.c_str());
    }
    return same;
  }
};
