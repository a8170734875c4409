// Touch screen, beeper, screen saver and the system tick.
#include "devices/touch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/regs/plc_reg.h"
#include "core/regs/sys_reg.h"
#include "core/services/kernel_rev.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "core/tables/reg_image.h"
#include "devices/soc_bus.h"
#include "devices/vdr.h"
#include "platform/platform.h"
#include "platform/touch_sim.h"
#include "platform/plat_log.h"

uint8_t beep_enable = 1;
uint8_t saver_state;
uint8_t saver_mode;
uint32_t saver_preset;
uint32_t saver_countdown;

uint8_t beep_override;
uint16_t beep_count;
int32_t x_last, y_last;

namespace {

constexpr uint32_t kBeeperOffset = 0x700;
constexpr uint32_t kBeeperBit = 1u << 21;
constexpr uint16_t kDefaultDelta = 25;
constexpr uint32_t kWakeServices = 125;
constexpr int kUncalibratedLimit = 3;
constexpr int32_t kJitter = 44;
constexpr uint16_t kDefaultThreshold = 200;

bool g_anchored = false;
uint32_t g_msAnchor;     // free-running count of the last millisecond step
uint32_t g_tenAnchor;    // tchTic of the last 10-ms step
uint32_t g_hundredAnchor;  // tchTic of the last 100-ms step
uint16_t g_flashTic;
bool g_wake;
bool g_beeperOn;

// Calibration and behaviour.
int32_t x_offset, y_offset, x_scale, y_scale, x_mx = 1, y_mx = 1;
uint16_t release_mode, release_delta = kDefaultDelta, touch_state;
int32_t rawH, rawV;
int32_t x_down, y_down, lastX, lastY;
uint8_t uncalibrated;
uint8_t step;
uint16_t pressure;
void (*g_callback)(int, int, int);
int fmouse = -1;
// The bytes of an event whose writer has not finished it yet (a FIFO hands
// over what was written, which need not be whole events).
uint8_t g_part[TOUCH_EVENT_BYTES];
size_t g_partLen;
TouchHooks g_hooks;

bool edgeKeyAllowed() { return g_hooks.edgeKeyAllowed && g_hooks.edgeKeyAllowed(); }
bool inSlice() { return g_hooks.inSlice && g_hooks.inSlice(); }

void beeper(bool on) {
  g_beeperOn = on;
  if (!GPIOPtr) return;
  volatile uint32_t* reg = reinterpret_cast<volatile uint32_t*>(GPIOPtr + kBeeperOffset);
  if (on) *reg = *reg | kBeeperBit;
  else *reg = *reg & ~kBeeperBit;
}

void identity() {
  x_offset = y_offset = 0;
  x_scale = VDR_ScreenWidth();
  y_scale = VDR_ScreenHeight();
  x_mx = y_mx = 1;
}

// The power-fail service's status image into register words 54273-54277.
void readPowerStatus() {
  int fd = PLAT_Open("/proc/powerdown", O_RDWR);
  if (fd < 0) return;
  uint8_t buf[10];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n == static_cast<ssize_t>(sizeof buf))
    for (int i = 0; i < 5; ++i)
      plc_reg[REGW_POWER_STATUS + i] = static_cast<uint16_t>(buf[2 * i] | buf[2 * i + 1] << 8);
}

// The saver advanced by `steps` tick services at once: each state takes the
// steps it needs and hands the rest on, so a call that comes after several
// 10-ms steps counts them all.
void saverAdvance(uint32_t steps) {
  while (steps) {
    switch (saver_state) {
      case 0:
        return;
      case 1:
      case 3: {
        const uint32_t take = std::max<uint32_t>(1, std::min(steps, saver_countdown));
        saver_countdown -= std::min(take, saver_countdown);
        steps -= take;
        if (saver_countdown != 0) break;
        if (saver_state == 1) {
          saver_mode = 1;
          g_wake = false;
          saver_state = 2;
          BKLT_Ctrl(1, 0);
          // A finger held while the screen goes dark loses its touch: what
          // it pressed is released now, as its lift will not be reported.
          if ((touch_state == TCH_PRESSED || touch_state == TCH_RECHECK) && g_callback)
            g_callback(TCH_RELEASE, x_down, y_down);
          touch_state = TCH_IDLE;
        } else {
          saver_mode = 0;
          saver_countdown = saver_preset;
          saver_state = 1;
        }
        break;
      }
      case 2:
        if (!g_wake) return;
        saver_countdown = kWakeServices;
        saver_state = 3;
        BKLT_Ctrl(1, SysReg(SR_BACKLIGHT));
        --steps;
        break;
      default:
        saver_state = 0;
        --steps;
        break;
    }
  }
}

