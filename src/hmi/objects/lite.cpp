// Screen-object type LITE: indicator light showing one register bit as a lamp,
// bulb, LED or cross. Display-only.
#include <algorithm>

#include "core/regs/reg_link.h"
#include "core/services/timer.h"
#include "graphics/gdi_arc.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/util.h"
#include "graphics/widgets.h"
#include "hmi/objects/types.h"
#include "hmi/pgm.h"

namespace {

// Shows the value of a linked register as a lit or dark lamp in one of several styles, with an
// optional label and surround. LITE_Create works out the layout once and fills a LightData record
// that the other calls read back through the ObjData pointer, so it has to run first. On an update
// LITE_Signal reads the register, lets a control register override visibility and flashing, and
// stores the outcome. LITE_Paint draws from the record: background, label and surround as the
// static part, the lamp face on top as the dynamic part.
constexpr int kBack = 18, kLine = 20, kLabel = 22, kAlign = 26, kFont = 27, kOn = 32, kOff = 34, kReg = 36,
              kWidth = 38, kOption = 40;
constexpr uint32_t kAttrFrame = 0x0004, kAttrLabel = 0x0800;
constexpr uint16_t kOptStyle = 0x0007, kOptBezel = 0x0008, kOptLampOnly = 0x1000;
enum Style { ROUND = 0, SQUARE = 1, BULB = 2, ROUND_LED = 3, CROSS = 4, SQUARE_LED = 5 };
constexpr GdiColor kSurround = 0xC638, kDark = 0x7BEF, kLight = 0xFFDF, kBlack = 0x0000;

// Laid over the record memory handed in as ObjData, which is why head must stay the first member.
struct LightData {
  ObjData head;
  GdiRect lamp;   // right and bottom exclusive
  GdiRect label;  // right and bottom exclusive
  RCB* reg;
  RCB* control;
  // Width of the surround beside the lamp; Create shrinks the lamp by it and Paint grows it back
  // to find the outer edge.
  int16_t frame;
  // Copy of sysFlash while flashing is on, otherwise 0; the value 1 is the dark phase.
  uint8_t flash;
  uint8_t lit;
};

GdiRect objRect(const uint8_t* def) {
  return ObjDef_Exclusive(ObjDef_Rect(def));
}

void rect(GdiDC* dc, const GdiRect& r) { GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom); }
void ellipse(GdiDC* dc, const GdiRect& r) { GDI_Ellipse(dc, r.left, r.top, r.right, r.bottom); }

// Rings of the round and square lamps: none below 16 px, two up to 24, three above.
void rings(GdiDC* dc, GdiRect b, bool round) {
  int h = b.bottom - b.top;
  // Each call shrinks the same copy b, so the rings nest and later divisors apply to the height
  // left over. Height 20 gives rings 10 and 6 high; height 48 gives rings 24, 16 and 6 high.
  auto ring = [&](int d) {
    GDI_DeflateRect(&b, d, d);
    if (round) ellipse(dc, b);
    else rect(dc, b);
  };
  if (h < 16) return;
  if (h <= 24) {
    ring(h / 4);
    ring((b.bottom - b.top) / 4);
  } else {
    ring(h / 4);
    ring((b.bottom - b.top) / 6);
    ring((b.bottom - b.top) / 3);
  }
}

