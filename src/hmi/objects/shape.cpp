// Screen-object type SHAPE: lines, rectangles, ellipses and rounded rectangles.
#include <algorithm>

#include "core/regs/reg_link.h"
#include "core/services/timer.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_grad.h"
#include "graphics/widgets.h"
#include "hmi/objects/types.h"

namespace {

// Byte offsets into the definition. The word at kFace is a plain colour, or for a gradient object
// the offset g of a record in the same definition: mode at g, lead-in at g + 4, lead-out at g + 6,
// end colour at g + 8, fill colour at g + 10.
constexpr int kFace = 18, kLine = 20, kInsets = 22, kPenStyle = 26, kPenWidth = 27, kKind = 29, kAlternates = 32;
// The order matters: Create and Paint use range tests in which everything from RECTANGLE up is a
// closed shape and the two kinds below it are lines.
enum Kind : uint8_t { LINE_DOWN = 0, LINE_UP = 1, RECTANGLE = 2, ELLIPSE = 3, ROUNDED = 4 };
constexpr uint32_t kVertical = 0x10, kHorizontal = 0x20;

struct ShapeData {
  // Must stay the first member, because the ObjData pointer handed in is cast straight to
  // ShapeData.
  ObjData head;
  RCB* control;
  // Of these, only current changes after creation. It stands for the fill colour when fillMode is
  // set and for the line colour otherwise, so a control register recolours whichever part carries
  // the shape.
  GdiColor current, fill, end;
  uint8_t flash;
  uint8_t fillMode;
};

bool gradient(const uint8_t* def) { return ObjDef_Word(def, OD_TYPE) & OT_GRADIENT; }

}  // namespace

const uint32_t SHAPE_RecSize = sizeof(ShapeData);

uint32_t SHAPE_Create(uint8_t* def, ObjData* rec) {
  ShapeData* s = reinterpret_cast<ShapeData*>(rec);
  s->head.value = ObjDef_Rect(def);
  s->flash = 0;
  s->control = nullptr;
  if (gradient(def)) {
    uint16_t g = ObjDef_Word(def, kFace);
    s->fill = ObjDef_Word(def, g + 10);
    s->end = ObjDef_Word(def, g + 8);
  } else {
    s->fill = ObjDef_Word(def, kFace);
    s->end = 0;
  }
  uint8_t kind = ObjDef_Byte(def, kKind);
  // A line, or a closed shape with no fill, has only its outline to recolour and gets 0 here.
  s->fillMode = kind >= RECTANGLE && kind <= ROUNDED && s->fill != GDI_NONE;
  s->current = s->fillMode ? s->fill : ObjDef_Word(def, kLine);
  uint32_t attr = ObjDef_Attr(def);
  rec->state = (attr & OA_VISIBLE ? OS_VISIBLE : 0) | (s->fill == GDI_NONE ? OS_TRANSPARENT : 0);
  if (ObjDef_Word(def, OD_CTRL)) {
    s->control = SYS_LinkReg(ObjDef_Word(def, OD_CTRL), 16);
    if (ObjDef_Word(def, OD_MASK) & 1) rec->state |= OS_TRANSPARENT;
  }
  return sizeof(ShapeData);
}

