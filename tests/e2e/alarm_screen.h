// What the alarm end-to-end tests read from the screen: a pixel's colour and
// the alarm list indicator they place on a page.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/fb_snapshot.h"
#include "support/screen_pgm.h"

namespace alarm_screen {

// The colour at (x, y) as 0xRRGGBB, or -1 off the screen.
inline long shownAt(int x, int y) {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  if (!FB_Snapshot(&rgb, &w, &h) || x >= w || y >= h) return -1;
  const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
  return p[0] << 16 | p[1] << 8 | p[2];
}

// An RGB565 colour as shownAt gives it.
inline long rgbOf(uint16_t c) {
  uint8_t out[3];
  FB_Rgb565To888(c, out);
  return out[0] << 16 | out[1] << 8 | out[2];
}

// An alarm list indicator (type 17) on group 1, enabled and touchable:
// source 1 shows the active alarms, 0 the log.
inline screens::Def Indicator(screens::Rect r, uint16_t source) {
  screens::Def d(17, 0x0109, r);
  d.u16(18, 0xFFDF).u8(35, 0x81).u16(36, source).u16(46, 0x0001);
  return d;
}

}  // namespace alarm_screen