// Works in a box pushed down by a seventh of its height, with the glass in the upper half and the
// socket below. A lamp from 0 to 42 becomes a box from 5 to 49, its glass 10 to 32 across and 5 to
// 27 down. The caller must have set the outline pen, because glass and socket are drawn before the
// pen is set here.
void bulb(GdiDC* dc, GdiRect b, GdiColor face, GdiColor back, GdiColor line) {
  int h = b.bottom - b.top;
  b.top = static_cast<int16_t>(b.top + h / 7 - 1);
  b.bottom = static_cast<int16_t>(b.bottom + h / 7 + 1);
  b.left = static_cast<int16_t>(b.left - 1);
  b.right = static_cast<int16_t>(b.right + 1);
  int w = b.right - b.left;
  h = b.bottom - b.top;
  GdiRect glass = {static_cast<int16_t>(b.left + w / 4), b.top, static_cast<int16_t>(b.right - w / 4),
                   static_cast<int16_t>(b.bottom - h / 2)};
  GDI_SetFillColor(dc, face);
  ellipse(dc, glass);
  GdiRect s = {static_cast<int16_t>(glass.left + w / 6), static_cast<int16_t>(glass.bottom - h / 16),
               static_cast<int16_t>(glass.right - w / 6), static_cast<int16_t>(glass.bottom + h / 4)};
  GDI_SetFillColor(dc, back);
  rect(dc, s);
  int sw = s.right - s.left, sh = s.bottom - s.top;
  GDI_SetPen(dc, 1, 1, line);
  GDI_MoveTo(dc, s.left + sw / 3, s.top);
  GDI_LineTo(dc, s.left, s.top - h / 4);
  GDI_MoveTo(dc, s.right - 1 - sw / 3, s.top);
  GDI_LineTo(dc, s.right - 1, s.top - h / 4);
  GDI_LineTo(dc, s.left - 1, s.top - h / 4);
  if (sw > 3) {
    int y = s.top + sh / 3;
    GDI_MoveTo(dc, s.left, y);
    GDI_LineTo(dc, s.right - 1, y - 2);
    y = s.bottom - sh / 3;
    GDI_MoveTo(dc, s.left, y);
    GDI_LineTo(dc, s.right - 1, y - 2);
  }
  // A socket under 8 pixels wide has k of 0 or 1 and gets a plain line as its foot; at 8 wide k is
  // 2 and the foot is a box 4 wide.
  int k = sw / 4;
  if (k <= 1) {
    GDI_MoveTo(dc, s.left + 1, s.bottom);
    GDI_LineTo(dc, s.right - 1, s.bottom);
  } else {
    GDI_Rectangle(dc, s.left + k, s.bottom - 1, s.right - k, s.bottom + sh / 4 - 1);
  }
}

}  // namespace

const uint32_t LITE_RecSize = sizeof(LightData);

// Cuts the label's strip off the object rectangle, takes a margin from the rest, fits a square
// into it and then takes off the surround; what remains, clipped to the object, is the lamp. Each
// step works on the result of the one before, so their order decides the sizes.
uint32_t LITE_Create(uint8_t* def, ObjData* rec) {
  LightData* l = reinterpret_cast<LightData*>(rec);
  uint32_t attr = ObjDef_Attr(def);
  uint16_t opt = ObjDef_Word(def, kOption);
  int style = opt & kOptStyle;
  GdiRect obj = objRect(def), b = obj;
  l->label = {static_cast<int16_t>(obj.left + 4), static_cast<int16_t>(obj.top + 4),
              static_cast<int16_t>(obj.right - 5), static_cast<int16_t>(obj.bottom - 5)};
  // Position of the square lamp: 0 centred, 1 top, 2 bottom, 3 left, 4 right.
  int place = 0;
  const void* text = PGM_Text(ObjDef_Dword(def, kLabel));
  if ((attr & kAttrLabel) && !(opt & kOptLampOnly) && text) {
    int height = 0;
    // The font has to be selected before measuring, as line height and text width depend on it.
    GDI_SelectFont(rec->dc, ObjDef_Byte(def, kFont), nullptr, &height);
    int lines = UTIL_StringLines(text), tw = UTIL_StringWidth(rec->dc, text);
    GdiRect& L = l->label;
    switch (ObjDef_Byte(def, kAlign)) {
      case 0x11: case 0x12: case 0x14:
        L.bottom = static_cast<int16_t>(L.top + lines * height);
        b.top = static_cast<int16_t>(b.top + lines * height + 1);
        place = 2;
        break;
      case 0x41: case 0x42: case 0x44:
        L.top = static_cast<int16_t>(L.bottom - lines * height);
        b.bottom = static_cast<int16_t>(b.bottom - lines * height - 1);
        place = 1;
        break;
      case 0x21:
        b.left = L.right = static_cast<int16_t>(L.left + tw);
        place = 4;
        break;
      case 0x22:
        b.right = L.left = static_cast<int16_t>(L.right - tw);
        place = 3;
        break;
      // Here the lamp is sized first: half the width or the full height, whichever is less. An
      // object 100 by 30 gives the lamp area 30 pixels and the label 30 to 95.
      case 0x24:
        b.right = L.left = static_cast<int16_t>(b.left + std::min((b.right - b.left) / 2, b.bottom - b.top));
        place = 3;
        break;
      default:
        break;
    }
  }
  if (!(opt & kOptLampOnly)) {
    int m = std::max(std::min(b.right - b.left, b.bottom - b.top) / 12, 2);
    GDI_DeflateRect(&b, m, m);
  }
  // Kept from before the squaring, because the bezel width is a ninth of this height and not of
  // the square's side.
  int hMargin = b.bottom - b.top;
  // A label larger than the object can leave a negative width or height; the clamp turns that into
  // an empty square.
  int w = b.right - b.left, h = b.bottom - b.top, side = std::max(0, std::min(w, h));
  int x = b.left + (w - side) / 2, y = b.top + (h - side) / 2;
  if (place == 1) y = b.top;
  if (place == 2) y = b.bottom - side;
  if (place == 3) x = b.left;
  if (place == 4) x = b.right - side;
  b = {static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(x + side),
       static_cast<int16_t>(y + side)};
  int frame = 0;
  if (!(opt & kOptBezel)) {
    if (style == ROUND_LED || style == CROSS || style == SQUARE_LED) frame = 1;
  } else {
    frame = (style == ROUND_LED || style == CROSS) ? 4 : std::max(hMargin / 9, 3);
  }
  GDI_DeflateRect(&b, frame, frame);
  l->frame = static_cast<int16_t>(frame);
  l->reg = SYS_LinkReg(ObjDef_Word(def, kReg), ObjDef_Byte(def, kWidth));
  l->control = ObjDef_Word(def, OD_CTRL) ? SYS_LinkReg(ObjDef_Word(def, OD_CTRL), 16) : nullptr;
  GdiRect clipped;
  // Without an overlap the lamp is stored as an empty rectangle, which makes Paint stop before the
  // lamp face.
  if (!GDI_IntersectRect(&clipped, &b, &obj)) clipped = {b.left, b.top, b.left, b.top};
  l->lamp = clipped;
  rec->value = {clipped.left, clipped.top, static_cast<int16_t>(clipped.right - 1),
                static_cast<int16_t>(clipped.bottom - 1)};
  rec->state = attr & OA_VISIBLE ? OS_VISIBLE : 0;
  l->flash = 0;
  l->lit = 0;
  return sizeof(LightData);
}

