// Screen-object type SLIDE: slider setting a 16-bit register between a minimum
// and a maximum with a draggable thumb, step buttons, or both.
#include <algorithm>
#include <cstdio>

#include "core/regs/reg_link.h"
#include "core/services/tic_step.h"
#include "devices/key_queue.h"
#include "devices/touch.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/gdi_grad.h"
#include "graphics/util.h"
#include "graphics/widgets.h"
#include "hmi/objects/types.h"
#include "hmi/pgm.h"
#include "sysscreens/usrmgr.h"

namespace {

// Byte offsets into the definition. The word at kThumb is a colour, or the offset of a gradient
// record when the type has the gradient bit; kAlternates starts a table of four colour words.
constexpr int kBack = 18, kLine = 20, kLabel = 22, kAlign = 26, kFont = 27, kTicks = 29, kThumb = 32, kReg = 34,
              kWidth = 36, kNumFont = 37, kMin = 40, kMax = 44, kAlternates = 56;
constexpr uint32_t kAttrFrame = 0x0004, kAttrEnabled = 0x0008, kAttrNumbers = 0x0010, kAttrThumb = 0x0020,
                   kAttrSteps = 0x0040, kAttrLabel = 0x0800;
constexpr uint8_t kAlignTop = 0x10;
constexpr uint16_t kColourBits = 0x00F0, kHidden = 0x0002;
constexpr int kMaxThumb = 71, kScaledBits = 16;
// Counts of sysTic: the register is polled at most every 15, and a held step button repeats first
// after 100 and then every 10.
constexpr uint16_t kPollTicks = 15, kFirstRepeat = 100, kRepeat = 10;
constexpr int kJitterH = 3, kJitterV = 2;
constexpr GdiColor kButtonFace = 0xC638, kButtonEnd = 0x7BEF, kGripLight = 0xFFDF, kBlack = 0x0000;
constexpr int kTextCentre = 2;

struct SliderData {
  // Must stay the first member, because the ObjData pointer is cast straight to SliderData.
  ObjData head;
  GdiRect b;      // working rectangle, right and bottom exclusive
  GdiRect label;
  GdiRect up, down;
  GdiColor thumbColour;
  RCB* reg;
  RCB* control;
  // Wider than the 16 bits that are written, because the poll reads four bytes into it; step()
  // therefore narrows it to a signed 16-bit number before counting.
  int32_t value;
  // The thumb runs between start, the edge at the minimum end, and far, the edge at the maximum
  // end. On a vertical slider far is the smaller coordinate. The fields pos and painted are
  // distances from start in the range 0 to travel: pos is where the thumb belongs and painted is
  // where it was last drawn. The field ref is the touch coordinate the next drag movement is
  // measured from.
  int16_t far, start, thumb, travel, pos, painted, ref, tick0, tick1, halfFont;
  GdiColor fill, end;
  uint16_t lastPoll, lastStep, interval;
  // The flag pending means that a drag has changed value but the register has not been written
  // yet. Until the update signal writes it, the register must not be read back over value.
  uint8_t enabled, upHeld, downHeld, vertical, dragging, flash, pending;
  int16_t jitter;
};

int16_t s16(int v) { return static_cast<int16_t>(v); }
// The limits sit in 32-bit fields of which only the low half counts, taken as signed: 0x0000FFF6
// gives -10.
int lo16(const uint8_t* def, int offset) { return static_cast<int16_t>(ObjDef_Dword(def, offset) & 0xFFFF); }
bool gradient(const uint8_t* def) { return ObjDef_Word(def, OD_TYPE) & OT_GRADIENT; }
// Gives the thumb a middle pixel: 40 becomes 39. Zero becomes -1, which Create raises to 1
// afterwards.
int odd(int v) { return v % 2 == 0 ? v - 1 : v; }

// Turns the value into a pixel distance from the minimum end, the inverse of the conversion made
// during a drag.
int16_t position(const uint8_t* def, const SliderData* s) {
  return static_cast<int16_t>(UTIL_U16Scale(s->value, kScaledBits, lo16(def, kMax), lo16(def, kMin), s->travel));
}

void writeValue(SliderData* s) {
  int16_t v = static_cast<int16_t>(s->value);
  SYS_WriteReg(s->reg, &v, 2);
}

GdiRect thumbRect(const uint8_t* def, const SliderData* s, int pos) {
  // With tick marks the thumb is 5 pixels narrower on both sides, so the ends of the ticks stay
  // visible beside it.
  int inset = ObjDef_Byte(def, kTicks) ? 5 : 0;
  if (!s->vertical)
    return {s16(s->start + pos), s16(s->b.top + inset), s16(s->start + pos + s->thumb), s16(s->b.bottom - inset)};
  // A vertical slider grows upwards, so pos is subtracted: start 168, pos 30 and a thumb of 39
  // give a top of 99 and a bottom of 138.
  return {s16(s->b.left + inset), s16(s->start - pos - s->thumb), s16(s->b.right - inset), s16(s->start - pos)};
}

// Every drag has to finish here, or the touch driver would stay in the tracking mode the press put
// it in. The flag pending is left alone, so the last dragged value still gets written by a later
// update.
void endDrag(SliderData* s) {
  s->dragging = 0;
  TCH_Ctrl(TCH_CTRL_NORMAL, nullptr);
}

// A press on a step button: one step toward its limit, written at once.
uint16_t step(const uint8_t* def, SliderData* s, bool up) {
  int v = static_cast<int16_t>(s->value);
  if (up && v < lo16(def, kMax)) ++v;
  if (!up && v > lo16(def, kMin)) --v;
  s->value = static_cast<int16_t>(v);
  s->pos = position(def, s);
  // The write also happens at a limit, where the value has not moved.
  writeValue(s);
  return OBJ_RES_CHANGED;
}

// Gate for a touch that would operate the slider. The login is checked before the enabled state,
// and only a user with access restarts the login timeout. When ok comes back false, the caller
// must return the result unchanged and do nothing else.
uint16_t access(const uint8_t* def, const SliderData* s, bool* ok) {
  *ok = false;
  if (!UserGotAccess(ObjDef_Access(def))) {
    TCH_Beep(BEEP_LONGEST);
    return OBJ_RES_DENIED | OBJ_RES_RELEASE;
  }
  USRMGR_resetTimeout();
  if (!s->enabled) {
    TCH_Beep(BEEP_LONG);
    return 0;
  }
  *ok = true;
  return 0;
}

}  // namespace

