// Drawing tests: a device root whose simulated display matches a chosen
// kernel build, the display context initialised on it, and views of pages.
#pragma once

#include <string>
#include <vector>

#include "graphics/gdi_dc.h"
#include "support/devroot.h"

// Stores the kernel build number the frame-buffer driver reads (register
// words 54283 and 54284) and makes the simulated kernel report the same.
void SetKernelBuild(const DevRoot& root, int build);

// Benchmarks: a display on a device root kept for the whole process (made on
// the first call), the key queues and the fixed register-link pool; pDC is
// the display's context.
void BenchDisplay();

class GfxTest : public PanelTest {
 protected:
  void SetUp() override;
  // Kernel build the test runs on (its class decides the frame-buffer layout).
  virtual int kernelBuild() const { return 25; }
  // Pixel of the display page.
  uint16_t px(int x, int y) const;
  // Fills the whole display page with one colour.
  void clearPage(uint16_t colour);
  // Rows y0..y1 of columns x0..x1 as text: '#' where the pixel equals ink,
  // '.' where it equals paper, '?' for any other value.
  std::vector<std::string> art(int x0, int y0, int x1, int y1, uint16_t ink, uint16_t paper = 0xFFDF) const;
  // Columns of row y whose pixel equals colour, as "a-b,c-d" runs.
  std::string runs(int y, uint16_t colour, int x0 = 0, int x1 = -1) const;
  GdiDC* dc_ = nullptr;
};
