// Screen-object type PAGE: the page-switch button.
#include <algorithm>

#include "core/base/bytes.h"
#include "core/regs/reg_link.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/gdi_grad.h"
#include "graphics/icons.h"
#include "graphics/widgets.h"
#include "hmi/objects/button.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "sysscreens/usrmgr.h"

namespace {

// Runs a button that changes the user screen on a press or when a trigger register becomes
// non-zero. Create computes the layout, links the registers the definition calls for and fills
// PageData, which Signal and Paint then share. Signal turns register values and the flash phase
// into record fields and reports changes through its result bits; Paint draws from those fields
// and the definition. Both ways of switching end in switchScreen. OBJ_ButtonLayout is kept outside
// the private namespace and can also lay out buttons that are not page buttons.
constexpr int kFace = 18, kColour = 20, kText = 22, kPlacement = 26, kFont = 27, kTrigger = 32,
              kTriggerWidth = 34, kTarget = 36, kTargetWidth = 38, kAlternates = 40;
// Bits 0x10 to 0x80 have the same values as the colour bits of a control mask, which
// OBJ_ControlRule keeps apart. kTouchable joins 0x4000, 0x200 (tab) and 0x100; any one of them
// rules out a trigger register.
constexpr uint32_t kFrame = 0x4, kActive = 0x8, kIcon = 0x10, kTargetFromRegister = 0x20, kPush = 0x40,
                   kBack = 0x80, kTab = 0x200, kHasText = 0x800, kIconRecord = 0x2000, kRounded = 0x10000,
                   kIconRecord2 = 0x20000, kTouchable = 0x4300;
// A target word above this is a register link instead of a screen number.
constexpr uint16_t kLastScreen = 1023;

// The head must stay first, because the manager's ObjData pointer is cast to this type.
struct PageData {
  ObjData head;
  GdiRect text, icon, inner;
  // current is the colour of icon and text; start and end are filled only for a definition with a
  // gradient record.
  GdiColor current, start, end;
  // Each stays null when the definition does not call for that register, and its users test for
  // that.
  RCB *trigger, *target, *control;
  // lastTrigger holds the trigger as 0 or 1 for edge detection. repaintFace is set by Signal and
  // makes the next Paint redraw the face even for the dynamic part alone.
  uint8_t leftTab, active, flash, lastTrigger, repaintFace;
};

using IconFn = void (*)(GdiDC*, GdiRect);
// Ordered by the icon code minus 1, so code 1 is the start icon and code 12 the right arrow.
const IconFn kIcons[] = {Draw_startIcon,     Draw_stopIcon,   Draw_homeIcon,     Draw_alarmIcon,
                         Draw_trendsIcon,    Draw_printIcon,  Draw_MaintenanceIcon, Draw_helpIcon,
                         Draw_nextIcon,      Draw_previousIcon, Draw_arrowleftIcon, Draw_arrowrightIcon};

bool gradient(const uint8_t* def) { return ObjDef_Word(def, OD_TYPE) & OT_GRADIENT; }

// Optional blocks after the fixed fields: alternate colours, gradient record,
// icon record.
uint32_t gradientAt(const uint8_t* def) { return ObjDef_Word(def, OD_MASK) & 0xF0 ? kAlternates + 8 : kAlternates; }
// The blocks are packed, so the offset depends on which are present: 40 with neither, 48 after
// alternate colours, 52 after a gradient, 60 after both.
uint32_t iconAt(const uint8_t* def) { return gradientAt(def) + (gradient(def) ? 12 : 0); }

int16_t s16(int v) { return static_cast<int16_t>(v); }

// Edges are inclusive, so this is one less than the pixel count: 0 to 99 gives 99.
int minSide(const GdiRect& r) { return std::min(r.right - r.left, r.bottom - r.top); }

// Returns result bits for Signal to pass on. Only the back case has one; a direct switch is
// requested here and returns 0.
uint16_t switchScreen(uint8_t* def, PageData* p, uint32_t attr) {
  if (PAGE_mode != PAGE_USER) {
    TCH_Beep(BEEP_LONG);
    return 0;
  }
  TCH_Beep(BEEP_CLICK);
  if (attr & kBack) return OBJ_RES_BACK;
  uint16_t target = ObjDef_Word(def, kTarget);
  // The definition's word remains the target when no register was linked.
  if ((target > kLastScreen || (attr & kTargetFromRegister)) && p->target) SYS_ReadReg(&target, p->target, 2);
  OBJM_SwitchUserScreen(target, attr & kPush ? 1 : 0);
  return 0;
}

// Fills the face only. Square faces are flat or gradient; rounded ones gain a shaded ring around
// the inner area while active.
void paintFace(uint8_t* def, PageData* p, GdiDC* dc, uint32_t attr, const GdiRect& d) {
  int m = minSide(d);
  bool grad = gradient(def);
  uint32_t g = gradientAt(def);
  // With a gradient record, its start colour serves as the flat colour, so an inactive gradient
  // button still matches.
  GdiColor faceColour = grad ? ObjDef_Word(def, g + 10) : ObjDef_Word(def, kFace);
  if (!(attr & kRounded)) {
    if (grad && p->active) {
      GDI_SetGradient(dc, static_cast<int16_t>(ObjDef_Word(def, g)));
      GDI_SetFillColor(dc, p->start);
      GDI_SetEndColor(dc, p->end);
      GDI_GradientRect(dc, ObjDef_Word(def, g + 4), ObjDef_Word(def, g + 6), d.left, d.top, d.right + 1, d.bottom + 1);
      GDI_SetGradient(dc, 0);
    } else {
      GDI_SetFillColor(dc, faceColour);
      GDI_Rectangle(dc, d.left, d.top, d.right + 1, d.bottom + 1);
    }
  } else if (!p->active) {
    GDI_SetFillColor(dc, faceColour);
    GDI_RoundRect(dc, d.left, d.top, d.right + 1, d.bottom + 1, m / 3, m / 3);
  } else {
    // The ring is drawn over the full rectangle first; the inner fill below then covers all but
    // its border.
    GDI_SetGradient(dc, 2);
    GDI_SetFillColor(dc, 0);
    GDI_SetEndColor(dc, 0xFFDF);
    GDI_Grad3DRoundRect(dc, m * 15 / 200, m * 15 / 200, d.left, d.top, d.right + 1, d.bottom + 1, m / 3, m / 3);
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    const GdiRect& f = p->inner;
    if (grad) {
      GDI_SetGradient(dc, 3);
      GDI_SetFillColor(dc, p->start);
      GDI_SetEndColor(dc, p->end);
      GDI_GradRoundRect(dc, 0, (f.bottom - f.top) * 62 / 100, f.left, f.top, f.right + 1, f.bottom + 1, m / 3, m / 3);
    } else {
      GDI_SetGradient(dc, 0);
      GDI_SetFillColor(dc, faceColour);
      GDI_RoundRect(dc, f.left, f.top, f.right + 1, f.bottom + 1, m / 3, m / 3);
    }
    // Back to mode 0, so that the outline, icon and text drawn later are not shaded.
    GDI_SetGradient(dc, 0);
  }
}

}  // namespace

