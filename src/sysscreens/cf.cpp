// Screen-object type CF: the media button. Its face shows the state of one
// medium (present, absent or in error, nearly full); pressed, or when its
// trigger register rises, it opens the media browser as its morph.
#include <algorithm>

#include "core/base/bytes.h"
#include "core/regs/reg_link.h"
#include "data/cfm.h"
#include "devices/touch.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/gdi_grad.h"
#include "graphics/widgets.h"
#include "hmi/objects/button.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "sysscreens/usrmgr.h"

namespace {

// Byte offsets into the object definition, read with ObjDef_Word, ObjDef_Dword and ObjDef_Byte;
// the uint32_t constants after them are bits of its attribute word instead.
constexpr int kFace = 18, kFrameColour = 20, kText = 22, kPlacement = 26, kFont = 27, kMedium = 32, kTrigger = 36,
              kTriggerWidth = 38, kAbsent = 40, kFull = 42, kThreshold = 44;
constexpr uint32_t kFrame = 0x4, kActive = 0x8, kSymbol = 0x10, kTab = 0x200, kHasText = 0x800,
                   kTouchable = 0x4300;
constexpr GdiColor kWhite = 0xFFDF, kBlack = 0x0000;
constexpr uint16_t kCheckTicks = 15;
constexpr int kBrowser = 20;

// The first three values index the table in faceWord, so their order must match it. NOT_PAINTED
// lies beyond the table and yields no face word.
enum : uint8_t { PRESENT = 0, ABSENT = 1, NEARLY_FULL = 2, NOT_PAINTED = 3 };

// Private record of one button. The ObjData head must stay first, because the ObjData pointer
// handed to each entry point is cast straight to CfData.
struct CfData {
  ObjData head;
  GdiRect text, symbol;
  uint16_t lastCheck;
  RCB *trigger, *control;
  uint8_t leftTab, active, flash, media, painted, lastTrigger;
};

int16_t s16(int v) { return static_cast<int16_t>(v); }
bool gradient(const uint8_t* def) { return ObjDef_Word(def, OD_TYPE) & OT_GRADIENT; }

// The medium named by the definition's text: A (also for anything else), B or Z.
int slotOf(const uint8_t* def) {
  const void* t = PGM_Text(ObjDef_Dword(def, kMedium));
  if (!t) return 0;
  // Only the first character counts, read as 16 or 8 bits wide to match how the program stores its
  // strings.
  unsigned c = PGM_UnicodePresent ? *static_cast<const uint16_t*>(t) : *static_cast<const uint8_t*>(t);
  if (c == 'b' || c == 'B') return 1;
  if (c == 'z' || c == 'Z') return 2;
  return 0;
}

// The face word of a media state: a colour, or with type bit 15 the offset of
// a gradient record; -1 for a state without one (drawn white).
int faceWord(const uint8_t* def, uint8_t media) {
  static const int kAt[3] = {kFace, kAbsent, kFull};
  return media > NEARLY_FULL ? -1 : ObjDef_Word(def, static_cast<uint32_t>(kAt[media]));
}

// One colour standing for the whole face, from which CF_Paint derives the edge shades and the ink.
// A gradient face is represented by its start colour.
GdiColor faceColour(const uint8_t* def, uint8_t media) {
  int v = faceWord(def, media);
  if (v < 0) return kWhite;
  return gradient(def) ? ObjDef_Gradient(def, static_cast<uint32_t>(v)).start : static_cast<GdiColor>(v);
}

// Fills r including its right and bottom edges, hence the + 1 on both. The gradient is set back to
// 0 after use so that it does not stay selected on the drawing context.
void fillFace(GdiDC* dc, const uint8_t* def, uint8_t media, const GdiRect& r) {
  int v = faceWord(def, media);
  if (v >= 0 && gradient(def)) {
    ObjGradientRec g = ObjDef_Gradient(def, static_cast<uint32_t>(v));
    OBJ_SetGradient(dc, g);
    GDI_GradientRect(dc, g.leadIn, g.leadOut, r.left, r.top, r.right + 1, r.bottom + 1);
    GDI_SetGradient(dc, 0);
    return;
  }
  GDI_SetFillColor(dc, v < 0 ? kWhite : static_cast<GdiColor>(v));
  GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
}

// A drum: two ellipses joined by two vertical lines.
void drum(GdiDC* dc, const GdiRect& r, GdiColor ink) {
  // Each ellipse is a quarter of the height but at least 2 pixels: a height of 40 gives e = 10,
  // and the side lines run from top + 5 to bottom - 5, joining the ellipses at their middles.
  int w = r.right - r.left, h = r.bottom - r.top, e = std::max(2, h / 4);
  GDI_SetPen(dc, 1, 1, ink);
  GDI_SetFillColor(dc, GDI_NONE);
  GDI_Ellipse(dc, r.left, r.top, r.left + w, r.top + e);
  GDI_Ellipse(dc, r.left, r.bottom - e, r.left + w, r.bottom);
  GDI_MoveTo(dc, r.left, r.top + e / 2);
  GDI_LineTo(dc, r.left, r.bottom - e / 2);
  GDI_MoveTo(dc, r.left + w - 1, r.top + e / 2);
  GDI_LineTo(dc, r.left + w - 1, r.bottom - e / 2);
}

uint16_t openBrowser() {
  OBJM_MorfObj(kBrowser, nullptr);
  TCH_Beep(BEEP_CLICK);
  return OBJ_RES_MORPH | OBJ_RES_CHANGED;
}

// Present, absent or in error, nearly full: by the medium's free and total
// kilobytes against the threshold in percent used (at most 100).
uint8_t mediaState(const uint8_t* def, int slot) {
  CfmMediaParm parm{};
  parm.selector = slot;
  CFM_GetParm(&parm);
  if (parm.status != 0) return ABSENT;
  // The cap at 100 keeps 100 - threshold from wrapping around in the unsigned arithmetic below.
  const uint64_t threshold = std::min<uint16_t>(ObjDef_Word(def, kThreshold), 100);
  // Compares free space with the share that may remain, without dividing. With a threshold of 90,
  // a total of 1000 and 100 free, 10000 <= 10000 holds and the medium counts as nearly full; at
  // 100 only zero free space does. The products are 64-bit because kilobytes times 100 outgrow 32
  // bits at about 43 million. A total of 0 is reported as present.
  if (parm.totalKb && static_cast<uint64_t>(parm.freeKb) * 100u <= static_cast<uint64_t>(parm.totalKb) * (100u - threshold))
    return NEARLY_FULL;
  return PRESENT;
}

}  // namespace

