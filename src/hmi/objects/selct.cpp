// Screen-object type SELCT: selector switch. N labelled buttons of which one is
// selected (the position lives in a 16-bit register), or a single button that
// steps through its states; an optional trigger input selects by rising bits.
#include <algorithm>

#include "core/base/bytes.h"
#include "core/regs/reg_link.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/gdi_grad.h"
#include "graphics/widgets.h"
#include "hmi/objects/types.h"
#include "hmi/pgm.h"
#include "sysscreens/usrmgr.h"

namespace {

// Byte offsets into the object's definition record. The labels start at 48 with four bytes each,
// so label 2 is read from offset 56.
constexpr int kFace = 18, kFrame = 20, kCaption = 22, kCapPos = 26, kCapFont = 27, kPositions = 28,
              kSelColour = 32, kColour = 34, kTrigger = 36, kTriggerWidth = 38, kStates = 39,
              kOrientation = 40, kValue = 42, kValueWidth = 44, kLabelFont = 47, kLabels = 48;
constexpr uint32_t kAttrFrame = 0x04, kAttrTouch = 0x08, kAttrStrip = 0x200, kAttrCaption = 0x800;
constexpr int kStripWidth = 8;
// Trigger bits that count, indexed by the number of positions capped at 4. positions() gives at
// least 1, so entry 0 is not reached.
constexpr uint8_t kPosMask[5] = {0x00, 0x01, 0x03, 0x07, 0x0F};

// Per-object state laid over the caller's ObjData record. head must stay the first member, because
// the methods cast the ObjData pointer straight to SelData.
struct SelData {
  ObjData head;
  GdiRect area;
  GdiRect caption;
  GdiRect first;
  RCB* trigger;
  RCB* valueLink;
  RCB* ctrlLink;
  uint16_t selected;
  uint8_t gap;
  uint8_t lastBits;
  uint8_t stripLeft;
  uint8_t single;
  // Used by a single button: it takes the selected colour while this is set, since it has no other
  // button to stand out from.
  uint8_t pressed;
  uint8_t touch;
  uint8_t flash;
  uint8_t shown;
  int16_t length;  // button length along the orientation
};

// Positions; N = 0 counts as 1.
int positions(const uint8_t* def) { return std::max<int>(1, ObjDef_Byte(def, kPositions)); }
// States of a single button; 0 counts as 1.
int states(const uint8_t* def) { return std::max<int>(1, ObjDef_Byte(def, kStates)); }
bool sideBySide(const uint8_t* def) { return static_cast<int16_t>(ObjDef_Word(def, kOrientation)) == 1; }
int buttons(const uint8_t* def) { return positions(def); }

// Inclusive rectangle of button i: first is moved by i steps along the orientation and keeps its
// extent across. With first.left 14, length 40 and gap 5, button 2 runs from 104 to 143. The near
// edge must be set before the far edge, which is derived from it.
GdiRect button(const uint8_t* def, const SelData* s, int i) {
  GdiRect r = s->first;
  int step = s->length + s->gap;
  if (sideBySide(def)) {
    r.left = static_cast<int16_t>(r.left + i * step);
    r.right = static_cast<int16_t>(r.left + s->length - 1);
  } else {
    r.top = static_cast<int16_t>(r.top + i * step);
    r.bottom = static_cast<int16_t>(r.top + s->length - 1);
  }
  return r;
}

// Highest value selected may take: the last state of a single button, otherwise the last position.
int limit(const uint8_t* def, const SelData* s) { return (s->single ? states(def) : positions(def)) - 1; }

void write(SelData* s) { SYS_WriteReg(s->valueLink, &s->selected, 2); }

// Tells whether a 5-6-5 colour needs dark text. Red and blue are doubled to the six-bit scale of
// green, and the weights add up to 1000, so the threshold is half of full scale. Pure green gives
// 63 * 587 = 36981 and counts as bright; pure red gives 62 * 299 = 18538 and does not.
bool bright(GdiColor c) {
  int r = (c >> 11) & 0x1F, g = (c >> 5) & 0x3F, b = c & 0x1F;
  return r * 2 * 299 + g * 587 + b * 2 * 114 > 32 * 1000;
}

}  // namespace

// SelData is local to this source, so its size is exported for whoever provides the record;
// SELCT_Create returns the same number.
const uint32_t SELCT_RecSize = sizeof(SelData);