void SHAPE_Paint(uint8_t* def, ObjData* rec, int) {
  ShapeData* s = reinterpret_cast<ShapeData*>(rec);
  if (s->flash == 1) return;
  GdiDC* dc = rec->dc;
  int style = ObjDef_Byte(def, kPenStyle), width = ObjDef_Byte(def, kPenWidth);
  GdiColor line = ObjDef_Word(def, kLine);
  GdiColor pen = s->fillMode ? line : s->current;
  GdiColor fill = s->fillMode ? s->current : s->fill;
  uint8_t kind = ObjDef_Byte(def, kKind);
  // Edges in full-width integers: a wide pen's margin at the last coordinate
  // must not wrap round to the other side of the coordinate range.
  GdiRect d = ObjDef_Rect(def);
  int left = d.left, top = d.top, right = d.right, bottom = d.bottom;
  // A closed shape is drawn in by half the pen width so that a thick outline stays within its
  // rectangle. With a width of 4, edges 10 and 50 become 12 and 49; with a width of 3 they become
  // 11 and 49.
  if (kind >= RECTANGLE) {
    int h = width / 2;
    left += h;
    top += h;
    right = right - h + (width % 2 == 0 ? 1 : 0);
    bottom = bottom - h + (width % 2 == 0 ? 1 : 0);
    if (pen == GDI_NONE) style = 0;
  }
  GDI_SetPen(dc, style, width, pen);
  GDI_SetFillColor(dc, fill);
  bool grad = gradient(def);
  uint16_t g = grad ? ObjDef_Word(def, kFace) : 0;
  int leadIn = grad ? ObjDef_Word(def, g + 4) : 0, leadOut = grad ? ObjDef_Word(def, g + 6) : 0;
  if (grad) {
    GDI_SetGradient(dc, static_cast<int16_t>(ObjDef_Word(def, g)));
    GDI_SetEndColor(dc, s->end);
  }
  // The first pair of insets belongs to the upper end of a line and the second pair to the lower
  // end. That is why LINE_UP, whose upper end is on the right, takes d0 off the right edge and d2
  // off the left.
  int d0 = ObjDef_Byte(def, kInsets), d1 = ObjDef_Byte(def, kInsets + 1), d2 = ObjDef_Byte(def, kInsets + 2),
      d3 = ObjDef_Byte(def, kInsets + 3);
  uint32_t attr = ObjDef_Attr(def);
  // Line ends are pen positions, which are 16-bit: an inset end past the
  // last coordinate stays at it.
  auto moveTo = [&](int x, int y) { GDI_MoveTo(dc, ObjDef_Coord(x), ObjDef_Coord(y)); };
  auto lineTo = [&](int x, int y) { GDI_LineTo(dc, ObjDef_Coord(x), ObjDef_Coord(y)); };
  switch (kind) {
    case LINE_DOWN: {
      moveTo(left + d0, top + d1);
      // A straight line reuses the starting inset on the fixed axis, so it cannot slant; the
      // vertical bit wins if both are set.
      if (attr & kVertical) lineTo(left + d0, bottom - d3);
      else if (attr & kHorizontal) lineTo(right - d2, top + d1);
      else lineTo(right - d2, bottom - d3);
      break;
    }
    case LINE_UP:
      moveTo(left + d2, bottom - d3);
      lineTo(right - d0, top + d1);
      break;
    case RECTANGLE:
      if (grad) GDI_GradientRect(dc, leadIn, leadOut, left, top, right + 1, bottom + 1);
      else GDI_Rectangle(dc, left, top, right + 1, bottom + 1);
      break;
    case ELLIPSE:
      if (grad) GDI_GradEllipse(dc, leadIn, leadOut, left, top, right + 1, bottom + 1);
      else GDI_Ellipse(dc, left, top, right + 1, bottom + 1);
      break;
    case ROUNDED: {
      int m = std::min(right - left + 1, bottom - top + 1);
      // A third of the shorter side, capped at 25: a side of 60 gives 20, and from 75 on the
      // radius stays at 25.
      int radius = m < 75 ? m / 3 : 25;
      if (grad) GDI_GradRoundRect(dc, leadIn, leadOut, left, top, right + 1, bottom + 1, radius, radius);
      else GDI_RoundRect(dc, left, top, right + 1, bottom + 1, radius, radius);
      break;
    }
    default:
      break;
  }
  // The mode stays in the drawing context, so it is cleared to keep later drawing there plain.
  if (grad) GDI_SetGradient(dc, 0);
}

uint16_t SHAPE_Signal(uint8_t* def, ObjData* rec, int code, uint32_t) {
  if (code != OBJ_SIG_UPDATE) return 0;
  ShapeData* s = reinterpret_cast<ShapeData*>(rec);
  uint16_t r = 0;
  uint32_t attr = ObjDef_Attr(def);
  if (s->control) {
    int colour;
    attr = OBJ_ControlRule(def, s->control, &colour);
    if (colour >= 0) {
      // A negative colour leaves the present one alone, 0 goes back to the defined one, and n
      // picks the nth alternate: 3 reads the word at 32 + 4.
      GdiColor c = colour ? ObjDef_Word(def, kAlternates + 2 * (colour - 1))
                          : s->fillMode ? s->fill : ObjDef_Word(def, kLine);
      if (c != s->current) {
        s->current = c;
        r |= OBJ_RES_CHANGED;
      }
    }
  }
  bool shown = rec->state & OS_VISIBLE;
  if ((attr & OA_VISIBLE) && !shown) {
    rec->state |= OS_VISIBLE;
    // Undoes the mark set on hiding, but a shape without a fill still lets its background show and
    // stays transparent.
    if (s->fill != GDI_NONE) rec->state &= static_cast<uint16_t>(~OS_TRANSPARENT);
    r |= OBJ_RES_SHOW | OBJ_RES_CHANGED;
  } else if (!(attr & OA_VISIBLE) && shown) {
    rec->state = static_cast<uint16_t>((rec->state & ~OS_VISIBLE) | OS_TRANSPARENT);
    r |= OBJ_RES_HIDE | OBJ_RES_CHANGED;
  }
  // Only a visible shape follows the flash phase. The phase in which Paint draws nothing is
  // reported as a hide, the other one as a show.
  if ((attr & OA_FLASH) && (rec->state & OS_VISIBLE)) {
    if (s->flash != sysFlash) {
      s->flash = sysFlash;
      r |= OBJ_RES_CHANGED | (s->flash ? OBJ_RES_HIDE : OBJ_RES_SHOW);
    }
  } else if (!(attr & OA_FLASH) && s->flash) {
    // Flashing may be switched off during the dark phase, so the phase is reset and the shape
    // drawn again; otherwise Paint would go on skipping it.
    s->flash = 0;
    r |= OBJ_RES_CHANGED;
    if (s->fill == GDI_NONE && (rec->state & OS_VISIBLE)) r |= OBJ_RES_SHOW;
  }
  return r;
}

void SHAPE_Destroy(uint8_t*, ObjData*) {}
