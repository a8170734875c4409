// Screen-object type CALTCH: touch calibration. First the raw extent of the
// panel (a touch at the extreme corner), then the offset (crosshair at the
// upper left) and the scale (crosshair at the lower right): while a touch is
// held near a crosshair the computed point is shown and the calibration walks
// one unit at a time until the point lands on the crosshair. "Yes" saves to
// the calibration file, "No" restores the file's values.
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/sys_reg.h"
#include "core/services/sys_services.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/widgets.h"
#include "hmi/objects/types.h"
#include "sysscreens/caltch.h"
#include "sysscreens/sysdraw.h"

namespace {

constexpr int kFace = 18, kInk = 20;
constexpr GdiColor kPaper = 0xFFDF, kTitle = 0x003F, kTarget = 0x07E0, kArrow = 0xF820, kBlack = 0, kWhite = 0xFFFF;
constexpr GdiColor kGreyTarget = 7;
constexpr int kFont = 32;
constexpr uint16_t kFirstInterval = 60, kStepInterval = 10;  // 10 ms ticks

// Steps.
enum : uint8_t { OFFSET = 1, SCALE = 2, SAVE = 3, EXTENT = 4 };
// Flags.
constexpr uint16_t kNextDown = 0x0001, kAdjusting = 0x0100, kShowPoint = 0x0200;

struct CaltchData {
  ObjData head;  // value area: the whole display
  GdiRect prompt, upperLeft, lowerRight, next, yes, no;
  uint16_t tick, interval;
  uint8_t step;
  uint16_t flags;
  int16_t px, py;
  uint8_t first;
};

struct Cal {
  int32_t xoff, yoff, xscale, yscale;
};
int D;
Cal work, saved, defaults;
int32_t x_max, y_max;
// The screen has switched the driver to screen-size values and neither "Yes"
// nor "No" has put a calibration back yet.
bool g_open;

int W() { return VDR_ActiveWidth(); }
int H() { return VDR_ScreenHeight(); }

void set(int command, int32_t v) { TCH_Ctrl(command, &v); }

// The stored calibration back in the driver: offsets, scales and the raw
// extent they were measured on.
void putStored(const TouchCalib& t) {
  set(TCH_CTRL_SET_XOFF, t.x_offset);
  set(TCH_CTRL_SET_YOFF, t.y_offset);
  set(TCH_CTRL_SET_XSCALE, t.x_scale);
  set(TCH_CTRL_SET_YSCALE, t.y_scale);
  set(TCH_CTRL_SET_XRANGE, t.x_mx);
  set(TCH_CTRL_SET_YRANGE, t.y_mx);
}
int32_t get(int command) {
  int32_t v = 0;
  TCH_Ctrl(command, &v);
  return v;
}

// One unit toward the target: the point always moves, the value only while
// it stays within D of its default.
void walk(int16_t* point, int target, int32_t* value, int32_t deflt) {
  if (*point > target) {
    --*point;
    if (*value < deflt + D) ++*value;
  } else if (*point < target) {
    ++*point;
    if (*value > deflt - D) --*value;
  }
}

bool extentAccepted(int x, int y) {
  int w = W(), h = H();
  if (w == 800) return x >= w && y >= h && x > 4 * (w - 1) && y > 7 * (h - 1);
  if (w < 800) return x > 10 * (w - 1) && y > 10 * (h - 1);
  if (w > 1376) return x > 9 * (w - 1) / 10 && y >= h;
  return false;
}

void key(GdiDC* dc, const uint8_t* def, const GdiRect& r, const char* label, bool pressed) {
  GdiColor face = ObjDef_Word(def, kFace), ink = ObjDef_Word(def, kInk);
  GDI_SetPen(dc, 1, 1, ink);
  GDI_SetFillColor(dc, face);
  GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  GdiColor hi, sh;
  UTIL_3DShades(pressed ? 1 : 0, face, &hi, &sh);
  GdiRect in = SYSD_Rect(r.left + 1, r.top + 1, r.right - 1, r.bottom - 1);
  UTIL_ShadeRect(dc, &in, hi, sh, 0);
  GDI_SelectFont(dc, kFont, nullptr, nullptr);
  GDI_SetTextColor(dc, kBlack);
  GDI_SetFillColor(dc, GDI_NONE);
  SYSD_Text(dc, 0x24, r, label);
}

void target(GdiDC* dc, const GdiRect& r, bool upperLeft) {
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, SYS_fGrayScale ? kGreyTarget : kTarget);
  GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  int cx = upperLeft ? D : W() - 1 - D, cy = upperLeft ? D : H() - 1 - D;
  GDI_SetPen(dc, 1, 1, kBlack);
  GDI_MoveTo(dc, r.left, cy);
  GDI_LineTo(dc, r.right, cy);
  GDI_MoveTo(dc, cx, r.top);
  GDI_LineTo(dc, cx, r.bottom);
  // Arrow pointing at the crosshair from beside the target.
  GDI_SetPen(dc, 1, 3, SYS_fGrayScale ? kBlack : kArrow);
  int sx = upperLeft ? r.right + 10 : r.left - 10, len = 3 * D, dir = upperLeft ? 1 : -1;
  GDI_MoveTo(dc, sx, cy);
  GDI_LineTo(dc, sx + dir * len, cy);
  GDI_MoveTo(dc, sx, cy);
  GDI_LineTo(dc, sx + dir * D / 2, cy - D / 2);
  GDI_MoveTo(dc, sx, cy);
  GDI_LineTo(dc, sx + dir * D / 2, cy + D / 2);
}

}  // namespace

