/*
 * Prepares the simulated display for drawing tests and benchmarks and turns its pixels into text
 * that a test can compare. The kernel build is set before GDI_Init because the frame-buffer driver
 * reads it; after that the display context gives direct access to the page.
 */
#include "support/gfx.h"

#include <cstdio>

#include <cstdlib>

#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/run/main_loop.h"
#include "devices/key_queue.h"
#include "devices/vdr.h"

void SetKernelBuild(const DevRoot& root, int build) {
  int tens = build / 10, units = build % 10;
  // Build 25 puts '2' in the high byte of the first word, keeping its low byte, and '5' alone in
  // the second.
  plc_reg[REGW_KERNEL_REV + 3] = static_cast<uint16_t>((plc_reg[REGW_KERNEL_REV + 3] & 0xFF) | ('0' + tens) << 8);
  plc_reg[REGW_KERNEL_REV + 4] = static_cast<uint16_t>('0' + units);
  char text[128];
  std::snprintf(text, sizeof text, "Linux panel 2.6.35.3-35%02d #1 PREEMPT armv5tejl GNU/Linux", build);
  root.setUname(text);
}

void BenchDisplay() {
  // The pointer also marks the set-up as done, so later calls return at once.
  static DevRoot* root = nullptr;
  if (root) return;
  root = NewProgramRoot();
  SetKernelBuild(*root, 25);
  if (GDI_Init() != 1) std::abort();
  pDC = GDI_GetDisplayDC();
  KEY_Init();
  SYS_ResetRCBs(2);
}

void GfxTest::SetUp() {
  PanelTest::SetUp();
  SetKernelBuild(root_, kernelBuild());
  ASSERT_EQ(GDI_Init(), 1);
  dc_ = GDI_GetDisplayDC();
  clearPage(0xFFDF);
}

uint16_t GfxTest::px(int x, int y) const { return dc_->pixels[y * VDR_ScreenWidth() + x]; }

void GfxTest::clearPage(uint16_t colour) {
  for (int i = 0; i < VDR_ScreenWidth() * VDR_ScreenHeight(); ++i) dc_->pixels[i] = colour;
}

std::vector<std::string> GfxTest::art(int x0, int y0, int x1, int y1, uint16_t ink, uint16_t paper) const {
  std::vector<std::string> out;
  for (int y = y0; y <= y1; ++y) {
    std::string row;
    for (int x = x0; x <= x1; ++x) {
      uint16_t p = px(x, y);
      row += p == ink ? '#' : p == paper ? '.' : '?';
    }
    out.push_back(row);
  }
  return out;
}

std::string GfxTest::runs(int y, uint16_t colour, int x0, int x1) const {
  if (x1 < 0) x1 = VDR_ScreenWidth() - 1;
  std::string out;
  for (int x = x0; x <= x1; ++x) {
    if (px(x, y) != colour) continue;
    int s = x;
    while (x + 1 <= x1 && px(x + 1, y) == colour) ++x;
    if (!out.empty()) out += ",";
    // Matching columns 3, 4, 5 and 9 give "3-5,9"; a single column is written without a dash.
    out += s == x ? std::to_string(s) : std::to_string(s) + "-" + std::to_string(x);
  }
  return out;
}