bool rangesKnown() { return x_mx != 1 && y_mx != 1; }

uint16_t threshold() { return SysReg(SR_PRESSURE_LIMIT) ? SysReg(SR_PRESSURE_LIMIT) : kDefaultThreshold; }

void clearPosition() {
  SysReg(SR_TOUCH_X) = 0;
  SysReg(SR_TOUCH_Y) = 0;
  lastX = lastY = 0;
}

// Raw range conversion of a complete sample.
// A raw value is whatever the device reported: the products are taken wide.
void convert() {
  rawH = static_cast<uint16_t>(int64_t{VDR_ScreenWidth()} * rawH / x_mx);
  if (rawV != 0) rawV = static_cast<uint16_t>(VDR_ScreenHeight() - int64_t{VDR_ScreenHeight()} * rawV / y_mx);
}

// Maps a sample to screen coordinates; false when it lies off the screen.
bool mapSample(int32_t h, int32_t v, int32_t* x, int32_t* y) {
  int16_t dh = static_cast<int16_t>(int64_t{h} - x_offset), dv = static_cast<int16_t>(int64_t{v} - y_offset);
  if (x_scale == 0 || y_scale == 0) return false;
  *x = static_cast<int16_t>(VDR_ScreenWidth() * dh / x_scale);
  *y = static_cast<int16_t>(VDR_ScreenHeight() * dv / y_scale);
  if (release_mode == TCH_MODE_CALIBRATE) return true;
  // A negative scale turns a difference above 0 into a position left of or
  // above the screen: off the screen as well.
  return dh >= 0 && dv >= 0 && *x >= 0 && *y >= 0 && *x < VDR_ScreenWidth() && *y < VDR_ScreenHeight();
}

// One complete sample through the touch state machine; false ends the pass.
// How far a sample lies from the last one, taken wide: raw values are
// whatever the device reported.
int64_t moved(int32_t h, int32_t v) {
  return std::max(std::abs(int64_t{h} - x_last), std::abs(int64_t{v} - y_last));
}

bool sample(int32_t h, int32_t v, bool newBuild) {
  bool release = h == 0 && v == 0;
  switch (touch_state) {
    case TCH_IDLE:
      SysReg(SR_TOUCH_X) = SysReg(SR_TOUCH_Y) = 0;
      if (release) return true;
      x_last = h;
      y_last = v;
      if (saver_mode == 1) {
        g_wake = true;
        return false;
      }
      saver_countdown = saver_preset;
      touch_state = TCH_FIRST;
      return true;
    case TCH_FIRST:
    case TCH_RECHECK: {
      if (release_mode != TCH_MODE_CALIBRATE && x_mx == 1 && y_mx == 1) {
        if (++uncalibrated < kUncalibratedLimit) {
          x_last = h;
          y_last = v;
          return false;
        }
        uncalibrated = 0;
        SYS_WriteSys(SR_SYSTEM_SCREEN, SYS_PAGE_CALIBRATE);
        identity();
        touch_state = TCH_IDLE;
        return false;
      }
      bool steady = moved(h, v) <= kJitter;
      x_last = h;
      y_last = v;
      int32_t x = 0, y = 0;
      if (steady && !release && mapSample(h, v, &x, &y)) {
        x_down = x;
        y_down = y;
        const int W = VDR_ScreenWidth(), H = VDR_ScreenHeight();
        if (x > W - W / 25 && y < H * 6 / 100 && touch_state == TCH_FIRST &&
            release_mode != TCH_MODE_CALIBRATE && edgeKeyAllowed()) {
          if (g_hooks.edgeKey) g_hooks.edgeKey();
          touch_state = TCH_IDLE;
        } else {
          if (g_callback) g_callback(TCH_PRESS, x, y);
          touch_state = TCH_PRESSED;
        }
        lastX = x;
        lastY = y;
        SysReg(SR_TOUCH_X) = static_cast<uint16_t>(x);
        SysReg(SR_TOUCH_Y) = static_cast<uint16_t>(y);
      } else {
        if (touch_state == TCH_RECHECK && g_callback) g_callback(TCH_RELEASE, x_down, y_down);
        touch_state = TCH_IDLE;
      }
      return true;
    }
    case TCH_PRESSED: {
      const int64_t d = moved(h, v);
      bool tracking = release_mode == TCH_MODE_TRACK && (lastX != 0 || lastY != 0);
      if (!newBuild) {
        if (d < release_delta && !release) return true;
        if (tracking && !release) {
          x_last = h;
          y_last = v;
          touch_state = TCH_RECHECK;
        } else if (release) {
          if (g_callback) g_callback(TCH_RELEASE, x_down, y_down);
          touch_state = TCH_IDLE;
        }
        return true;
      }
      bool held = pressure > threshold() && !release;
      if (d < release_delta && held) return true;
      if (tracking && held) {
        x_last = h;
        y_last = v;
        touch_state = TCH_RECHECK;
      } else if (!held) {
        if (g_callback) g_callback(TCH_RELEASE, x_down, y_down);
        touch_state = TCH_IDLE;
      }
      return true;
    }
    default:
      touch_state = TCH_IDLE;
      return true;
  }
}