const uint32_t SLIDE_RecSize = sizeof(SliderData);

uint32_t SLIDE_Create(uint8_t* def, ObjData* rec) {
  SliderData* s = reinterpret_cast<SliderData*>(rec);
  // The drawing context is already in the record and is needed below to measure fonts, so it is
  // carried across the clearing of the whole structure.
  GdiDC* keepDc = rec->dc;
  *s = SliderData{};
  rec->dc = keepDc;
  GdiRect o = ObjDef_Rect(def);
  int l = o.left, t = o.top, r = o.right + 1, bo = o.bottom + 1, w = r - l, h = bo - t;
  uint32_t attr = ObjDef_Attr(def);
  GdiDC* dc = rec->dc;
  int numHeight = 0;
  GDI_SelectFont(dc, ObjDef_Byte(def, kNumFont), nullptr, &numHeight);
  s->halfFont = s16(numHeight / 2 - 1);
  GdiRect B = {s16(l), s16(t), s16(r), s16(bo)};
  s->label = {s16(l + 4), s16(t + 4), s16(r - 5), s16(bo - 5)};
  const void* text = PGM_Text(ObjDef_Dword(def, kLabel));
  // The label takes a strip off the top or bottom and the slider gets the rest. With the object's
  // top at 0 and two lines of 12 pixels, the label ends at 28 and the slider area starts at 26, or
  // 31 after the 5-pixel margin.
  if ((attr & kAttrLabel) && text) {
    int height = 0;
    GDI_SelectFont(dc, ObjDef_Byte(def, kFont), nullptr, &height);
    int lines = UTIL_StringLines(text);
    if (ObjDef_Byte(def, kAlign) & kAlignTop) {
      s->label.bottom = s16(t + 4 + lines * height);
      B.top = s16(s->label.bottom - 2);
    } else {
      s->label.top = s16(bo - 5 - lines * height);
      B.bottom = s16(s->label.top + 2);
    }
  }
  GDI_DeflateRect(&B, 5, 5);
  // Decided by the whole object, not by what the label leaves over; a square one counts as
  // vertical.
  s->vertical = w <= h;
  bool steps = attr & kAttrSteps;
  // Without a thumb the two buttons share the area, with a small gap at the middle. The button for
  // up is the upper half, or the right half when horizontal. Travel and thumb stay 0.
  if (!(attr & kAttrThumb)) {
    s->up = s->down = B;
    if (s->vertical) {
      int mid = (B.top + B.bottom) / 2;
      s->up.bottom = s16(mid - 1);
      s->down.top = s16(mid + 1);
    } else {
      int mid = (B.left + B.right) / 2;
      s->up.left = s16(mid + 1);
      s->down.right = s16(mid - 1);
    }
  } else {
    int len = s->vertical ? B.bottom - B.top : B.right - B.left;
    // The thumb is a sixth of a vertical track or a fifth of a horizontal one. A horizontal track
    // of 200 gives 40, made odd as 39; with step buttons, 200 - 39 - 2 * 42 leaves a travel of 77.
    int thumb = odd(std::min(len / (s->vertical ? 6 : 5), kMaxThumb));
    // A short slider keeps at least one pixel of travel: the thumb (and the
    // step buttons sized by it) shrink rather than leave a travel of 0 or less.
    auto travelFor = [&](int th) { return len - th - (steps ? 2 * (th + 3) : 0); };
    while (thumb > 1 && travelFor(thumb) < 1) thumb -= 2;
    thumb = std::max(thumb, 1);
    int travel = std::max(travelFor(thumb), 0);
    // A step button is as long as the thumb and is followed by a gap of 3 pixels.
    int offset = steps ? thumb + 3 : 0;
    // Eight bytes are enough for the longest 16-bit number, -32768, with its terminator.
    char lo[8], hi[8];
    std::snprintf(lo, sizeof lo, "%d", lo16(def, kMin));
    std::snprintf(hi, sizeof hi, "%d", lo16(def, kMax));
    if (s->vertical) {
      if (attr & kAttrNumbers) {
        GDI_SelectFont(dc, ObjDef_Byte(def, kNumFont), nullptr, nullptr);
        int w1 = 0, w2 = 0, hh = 0;
        GDI_GetTextExtent(dc, lo, &w1, &hh);
        GDI_GetTextExtent(dc, hi, &w2, &hh);
        // The numbers stand to the right of a vertical slider, so the track gives up the width of
        // the wider one. A horizontal slider gives up one text line at the top instead.
        B.right = s16(B.right - std::max(w1, w2));
      }
      s->up = B, s->down = B;
      s->up.bottom = s16(B.top + thumb);
      s->down.top = s16(B.bottom - thumb);
      s->start = s16(B.bottom - offset);
      // With B from 10 to 210, a thumb of 39 and step buttons, start is 168 and far is 168 - 77 -
      // 39 = 52, which is just 3 pixels below the upper button ending at 49.
      s->far = s16(s->start - travel - thumb);
      s->tick0 = B.right, s->tick1 = B.left;
    } else {
      if (attr & kAttrNumbers) B.top = s16(B.top + numHeight);
      s->up = B, s->down = B;
      s->up.left = s16(B.right - thumb);
      s->down.right = s16(B.left + thumb);
      s->start = s16(B.left + offset);
      s->far = s16(s->start + travel + thumb);
      s->tick0 = B.top, s->tick1 = B.bottom;
    }
    s->thumb = s16(thumb);
    s->travel = s16(travel);
  }
  s->b = B;
  // The common record takes inclusive edges, while the slider's own rectangles exclude right and
  // bottom.
  rec->value = {B.left, B.top, s16(B.right - 1), s16(B.bottom - 1)};
  s->enabled = (attr & kAttrEnabled) ? 1 : 0;
  s->thumbColour = ObjDef_Word(def, kThumb);
  s->reg = ObjDef_Word(def, kReg) ? SYS_LinkReg(ObjDef_Word(def, kReg), ObjDef_Byte(def, kWidth)) : nullptr;
  rec->state = attr & OA_VISIBLE ? OS_VISIBLE : 0;
  if (ObjDef_Word(def, OD_CTRL)) {
    s->control = SYS_LinkReg(ObjDef_Word(def, OD_CTRL), 16);
    // When the register decides on visibility, this mark makes the first update that finds the
    // slider visible report it as newly shown.
    if (ObjDef_Word(def, OD_MASK) & OA_VISIBLE) rec->state |= kHidden;
  }
  if (gradient(def)) {
    uint16_t g = ObjDef_Word(def, kThumb);
    s->fill = ObjDef_Word(def, g + 10);
    s->end = ObjDef_Word(def, g + 8);
    // In a gradient object the word read above was an offset and not a colour, so it has to be
    // replaced.
    s->thumbColour = s->fill;
  }
  s->lastPoll = sysTic;
  return sizeof(SliderData);
}

