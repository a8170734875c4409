// Screen-object type TEXT: a text box with an optional frame or 3D edge.
#include "core/regs/reg_link.h"
#include "core/services/timer.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/gdi_grad.h"
#include "graphics/widgets.h"
#include "hmi/objects/types.h"
#include "hmi/pgm.h"

namespace {

// Draws a text box from a packed definition and keeps its changing state in TextData. Create
// derives that state from the definition, Signal brings it up to date on OBJ_SIG_UPDATE from an
// optional linked register and the flash phase, and Paint reads the colour and phase that Signal
// left. Signal's result bits tell the caller what changed; Paint does not alter the record.
constexpr int kBackground = 18, kColour = 20, kText = 22, kPlacement = 26, kFont = 27, kAlternates = 32;
constexpr uint32_t kFrame = 0x04, kEdge = 0x40, kEdgePressed = 0x80, kHasText = 0x800;
constexpr GdiColor kDefaultFace = 0xC638;

// The caller's ObjData pointer is cast to TextData, so head has to stay the first member.
struct TextData {
  ObjData head;
  RCB* control;
  GdiColor current, start, end;
  uint8_t flash;
  // Follows the visibility rule alone, whereas OS_VISIBLE also drops while a transparent text is
  // in its off phase.
  uint8_t shown;
};

bool gradient(const uint8_t* def) { return ObjDef_Word(def, OD_TYPE) & OT_GRADIENT; }

// With a gradient the word at kBackground is an offset inside the definition, not a colour: if it
// holds 60, the colour is read at 70.
GdiColor background(const uint8_t* def) {
  return gradient(def) ? ObjDef_Word(def, ObjDef_Word(def, kBackground) + 10) : ObjDef_Word(def, kBackground);
}

void face(uint8_t* def, GdiDC* dc, const GdiRect& r) {
  if (gradient(def)) {
    uint16_t g = ObjDef_Word(def, kBackground);
    GDI_SetGradient(dc, static_cast<int16_t>(ObjDef_Word(def, g)));
    GDI_SetFillColor(dc, ObjDef_Word(def, g + 10));
    GDI_SetEndColor(dc, ObjDef_Word(def, g + 8));
    GDI_GradientRect(dc, ObjDef_Word(def, g + 4), ObjDef_Word(def, g + 6), r.left, r.top, r.right + 1, r.bottom + 1);
    // Switch the gradient off again, or later fills on this dc would use it.
    GDI_SetGradient(dc, 0);
  } else {
    GDI_SetFillColor(dc, ObjDef_Word(def, kBackground));
    GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  }
}

}  // namespace

const uint32_t TEXT_RecSize = sizeof(TextData);

uint32_t TEXT_Create(uint8_t* def, ObjData* rec) {
  TextData* t = reinterpret_cast<TextData*>(rec);
  uint32_t attr = ObjDef_Attr(def);
  GdiRect v = ObjDef_Rect(def);
  // An edge takes three pixels and a plain frame one; with both, the edge wins. An edged box
  // spanning 10 to 109 keeps 13 to 106, the area Paint covers when the text flashes off.
  int in = attr & (kEdge | kEdgePressed) ? 3 : attr & kFrame ? 1 : 0;
  rec->value = GdiRect{ObjDef_Coord(v.left + in), ObjDef_Coord(v.top + in), ObjDef_Coord(v.right - in),
                       ObjDef_Coord(v.bottom - in)};
  t->flash = 0;
  t->current = ObjDef_Word(def, kColour);
  t->shown = attr & OA_VISIBLE ? 1 : 0;
  rec->state = t->shown ? OS_VISIBLE : 0;
  if (background(def) == GDI_NONE) rec->state |= OS_TRANSPARENT;
  t->control = nullptr;
  if (ObjDef_Word(def, OD_CTRL)) {
    t->control = SYS_LinkReg(ObjDef_Word(def, OD_CTRL), 16);
    if (ObjDef_Word(def, OD_MASK) & 1) rec->state |= OS_TRANSPARENT;
  }
  if (gradient(def)) {
    uint16_t g = ObjDef_Word(def, kBackground);
    t->start = ObjDef_Word(def, g + 10);
    t->end = ObjDef_Word(def, g + 8);
  }
  return sizeof(TextData);
}