const uint32_t CF_RecSize = sizeof(CfData);

uint32_t CF_Create(uint8_t* def, ObjData* rec) {
  CfData* c = reinterpret_cast<CfData*>(rec);
  uint32_t attr = ObjDef_Attr(def);
  ButtonLayout b = OBJ_ButtonLayout(def, rec->dc, false);
  c->text = b.text;
  c->symbol = b.icon;
  c->leftTab = b.leftTab;
  rec->value = b.value;
  rec->state = attr & OA_VISIBLE ? OS_VISIBLE : 0;
  c->active = attr & kActive ? 1 : 0;
  c->flash = 0;
  // An assumption until the first check in CF_Signal reads the medium; an update with arg 1 does
  // that at once.
  c->media = PRESENT;
  c->painted = NOT_PAINTED;
  // Starting at 1 means a trigger register already set when the screen opens does not launch the
  // browser; it has to be seen at 0 first.
  c->lastTrigger = 1;
  c->lastCheck = sysTic;
  c->trigger = c->control = nullptr;
  // The trigger is linked only if none of the kTouchable bits is set; otherwise it stays null and
  // CF_Signal skips the register.
  if (!(attr & kTouchable)) c->trigger = SYS_LinkReg(ObjDef_Word(def, kTrigger), ObjDef_Byte(def, kTriggerWidth));
  if (ObjDef_Word(def, OD_CTRL)) {
    c->control = SYS_LinkReg(ObjDef_Word(def, OD_CTRL), 16);
    if (ObjDef_Word(def, OD_MASK) & 1) rec->state |= OS_TRANSPARENT;
  }
  return sizeof(CfData);
}

// The static part draws the full face with its tab or frame; the dynamic part refills the face and
// puts edges, symbol and text on top, so it can be repeated alone when state changes.
void CF_Paint(uint8_t* def, ObjData* rec, int parts) {
  CfData* c = reinterpret_cast<CfData*>(rec);
  GdiDC* dc = rec->dc;
  uint32_t attr = ObjDef_Attr(def);
  GdiRect d = ObjDef_Rect(def);
  const GdiRect& r = rec->value;
  GdiColor pen = ObjDef_Word(def, kFrameColour);
  c->painted = c->media;
  if (parts & OBJ_PART_STATIC) {
    GDI_SetPen(dc, 0, 1, pen);
    fillFace(dc, def, c->media, d);
    GDI_SetPen(dc, 1, 1, pen);
    GDI_SetFillColor(dc, GDI_NONE);
    if (attr & kTab) {
      // The tab is two lines meeting at a tip on the outer side, at most 32 pixels high: a button
      // 50 high gets h = 32 and its tip 16 below the top.
      int h = std::min(r.bottom - r.top, 32);
      int outer = c->leftTab ? d.left : d.right - 1;
      int edge = c->leftTab ? r.left : r.right;
      GDI_MoveTo(dc, outer, r.top + h / 2);
      GDI_LineTo(dc, edge, r.top);
      GDI_MoveTo(dc, outer, r.top + h / 2);
      GDI_LineTo(dc, edge, r.top + h);
    } else if (attr & kFrame) {
      GDI_Rectangle(dc, d.left, d.top, d.right + 1, d.bottom + 1);
    }
  }
  if (!(parts & OBJ_PART_DYNAMIC)) return;
  // With a frame, the fill is drawn in by one pixel on each side so that a dynamic repaint does
  // not erase the outline.
  GdiRect f = attr & kFrame ? GdiRect{s16(d.left + 1), s16(d.top + 1), s16(d.right - 1), s16(d.bottom - 1)} : d;
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  fillFace(dc, def, c->media, f);
  const GdiColor face = faceColour(def, c->media);
  if (c->active && !gradient(def)) {
    GdiColor hi, sh;
    UTIL_3DShades(0, face, &hi, &sh);
    GdiRect e = {f.left, f.top, s16(f.right + 1), s16(f.bottom + 1)};
    UTIL_ShadeRect(dc, &e, hi, sh, 0);
  }
  // During the set phase of flashing the face is already refilled, and stopping here leaves out
  // symbol and text, which makes them blink.
  if (c->flash) return;
  const GdiColor ink = UTIL_IsBright(face) ? kBlack : kWhite;
  if ((attr & kSymbol) && c->symbol.bottom > c->symbol.top) drum(dc, c->symbol, ink);
  if (attr & kHasText) {
    if (const void* text = PGM_Text(ObjDef_Dword(def, kText))) {
      GDI_SelectFont(dc, ObjDef_Byte(def, kFont), nullptr, nullptr);
      GDI_SetTextColor(dc, ink);
      GDI_SetFillColor(dc, GDI_NONE);
      int placement = ObjDef_Byte(def, kPlacement);
      if (placement == 0x24 && (attr & kSymbol)) placement = 0x21;
      GDI_RectTextOut(dc, placement, &c->text, text);
    }
  }
}

