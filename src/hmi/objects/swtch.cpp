// Screen-object type SWTCH: push-button and toggle switch. Shows a state bit
// and changes it when touched or when its input register rises or falls.
#include <algorithm>

#include "core/regs/reg_link.h"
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

// Byte offsets into the definition. The words at kBack, kOn and kOff are colours, or offsets of
// gradient records when the type has the gradient bit.
constexpr int kBack = 18, kLine = 20, kLabel = 22, kAlign = 26, kFont = 27, kOn = 32, kOff = 34, kInput = 36,
              kInputWidth = 38, kOption = 40, kState = 42, kStateWidth = 44, kCapFont = 47, kCapOn = 48,
              kCapOff = 52, kFeedback = 56;
// kAttrNoInput contains the 0x0200 bit that also draws the side tab, so a switch with a tab never
// links an input register. kAttrLabelPlaced is the label and graphic bits together, and both must
// be set for the label to get room of its own.
constexpr uint32_t kAttrFrame = 0x0004, kAttrEnabled = 0x0008, kAttrGraphic = 0x0010, kAttrBack = 0x0020,
                   kAttrLabel = 0x0800, kAttrNoInput = 0x4200, kAttrLabelPlaced = 0x0810;
enum Action { MOMENTARY = 0, SET = 1, RESET = 2, TOGGLE = 3 };
// Masks for the option word: the low four bits hold the action as a number, kOptStyle picks out
// the shape, and kOptFeedback is set if either the caption or the face follows the feedback
// register.
constexpr uint16_t kOptAction = 0x000F, kOptStyle = 0x2070, kOptBezel = 0x0080, kOptCaptions = 0x0100,
                   kOptCaptionFb = 0x0200, kOptFaceFb = 0x0400, kOptFeedback = 0x0600, kOptButtonOnly = 0x1000,
                   kOptNoRing = 0x8000;
constexpr uint16_t ROUND = 0x0000, SQUARE = 0x0010, RECTANGULAR = 0x0040, LEVER = 0x0020, GRADIENT3D = 0x2000;
constexpr uint16_t kHidden = 0x0002;
constexpr GdiColor kCaptionLight = 0xFFDF, kBlack = 0x0000;

struct SwitchData {
  // Must stay the first member, because the ObjData pointer is cast straight to SwitchData.
  ObjData head;
  GdiRect label;  // right and bottom exclusive, as is `button`
  GdiRect button;
  int16_t bezel;
  RCB* input;
  RCB* stateReg;
  RCB* feedback;
  RCB* control;
  GdiColor fill, end;
  // The flag armed is set at creation and keeps the input from acting until it has been seen at 0,
  // so an input that is already on when the screen opens does not operate the switch. The flag
  // pressed means that a finger has pressed the switch and its release is still to come.
  uint8_t state, fb, lastInput, tabLeft, armed, enabled, flash, pressed;
  GdiRect face;
  uint8_t flags;
};
// Asks the next paint to draw the static part as well, even if only the dynamic part was
// requested.
constexpr uint8_t kRepaint = 0x01;

int16_t s16(int v) { return static_cast<int16_t>(v); }

// A label drawn within the current clip and the switch's rectangle: one too
// big for the switch is cut off there rather than drawn over its neighbours.
void labelOut(GdiDC* dc, const GdiRect& obj, int align, const GdiRect* area, const void* text) {
  GdiRect old, in;
  ObjDef_ClipWithin(dc, &obj, &old);
  // If the clip and the switch do not overlap, an empty clip is set so that nothing is drawn.
  if (!GDI_IntersectRect(&in, &old, &obj)) in = GdiRect{0, 0, 0, 0};
  GDI_SetClipRect(dc, &in, nullptr);
  GDI_RectTextOut(dc, align, area, text);
  GDI_SetClipRect(dc, &old, nullptr);
}
uint16_t style(const uint8_t* def) { return ObjDef_Word(def, kOption) & kOptStyle; }
bool gradient(const uint8_t* def) { return ObjDef_Word(def, OD_TYPE) & OT_GRADIENT; }

struct Colour {
  GdiColor fill, end;
  int mode, leadIn, leadOut;
  // A gradient between equal colours is not worth drawing as one and is treated as a plain fill.
  bool two() const { return mode && fill != end; }
};