// Unless the lamp-only option is set, the static part fills the whole object and covers the lamp,
// so the dynamic part has to follow it.
void LITE_Paint(uint8_t* def, ObjData* rec, int parts) {
  LightData* l = reinterpret_cast<LightData*>(rec);
  GdiDC* dc = rec->dc;
  uint32_t attr = ObjDef_Attr(def);
  uint16_t opt = ObjDef_Word(def, kOption);
  int style = opt & kOptStyle;
  GdiColor back = ObjDef_Word(def, kBack), line = ObjDef_Word(def, kLine);
  GdiRect b = l->lamp;
  if (parts & OBJ_PART_STATIC) {
    if (!(opt & kOptLampOnly)) {
      GdiRect obj = objRect(def);
      GDI_SetPen(dc, (attr & kAttrFrame) ? 1 : 0, 1, (attr & kAttrFrame) ? line : GDI_NONE);
      GDI_SetFillColor(dc, back);
      rect(dc, obj);
      const void* text = PGM_Text(ObjDef_Dword(def, kLabel));
      if ((attr & kAttrLabel) && text) {
        GDI_SelectFont(dc, ObjDef_Byte(def, kFont), nullptr, nullptr);
        GDI_SetTextColor(dc, line);
        GDI_SetFillColor(dc, GDI_NONE);
        int align = ObjDef_Byte(def, kAlign);
        // A label too big for the light is cut off at its rectangle rather
        // than drawn over the neighbouring objects.
        GdiRect old;
        ObjDef_ClipWithin(dc, &obj, &old);
        // For code 0x24 Create has already placed the label rectangle beside the lamp, so the text
        // is drawn with 0x21 inside it.
        GDI_RectTextOut(dc, align == 0x24 ? 0x21 : align, &l->label, text);
        GDI_SetClipRect(dc, &old, nullptr);
      }
    }
    GdiRect s = b;
    GDI_InflateRect(&s, l->frame, l->frame);
    GDI_SetPen(dc, 1, 1, line);
    if (!(opt & kOptBezel)) {
      GDI_SetFillColor(dc, kSurround);
      if (style == ROUND_LED) ellipse(dc, s);
      else if (style == CROSS || style == SQUARE_LED) rect(dc, s);
    } else {
      switch (style) {
        case ROUND: UTIL_HexNut(dc, s); break;
        case ROUND_LED:
          GDI_SetPen(dc, 1, 1, kDark);
          GDI_SetFillColor(dc, kBlack);
          GDI_PieNS(dc, b.left, b.top, b.right, b.bottom, b.right, b.top, b.left, b.bottom);
          GDI_SetPen(dc, 1, 1, kLight);
          GDI_SetFillColor(dc, kSurround);
          GDI_PieNS(dc, b.left, b.top, b.right, b.bottom, b.left, b.bottom, b.right, b.top);
          break;
        case CROSS: {
          UTIL_ShadeRect(dc, &s, kDark, kLight, 0);
          GdiRect in = s;
          GDI_DeflateRect(&in, 1, 1);
          UTIL_ShadeRect(dc, &in, kBlack, kSurround, 0);
          break;
        }
        default:
          UTIL_Bezel(dc, s);
          if (style == BULB || style == SQUARE_LED) {
            GDI_SetPen(dc, 1, 1, line);
            // A bulb covers just part of its square, so the field around it has to be painted
            // here, over the bezel.
            GDI_SetFillColor(dc, back);
            rect(dc, b);
          }
          break;
      }
    }
  }
  if (!(parts & OBJ_PART_DYNAMIC) || b.bottom <= b.top) return;
  GdiColor on = ObjDef_Word(def, kOn), off = ObjDef_Word(def, kOff);
  GdiColor face = l->lit ? on : off;
  int h = b.bottom - b.top;
  switch (style) {
    case ROUND:
    case SQUARE:
      GDI_SetPen(dc, 1, 1, line);
      GDI_SetFillColor(dc, face);
      if (style == ROUND) ellipse(dc, b);
      else rect(dc, b);
      GDI_SetFillColor(dc, GDI_NONE);
      rings(dc, b, style == ROUND);
      break;
    case BULB:
      GDI_SetPen(dc, 1, 1, line);
      bulb(dc, b, face, back, line);
      break;
    case ROUND_LED:
      GDI_SetPen(dc, 0, 1, GDI_NONE);
      GDI_SetFillColor(dc, off);
      ellipse(dc, b);
      // The off colour stays as a rim around the lit disc: height 20 gives an inset of 4 and a
      // disc 12 high. At a height of 4 or less the lamp keeps the off colour.
      if (l->lit && h > 4) {
        int d = h < 10 ? 1 : h / 5;
        GdiRect in = b;
        GDI_DeflateRect(&in, d, d);
        GDI_SetFillColor(dc, on);
        ellipse(dc, in);
      }
      break;
    case CROSS:
      GDI_SetPen(dc, 0, 1, GDI_NONE);
      GDI_SetFillColor(dc, off);
      rect(dc, b);
      if (l->lit) {
        // Stroke width and inset are both a fifth of the height. An even width has no middle
        // pixel, so the left and top edges move out by one: height 20 gives width 4 and a cross
        // starting at 3 instead of 4.
        int d = h / 5;
        GdiRect in = b;
        GDI_DeflateRect(&in, d, d);
        if (d % 2 == 0) {
          in.left = static_cast<int16_t>(in.left - 1);
          in.top = static_cast<int16_t>(in.top - 1);
        }
        GDI_SetPen(dc, 1, std::max(d, 1), on);
        GDI_MoveTo(dc, in.left, in.top);
        GDI_LineTo(dc, in.right, in.bottom);
        GDI_MoveTo(dc, in.right - 1, in.top);
        GDI_LineTo(dc, in.left - 1, in.bottom);
      }
      break;
    case SQUARE_LED:
      GDI_SetPen(dc, 1, 1, kBlack);
      GDI_SetFillColor(dc, face);
      rect(dc, b);
      break;
    default:
      break;
  }
}