uint16_t weight(int32_t value, int32_t h) {
  uint32_t v = static_cast<uint32_t>(value);
  if (h < 201) return static_cast<uint16_t>(v * 10);
  if (h <= 400) return static_cast<uint16_t>(v * 5);
  if (h <= 800) return static_cast<uint16_t>(v * 4);
  if (h <= 2096) return static_cast<uint16_t>(v * 3 / 2);
  return static_cast<uint16_t>(v);
}

// One input event; false ends the pass.
bool event(const TouchEvent16& e, bool newBuild) {
  if (e.type != TOUCH_EV_ABS) return true;
  bool complete = false;
  if (!newBuild) {
    if (e.code == TOUCH_ABS_X) {
      rawV = e.value;
      step = 1;
    } else if (e.code == TOUCH_ABS_Y) {
      rawH = e.value;
      if (step >= 1) {
        step = 2;
        complete = true;
      }
    } else if (e.code == TOUCH_ABS_PRESSURE) {
      if (e.value != 0) return true;
      rawH = rawV = 0;
      clearPosition();
      step = 2;
      complete = true;
    } else if (step == 2) {
      complete = true;
    }
    if (!complete) return true;
    if (rangesKnown()) {
      if (rawH || rawV) convert();
      step = 0;
    }
  } else {
    if (e.code == TOUCH_ABS_X) {
      rawH = e.value;
      step = 1;
      return true;
    }
    if (e.code == TOUCH_ABS_Y) {
      if (step == 1) {
        rawV = e.value;
        step = 2;
      }
      return true;
    }
    if (e.code != TOUCH_ABS_PRESSURE) return true;
    pressure = weight(e.value, rawH);
    if (pressure > threshold()) {
      if (step != 2) {
        step = 0;
        return true;
      }
      SysReg(SR_TOUCH_PRESSURE) = pressure;
    } else {
      rawH = rawV = 0;
      clearPosition();
    }
    step = 0;
    if (rangesKnown() && (rawH || rawV)) convert();
  }
  return sample(rawH, rawV, newBuild);
}

// Events read in one sampling at most: far more than a panel reports
// between two passes, so that a writer that never stops cannot hold the
// loop in this read. The rest is read in the next pass (the descriptor is
// watched, so the loop's wait does not sleep on it).
constexpr int kEventsPerSampling = 256;

void sampleTouch() {
  bool newBuild = KernelBuildNumber() > TCH_LAST_CROSSED_BUILD;
  for (int events = 0; events < kEventsPerSampling;) {
    ssize_t n = ::read(fmouse, g_part + g_partLen, sizeof g_part - g_partLen);
    if (n < 0 && errno == EBADF) {
      g_partLen = 0;
      fmouse = PLAT_TouchOpen("/dev/input/ts0");
      if (fmouse < 0) return;
      PLAT_LoopWatch(fmouse);
      continue;
    }
    if (n <= 0) return;
    // Part of an event stays for the next read, in this pass or a later one.
    g_partLen += static_cast<size_t>(n);
    if (g_partLen < sizeof g_part) continue;
    g_partLen = 0;
    ++events;
    if (!event(PLAT_TouchDecode(g_part), newBuild)) return;
  }
}

}  // namespace