// A colour field, or the gradient record it points at.
Colour colourField(const uint8_t* def, int field) {
  // A plain colour becomes a gradient of mode 0 with equal ends, so callers need not tell the two
  // cases apart.
  if (!gradient(def)) return {ObjDef_Word(def, field), ObjDef_Word(def, field), 0, 0, 0};
  uint16_t g = ObjDef_Word(def, field);
  return {ObjDef_Word(def, g + 10), ObjDef_Word(def, g + 8), static_cast<int16_t>(ObjDef_Word(def, g)),
          ObjDef_Word(def, g + 4), ObjDef_Word(def, g + 6)};
}

// Carries out the configured action for a press or a release, whether it comes from touch or from
// the input register. The bits already collected in r are passed through, and the register is
// written only if the action has something to do.
uint16_t act(uint8_t* def, SwitchData* s, bool press, uint16_t r) {
  uint32_t attr = ObjDef_Attr(def);
  // The request to go back is made even when the state does not change.
  if (attr & kAttrBack) r |= OBJ_RES_BACK;
  int action = ObjDef_Word(def, kOption) & kOptAction;
  uint8_t before = s->state;
  bool write = true;
  switch (action) {
    case MOMENTARY:
      // The bit is set only from 0 and cleared only from a set state. A press on a bit that is
      // already on writes nothing.
      if (press && s->state == 0) s->state = 1;
      else if (!press && s->state != 0) s->state = 0;
      else write = false;
      break;
    case SET:
      if (s->state == 0) s->state = 1;
      else write = false;
      break;
    case RESET:
      if (s->state != 0) s->state = 0;
      else write = false;
      break;
    case TOGGLE:
      s->state = s->state == 0 ? 1 : 0;
      break;
    default:
      break;
  }
  (void)before;
  if (!write) return r;
  SYS_WriteReg(s->stateReg, &s->state, 1);
  // The lever moves to the other half of the switch, so on a gradient background the static part
  // has to be drawn again to cover its old place.
  if (style(def) == LEVER && gradient(def)) s->flags |= kRepaint;
  if (attr & kAttrGraphic) r |= OBJ_RES_CHANGED;
  return r;
}

// Lets go of the switch when the release signal will not come, because it is being hidden or
// destroyed. Only a momentary bit that a touch is holding on is cleared; one set by other means
// stays as it is.
void release(uint8_t* def, SwitchData* s) {
  if ((ObjDef_Word(def, kOption) & kOptAction) == MOMENTARY && s->pressed && s->state == 1) {
    s->state = 0;
    SYS_WriteReg(s->stateReg, &s->state, 1);
  }
  s->pressed = 0;
}

}  // namespace

const uint32_t SWTCH_RecSize = sizeof(SwitchData);