void SLIDE_Paint(uint8_t* def, ObjData* rec, int parts) {
  SliderData* s = reinterpret_cast<SliderData*>(rec);
  GdiDC* dc = rec->dc;
  uint32_t attr = ObjDef_Attr(def);
  GdiColor back = ObjDef_Word(def, kBack), line = ObjDef_Word(def, kLine);
  const GdiRect& B = s->b;
  bool thumbMode = attr & kAttrThumb;
  // Draws the groove between two coordinates, clamped to the track. The same code thus serves the
  // whole groove and the short piece uncovered by a moving thumb.
  auto groove = [&](int a, int z) {
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, line);
    if (!s->vertical) {
      int y = (B.top + B.bottom) / 2;
      GDI_Rectangle(dc, std::max(a, static_cast<int>(s->start)), y - 2, std::min(z, static_cast<int>(s->far)), y + 2);
    } else {
      int x = (B.left + B.right) / 2;
      GDI_Rectangle(dc, x - 2, std::max(a, static_cast<int>(s->far)), x + 2, std::min(z, static_cast<int>(s->start)));
    }
  };
  if (parts & OBJ_PART_STATIC) {
    GdiRect o = ObjDef_Rect(def);
    // Label and numbers too wide for a short slider are cut off at its
    // rectangle rather than drawn over the neighbouring objects.
    GdiRect obj = ObjDef_Exclusive(o), oldClip;
    ObjDef_ClipWithin(dc, &obj, &oldClip);
    bool frame = attr & kAttrFrame;
    GDI_SetPen(dc, frame ? 1 : 0, 1, frame ? line : GDI_NONE);
    GDI_SetFillColor(dc, back);
    GDI_Rectangle(dc, o.left, o.top, o.right + 1, o.bottom + 1);
    const void* text = PGM_Text(ObjDef_Dword(def, kLabel));
    if ((attr & kAttrLabel) && text) {
      GDI_SelectFont(dc, ObjDef_Byte(def, kFont), nullptr, nullptr);
      GDI_SetTextColor(dc, line);
      GDI_SetFillColor(dc, GDI_NONE);
      GDI_RectTextOut(dc, ObjDef_Byte(def, kAlign), &s->label, text);
    }
    if (thumbMode) {
      groove(-32768, 32767);
      if (attr & kAttrNumbers) {
        int height = 0;
        GDI_SelectFont(dc, ObjDef_Byte(def, kNumFont), nullptr, &height);
        GDI_SetTextColor(dc, line);
        GDI_SetFillColor(dc, back);
        char lo[8], hi[8];
        std::snprintf(lo, sizeof lo, "%d", lo16(def, kMin));
        std::snprintf(hi, sizeof hi, "%d", lo16(def, kMax));
        if (!s->vertical) {
          // The numbers are centred on the middle of the thumb as it stands at either end of its
          // travel, not on the ends of the track.
          int old = GDI_SetTextAlign(dc, kTextCentre), y = B.top - 1 - height;
          GDI_ByteTextOut(dc, s->start + s->thumb / 2, y, lo);
          GDI_ByteTextOut(dc, s->far - 1 - s->thumb / 2, y, hi);
          GDI_SetTextAlign(dc, old);
        } else {
          GDI_ByteTextOut(dc, B.right + 1, s->far + s->thumb / 2 - s->halfFont, hi);
          GDI_ByteTextOut(dc, B.right + 1, s->start - 1 - s->thumb / 2 - s->halfFont, lo);
        }
      }
    }
    // The clip must be put back before the dynamic part, which is drawn under the caller's own
    // clip.
    GDI_SetClipRect(dc, &oldClip, nullptr);
  }
  // A label may take up all the height, and then there is nothing left to draw.
  if (!(parts & OBJ_PART_DYNAMIC) || B.bottom <= B.top) return;
  bool grad = gradient(def);
  if (attr & kAttrSteps) {
    const GdiRect* buttons[] = {&s->up, &s->down};
    for (int i = 0; i < 2; ++i) {
      const GdiRect& bt = *buttons[i];
      GDI_SetPen(dc, 1, 1, line);
      GDI_SetFillColor(dc, kButtonFace);
      if (grad) {
        GDI_SetGradient(dc, 1);
        GDI_SetEndColor(dc, kButtonEnd);
      }
      int held = i == 0 ? s->upHeld : s->downHeld;
      // A disabled button is drawn flat, so it does not look as if it could be pressed.
      if (!s->enabled) {
        if (grad) GDI_GradientRect(dc, 0, 0, bt.left, bt.top, bt.right, bt.bottom);
        else GDI_Rectangle(dc, bt.left, bt.top, bt.right, bt.bottom);
      } else if (grad) {
        UTIL_GradButton(dc, 0, 0, &bt);
      } else {
        UTIL_Button(dc, bt, held);
      }
      GDI_SetGradient(dc, 0);
      // With no thumb to invert, the slider flashes by leaving out its arrows.
      if (s->flash == 1 && !thumbMode) continue;
      int a = std::min(bt.right - bt.left, bt.bottom - bt.top) / 3;
      int cx = (bt.left + bt.right - 1) / 2, cy = (bt.top + bt.bottom - 1) / 2;
      GDI_SetPen(dc, 1, 2, line);
      int sgn = i == 0 ? -1 : 1;  // up: apex above, down: apex below
      GDI_MoveTo(dc, cx, cy + sgn * a);
      GDI_LineTo(dc, cx - 2 * a, cy - sgn * a);
      GDI_MoveTo(dc, cx, cy + sgn * a);
      GDI_LineTo(dc, cx + 2 * a, cy - sgn * a);
    }
  }
  if (!thumbMode) return;
  // One rectangle covering the old and the new thumb is cleared, then the groove, the ticks and
  // the thumb are drawn over it in that order. It relies on painted still holding the position of
  // the last paint, so painted may be updated only after this.
  GdiRect oldT = thumbRect(def, s, s->painted), newT = thumbRect(def, s, s->pos), band;
  GDI_UnionRect(&band, &oldT, &newT);
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, back);
  GDI_Rectangle(dc, band.left, band.top, band.right, band.bottom);
  if (!s->vertical) groove(band.left, band.right);
  else groove(band.top, band.bottom);
  s->painted = s->pos;
  int n = ObjDef_Byte(def, kTicks);
  if (n > 0) {
    GDI_SetPen(dc, 1, 1, line);
    auto tickAt = [&](int c) {
      if (!s->vertical) {
        GDI_MoveTo(dc, c, s->tick0);
        GDI_LineTo(dc, c, s->tick1);
      } else {
        GDI_MoveTo(dc, s->tick0, c);
        GDI_LineTo(dc, s->tick1, c);
      }
    };
    if (!s->vertical) {
      tickAt(s->start + s->thumb / 2);
      tickAt(s->far - 1 - s->thumb / 2);
      // The outer two ticks are drawn separately and these divide the travel between them: 5 ticks
      // over a travel of 77 put the inner ones at 19, 38 and 57. With n at 1 or 2 the loop does
      // not run, so n - 1 is never a zero divisor.
      for (int i = 1; i <= n - 2; ++i) tickAt(s->start + s->thumb / 2 + i * s->travel / (n - 1));
    } else {
      tickAt(s->start - 1 - s->thumb / 2);
      tickAt(s->far + s->thumb / 2);
      for (int i = 1; i <= n - 2; ++i) tickAt(s->start - 1 - s->thumb / 2 - i * s->travel / (n - 1));
    }
  }
  GdiColor face = s->thumbColour;
  if (s->dragging || s->flash == 1) face = UTIL_InvertIntensity(face);
  GDI_SetPen(dc, 1, 1, line);
  GDI_SetFillColor(dc, face);
  if (grad) {
    GDI_SetGradient(dc, 1);
    GDI_SetEndColor(dc, s->end);
  }
  if (!s->enabled) {
    if (grad) GDI_GradientRect(dc, 0, 0, newT.left, newT.top, newT.right, newT.bottom);
    else GDI_Rectangle(dc, newT.left, newT.top, newT.right, newT.bottom);
  } else if (grad) {
    UTIL_GradButton(dc, 0, 0, &newT);
  } else {
    UTIL_Button(dc, newT, 0);
  }
  GDI_SetGradient(dc, 0);
  // The grip line is chosen against the face actually drawn, including an inverted one.
  GDI_SetPen(dc, 1, 1, UTIL_IsBright(face) ? kBlack : kGripLight);
  if (!s->vertical) {
    int x = (newT.left + newT.right) / 2;
    GDI_MoveTo(dc, x, newT.top + 3);
    GDI_LineTo(dc, x, newT.bottom - 3);
  } else {
    int y = (newT.top + newT.bottom) / 2;
    GDI_MoveTo(dc, newT.left + 3, y);
    GDI_LineTo(dc, newT.right - 3, y);
  }
}