const uint32_t PAGE_RecSize = sizeof(PageData);

// Derives the text, icon, inner and value areas from the definition. It may select the text font
// into dc as a side effect, since shared placement needs its height.
ButtonLayout OBJ_ButtonLayout(const uint8_t* def, GdiDC* dc, bool pageButton) {
  ButtonLayout out{};
  uint32_t attr = ObjDef_Attr(def);
  // For other buttons these bits must not affect the layout, so they are removed before any test.
  if (!pageButton) attr &= ~(kRounded | kIconRecord | kIconRecord2);
  GdiRect d = ObjDef_Rect(def);
  GdiRect r = d;
  out.leftTab = 0;
  if (attr & kTab) {
    // The tab takes 8 pixels on the side nearer the screen edge: on a screen 800 wide, a button
    // from 0 to 99 has its middle at 49 and gets a left tab.
    if ((d.left + d.right) / 2 < VDR_ScreenWidth() / 2) {
      r.left = s16(r.left + 8);
      out.leftTab = 1;
    } else {
      r.right = s16(r.right - 8);
    }
  }
  out.text = GdiRect{s16(r.left + 4), s16(r.top + 4), s16(r.right - 5), s16(r.bottom - 5)};
  GdiRect icon = r;
  out.inner = d;
  if (attr & kRounded) {
    // For a shorter side of 100: a is 7, which leaves 86, b is 4, so the inner area is inset by
    // 11; c is 14 and moves text and icon clear of the rounded corners.
    int m = minSide(d);
    int a = m * 15 / 200;
    GdiRect f = {s16(d.left + a), s16(d.top + a), s16(d.right - a), s16(d.bottom - a)};
    int b = minSide(f) * 102 / 2000;
    out.inner = GdiRect{s16(f.left + b), s16(f.top + b), s16(f.right - b), s16(f.bottom - b)};
    int c = m * 29 / 200;
    out.text = GdiRect{s16(out.text.left + c), s16(out.text.top + c), s16(out.text.right - c), s16(out.text.bottom - c)};
    icon = GdiRect{s16(icon.left + c), s16(icon.top + c), s16(icon.right - c), s16(icon.bottom - c)};
  }
  GdiRect& t = out.text;
  const void* text = attr & kHasText ? PGM_Text(ObjDef_Dword(def, kText)) : nullptr;
  // Only a button with both icon and text has to divide its area; otherwise the one present keeps
  // all of it.
  if ((attr & kIcon) && text) {
    int fh = 0;
    GDI_SelectFont(dc, ObjDef_Byte(def, kFont), nullptr, &fh);
    // The line count is stored just before the first character, as a word for Unicode programs and
    // as a byte otherwise.
    int lines = PGM_UnicodePresent ? UTIL_GetWord(static_cast<const uint8_t*>(text) - 2)
                                   : static_cast<const uint8_t*>(text)[-1];
    int width = 0, h = 0;
    if (!PGM_UnicodePresent) GDI_ByteTextExtent(dc, static_cast<const char*>(text), &width, &h);
    else GDI_WordTextExtent(dc, static_cast<const uint16_t*>(text), &width, &h);
    switch (ObjDef_Byte(def, kPlacement)) {
      case 0x11: case 0x12: case 0x14:
        // Text on top: two lines of height 16 give the text 32 pixels and start the icon 33 lower.
        icon.top = s16(icon.top + lines * fh + 1);
        t.bottom = s16(t.top + lines * fh);
        break;
      case 0x21:
        icon.left = s16(t.left + width);
        t.right = icon.left;
        break;
      case 0x22:
        icon.right = s16(t.right - width);
        t.left = icon.right;
        break;
      case 0x24:
        // The icon takes a square of the full height but at most half the width: an area 120 by 40
        // gives it 40, one 60 by 40 gives it 30.
        icon.right = s16(icon.left + std::min<int>(icon.bottom - icon.top, (icon.right - icon.left) / 2));
        t.left = icon.right;
        break;
      case 0x41: case 0x42: case 0x44:
        icon.bottom = s16(icon.bottom - lines * fh - 1);
        t.top = s16(t.bottom - lines * fh);
        break;
      // Other placements leave both areas whole, so icon and text may overlap.
      default:
        break;
    }
  }
  if (attr & kIcon) {
    int w = icon.right - icon.left, h = icon.bottom - icon.top;
    bool recordIcon = attr & (kIconRecord | kIconRecord2);
    // Icon code 5, the trends icon, keeps its proportions with a 5 percent margin; the others are
    // made square below.
    if (recordIcon && ObjDef_Byte(def, iconAt(def) + 4) == 5) {
      icon = GdiRect{s16(icon.left + w / 20), s16(icon.top + h / 20), s16(icon.right - w / 20), s16(icon.bottom - h / 20)};
    } else if (w > h) {
      // An area 100 by 60 gets a margin of 5 and becomes 50 by 50 at the left, not centred. An
      // area already square skips both branches and gets no margin.
      int s = std::max(h / 12, 4);
      icon = GdiRect{s16(icon.left + s), s16(icon.top + s), s16(icon.right - s), s16(icon.bottom - s)};
      int side = icon.bottom - icon.top;
      icon.right = s16(icon.left + side);
    } else if (h > w) {
      int s = std::max(w / 12, 4);
      icon = GdiRect{s16(icon.left + s), s16(icon.top + s), s16(icon.right - s), s16(icon.bottom - s)};
      icon.bottom = s16(icon.top + (icon.right - icon.left));
    }
    // Keeps the icon inside the button when the text needed more room than there was. The result
    // can be empty, which PAGE_Paint tests before drawing.
    icon = GdiRect{std::max(icon.left, d.left), std::max(icon.top, d.top), std::min(icon.right, d.right),
                   std::min(icon.bottom, d.bottom)};
  }
  out.icon = icon;
  out.value = r;
  return out;
}