void TEXT_Paint(uint8_t* def, ObjData* rec, int parts) {
  TextData* t = reinterpret_cast<TextData*>(rec);
  GdiDC* dc = rec->dc;
  uint32_t attr = ObjDef_Attr(def);
  GdiRect box = ObjDef_Rect(def);
  GdiColor bg = background(def);
  if (parts & OBJ_PART_STATIC) {
    if (attr & kFrame) GDI_SetPen(dc, 1, 1, ObjDef_Word(def, kColour));
    else GDI_SetPen(dc, 0, 1, GDI_NONE);
    face(def, dc, box);
    if (attr & (kEdge | kEdgePressed)) {
      GdiColor hi, sh;
      UTIL_3DShades(attr & kEdgePressed ? 1 : 0, bg == GDI_NONE ? kDefaultFace : bg, &hi, &sh);
      GdiRect r = ObjDef_Exclusive(box);
      UTIL_ShadeRect(dc, &r, hi, sh, attr & kFrame ? 1 : 0);
    }
  }
  if (!(parts & OBJ_PART_DYNAMIC) || !(attr & kHasText)) return;
  if (t->flash == 0) {
    const void* text = PGM_Text(ObjDef_Dword(def, kText));
    if (!text) return;
    GDI_SetTextColor(dc, t->current);
    GDI_SetFillColor(dc, GDI_NONE);
    GDI_SelectFont(dc, ObjDef_Byte(def, kFont), nullptr, nullptr);
    GdiRect r = {static_cast<int16_t>(box.left + 4), static_cast<int16_t>(box.top + 4),
                 static_cast<int16_t>(box.right - 5), static_cast<int16_t>(box.bottom - 5)};
    GDI_RectTextOut(dc, ObjDef_Byte(def, kPlacement), &r, text);
  } else {
    // Off phase of the flash: the face is laid over the text, inside rec->value so that frame and
    // edge survive.
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    face(def, dc, rec->value);
  }
}

uint16_t TEXT_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  if (code != OBJ_SIG_UPDATE) return 0;
  TextData* t = reinterpret_cast<TextData*>(rec);
  uint16_t r = 0;
  uint32_t attr = ObjDef_Attr(def);
  bool transparent = background(def) == GDI_NONE;
  if (t->control) {
    int colour;
    attr = OBJ_ControlRule(def, t->control, &colour);
    if (colour >= 0) {
      // Choice 0 is the definition's own colour; 1, 2 and 3 read the words at 32, 34 and 36. A
      // negative choice keeps the current colour.
      GdiColor c = colour ? ObjDef_Word(def, kAlternates + 2 * (colour - 1)) : ObjDef_Word(def, kColour);
      if (c != t->current) {
        t->current = c;
        r |= OBJ_RES_CHANGED;
      }
    }
    if (!(attr & OA_VISIBLE) && t->shown) {
      rec->state = static_cast<uint16_t>((rec->state & ~OS_VISIBLE) | OS_TRANSPARENT);
      t->shown = 0;
      return r | OBJ_RES_HIDE | OBJ_RES_CHANGED;
    }
    if ((attr & OA_VISIBLE) && !t->shown) {
      t->shown = 1;
      if (!transparent) rec->state &= static_cast<uint16_t>(~OS_TRANSPARENT);
      // A transparent text shown during the off phase stays hidden; the flash code below raises
      // OBJ_RES_SHOW once the phase returns to 0 or flashing ends.
      if (transparent && t->flash == 1) return r;
      rec->state |= OS_VISIBLE;
      return r | OBJ_RES_SHOW | OBJ_RES_CHANGED;
    }
  }
  if (!(attr & OA_FLASH)) {
    if (t->flash) {
      t->flash = 0;
      r |= OBJ_RES_CHANGED;
      if (transparent && t->shown) {
        r |= OBJ_RES_SHOW;
        rec->state |= OS_VISIBLE;
      }
    }
  } else if (t->flash != sysFlash) {
    t->flash = sysFlash;
    r |= OBJ_RES_CHANGED;
    // Without a background there is no face to cover the text, so it blinks by being shown and
    // hidden as a whole.
    if (transparent && t->shown) {
      if (t->flash == 0) {
        r |= OBJ_RES_SHOW;
        rec->state |= OS_VISIBLE;
      } else {
        r |= OBJ_RES_HIDE;
        rec->state &= static_cast<uint16_t>(~OS_VISIBLE);
      }
    }
  }
  if (arg == 1) r |= OBJ_RES_CHANGED;
  return r;
}

void TEXT_Destroy(uint8_t*, ObjData*) {}