// Fills the record and works out the whole layout once; painting and touch handling both reuse it,
// so they agree on where the buttons are. The order matters: the strip is cut from the area first,
// then the caption, and the buttons share what is left.
uint32_t SELCT_Create(uint8_t* def, ObjData* rec) {
  SelData* s = reinterpret_cast<SelData*>(rec);
  GdiDC* dc = rec->dc;
  uint32_t attr = ObjDef_Attr(def);
  GdiRect area = ObjDef_Rect(def);
  s->stripLeft = 0;
  if (attr & kAttrStrip) {
    // The strip goes on the side nearer the screen edge: an object whose centre lies in the left
    // half of the screen gets it on the left.
    s->stripLeft = (area.left + area.right) / 2 < VDR_ScreenWidth() / 2 ? 1 : 0;
    if (s->stripLeft) area.left = static_cast<int16_t>(area.left + kStripWidth);
    else area.right = static_cast<int16_t>(area.right - kStripWidth);
  }
  s->caption = GdiRect{static_cast<int16_t>(area.left + 4), static_cast<int16_t>(area.top + 4),
                       static_cast<int16_t>(area.right - 5), static_cast<int16_t>(area.bottom - 5)};
  const void* caption = attr & kAttrCaption ? PGM_Text(ObjDef_Dword(def, kCaption)) : nullptr;
  if (caption) {
    int cw = 0, ch = 0;
    GDI_SelectFont(dc, ObjDef_Byte(def, kCapFont), &cw, &ch);
    // The line count is stored just in front of the caption text, as a word for Unicode texts and
    // as a byte otherwise. A count of 0 is treated as one line below.
    int lines = PGM_UnicodePresent ? UTIL_GetWord(static_cast<const uint8_t*>(caption) - 2)
                                   : static_cast<const uint8_t*>(caption)[-1];
    // The caption takes a band above, below, left or right of the area, and the area's edge is
    // placed slightly inside that band. For 0x10 with area.top 0, a 16-pixel font and two lines,
    // the caption covers rows 4 to 35 and the area then starts at 33. Other codes leave both
    // rectangles as they are.
    switch (ObjDef_Byte(def, kCapPos)) {
      case 0x10:
        s->caption.bottom = static_cast<int16_t>(s->caption.top + ch * std::max(1, lines) - 1);
        area.top = static_cast<int16_t>(s->caption.bottom - 2);
        break;
      case 0x40:
        s->caption.top = static_cast<int16_t>(s->caption.bottom - ch * std::max(1, lines) + 1);
        area.bottom = static_cast<int16_t>(s->caption.top + 2);
        break;
      case 0x21:
        s->caption.right = static_cast<int16_t>(s->caption.left + cw - 1);
        area.left = static_cast<int16_t>(s->caption.right - 1);
        break;
      case 0x22:
        s->caption.left = static_cast<int16_t>(s->caption.right - cw + 1);
        area.right = static_cast<int16_t>(s->caption.left + 1);
        break;
      default: break;
    }
  }
  s->area = area;
  int n = positions(def);
  s->single = n == 1 ? 1 : 0;
  GdiRect b = area;
  bool row = sideBySide(def);
  // The margin is wider along the row or column than across it; the rounded outline drawn by
  // SELCT_Paint has to fit into it.
  int dx = row ? 14 : 10, dy = row ? 10 : 14;
  b.left = static_cast<int16_t>(b.left + dx);
  b.right = static_cast<int16_t>(b.right - dx);
  b.top = static_cast<int16_t>(b.top + dy);
  b.bottom = static_cast<int16_t>(b.bottom - dy);
  int along = row ? b.right - b.left + 1 : b.bottom - b.top + 1;
  // Five pixels are reserved for each gap and the rest is divided evenly. If the remainder can
  // give each gap one more pixel, the gap becomes 6. With three buttons in 201 pixels, 191 / 3
  // gives 63 with 2 left over, so 3 * 63 + 2 * 6 fills the 201 exactly; in 200 pixels the gap
  // stays 5. The length is held at 1 or more when there is too little room.
  int usable = along - 5 * (n - 1);
  s->length = static_cast<int16_t>(std::max(1, usable / n));
  s->gap = static_cast<uint8_t>(n > 1 && usable - s->length * n >= n - 1 ? 6 : 5);
  s->first = b;
  s->touch = attr & kAttrTouch ? 1 : 0;
  // With all bits taken as already set, a trigger bit that is high at the first update is not seen
  // as a rise.
  s->lastBits = 0xFF;
  s->selected = 0;
  s->pressed = 0;
  s->flash = 0;
  s->shown = attr & OA_VISIBLE ? 1 : 0;
  rec->state = s->shown ? OS_VISIBLE : 0;
  rec->value = area;
  s->valueLink = SYS_LinkReg(ObjDef_Word(def, kValue), ObjDef_Byte(def, kValueWidth));
  s->trigger = nullptr;
  // The trigger stays null, and is then ignored by the update, when the strip or raw-input
  // attribute is set or no register is configured.
  if (!(attr & (kAttrStrip | OA_RAW_INPUT)) && ObjDef_Word(def, kTrigger))
    s->trigger = SYS_LinkReg(ObjDef_Word(def, kTrigger), ObjDef_Byte(def, kTriggerWidth));
  s->ctrlLink = ObjDef_Word(def, OD_CTRL) ? SYS_LinkReg(ObjDef_Word(def, OD_CTRL), 16) : nullptr;
  return sizeof(SelData);
}