// Relies on rec->dc being set already, since the layout measures text with it.
uint32_t PAGE_Create(uint8_t* def, ObjData* rec) {
  PageData* p = reinterpret_cast<PageData*>(rec);
  uint32_t attr = ObjDef_Attr(def);
  ButtonLayout b = OBJ_ButtonLayout(def, rec->dc, true);
  p->leftTab = b.leftTab;
  p->text = b.text;
  p->icon = b.icon;
  p->inner = b.inner;
  rec->value = b.value;
  p->current = ObjDef_Word(def, kColour);
  p->active = attr & kActive ? 1 : 0;
  p->flash = 0;
  // Starting at 1 means a trigger already non-zero when the page opens does not switch; it must
  // read 0 first.
  p->lastTrigger = 1;
  p->repaintFace = 0;
  rec->state = attr & OA_VISIBLE ? OS_VISIBLE : 0;
  p->trigger = p->target = p->control = nullptr;
  if (!(attr & kTouchable)) p->trigger = SYS_LinkReg(ObjDef_Word(def, kTrigger), ObjDef_Byte(def, kTriggerWidth));
  if (ObjDef_Word(def, OD_CTRL)) {
    p->control = SYS_LinkReg(ObjDef_Word(def, OD_CTRL), 16);
    if (ObjDef_Word(def, OD_MASK) & 1) rec->state |= OS_TRANSPARENT;
  }
  // A back button goes by its result bit alone, so it links no target.
  if (!(attr & kBack) && (ObjDef_Word(def, kTarget) > kLastScreen || (attr & kTargetFromRegister)))
    p->target = SYS_LinkReg(ObjDef_Word(def, kTarget), ObjDef_Byte(def, kTargetWidth));
  if (gradient(def)) {
    uint32_t g = gradientAt(def);
    p->start = ObjDef_Word(def, g + 10);
    p->end = ObjDef_Word(def, g + 8);
  }
  return sizeof(PageData);
}