const uint32_t CALTCH_RecSize = sizeof(CaltchData);

uint32_t CALTCH_Create(uint8_t* def, ObjData* rec) {
  CaltchData* d = reinterpret_cast<CaltchData*>(rec);
  std::memset(reinterpret_cast<uint8_t*>(d) + sizeof(ObjData), 0, sizeof(CaltchData) - sizeof(ObjData));
  int w = W(), h = H();
  D = w / 20;
  UTIL_PutWord(def + OD_RECT, 0);
  UTIL_PutWord(def + OD_RECT + 2, 0);
  UTIL_PutWord(def + OD_RECT + 4, static_cast<uint16_t>(w - 1));
  UTIL_PutWord(def + OD_RECT + 6, static_cast<uint16_t>(h - 1));
  rec->value = SYSD_Rect(0, 0, w - 1, h - 1);
  x_max = y_max = 0;
  d->prompt = SYSD_Rect(0, (h - 1) / 4, w - 1, (h - 1) - (h - 1) / 4);
  d->upperLeft = SYSD_Rect(0, 0, 2 * D + 1, 2 * D + 1);
  d->lowerRight = SYSD_Rect(w - 1 - 2 * D, h - 1 - 2 * D, w, h);
  d->next = SYSD_Rect(w / 2 - 55, h - 50, w / 2 + 55, h - 9);
  int k = w <= 800 ? h / 2 : w <= 1024 ? 123 : w <= 1920 ? 205 : 0;
  int y = (h - 1) / 4 + k;
  d->yes = SYSD_Rect(w / 2 - 130, y, w / 2 - 10, y + 41);
  d->no = SYSD_Rect(w / 2 + 10, y, w / 2 + 120, y + 41);
  d->step = EXTENT;
  work = {get(TCH_CTRL_GET_XOFF), get(TCH_CTRL_GET_YOFF), get(TCH_CTRL_GET_XSCALE), get(TCH_CTRL_GET_YSCALE)};
  saved = work;
  defaults = {get(TCH_CTRL_DEF_XOFF), get(TCH_CTRL_DEF_YOFF), get(TCH_CTRL_DEF_XSCALE), get(TCH_CTRL_DEF_YSCALE)};
  TCH_Ctrl(TCH_CTRL_CALIBRATE, nullptr);
  g_open = true;
  rec->state = OS_VISIBLE;
  return sizeof(CaltchData);
}