uint16_t CF_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  CfData* c = reinterpret_cast<CfData*>(rec);
  uint32_t attr = ObjDef_Attr(def);
  if (code == OBJ_SIG_ACTIVATE || code == OBJ_SIG_PRESS) {
    // Access is tested before the active flag, so a user without rights gets the denied result
    // even on an inactive button, and the user timeout is not reset.
    if (!UserGotAccess(ObjDef_Access(def))) {
      TCH_Beep(BEEP_LONGEST);
      return OBJ_RES_DENIED | OBJ_RES_RELEASE;
    }
    USRMGR_resetTimeout();
    if (!c->active) {
      TCH_Beep(BEEP_LONG);
      return OBJ_RES_RELEASE;
    }
    return openBrowser();
  }
  if (code != OBJ_SIG_UPDATE) return 0;
  uint16_t r = arg == 1 ? OBJ_RES_CHANGED : 0;
  if (c->control) {
    int colour;
    // The rule's result replaces the definition's attributes, so the visibility, active and flash
    // tests below follow the control register.
    attr = OBJ_ControlRule(def, c->control, &colour);
    bool shown = rec->state & OS_VISIBLE;
    // A change of visibility returns at once; flash, medium and trigger are handled on a later
    // update, when state and attributes agree again.
    if (!(attr & OA_VISIBLE) && shown) {
      rec->state = static_cast<uint16_t>((rec->state & ~OS_VISIBLE) | OS_TRANSPARENT);
      return OBJ_RES_HIDE | OBJ_RES_CHANGED;
    }
    if ((attr & OA_VISIBLE) && !shown) {
      rec->state = static_cast<uint16_t>((rec->state | OS_VISIBLE) & ~OS_TRANSPARENT);
      return OBJ_RES_SHOW | OBJ_RES_CHANGED;
    }
    uint8_t active = attr & kActive ? 1 : 0;
    if (active != c->active) {
      c->active = active;
      r |= OBJ_RES_CHANGED;
    }
  }
  if (attr & OA_FLASH) {
    if (c->flash != sysFlash) {
      c->flash = sysFlash;
      r |= OBJ_RES_CHANGED;
    }
  } else if (c->flash) {
    c->flash = 0;
    r |= OBJ_RES_CHANGED;
  }
  // The 16-bit cast keeps the interval right when the tick counter wraps: from 65530 to 9 is 15
  // ticks, which is due. Between checks the last known state stays on the face.
  if (arg == 1 || static_cast<uint16_t>(sysTic - c->lastCheck) >= kCheckTicks) {
    c->lastCheck = sysTic;
    uint8_t m = mediaState(def, slotOf(def));
    if (m != c->media) {
      c->media = m;
      r |= OBJ_RES_CHANGED;
    }
  }
  // Opens the browser on a rise from zero to nonzero only. The value is reduced to 0 or 1, so a
  // step from 2 to 3 is no rise. While the button is inactive lastTrigger is frozen, so a register
  // that rose meanwhile opens the browser once the button is active again.
  if (c->trigger && c->active) {
    uint8_t v = 0;
    SYS_ReadReg(&v, c->trigger, 1);
    v = v ? 1 : 0;
    if (v != c->lastTrigger) {
      c->lastTrigger = v;
      if (v) r |= openBrowser();
    }
  }
  return r;
}

void CF_Destroy(uint8_t*, ObjData*) {}