// Paints the parts asked for: the static part is the face, strip, frame, outline and caption, the
// dynamic part the buttons and their labels. Rectangles are kept with inclusive edges, hence the +
// 1 on right and bottom in the drawing calls.
void SELCT_Paint(uint8_t* def, ObjData* rec, int parts) {
  SelData* s = reinterpret_cast<SelData*>(rec);
  GdiDC* dc = rec->dc;
  uint32_t attr = ObjDef_Attr(def);
  GdiColor frame = ObjDef_Word(def, kFrame);
  bool row = sideBySide(def);
  if (parts & OBJ_PART_STATIC) {
    GdiRect box = ObjDef_Rect(def);
    // More positions than the box holds lay their buttons out past it: the
    // outline around them and the caption are cut off at the box.
    GdiRect obj = ObjDef_Exclusive(box), oldClip;
    ObjDef_ClipWithin(dc, &obj, &oldClip);
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, ObjDef_Word(def, kFace));
    GDI_Rectangle(dc, box.left, box.top, box.right + 1, box.bottom + 1);
    if (attr & kAttrStrip) {
      int n = positions(def);
      // Each position gets an equal share of the height, at most 32 pixels, drawn as two lines
      // that meet at the outer edge halfway down the segment.
      int seg = std::min((s->area.bottom - s->area.top + 1) / n, 32);
      int outer = s->stripLeft ? box.left : box.right, inner = s->stripLeft ? box.left + kStripWidth : box.right - kStripWidth;
      GDI_SetPen(dc, 1, 1, frame);
      for (int i = 0; i < n; ++i) {
        int top = s->area.top + i * seg;
        GDI_MoveTo(dc, outer, top + seg / 2);
        GDI_LineTo(dc, inner, top);
        GDI_MoveTo(dc, outer, top + seg / 2);
        GDI_LineTo(dc, inner, top + seg);
      }
    }
    if (attr & kAttrFrame) {
      GDI_SetPen(dc, 1, 1, frame);
      GDI_SetFillColor(dc, GDI_NONE);
      GDI_Rectangle(dc, s->area.left, s->area.top, s->area.right + 1, s->area.bottom + 1);
    }
    // The outline spans from the first to the last button, widened by 8 pixels along the
    // orientation and 5 across.
    GdiRect o = s->first;
    o.bottom = static_cast<int16_t>(button(def, s, buttons(def) - 1).bottom);
    o.right = static_cast<int16_t>(button(def, s, buttons(def) - 1).right);
    int ix = row ? 8 : 5, iy = row ? 5 : 8;
    int w = o.right - o.left + 1 + 2 * ix, h = o.bottom - o.top + 1 + 2 * iy;
    int radius = std::min(std::min(w, h) / 4, 21);
    GDI_SetPen(dc, 1, 1, frame);
    GDI_SetFillColor(dc, GDI_NONE);
    GDI_RoundRect(dc, o.left - ix, o.top - iy, o.right + ix + 1, o.bottom + iy + 1, radius, radius);
    const void* caption = attr & kAttrCaption ? PGM_Text(ObjDef_Dword(def, kCaption)) : nullptr;
    uint8_t pos = ObjDef_Byte(def, kCapPos);
    // A position code with both 0x20 and 0x04 set suppresses the caption.
    if (caption && !((pos & 0x20) && (pos & 0x04))) {
      GDI_SelectFont(dc, ObjDef_Byte(def, kCapFont), nullptr, nullptr);
      GDI_SetTextColor(dc, frame);
      GDI_SetFillColor(dc, GDI_NONE);
      GDI_RectTextOut(dc, pos & 0x20 ? 0x24 : (pos & 7) | 0x20, &s->caption, caption);
    }
    GDI_SetClipRect(dc, &oldClip, nullptr);
  }
  if (!(parts & OBJ_PART_DYNAMIC)) return;
  GDI_SelectFont(dc, ObjDef_Byte(def, kLabelFont), nullptr, nullptr);
  int n = buttons(def);
  for (int i = 0; i < n; ++i) {
    GdiRect b = button(def, s, i);
    bool sel = s->single ? s->pressed : i == s->selected;
    GdiColor fill = ObjDef_Word(def, sel ? kSelColour : kColour);
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    if (ObjDef_Word(def, OD_TYPE) & OT_GRADIENT) {
      // The colour word is the offset of the button's gradient record.
      ObjGradientRec g = ObjDef_Gradient(def, fill);
      // Until here fill held a record offset; the label colour chosen further down needs the real
      // start colour.
      fill = g.start;
      OBJ_SetGradient(dc, g);
      GdiRect e = ObjDef_Exclusive(b);
      UTIL_GradButton(dc, g.leadIn, g.leadOut, &e);
      // Back to solid filling, so that the gradient does not carry over into later drawing.
      GDI_SetGradient(dc, GRAD_SOLID);
    } else {
      GDI_SetFillColor(dc, fill);
      GDI_Rectangle(dc, b.left, b.top, b.right + 1, b.bottom + 1);
    }
    // The raised or sunken edge appears only while touch is enabled, so a change of s->touch has
    // to trigger a repaint.
    if (s->touch && !(ObjDef_Word(def, OD_TYPE) & OT_GRADIENT)) {
      GdiColor hi, sh;
      UTIL_3DShades(sel ? 1 : 0, fill, &hi, &sh);
      GdiRect e = ObjDef_Exclusive(b);
      UTIL_ShadeRect(dc, &e, hi, sh, 0);
    }
    // A single button has one label per state and shows the current one; otherwise label i belongs
    // to button i.
    int label = s->single ? s->selected : i;
    bool hidden = (ObjDef_Attr(def) & OA_FLASH) && s->flash && (s->single || i == s->selected);
    const void* text = PGM_Text(ObjDef_Dword(def, kLabels + 4u * static_cast<uint32_t>(label)));
    // This skip comes before the clip is narrowed, so nothing has to be restored.
    if (!text || hidden) continue;
    GdiRect clip{static_cast<int16_t>(b.left + 3), static_cast<int16_t>(b.top + 3), static_cast<int16_t>(b.right - 3),
                 static_cast<int16_t>(b.bottom - 3)};
    GdiRect prev, ex = ObjDef_Exclusive(clip);
    ObjDef_ClipWithin(dc, &ex, &prev);
    GDI_SetTextColor(dc, bright(fill) ? 0x0000 : 0xFFDF);
    GDI_SetFillColor(dc, GDI_NONE);
    GDI_RectTextOut(dc, 0x24, &clip, text);
    GDI_SetClipRect(dc, &prev, nullptr);
  }
}