void CALTCH_Paint(uint8_t* def, ObjData* rec, int parts) {
  if (!(parts & OBJ_PART_DYNAMIC)) return;
  CaltchData* d = reinterpret_cast<CaltchData*>(rec);
  GdiDC* dc = rec->dc;
  int w = W();
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, kPaper);
  GDI_Rectangle(dc, rec->value.left, rec->value.top, rec->value.right + 1, rec->value.bottom + 1);
  GDI_SelectFont(dc, kFont, nullptr, nullptr);
  GDI_SetTextColor(dc, SYS_fGrayScale ? kBlack : kTitle);
  GDI_SetFillColor(dc, GDI_NONE);
  SYSD_Text(dc, 0x24, SYSD_Rect(0, 35, w - 1, 70), "Touch Calibration Screen");
  GDI_SetTextColor(dc, kBlack);
  switch (d->step) {
    case EXTENT:
      SYSD_Text(dc, 0x24, d->prompt,
           w >= 1025 && w <= 1376 ? "Please touch extreme Bottom-Right corner point"
                                  : "Please touch extreme,\n Top-Right corner point");
      break;
    case OFFSET:
    case SCALE:
      SYSD_Text(dc, 0x24, d->prompt,
           "Touch crosshair with stylus,\ncalculated touch point will appear\nand will auto align with crosshair.\n"
           "Repeat until touch point and crosshairs\nno longer need alignment to match.");
      key(dc, def, d->next, "Next", d->flags & kNextDown);
      target(dc, d->step == OFFSET ? d->upperLeft : d->lowerRight, d->step == OFFSET);
      if (d->flags & kShowPoint) {
        GDI_SetPen(dc, 1, 1, kWhite);
        GDI_MoveTo(dc, d->px - 5, d->py);
        GDI_LineTo(dc, d->px + 5, d->py);
        GDI_MoveTo(dc, d->px, d->py - 5);
        GDI_LineTo(dc, d->px, d->py + 5);
      }
      break;
    case SAVE:
      SYSD_Text(dc, 0x24, d->prompt, "Save new calibration?");
      key(dc, def, d->yes, "Yes", false);
      key(dc, def, d->no, "No", false);
      break;
    default: break;
  }
}

