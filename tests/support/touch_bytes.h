// Touch events as the simulated touch FIFO carries them (the form of kernel
// builds 3549 and later, each sample with its pressure), for tests that write
// presses, moves and lifts themselves between the controller's passes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/touch_sim.h"

namespace touch {

using Bytes = std::vector<uint8_t>;

inline Bytes Event(uint16_t type, uint16_t code, int32_t value) {
  Bytes b(TOUCH_EVENT_BYTES);
  PLAT_TouchEncode({0, 0, type, code, value}, b.data());
  return b;
}
inline Bytes Abs(uint16_t code, int32_t value) { return Event(TOUCH_EV_ABS, code, value); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A finger at screen (x, y) through a one-to-one calibration of an 800 x 480
// screen (the vertical axis counts from the bottom); a press is two steady
// samples, a tap adds the lift.
inline Bytes At(int x, int y) {
  return Cat({Abs(TOUCH_ABS_X, x), Abs(TOUCH_ABS_Y, 480 - y), Abs(TOUCH_ABS_PRESSURE, 4000)});
}
inline Bytes Press(int x, int y) { return Cat({At(x, y), At(x, y)}); }
inline Bytes Lift() { return Abs(TOUCH_ABS_PRESSURE, 0); }
inline Bytes Tap(int x, int y) { return Cat({Press(x, y), Lift()}); }

// A calibration file (/mnt/cfg/cal.dta): six 32-bit little-endian values, x
// range, y range, x offset, y offset, x scale, y scale.
inline Bytes CalFile(std::initializer_list<int32_t> values) {
  Bytes cal;
  for (int32_t v : values)
    for (int b = 0; b < 4; ++b) cal.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b)));
  return cal;
}

}  // namespace touch