uint16_t LITE_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  if (code != OBJ_SIG_UPDATE) return 0;
  LightData* l = reinterpret_cast<LightData*>(rec);
  uint16_t r = 0;
  uint32_t attr = ObjDef_Attr(def);
  if (l->control) {
    uint16_t v = 0;
    SYS_ReadReg(&v, l->control, 2);
    uint16_t mask = ObjDef_Word(def, OD_MASK);
    // Bits set in the mask come from the control register, the rest from the definition:
    // attributes 0x0805, mask 0x0003 and register 0x0002 give 0x0806.
    attr = (attr & ~static_cast<uint32_t>(mask)) | (v & mask);
    bool shown = rec->state & OS_VISIBLE;
    if ((attr & OA_VISIBLE) && !shown) {
      rec->state |= OS_VISIBLE;
      r |= OBJ_RES_SHOW | OBJ_RES_CHANGED;
    } else if (!(attr & OA_VISIBLE) && shown) {
      rec->state &= static_cast<uint16_t>(~OS_VISIBLE);
      r |= OBJ_RES_HIDE | OBJ_RES_CHANGED;
    }
  }
  uint8_t lit = 0;
  if (attr & OA_FLASH) l->flash = sysFlash;
  else l->flash = 0;
  // In the dark phase the register is not read and lit stays 0, so a flashing lamp alternates
  // between its real value and off. A lamp whose register is 0 stays dark in both phases.
  if (l->flash != 1) SYS_ReadReg(&lit, l->reg, 1);
  // An argument of 1 reports a change even when the value is the same.
  if (arg == 1 || lit != l->lit) {
    l->lit = lit;
    r |= OBJ_RES_CHANGED;
  }
  return r;
}

void LITE_Destroy(uint8_t*, ObjData*) {}