// Handles press, release and the periodic update, and returns OBJ_RES flags for the caller. For
// touches arg packs x in the high and y in the low half, both signed; for updates the value 1
// forces a repaint.
uint16_t SELCT_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  SelData* s = reinterpret_cast<SelData*>(rec);
  int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
  if (code == OBJ_SIG_PRESS) {
    if (!UserGotAccess(ObjDef_Access(def))) {
      TCH_Beep(BEEP_LONGEST);
      return OBJ_RES_DENIED | OBJ_RES_RELEASE;
    }
    USRMGR_resetTimeout();
    if (!s->touch) {
      TCH_Beep(BEEP_LONG);
      return 0;
    }
    int n = buttons(def);
    for (int i = 0; i < n; ++i) {
      GdiRect b = button(def, s, i);
      if (x < b.left || x > b.right || y < b.top || y > b.bottom) continue;
      if (s->single) {
        // Steps on and wraps: with three states the limit is 2, so the sequence is 0, 1, 2, 0.
        s->selected = static_cast<uint16_t>(s->selected + 1 > limit(def, s) ? 0 : s->selected + 1);
        s->pressed = 1;
      } else {
        // Pressing the button that is already selected causes no beep, no register write and no
        // repaint.
        if (i == s->selected) return 0;
        s->selected = static_cast<uint16_t>(i);
      }
      TCH_Beep(BEEP_CLICK);
      // The register holds the position that counts: without this write the next update would read
      // the old value and undo the selection.
      write(s);
      return OBJ_RES_CHANGED;
    }
    return 0;
  }
  if (code == OBJ_SIG_RELEASE) {
    if (!UserGotAccess(ObjDef_Access(def))) return OBJ_RES_RELEASE;
    if (s->single && s->pressed) {
      GdiRect b = button(def, s, 0);
      if (x >= b.left && x <= b.right && y >= b.top && y <= b.bottom) {
        s->pressed = 0;
        return OBJ_RES_CHANGED;
      }
    }
    return 0;
  }
  if (code != OBJ_SIG_UPDATE) return 0;
  uint16_t r = 0;
  if (s->ctrlLink) {
    int colour;
    uint32_t attr = OBJ_ControlRule(def, s->ctrlLink, &colour);
    // Only the update that hides the object returns early; later updates while it is hidden go on
    // to follow the value and the trigger.
    if (!(attr & OA_VISIBLE) && s->shown) {
      s->shown = 0;
      // Hidden, it lets touches through: a single button held now is never
      // told of its lift, so it is let go here.
      s->pressed = 0;
      rec->state = static_cast<uint16_t>((rec->state & ~OS_VISIBLE) | OS_TRANSPARENT);
      return OBJ_RES_HIDE | OBJ_RES_CHANGED;
    }
    if ((attr & OA_VISIBLE) && !s->shown) {
      s->shown = 1;
      rec->state = static_cast<uint16_t>((rec->state | OS_VISIBLE) & ~OS_TRANSPARENT);
      r |= OBJ_RES_SHOW | OBJ_RES_CHANGED;
    }
    // The control rule governs touch only if the definition's mask includes that bit; otherwise
    // the setting from SELCT_Create stays.
    if (ObjDef_Word(def, OD_MASK) & kAttrTouch) {
      uint8_t t = attr & kAttrTouch ? 1 : 0;
      if (t != s->touch) {
        s->touch = t;
        r |= OBJ_RES_CHANGED;
      }
    }
  }
  if (ObjDef_Attr(def) & OA_FLASH) {
    if (s->flash != sysFlash) {
      s->flash = sysFlash;
      r |= OBJ_RES_CHANGED;
    }
  }
  uint16_t v = 0;
  SYS_ReadReg(&v, s->valueLink, 2);
  // A value beyond the last position shows as the last one: 9 with four positions becomes 3. The
  // register itself is not corrected. Reading it before the trigger is handled lets a single
  // button step on from the current value.
  v = static_cast<uint16_t>(std::min<int>(v, limit(def, s)));
  if (v != s->selected || arg == 1) {
    s->selected = v;
    r |= OBJ_RES_CHANGED;
  }
  if (s->trigger) {
    // The bits are followed while touch is off too: a bit that rose then is
    // not taken for a rise once touch is back on.
    uint8_t bits = 0;
    SYS_ReadReg(&bits, s->trigger, 1);
    // Three positions use mask 0x07; six use 0x0F, so the trigger reaches the first four positions
    // at most.
    bits &= kPosMask[std::min(positions(def), 4)];
    if (bits != s->lastBits) {
      // Bits set now but not last time: going from 0x01 to 0x07 gives 0x06, and the loop below
      // takes the lowest, so position 1 is selected.
      uint8_t rising = static_cast<uint8_t>(bits & ~s->lastBits);
      s->lastBits = bits;
      if (rising && s->touch) {
        if (s->single) s->selected = static_cast<uint16_t>(s->selected + 1 > limit(def, s) ? 0 : s->selected + 1);
        else for (int i = 0; i < 8; ++i)
            if (rising >> i & 1) {
              s->selected = static_cast<uint16_t>(std::min(i, limit(def, s)));
              break;
            }
        write(s);
        r |= OBJ_RES_CHANGED;
      }
    }
  }
  return r;
}

void SELCT_Destroy(uint8_t*, ObjData*) {}