uint16_t SLIDE_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  SliderData* s = reinterpret_cast<SliderData*>(rec);
  uint32_t attr = ObjDef_Attr(def);
  uint16_t r = 0;
  if (code == OBJ_SIG_ACTIVATE) return OBJ_RES_CHANGED;
  if (code == OBJ_SIG_UPDATE) {
    if (s->control) {
      uint16_t mask = ObjDef_Word(def, OD_MASK), v = 0;
      SYS_ReadReg(&v, s->control, 2);
      v &= mask;
      // The lowest set colour bit wins. If 0x20 and 0x40 are both set, the second alternate is
      // taken; with none set, the thumb returns to its defined colour.
      if (mask & kColourBits) {
        GdiColor c = gradient(def) ? s->fill : ObjDef_Word(def, kThumb);
        for (int i = 0; i < 4; ++i)
          if (v & (0x10 << i)) {
            c = ObjDef_Word(def, kAlternates + 2 * i);
            break;
          }
        if (c != s->thumbColour) {
          s->thumbColour = c;
          r |= OBJ_RES_CHANGED;
        }
      }
      // The colour bits have the same values as the attributes for numbers, thumb and step
      // buttons. They are taken out of the mask so that choosing a colour cannot change the
      // slider's layout.
      uint16_t keep = mask & ~kColourBits;
      attr = (attr & ~static_cast<uint32_t>(keep)) | (v & keep);
      bool shown = rec->state & OS_VISIBLE;
      if (!(attr & OA_VISIBLE) && shown) {
        rec->state = static_cast<uint16_t>((rec->state & ~OS_VISIBLE) | kHidden);
        if (s->dragging) endDrag(s);
        // A hidden slider lets touches through, so the lift of a held step
        // button will not reach it: let go of the button now.
        s->upHeld = s->downHeld = 0;
        return r | OBJ_RES_HIDE | OBJ_RES_CHANGED;
      }
      // The kHidden mark counts as not yet shown even when OS_VISIBLE is set, as it is after
      // creation with a visibility mask.
      if ((attr & OA_VISIBLE) && (!shown || (rec->state & kHidden))) {
        rec->state = static_cast<uint16_t>((rec->state | OS_VISIBLE) & ~kHidden);
        r |= OBJ_RES_SHOW | OBJ_RES_CHANGED;
      }
      uint8_t en = (attr & kAttrEnabled) ? 1 : 0;
      if (en != s->enabled) {
        s->enabled = en;
        r |= OBJ_RES_CHANGED;
      }
    }
    // While a finger holds the thumb and nothing waits to be written, the register is not read, so
    // it cannot pull the thumb away.
    if (s->dragging && !s->pending) return r;
    if (!s->upHeld && !s->downHeld) {
      if (!s->pending) {
        if (attr & OA_FLASH) {
          if (s->flash != sysFlash) {
            s->flash = sysFlash;
            r |= OBJ_RES_CHANGED;
          }
        } else if (s->flash) {
          s->flash = 0;
          r |= OBJ_RES_CHANGED;
        }
      }
      // The 16-bit difference survives a wrap of the counter: from 65530 to 9 it is 15. An arg of
      // 1 skips the wait. The limit holds for pending writes too, so a fast drag does not write on
      // each movement.
      if (arg != 1 && static_cast<uint16_t>(sysTic - s->lastPoll) < kPollTicks) return r;
      s->lastPoll = sysTic;
      if (!s->pending) {
        int32_t v = 0;
        SYS_ReadReg(&v, s->reg, 4);
        if (arg == 1 || v != s->value) {
          s->value = v;
          s->pos = position(def, s);
          r |= OBJ_RES_CHANGED;
        }
      } else {
        // The dragged value is written instead of reading the register, because a read would bring
        // back the old value.
        s->pending = 0;
        writeValue(s);
      }
      return r;
    }
    if (Tic_StepDue(&s->lastStep, s->interval, kRepeat)) {
      // After the long first wait, the short interval applies until the button is let go.
      s->interval = kRepeat;
      r |= step(def, s, s->upHeld);
    }
    return r;
  }
  if (code == OBJ_SIG_PRESS) {
    int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
    bool thumbMode = attr & kAttrThumb;
    // During a drag, further press signals carry the finger's movement rather than a new touch.
    if (thumbMode && s->dragging) {
      KEY_FlushDowns();
      const GdiRect& B = s->b;
      bool inside = !s->vertical ? (x >= s->start && x < s->far && y >= B.top && y < B.bottom)
                                 : (x >= B.left && x < B.right && y >= s->far && y < s->start);
      if (!inside) {
        endDrag(s);
        KEY_FlushTouch();
        return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
      }
      // Positive means towards the minimum end in both directions: with ref at 100 and the finger
      // at 108 on a horizontal slider, d is -8 and the thumb moves up by 8.
      int d = !s->vertical ? s->ref - x : y - s->ref;
      int limit = s->vertical ? kJitterV : kJitterH;
      if (d == 0) {
        s->jitter = 0;
        return 0;
      }
      // One-pixel movements are summed while ref stays put, and are ignored until the sum passes
      // the limit. A finger resting one pixel off must report it four times horizontally, or three
      // times vertically, before the thumb moves; returning to ref clears the sum.
      if (d == 1 || d == -1) {
        s->jitter = s16(s->jitter + d);
        if (s->jitter >= -limit && s->jitter <= limit) return 0;
      }
      int p = s->pos - d;
      s->jitter = 0;
      // At an end of the track ref is not moved along, so a finger that has overshot must come
      // back past the old mark before the thumb leaves the end.
      if (p > s->travel) p = s->travel;
      else if (p < 0) p = 0;
      else s->ref = s16(!s->vertical ? x : y);
      s->pos = s16(p);
      int v = UTIL_U16Unscale(p, kScaledBits, lo16(def, kMax), lo16(def, kMin), s->travel);
      // Converting back can lose a fraction. If the value would land below p when scaled again,
      // the next higher value is taken.
      if (UTIL_U16Scale(v, kScaledBits, lo16(def, kMax), lo16(def, kMin), s->travel) < p) ++v;
      s->value = static_cast<int16_t>(v);
      // Only marked here; the write itself is left to the update signal, which spaces writes out.
      s->pending = 1;
      s->flash = 0;
      return OBJ_RES_CHANGED;
    }
    if (thumbMode) {
      GdiRect t = thumbRect(def, s, s->pos);
      if (GDI_PtInRect(&t, x, y)) {
        bool ok;
        uint16_t denied = access(def, s, &ok);
        if (!ok) return denied;
        // A thumb with no room to move cannot be dragged, but the touch has still gone through the
        // access check.
        if (s->travel <= 0) return 0;
        s->dragging = 1;
        s->jitter = 0;
        s->ref = s16(!s->vertical ? x : y);
        TCH_Ctrl(TCH_CTRL_TRACK, nullptr);
        return OBJ_RES_FOCUS;
      }
    }
    if (attr & kAttrSteps) {
      bool up = GDI_PtInRect(&s->up, x, y), down = !up && GDI_PtInRect(&s->down, x, y);
      if (!up && !down) return 0;
      bool ok;
      uint16_t denied = access(def, s, &ok);
      if (!ok) return denied;
      if (up) s->upHeld = 1;
      else s->downHeld = 1;
      // The first step is made at once below, and the wait for repeats is counted from this
      // moment.
      s->lastStep = sysTic;
      s->interval = kFirstRepeat;
      TCH_Beep(BEEP_CLICK);
      s->flash = 0;
      return step(def, s, up);
    }
    // Reached by a press beside the thumb of a slider without step buttons; it ends whatever is
    // still held and otherwise does nothing.
    code = OBJ_SIG_RELEASE;
  }
  if (code == OBJ_SIG_RELEASE) {
    if (s->upHeld || s->downHeld) {
      s->upHeld = s->downHeld = 0;
      return OBJ_RES_CHANGED;
    }
    if (s->dragging) {
      endDrag(s);
      return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
    }
  }
  return 0;
}

void SLIDE_Destroy(uint8_t*, ObjData* rec) {
  SliderData* s = reinterpret_cast<SliderData*>(rec);
  // A screen may close while the finger is down, so the touch driver is returned to normal and the
  // rest of this touch is thrown away.
  if (s->dragging) {
    endDrag(s);
    KEY_FlushTouch();
  }
}