void TCH_SetHooks(const TouchHooks& hooks) { g_hooks = hooks; }

void TCH_BeepEnable(int on) { beep_enable = on ? 1 : 0; }

int TCH_Beep(int count) {
  if (beep_enable) {
    beep_count = static_cast<uint16_t>(count);
    beeper(true);
  }
  return count;
}

void TCH_BeepOvrd(int on) {
  beep_override = on ? 1 : 0;
  beeper(on != 0);
}

void TCH_ScreenSaver(int minutes) {
  if (minutes) {
    saver_preset = static_cast<uint32_t>(minutes) * 6000u;
    // A dark or waking screen stays so: the next touch still lights it, and
    // the new time counts from when it is lit (a restarted count would leave
    // it dark, every touch swallowed, until the new time had run out).
    if (saver_state == 2 || saver_state == 3) return;
    saver_state = 1;
    saver_countdown = saver_preset;
  } else {
    // Switched off while dark: nothing else would light the screen again.
    if (saver_mode == 1) BKLT_Ctrl(1, SysReg(SR_BACKLIGHT));
    saver_state = 0;
    saver_mode = 0;
  }
}

void TCH_SaverLit() {
  // Lit by a new backlight level while the saver held it dark: the screen is
  // awake, so touches count again and the saver counts down anew. A wake
  // already asked for lights it the usual way.
  if (saver_state != 2 || g_wake) return;
  saver_mode = 0;
  g_wake = false;
  saver_countdown = saver_preset;
  saver_state = 1;
}

int TCH_TickleSaver(int value) {
  if (saver_state == 2 || saver_state == 3) g_wake = true;
  else saver_countdown = saver_preset;
  return value;
}

uint16_t TCH_ReleaseMode() { return release_mode; }

int TCH_Ctrl(int command, int32_t* value) {
  switch (command) {
    case TCH_CTRL_NORMAL: release_mode = TCH_MODE_NORMAL; release_delta = kDefaultDelta; return 1;
    case TCH_CTRL_TRACK: release_mode = TCH_MODE_TRACK; release_delta = 1; return 1;
    case TCH_CTRL_CALIBRATE:
      release_mode = TCH_MODE_CALIBRATE;
      release_delta = kDefaultDelta;
      identity();
      return 1;
    default:
      break;
  }
  if (!value) return 0;
  switch (command) {
    case TCH_CTRL_SET_XOFF: x_offset = *value; return 1;
    case TCH_CTRL_SET_YOFF: y_offset = *value; return 1;
    // Scales and raw ranges divide the samples: 0 is refused.
    case TCH_CTRL_SET_XSCALE: if (*value == 0) return 0; x_scale = *value; return 1;
    case TCH_CTRL_SET_YSCALE: if (*value == 0) return 0; y_scale = *value; return 1;
    case TCH_CTRL_GET_XOFF: *value = x_offset; return 1;
    case TCH_CTRL_GET_YOFF: *value = y_offset; return 1;
    case TCH_CTRL_GET_XSCALE: *value = x_scale; return 1;
    case TCH_CTRL_GET_YSCALE: *value = y_scale; return 1;
    case TCH_CTRL_DEF_XOFF:
    case TCH_CTRL_DEF_YOFF: *value = 0; return 1;
    case TCH_CTRL_DEF_XSCALE: *value = VDR_ScreenWidth(); return 1;
    case TCH_CTRL_DEF_YSCALE: *value = VDR_ScreenHeight(); return 1;
    case TCH_CTRL_SENSITIVITY: {
      uint16_t v = static_cast<uint16_t>(*value);
      release_delta = static_cast<uint16_t>(v == 0 ? kDefaultDelta : kDefaultDelta * std::min<uint16_t>(v, 5));
      return 1;
    }
    case TCH_CTRL_SET_XRANGE: if (*value == 0) return 0; x_mx = *value; return 1;
    case TCH_CTRL_SET_YRANGE: if (*value == 0) return 0; y_mx = *value; return 1;
    default: return 1;
  }
}