uint32_t SWTCH_Create(uint8_t* def, ObjData* rec) {
  SwitchData* s = reinterpret_cast<SwitchData*>(rec);
  uint32_t attr = ObjDef_Attr(def);
  uint16_t opt = ObjDef_Word(def, kOption), st = opt & kOptStyle;
  GdiRect o = ObjDef_Rect(def);
  GdiRect obj = ObjDef_Exclusive(o), b = obj;
  s->tabLeft = 0;
  if (attr & 0x0200) {
    // The tab goes on the side nearer the display's edge. On a display 480 wide, an object from 0
    // to 100 has its middle at 50, left of 240, and gets the tab on the left. The button gives up
    // 8 pixels there.
    s->tabLeft = obj.left + (obj.right - obj.left) / 2 < (GDI_GetDisplayDC()->bounds.right + 1) / 2;
    if (s->tabLeft) b.left = s16(b.left + 8);
    else b.right = s16(b.right - 8);
  }
  GdiRect L = {s16(b.left + 4), s16(b.top + 4), s16(b.right - 5), s16(b.bottom - 5)};
  int m0 = std::min(obj.right - obj.left, obj.bottom - obj.top);
  // This style insets the label by 29/200 of the shorter side, which is 14 pixels for a side of
  // 100.
  if (st == GRADIENT3D) L = b, GDI_DeflateRect(&L, m0 * 29 / 200, m0 * 29 / 200);
  int place = 0;  // 0 centred, 1 top, 2 bottom, 3 left, 4 right
  const void* text = PGM_Text(ObjDef_Dword(def, kLabel));
  // Here the label and the button divide the area between them; otherwise the label keeps nearly
  // the whole rectangle and may lie across the button.
  if ((attr & kAttrLabelPlaced) == kAttrLabelPlaced && !(opt & kOptButtonOnly) && st != GRADIENT3D && text) {
    int height = 0;
    GDI_SelectFont(rec->dc, ObjDef_Byte(def, kFont), nullptr, &height);
    int lines = UTIL_StringLines(text), tw = UTIL_StringWidth(rec->dc, text);
    int w = b.right - b.left, h = b.bottom - b.top;
    switch (ObjDef_Byte(def, kAlign)) {
      case 0x11: case 0x12: case 0x14:
        // The button gets what the label leaves and is pushed to the opposite side, so a label at
        // the top means place 2, the bottom.
        L.bottom = s16(L.top + lines * height);
        b.top = s16(b.top + lines * height + 1);
        place = 2;
        break;
      case 0x41: case 0x42: case 0x44:
        L.top = s16(L.bottom - lines * height);
        b.bottom = s16(b.bottom - lines * height - 1);
        place = 1;
        break;
      case 0x21:
        b.left = L.right = s16(L.left + tw);
        place = 4;
        break;
      case 0x22:
        b.right = L.left = s16(L.right - tw);
        place = 3;
        break;
      case 0x24: {
        // For a centred label the button is placed on the left at the width its style needs, but
        // never more than half. A lever in an area 200 wide and 60 high gets (300 + 3) / 6 = 50,
        // and the label gets the rest.
        int bw = st == RECTANGULAR ? w / 2 : st == LEVER ? std::min(w / 2, (h * 5 + 3) / 6) : std::min(w / 2, h);
        b.right = L.left = s16(b.left + bw);
        place = 3;
        break;
      }
      default:
        break;
    }
  }
  int w = b.right - b.left, h = b.bottom - b.top;
  // The bezel's thickness comes from this height. The styles listed here use the height before
  // margins; the others have 0 and take the height after margins but before the shape is fitted.
  int hBezel = (st == RECTANGULAR || st == GRADIENT3D || (opt & kOptButtonOnly)) ? h : 0;
  bool margins = !(opt & kOptButtonOnly);
  if (st == ROUND || st == SQUARE) {
    // A twelfth of the shorter side but at least 4: a side of 60 gives 5 and a side of 40 gives 4.
    int m = margins ? std::max(std::min(w, h) / 12, 4) : 0;
    GDI_DeflateRect(&b, m, m);
    if (!hBezel) hBezel = b.bottom - b.top;
    w = b.right - b.left, h = b.bottom - b.top;
    // Round and square buttons use the largest square that fits. It is centred, then pushed along
    // one axis towards the side named by place.
    int side = std::max(0, std::min(w, h));
    int x = b.left + (w - side) / 2, y = b.top + (h - side) / 2;
    if (place == 1) y = b.top;
    if (place == 2) y = b.bottom - side;
    if (place == 3) x = b.left;
    if (place == 4) x = b.right - side;
    b = {s16(x), s16(y), s16(x + side), s16(y + side)};
  } else if (st == LEVER) {
    // A lever keeps a width to height ratio of 5 to 6. An area 50 wide and 100 high is tall, so
    // the width decides and the height becomes 60; in a wide area the height decides.
    bool tall = w * 6 <= h * 5;
    int m = margins ? std::max((tall ? w : h) / 10, 4) : 0;
    GDI_DeflateRect(&b, m, m);
    if (!hBezel) hBezel = b.bottom - b.top;
    w = b.right - b.left, h = b.bottom - b.top;
    if (tall) {
      int nh = w * 6 / 5, y = b.top + (h - nh) / 2;
      if (place == 1) y = b.top;
      if (place == 2) y = b.bottom - nh;
      b.top = s16(y), b.bottom = s16(y + nh);
    } else {
      int nw = h * 5 / 6, x = b.left + (w - nw) / 2;
      if (place == 3) x = b.left;
      if (place == 4) x = b.right - nw;
      b.left = s16(x), b.right = s16(x + nw);
    }
  } else if (st == RECTANGULAR || st != GRADIENT3D) {
    int m = margins ? std::max(std::min(w, h) / 12, 4) : 0;
    GDI_DeflateRect(&b, m, m);
  }
  // The visible face lies inside two nested margins. For an object of 200 by 200 the first is 15,
  // the second is 10.2/200 of the remaining 170, cut to 8, and the face runs from 23 to 177. The
  // button rectangle is not reduced by them, so touches beside the face count as well.
  if (st == GRADIENT3D) {
    GdiRect f = obj;
    GDI_DeflateRect(&f, m0 * 15 / 200, m0 * 15 / 200);
    int m1 = std::min(f.right - f.left, f.bottom - f.top);
    int d = static_cast<int>(m1 * 10.2 / 200);
    GDI_DeflateRect(&f, d, d);
    s->face = f;
  } else {
    s->face = b;
  }
  s->bezel = 0;
  if (opt & kOptBezel) {
    if (st == LEVER) {
      int bw = hBezel / 8;
      // The lever's bezel leaves only 2 pixels on the left and its full width on the other sides.
      // Paint adds the same amounts back to find the outer edge, so both places must change
      // together.
      b = {s16(b.left + 2), s16(b.top + bw), s16(b.right - bw), s16(b.bottom - bw)};
      s->bezel = s16(bw);
    } else {
      int bw = std::max(hBezel / 9, 3);
      GDI_DeflateRect(&b, bw, bw);
      s->bezel = s16(bw);
    }
  }
  GdiRect clipped;
  // If nothing of the button lies within the object, it becomes an empty rectangle, for which
  // Paint skips the dynamic part.
  if (!GDI_IntersectRect(&clipped, &b, &obj)) clipped = {b.left, b.top, b.left, b.top};
  s->button = clipped;
  s->label = L;
  // The common record takes inclusive edges, unlike the switch's own rectangles.
  rec->value = {clipped.left, clipped.top, s16(clipped.right - 1), s16(clipped.bottom - 1)};
  s->state = s->fb = s->lastInput = s->flash = s->pressed = s->flags = 0;
  s->armed = 1;
  s->enabled = (attr & kAttrEnabled) ? 1 : 0;
  rec->state = attr & OA_VISIBLE ? OS_VISIBLE : 0;
  s->stateReg = SYS_LinkReg(ObjDef_Word(def, kState), ObjDef_Byte(def, kStateWidth));
  s->input = !(attr & kAttrNoInput) && ObjDef_Word(def, kInput)
                 ? SYS_LinkReg(ObjDef_Word(def, kInput), ObjDef_Byte(def, kInputWidth))
                 : nullptr;
  // Linked only if the face or the caption uses it; the update signal takes a null pointer to mean
  // that there is no feedback.
  s->feedback = (opt & kOptFeedback) ? SYS_LinkReg(ObjDef_Word(def, kFeedback), 1) : nullptr;
  s->control = nullptr;
  if (ObjDef_Word(def, OD_CTRL)) {
    s->control = SYS_LinkReg(ObjDef_Word(def, OD_CTRL), 16);
    // When the register decides on visibility, this mark makes the first update that finds the
    // switch visible report it as shown.
    if (ObjDef_Word(def, OD_MASK) & OA_VISIBLE) rec->state |= kHidden;
  }
  Colour back = colourField(def, kBack);
  s->fill = back.fill;
  s->end = back.end;
  return sizeof(SwitchData);
}

