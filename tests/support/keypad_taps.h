// Taps on the controller's numeric keypad and on-screen keyboard pop-ups,
// where they lie on its 800 x 480 screen, as touch FIFO bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "devices/vdr.h"
#include "hmi/objects/kpad.h"
#include "support/touch_bytes.h"

namespace touch {

// Where a pop-up lies on the controller's 800 x 480 screen.
inline GdiRect OnScreen(GdiRect (*rect)()) {
  const int width = VDR_ScreenWidth(), height = VDR_ScreenHeight();
  VDR_SetScreenSize(800, 480);
  const GdiRect r = rect();
  VDR_SetScreenSize(width, height);
  return r;
}

// A tap on the numeric keypad's key of that code.
inline Bytes KeypadTap(uint8_t code) {
  const GdiRect pad = OnScreen(KPAD_Rect);
  for (int i = 0; i < KPAD_KeyCount(); ++i)
    if (KPAD_KeyCode(i) == code) {
      const GdiRect k = KPAD_KeyRect(i);
      return Tap(pad.left + (k.left + k.right) / 2, pad.top + (k.top + k.bottom) / 2);
    }
  ADD_FAILURE() << "no keypad key " << int(code);
  return {};
}

// A tap on the keyboard's key of that code.
inline Bytes KeyboardTap(uint16_t code) {
  const GdiRect pad = OnScreen(ASCKPD_Rect);
  for (int i = 0; i < ASCKPD_KeyCount(); ++i)
    if (ASCKPD_KeyCode(i) == code) {
      const GdiRect k = ASCKPD_KeyRect(i);
      return Tap(pad.left + (k.left + k.right) / 2, pad.top + (k.top + k.bottom) / 2);
    }
  ADD_FAILURE() << "no keyboard key " << code;
  return {};
}

}  // namespace touch