// The static part is the face with its tab lines or frame; the dynamic part is the edge shading,
// icon and text, or their blanking while flashing.
void PAGE_Paint(uint8_t* def, ObjData* rec, int parts) {
  PageData* p = reinterpret_cast<PageData*>(rec);
  GdiDC* dc = rec->dc;
  uint32_t attr = ObjDef_Attr(def);
  GdiRect d = ObjDef_Rect(def);
  const GdiRect& r = rec->value;
  GdiColor colour = ObjDef_Word(def, kColour);
  int m = minSide(d);
  if ((parts & OBJ_PART_STATIC) || p->repaintFace) {
    p->repaintFace = 0;
    GDI_SetPen(dc, 0, 1, colour);
    paintFace(def, p, dc, attr, d);
    GDI_SetPen(dc, 1, 1, colour);
    GDI_SetFillColor(dc, GDI_NONE);
    if (attr & kTab) {
      // The two lines form a point on the outer side: with a button 100 high, h is 32 and the
      // point lies 16 below the top.
      int h = std::min(r.bottom - r.top, 32);
      int outer = p->leftTab ? d.left : d.right - 1;
      int edge = p->leftTab ? r.left : r.right;
      GDI_MoveTo(dc, outer, r.top + h / 2);
      GDI_LineTo(dc, edge, r.top);
      GDI_MoveTo(dc, outer, r.top + h / 2);
      GDI_LineTo(dc, edge, r.top + h);
    } else if (attr & kFrame) {
      if (attr & kRounded) GDI_RoundRect(dc, d.left, d.top, d.right + 1, d.bottom + 1, m / 3, m / 3);
      else GDI_Rectangle(dc, d.left, d.top, d.right + 1, d.bottom + 1);
    }
  }
  if (!(parts & OBJ_PART_DYNAMIC)) return;
  if (!(attr & kRounded) && !gradient(def)) {
    GdiColor faceColour = ObjDef_Word(def, kFace), hi = faceColour, sh = faceColour;
    // While inactive, both shades stay equal to the face colour, so the edge is drawn flat.
    if (p->active) UTIL_3DShades(0, faceColour, &hi, &sh);
    GdiRect e = ObjDef_Exclusive(d);
    UTIL_ShadeRect(dc, &e, hi, sh, attr & kFrame ? 1 : 0);
  }
  if (p->flash == 0) {
    const GdiRect& i = p->icon;
    if ((attr & kIcon) && i.bottom > i.top) {
      GDI_SetPen(dc, 1, 1, p->current);
      GDI_SetFillColor(dc, GDI_NONE);
      if (attr & (kIconRecord | kIconRecord2)) {
        int n = ObjDef_Byte(def, iconAt(def) + 4);
        // Any other code draws no icon, which keeps the table index in range.
        if (n >= 1 && n <= 12) kIcons[n - 1](dc, i);
      } else {
        // The built-in icon is two overlapping sheets, each 70 percent of the area: 14 by 14 in a
        // 20 by 20 icon.
        int w = (i.right - i.left) * 7 / 10, h = (i.bottom - i.top) * 7 / 10;
        if (gradient(def)) {
          GDI_MoveTo(dc, i.left, i.top + h);
          GDI_LineTo(dc, i.left, i.top);
          GDI_LineTo(dc, i.left + w, i.top);
        } else {
          GDI_Rectangle(dc, i.left, i.top, i.left + w, i.top + h);
        }
        // Filled with the face colour so that the front sheet hides the corner of the one behind
        // it.
        GDI_SetFillColor(dc, ObjDef_Word(def, kFace));
        GDI_Rectangle(dc, i.right - w, i.bottom - h, i.right, i.bottom);
        GDI_MoveTo(dc, i.right - w / 2, i.bottom - h / 2);
        GDI_LineTo(dc, i.left + w / 4, i.top + h / 4);
      }
    }
    if (attr & kHasText) {
      const void* text = PGM_Text(ObjDef_Dword(def, kText));
      if (text) {
        GDI_SelectFont(dc, ObjDef_Byte(def, kFont), nullptr, nullptr);
        GDI_SetTextColor(dc, p->current);
        GDI_SetFillColor(dc, GDI_NONE);
        int placement = ObjDef_Byte(def, kPlacement);
        // The layout has already placed this text area right of the icon, so the text is drawn
        // from its left edge.
        if (placement == 0x24 && (attr & kIcon)) placement = 0x21;
        GDI_RectTextOut(dc, placement, &p->text, text);
      }
    }
  } else {
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    // The other flash phase covers icon and text with plain face colour; the inset of 4 spares the
    // frame and edge.
    GdiRect in = {s16(d.left + 4), s16(d.top + 4), s16(d.right - 4), s16(d.bottom - 4)};
    GdiColor faceColour = gradient(def) ? p->start : ObjDef_Word(def, kFace);
    GDI_SetFillColor(dc, faceColour);
    if (attr & kRounded) GDI_RoundRect(dc, in.left, in.top, in.right + 1, in.bottom + 1, m / 3, m / 3);
    else GDI_Rectangle(dc, in.left, in.top, in.right + 1, in.bottom + 1);
  }
}