int TCH_Open(void (*callback)(int, int, int)) {
  g_callback = callback;
  identity();
  release_mode = TCH_MODE_NORMAL;
  release_delta = kDefaultDelta;
  touch_state = TCH_IDLE;
  saver_state = 0;
  saver_mode = 0;
  step = 0;
  uncalibrated = 0;
  beep_count = 0;
  beep_override = 0;
  beeper(false);
  sysTic = 0;
  g_anchored = false;  // the tick counters start again from now
  sysFlash = 1;
  const TouchCalib* cal = SYS_GetParmTbl();
  // A record with a range or scale of 0 would divide by it: such a panel is
  // treated as uncalibrated.
  if (cal && cal->x_mx != 0 && cal->y_mx != 0 && cal->x_scale != 0 && cal->y_scale != 0) {
    x_offset = cal->x_offset;
    y_offset = cal->y_offset;
    x_scale = cal->x_scale;
    y_scale = cal->y_scale;
    x_mx = cal->x_mx;
    y_mx = cal->y_mx;
  }
  if (fmouse >= 0) {
    PLAT_LoopUnwatch(fmouse);
    ::close(fmouse);
  }
  g_partLen = 0;
  fmouse = PLAT_TouchOpen("/dev/input/ts0");
  PLAT_LoopWatch(fmouse);
  if (fmouse < 0) PLAT_LogLimited("devices", "Touch Open Error");
  return fmouse;
}

void TimerISR() {
  uint32_t now = FPGA_GetFrt();
  if (!g_anchored) {
    g_anchored = true;
    g_msAnchor = now;
    g_tenAnchor = tchTic;
    g_hundredAnchor = tchTic;
  }
  uint32_t ms = (now - g_msAnchor) / 10u;
  if (ms) {
    g_msAnchor += ms * 10u;
    tchTic += ms;
    // The beep lasts its count in milliseconds, however far apart the calls.
    if (beep_count) {
      beep_count = static_cast<uint16_t>(beep_count > ms ? beep_count - ms : 0);
      if (beep_count == 0 && !beep_override) beeper(false);
    }
    uint32_t tens = (tchTic - g_tenAnchor) / 10u;
    if (tens) {
      g_tenAnchor += tens * 10u;
      sysTic = static_cast<uint16_t>(sysTic + tens);
      sysDTic += tens;
      const uint16_t sinceFlash = static_cast<uint16_t>(sysTic - g_flashTic);
      if (sinceFlash > 49) {
        sysFlash = sysFlash == 0 ? 1 : 0;
        // The phase stays on whole half seconds, so far-apart calls do not stretch it.
        g_flashTic = static_cast<uint16_t>(sinceFlash < 100 ? g_flashTic + 50 : sysTic);
      }
      saverAdvance(tens);
      uint32_t hundreds = (tchTic - g_hundredAnchor) / 100u;
      if (hundreds) {
        g_hundredAnchor += hundreds * 100u;
        readPowerStatus();
      }
    }
  }
  // A sounding beep ends on time: the loop comes back when it runs out.
  if (beep_count) PLAT_LoopDeadlineUs(static_cast<uint32_t>(beep_count) * 1000u);
  // Only the control thread's own pass reads the panel, never a nested slice.
  if (fmouse >= 0 && !inSlice() && PLAT_LoopMayRead(fmouse)) sampleTouch();
}

void TCH_ResetState() {
  beep_enable = 1;
  saver_state = saver_mode = 0;
  saver_preset = saver_countdown = 0;
  // The tick counters it advances start again from zero.
  tchTic = 0;
  sysTic = 0;
  sysDTic = 0;
  sysFlash = 0;
  beep_override = 0;
  beep_count = 0;
  x_last = y_last = 0;
  g_anchored = false;
  g_msAnchor = g_tenAnchor = g_hundredAnchor = 0;
  g_flashTic = 0;
  g_wake = false;
  g_beeperOn = false;
  x_offset = y_offset = x_scale = y_scale = 0;
  x_mx = y_mx = 1;
  release_mode = TCH_MODE_NORMAL;
  release_delta = kDefaultDelta;
  touch_state = TCH_IDLE;
  rawH = rawV = 0;
  x_down = y_down = lastX = lastY = 0;
  uncalibrated = 0;
  step = 0;
  pressure = 0;
  g_callback = nullptr;
  g_partLen = 0;
  if (fmouse >= 0) {
    PLAT_LoopUnwatch(fmouse);
    ::close(fmouse);
  }
  fmouse = -1;
}

uint16_t TCH_State() { return touch_state; }
uint16_t TCH_ReleaseDelta() { return release_delta; }
int TCH_BeeperOn() { return g_beeperOn; }