void SWTCH_Paint(uint8_t* def, ObjData* rec, int parts) {
  SwitchData* s = reinterpret_cast<SwitchData*>(rec);
  GdiDC* dc = rec->dc;
  uint32_t attr = ObjDef_Attr(def);
  uint16_t opt = ObjDef_Word(def, kOption), st = opt & kOptStyle;
  GdiColor line = ObjDef_Word(def, kLine);
  GdiRect o = ObjDef_Rect(def);
  GdiRect obj = ObjDef_Exclusive(o);
  int m0 = std::min(obj.right - obj.left, obj.bottom - obj.top);
  Colour back = colourField(def, kBack);
  if ((parts & OBJ_PART_STATIC) || (s->flags & kRepaint)) {
    // Cleared as soon as it is honoured, so one change of state causes one extra drawing of the
    // static part.
    s->flags &= static_cast<uint8_t>(~kRepaint);
    // The static part keeps to the object: a side tab, frame or bezel of a
    // button too small for them is cut off at the object's edges.
    GdiRect old, in;
    ObjDef_ClipWithin(dc, &obj, &old);
    if (!GDI_IntersectRect(&in, &old, &obj)) in = GdiRect{0, 0, 0, 0};
    GDI_SetClipRect(dc, &in, nullptr);
    if (!(opt & kOptButtonOnly)) {
      GDI_SetPen(dc, 0, 1, GDI_NONE);
      GDI_SetFillColor(dc, back.fill);
      GDI_SetEndColor(dc, back.end);
      if (st == GRADIENT3D) {
        GDI_SetGradient(dc, back.mode);
        GDI_Grad3DRoundRect(dc, m0 * 15 / 200, m0 * 15 / 200, obj.left, obj.top, obj.right, obj.bottom, m0 / 3,
                            m0 / 3);
        GDI_SetGradient(dc, 0);
      } else if (back.two()) {
        GDI_SetGradient(dc, back.mode);
        GDI_GradientRect(dc, back.leadIn, back.leadOut, obj.left, obj.top, obj.right, obj.bottom);
        GDI_SetGradient(dc, 0);
      } else {
        GDI_Rectangle(dc, obj.left, obj.top, obj.right, obj.bottom);
      }
      GDI_SetPen(dc, 1, 1, line);
      GDI_SetFillColor(dc, GDI_NONE);
      GdiRect frame = obj;
      if (attr & 0x0200) {
        // The tab is a point 8 pixels deep and at most 32 high, drawn with two strokes from the
        // top. The frame is narrowed by the same 8 pixels so that it does not cross the tab.
        int d = std::min(obj.bottom - obj.top, 32) / 2;
        if (s->tabLeft) {
          GDI_MoveTo(dc, obj.left + 8, obj.top);
          GDI_LineTo(dc, obj.left, obj.top + d);
          GDI_LineTo(dc, obj.left + 8, obj.top + 2 * d);
          frame.left = s16(frame.left + 8);
        } else {
          GDI_MoveTo(dc, obj.right - 9, obj.top);
          GDI_LineTo(dc, obj.right - 1, obj.top + d);
          GDI_LineTo(dc, obj.right - 9, obj.top + 2 * d);
          frame.right = s16(frame.right - 8);
        }
      }
      if (attr & kAttrFrame) {
        if (st == GRADIENT3D) GDI_RoundRect(dc, frame.left, frame.top, frame.right, frame.bottom, m0 / 3, m0 / 3);
        else GDI_Rectangle(dc, frame.left, frame.top, frame.right, frame.bottom);
      }
      const void* text = PGM_Text(ObjDef_Dword(def, kLabel));
      if ((attr & kAttrLabel) && st != GRADIENT3D && text) {
        GDI_SelectFont(dc, ObjDef_Byte(def, kFont), nullptr, nullptr);
        GDI_SetTextColor(dc, line);
        int align = ObjDef_Byte(def, kAlign);
        // Create has already put the button on the left and given the label the space beside it,
        // so the text starts at the left of that space instead of being centred.
        if (align == 0x24 && (attr & kAttrGraphic)) align = 0x21;
        labelOut(dc, obj, align, &s->label, text);
      }
    }
    if ((opt & kOptBezel) && s->bezel) {
      // Works back from the reduced button rectangle to the outer edge of the bezel.
      GdiRect g = s->button;
      if (st == LEVER) g = {s16(g.left - 2), s16(g.top - s->bezel), s16(g.right + s->bezel), s16(g.bottom + s->bezel)};
      else GDI_InflateRect(&g, s->bezel, s->bezel);
      if (st == ROUND) UTIL_HexNut(dc, g);
      else UTIL_Bezel(dc, g);
    }
    // The caller's clip must be back in place before the dynamic part is drawn.
    GDI_SetClipRect(dc, &old, nullptr);
  }
  GdiRect b = s->button;
  if (!(parts & OBJ_PART_DYNAMIC) || b.bottom <= b.top) return;
  // The face colour can follow the feedback register while the switch itself follows its state
  // bit, so the two may differ.
  bool lit = (opt & kOptFaceFb) ? s->fb : s->state;
  int action = opt & kOptAction;
  // A reset button looks pressed while its bit is off, which is the state that pressing it brings
  // about.
  int shownPressed = action == RESET ? !s->state : s->state;
  GDI_SetPen(dc, 1, 1, line);
  GdiColor caption = line;
  if (attr & kAttrGraphic) {
    Colour face = colourField(def, lit ? kOn : kOff);
    GDI_SetFillColor(dc, face.fill);
    GDI_SetEndColor(dc, face.end);
    GDI_SetGradient(dc, face.mode);
    int w = b.right - b.left, h = b.bottom - b.top;
    // A button drawn alone, without frame or bezel, is outlined in its own face colour so that no
    // border shows.
    GdiColor pen = ((attr & kAttrFrame) || (opt & 0x1080) != 0x1000) ? line : face.fill;
    if (st == ROUND) {
      if (face.mode) GDI_GradEllipse(dc, face.leadIn, face.leadOut, b.left, b.top, b.right, b.bottom);
      else if (s->enabled) UTIL_RoundButton(dc, b, shownPressed);
      else GDI_Ellipse(dc, b.left, b.top, b.right, b.bottom);
      int i = h / 7;
      // The ring is inset by a seventh of the height and left out when that is 4 or less, so it
      // appears from a height of 35.
      if (!(opt & kOptNoRing) && i > 4) {
        GDI_SetFillColor(dc, GDI_NONE);
        GDI_Ellipse(dc, b.left + i, b.top + i, b.right - i, b.bottom - i);
      }
    } else if (st == SQUARE || st == RECTANGULAR) {
      GDI_SetPen(dc, 1, 1, pen);
      if (face.two()) GDI_GradientRect(dc, face.leadIn, face.leadOut, b.left, b.top, b.right, b.bottom);
      else GDI_Rectangle(dc, b.left, b.top, b.right, b.bottom);
      // The raised or sunken edges are added only to a plain face; a disabled button stays flat.
      if (s->enabled && !face.two()) {
        GdiColor hi, lo;
        UTIL_3DShades(shownPressed, face.fill, &hi, &lo);
        UTIL_ShadeRect(dc, &b, hi, lo, pen == line);
      }
      // The ring's corners are a third of the shorter side up to 41, which gives 13, and stay at
      // 14 above that.
      int sm = std::min(w, h), e = sm / 7, c = sm > 41 ? 14 : sm / 3;
      if (!(opt & kOptNoRing) && e >= 5) {
        GDI_SetPen(dc, 1, 1, pen);
        GDI_SetFillColor(dc, GDI_NONE);
        GDI_RoundRect(dc, b.left + e, b.top + e, b.right - e, b.bottom - e, c, c);
      }
    } else if (st == GRADIENT3D) {
      GDI_SetGradient(dc, 3);
      GDI_SetPen(dc, 0, 1, GDI_NONE);
      int c = m0 / 3;
      const GdiRect& f = s->face;
      // The second gradient length is 62 percent of the face height: a face 154 high gives 95.
      if (face.two()) GDI_GradRoundRect(dc, 0, (f.bottom - f.top) * 62 / 100, f.left, f.top, f.right, f.bottom, c, c);
      else GDI_RoundRect(dc, f.left, f.top, f.right, f.bottom, c, c);
      caption = pen;
      const void* text = PGM_Text(ObjDef_Dword(def, kLabel));
      if ((attr & kAttrLabel) && !(opt & kOptButtonOnly) && text) {
        GDI_SelectFont(dc, ObjDef_Byte(def, kFont), nullptr, nullptr);
        GDI_SetTextColor(dc, line);
        GDI_SetFillColor(dc, GDI_NONE);
        int align = ObjDef_Byte(def, kAlign);
        // When the switch also has captions, the centred label moves to one side and the caption
        // is drawn at the other, so the two do not overlap.
        if (align == 0x24 && (opt & kOptCaptions)) align = 0x22;
        labelOut(dc, obj, align, &s->label, text);
      }
    } else {  // lever
      int x, foot;
      int bw = s->bezel;
      if ((opt & kOptBezel) && bw) {
        x = bw - 2, foot = (bw - 2) / 2;
      } else {
        GDI_SetPen(dc, 0, 1, GDI_NONE);
        GDI_SetFillColor(dc, back.fill);
        // The lever is drawn as an outline without a fill, so its old position has to be painted
        // over first. With a bezel this step is skipped and the slant is taken from the bezel's
        // width instead.
        GDI_Rectangle(dc, b.left, b.top, b.right, b.bottom);
        x = w / 8, foot = w / 16;
      }
      int l = b.left, t = b.top, r = b.right - 1, bo = b.bottom - 1, v = h / 16;
      GDI_SetPen(dc, 1, 1, line);
      GDI_SetFillColor(dc, GDI_NONE);
      GdiRect lf;
      // The state decides which half holds the face: the upper one when on, the lower one when
      // off. The slanted foot fills the other half, and the two branches mirror each other.
      if (s->state) {
        if (s->enabled) {
          // The seventh point repeats the second, so going back to the first point retraces the
          // first edge instead of cutting across the foot.
          GdiPoint p[] = {{s16(l + x), s16(t + h / 2)}, {s16(l), s16(bo - v)}, {s16(r - x), s16(bo - v)},
                          {s16(r), s16(t + h / 2)}, {s16(r - foot), s16(bo)}, {s16(l + foot), s16(bo)},
                          {s16(l), s16(bo - v)}};
          GDI_Polygon(dc, p, 7);
          GDI_MoveTo(dc, r - x, bo - v);
          GDI_LineTo(dc, r - foot, bo);
        } else {
          GDI_Rectangle(dc, l + x, t + h / 2 - 1, r, bo);
        }
        lf = {s16(l + x), s16(t), s16(r + 1), s16(t + h / 2)};
      } else {
        if (s->enabled) {
          GdiPoint p[] = {{s16(l + x), s16(bo - h / 2)}, {s16(l), s16(t + v)}, {s16(r - x), s16(t + v)},
                          {s16(r), s16(bo - h / 2)}, {s16(r - foot), s16(t)}, {s16(l + foot), s16(t)},
                          {s16(l), s16(t + v)}};
          GDI_Polygon(dc, p, 7);
          GDI_MoveTo(dc, r - x, t + v);
          GDI_LineTo(dc, r - foot, t);
        } else {
          GDI_Rectangle(dc, l + x, t, r, bo - h / 2);
        }
        lf = {s16(l + x), s16(bo - h / 2), s16(r + 1), s16(bo + 1)};
      }
      if (lit) lf.top = s16(lf.top + 1);
      GDI_SetFillColor(dc, face.fill);
      if (face.two()) GDI_GradientRect(dc, face.leadIn, face.leadOut, lf.left, lf.top, lf.right, lf.bottom);
      else GDI_Rectangle(dc, lf.left, lf.top, lf.right, lf.bottom);
    }
    GDI_SetGradient(dc, 0);
    // The caption must be readable on the face just drawn, so it is dark on a bright face and
    // light on a dark one.
    if (st != GRADIENT3D) caption = UTIL_IsBright(face.fill) ? kBlack : kCaptionLight;
  }
  // The caption is what flashes: it is left out in one phase while the button itself stays.
  if ((opt & kOptCaptions) && s->flash != 1) {
    bool on = (opt & kOptCaptionFb) ? s->fb : s->state;
    const void* text = PGM_Text(ObjDef_Dword(def, on ? kCapOn : kCapOff));
    if (text) {
      GDI_SelectFont(dc, ObjDef_Byte(def, kCapFont), nullptr, nullptr);
      GDI_SetTextColor(dc, caption);
      GDI_SetFillColor(dc, GDI_NONE);
      GdiRect cb = b;
      cb.bottom = s16(cb.bottom - 1);
      if (st == GRADIENT3D && (attr & kAttrLabel) && ObjDef_Byte(def, kAlign) == 0x24 && (attr & kAttrGraphic))
        GDI_RectTextOut(dc, 0x21, &s->face, text);
      else GDI_RectTextOut(dc, 0x24, &cb, text);
    }
  }
}