uint16_t CALTCH_Signal(uint8_t*, ObjData* rec, int code, uint32_t arg) {
  CaltchData* d = reinterpret_cast<CaltchData*>(rec);
  int w = W(), h = H();
  int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
  switch (code) {
    case OBJ_SIG_UPDATE: {
      if (arg == 1) return OBJ_RES_CHANGED;
      if (!d->first) {
        d->first = 1;
        return OBJ_RES_FOCUS;
      }
      if (!(d->flags & kShowPoint) || static_cast<uint16_t>(sysTic - d->tick) < d->interval) return 0;
      if (!(d->flags & kAdjusting)) {
        d->flags &= static_cast<uint16_t>(~kShowPoint);
        return OBJ_RES_CHANGED;
      }
      d->tick = sysTic;
      d->interval = kStepInterval;
      if (d->step == OFFSET) {
        walk(&d->px, D, &work.xoff, defaults.xoff);
        walk(&d->py, D, &work.yoff, defaults.yoff);
        if (d->px == D && d->py == D) {
          d->flags &= static_cast<uint16_t>(~kAdjusting);
          set(TCH_CTRL_SET_XOFF, work.xoff);
          set(TCH_CTRL_SET_YOFF, work.yoff);
        }
      } else {
        walk(&d->px, w - 1 - D, &work.xscale, defaults.xscale);
        walk(&d->py, h - 1 - D, &work.yscale, defaults.yscale);
        if (d->px == w - 1 - D && d->py == h - 1 - D) {
          d->flags &= static_cast<uint16_t>(~kAdjusting);
          set(TCH_CTRL_SET_XSCALE, work.xscale);
          set(TCH_CTRL_SET_YSCALE, work.yscale);
        }
      }
      return OBJ_RES_CHANGED;
    }
    case OBJ_SIG_PRESS: {
      if (d->flags & kShowPoint) return 0;
      auto startAdjusting = [&]() {
        d->flags |= kAdjusting | kShowPoint;
        d->tick = sysTic;
        d->interval = kFirstInterval;
        d->px = static_cast<int16_t>(x);
        d->py = static_cast<int16_t>(y);
        return OBJ_RES_CHANGED;
      };
      switch (d->step) {
        case EXTENT:
          if (extentAccepted(x, y)) {
            x_max = x;
            y_max = y;
            set(TCH_CTRL_SET_XRANGE, x_max);
            set(TCH_CTRL_SET_YRANGE, y_max);
          }
          return OBJ_RES_CHANGED;
        case OFFSET:
          if (x < 3 * D + 1 && y < 3 * D + 1) return startAdjusting();
          // The keys are tested with the point moved 10 right and 30 down.
          x += 10;
          y += 30;
          break;
        case SCALE:
          if (x > w - 1 - 3 * D && y > h - 1 - 3 * D) return startAdjusting();
          break;
        case SAVE:
          if (GDI_PtInRect(&d->yes, x, y)) {
            TCH_Ctrl(TCH_CTRL_NORMAL, nullptr);
            TouchCalib t = *SYS_GetParmTbl();
            t.x_offset = work.xoff;
            t.y_offset = work.yoff;
            t.x_scale = work.xscale;
            t.y_scale = work.yscale;
            t.x_mx = x_max;
            t.y_mx = y_max;
            SYS_SaveParmTbl(&t);
            // The driver runs with what was stored: a value the walk never
            // applied (a step passed with "Next" alone) would otherwise stay
            // at its screen-size default until the next start-up.
            putStored(t);
            g_open = false;
            TCH_Beep(BEEP_CLICK);
            SYS_WriteSys(SR_SYSTEM_SCREEN, 0);
          } else if (GDI_PtInRect(&d->no, x, y)) {
            // The stored offsets and scales belong to the stored raw extent,
            // not to the one measured here (a range of 0 is refused).
            putStored(*SYS_GetParmTbl());
            TCH_Ctrl(TCH_CTRL_NORMAL, nullptr);
            g_open = false;
            SYS_WriteSys(SR_SYSTEM_SCREEN, 0);
          }
          return 0;
        default: return 0;
      }
      if (GDI_PtInRect(&d->next, x, y)) {
        d->flags |= kNextDown;
        ++d->step;
        return OBJ_RES_CHANGED;
      }
      return 0;
    }
    case OBJ_SIG_RELEASE: {
      uint16_t r = 0;
      if (d->flags & kNextDown) {
        d->flags &= static_cast<uint16_t>(~kNextDown);
        r = OBJ_RES_CHANGED;
      }
      if (d->step == EXTENT && x_max) {
        d->step = OFFSET;
        r = OBJ_RES_CHANGED;
      }
      return r;
    }
    default: return 0;
  }
}

// Closed before "Yes" or "No" (another page asked for through system register
// 3): the driver would stay on raw screen-size values, and every later press
// would land elsewhere. It gets the stored calibration back, taken as at
// start-up: a table with a scale or range of 0 leaves the panel uncalibrated,
// which asks for this screen again at the next touch.
void CALTCH_Destroy(uint8_t*, ObjData*) {
  if (!g_open) return;
  g_open = false;
  const TouchCalib* t = SYS_GetParmTbl();
  if (t && t->x_mx != 0 && t->y_mx != 0 && t->x_scale != 0 && t->y_scale != 0) {
    putStored(*t);
  } else {
    TCH_Ctrl(TCH_CTRL_CALIBRATE, nullptr);  // the screen-size values and no raw range
  }
  TCH_Ctrl(TCH_CTRL_NORMAL, nullptr);
}

// Working calibration of the screen (tests and diagnostics).
void CALTCH_Values(int32_t* xoff, int32_t* yoff, int32_t* xscale, int32_t* yscale) {
  *xoff = work.xoff;
  *yoff = work.yoff;
  *xscale = work.xscale;
  *yscale = work.yscale;
}

void CALTCH_ResetState() {
  D = 0;
  work = saved = defaults = Cal{};
  x_max = y_max = 0;
  g_open = false;
}