// The press path returns early; all register polling, flashing and triggering happens on the
// update code.
uint16_t PAGE_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  PageData* p = reinterpret_cast<PageData*>(rec);
  uint32_t attr = ObjDef_Attr(def);
  if (code == OBJ_SIG_PRESS) {
    if (!UserGotAccess(ObjDef_Access(def))) {
      TCH_Beep(BEEP_LONGEST);
      return OBJ_RES_DENIED | OBJ_RES_RELEASE;
    }
    // Comes after the access check, so a refused press does not restart the timeout.
    USRMGR_resetTimeout();
    if (!p->active) {
      TCH_Beep(BEEP_LONG);
      return 0;
    }
    return switchScreen(def, p, attr);
  }
  if (code != OBJ_SIG_UPDATE) return 0;
  uint16_t r = arg == 1 ? OBJ_RES_CHANGED : 0;
  if (p->control) {
    int colour;
    // Replaces the definition's attributes for the rest of this pass, so flashing and the push and
    // back choices follow the effective ones.
    attr = OBJ_ControlRule(def, p->control, &colour);
    if (colour >= 0) {
      // Colour 0 is the base colour; 1 to 4 pick the words at offsets 40, 42, 44 and 46.
      GdiColor c = colour ? ObjDef_Word(def, kAlternates + 2 * (colour - 1)) : ObjDef_Word(def, kColour);
      if (c != p->current) {
        p->current = c;
        r |= OBJ_RES_CHANGED;
      }
    }
    bool shown = rec->state & OS_VISIBLE;
    if (!(attr & OA_VISIBLE) && shown) {
      // A hidden button also turns touch-transparent; showing it again reverses both bits.
      rec->state = static_cast<uint16_t>((rec->state & ~OS_VISIBLE) | OS_TRANSPARENT);
      r |= OBJ_RES_HIDE | OBJ_RES_CHANGED;
    } else if ((attr & OA_VISIBLE) && !shown) {
      rec->state = static_cast<uint16_t>((rec->state | OS_VISIBLE) & ~OS_TRANSPARENT);
      r |= OBJ_RES_SHOW | OBJ_RES_CHANGED;
    }
    uint8_t active = attr & kActive ? 1 : 0;
    if (active != p->active) {
      p->active = active;
      // The face belongs to the static part, so a dynamic repaint needs this flag to show the new
      // active state.
      p->repaintFace = 1;
      r |= OBJ_RES_CHANGED;
    }
  }
  if (attr & OA_FLASH) {
    if (p->flash != sysFlash) {
      p->flash = sysFlash;
      r |= OBJ_RES_CHANGED;
    }
  } else if (p->flash) {
    // Flashing may stop in the blanked phase; returning to 0 brings icon and text back.
    p->flash = 0;
    r |= OBJ_RES_CHANGED;
  }
  // An inactive button does not read its trigger, so a change from 0 made meanwhile takes effect
  // once it is active again.
  if (p->trigger && p->active) {
    uint8_t v = 0;
    SYS_ReadReg(&v, p->trigger, 1);
    v = v ? 1 : 0;
    if (v != p->lastTrigger) {
      p->lastTrigger = v;
      // Only the step from 0 to non-zero switches; a value that stays set does not repeat it.
      if (v) r |= switchScreen(def, p, attr);
    }
  }
  return r;
}

void PAGE_Destroy(uint8_t*, ObjData*) {}
