// Touch input device. On the device /dev/input/ts0 as the kernel provides it:
// a stream of 16-byte input events. On a simulated root <root>/dev/input/ts0
// is a FIFO made here before the driver opens it; tests and tools/tap write
// the same events into it.
#pragma once

#include <cstdint>

// One input event as it leaves the kernel: 32-bit seconds and microseconds,
// 16-bit type, 16-bit code, 32-bit signed value, little-endian.
constexpr int TOUCH_EVENT_BYTES = 16;
constexpr uint16_t TOUCH_EV_ABS = 3;
constexpr uint16_t TOUCH_ABS_X = 0;
constexpr uint16_t TOUCH_ABS_Y = 1;
constexpr uint16_t TOUCH_ABS_PRESSURE = 0x18;

struct TouchEvent16 {
  uint32_t seconds, micros;
  uint16_t type, code;
  int32_t value;
};

void PLAT_TouchEncode(const TouchEvent16& event, uint8_t out[TOUCH_EVENT_BYTES]);
TouchEvent16 PLAT_TouchDecode(const uint8_t in[TOUCH_EVENT_BYTES]);

// Opens the touch device read-only and non-blocking (making the FIFO first on
// a simulated root); the descriptor or -1.
int PLAT_TouchOpen(const char* devicePath);