uint16_t SWTCH_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  SwitchData* s = reinterpret_cast<SwitchData*>(rec);
  uint32_t attr = ObjDef_Attr(def);
  uint16_t r = 0;
  if (code == OBJ_SIG_UPDATE) {
    if (s->control) {
      uint16_t v = 0, mask = ObjDef_Word(def, OD_MASK);
      SYS_ReadReg(&v, s->control, 2);
      // Bits covered by the mask come from the register and the rest from the definition. The
      // result holds for this update only, so the enabled bit is kept in the record for the touch
      // signals.
      attr = (attr & ~static_cast<uint32_t>(mask)) | (v & mask);
      bool shown = rec->state & OS_VISIBLE;
      if ((attr & OA_VISIBLE) && (!shown || (rec->state & kHidden))) {
        rec->state = static_cast<uint16_t>((rec->state | OS_VISIBLE) & ~kHidden);
        r |= OBJ_RES_SHOW | OBJ_RES_CHANGED;
      } else if (!(attr & OA_VISIBLE) && shown) {
        rec->state = static_cast<uint16_t>((rec->state & ~OS_VISIBLE) | kHidden);
        // A finger may still be on the switch as it disappears, and the momentary bit must not
        // stay on.
        release(def, s);
        r |= OBJ_RES_HIDE | OBJ_RES_CHANGED;
      }
      uint8_t en = (attr & kAttrEnabled) ? 1 : 0;
      if (en != s->enabled) {
        s->enabled = en;
        r |= OBJ_RES_CHANGED;
      }
    }
    if (attr & OA_FLASH) {
      if (s->flash != sysFlash) {
        s->flash = sysFlash;
        r |= OBJ_RES_CHANGED;
      }
    } else if (s->flash) {
      s->flash = 0;
      r |= OBJ_RES_CHANGED;
    }
    bool graphic = attr & kAttrGraphic;
    if (arg == 1 && graphic) r |= OBJ_RES_CHANGED;
    // Feedback only affects how the switch looks and never its state bit.
    if (s->feedback) {
      uint8_t fb = 0;
      SYS_ReadReg(&fb, s->feedback, 1);
      if (fb != s->fb) {
        s->fb = fb;
        if (graphic) r |= OBJ_RES_CHANGED;
      }
    }
    uint8_t state = 0;
    SYS_ReadReg(&state, s->stateReg, 1);
    if (s->stateReg && state != s->state) {
      // The register may have been changed elsewhere. Its state is taken over before the input is
      // looked at, so an action such as toggle starts from the current bit.
      s->state = state;
      if (graphic) r |= OBJ_RES_CHANGED;
      if (style(def) == LEVER && gradient(def)) s->flags |= kRepaint;
    }
    // The attribute is tested again because the control register may have changed it. A disabled
    // switch does not sample its input, so a rise during that time takes effect once it is
    // enabled, if the input is still on.
    if (s->input && !(attr & kAttrNoInput) && s->enabled) {
      uint8_t in = 0;
      SYS_ReadReg(&in, s->input, 1);
      // Waits for the first 0; until then the input counts as left over from before the switch
      // existed.
      if (s->armed) {
        if (in == 0) s->armed = 0;
        else return r;
      }
      if (in != s->lastInput) {
        uint8_t was = s->lastInput;
        s->lastInput = in;
        // Only a change from off to on triggers the action. The change back matters just for a
        // momentary switch, whose bit follows the input.
        if (in && !was) r = act(def, s, true, r);
        else if (!in && was && (ObjDef_Word(def, kOption) & kOptAction) == MOMENTARY) r = act(def, s, false, r);
      }
    }
    return r;
  }
  if (code == OBJ_SIG_PRESS) {
    // Access is checked before the position, so a user without it is refused even for a touch
    // beside the button.
    if (!UserGotAccess(ObjDef_Access(def))) {
      TCH_Beep(BEEP_LONGEST);
      return OBJ_RES_DENIED | OBJ_RES_RELEASE;
    }
    USRMGR_resetTimeout();
    int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
    if (!GDI_PtInRect(&s->button, x, y)) return 0;
    if (!s->enabled) {
      TCH_Beep(BEEP_LONG);
      return 0;
    }
    TCH_Beep(BEEP_CLICK);
    // Remembered even if the action then writes nothing, because the release signal acts only on a
    // touch that began here.
    s->pressed = 1;
    return act(def, s, true, 0);
  }
  if (code == OBJ_SIG_RELEASE) {
    // Without access the touch is given up on release, but this does not stop the steps below.
    const uint16_t denied = UserGotAccess(ObjDef_Access(def)) ? 0 : OBJ_RES_RELEASE;
    if (!s->pressed) return denied;
    s->pressed = 0;
    // The other actions were completed by the press, so letting go changes nothing.
    if ((ObjDef_Word(def, kOption) & kOptAction) != MOMENTARY) return denied;
    // A momentary bit goes off with the finger, also when the login it was
    // pressed under has ended meanwhile: letting go grants nothing.
    TCH_Beep(BEEP_CLICK);
    return act(def, s, false, denied);
  }
  return 0;
}

// A momentary bit held by a finger is switched off before the switch goes away, as nobody would
// clear it afterwards.
void SWTCH_Destroy(uint8_t* def, ObjData* rec) { release(def, reinterpret_cast<SwitchData*>(rec)); }
