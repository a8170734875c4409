// Screen-object type ALM: the alarm situation of some alarm groups, either as
// a coloured status area (with an optional alarm-clock symbol and title) or as
// a list of the newest alarms or history events. A touch or a rising register
// bit opens the alarm viewer in its place.
#include <algorithm>
#include <cstring>

#include "core/regs/reg_link.h"
#include "data/alarm.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_arc.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/gdi_grad.h"
#include "graphics/util.h"
#include "graphics/widgets.h"
#include "hmi/objects/alm_common.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "sysscreens/usrmgr.h"

namespace {

// Shows the alarm state of chosen groups as a status colour or as a list of entries. ALM_Create
// turns the definition into an AlmData record with rectangles, line count, register links and
// start state. ALM_Signal compares registers and alarm data with that record, notes differences as
// repaint bits and reports them in its result. ALM_Paint draws what the bits ask for and clears
// them; its static part wipes the area and sets them again, so a dynamic part has to follow. The
// status gradient is kept in globals common to the instances.
constexpr uint32_t A_OUTLINE = 0x0004, A_ENABLED = 0x0008, A_CLOCK = 0x0010, A_POINTER = 0x0200,
                   A_TITLE = 0x0800, A_NO_OPEN_LINK = 0x0100 | 0x0200 | 0x4000;
constexpr uint8_t MODE_INDICATOR = 0x01;
constexpr int MAX_LINES = 64;
constexpr uint16_t CHECK_TICKS = 15;  // 150 ms between list checks
// Separate bits let a new list entry redraw its lines without repainting the title and edge.
constexpr uint8_t REPAINT_STATUS = 0x01, REPAINT_LIST = 0x02;
constexpr GdiColor kWhite = 0xFFDF, kBlack = 0x0000;

// What one list line shows at present. The pointer alone would not reveal that the entry behind it
// has a new seq or state, so copies of both are kept. changed asks paintLines to redraw the line.
struct AlmLine {
  AlarmAcb* entry;
  uint32_t seq;
  uint16_t state;
  uint8_t index;
  uint8_t changed;
};

struct AlmData {
  // Has to stay first, because the ObjData pointer handed to the ALM_ functions is cast to
  // AlmData.
  ObjData head;
  GdiRect title, body;  // right and bottom exclusive
  uint16_t lines;
  RCB* open;
  RCB* control;
  // ALM_Signal sets both together; ALM_Paint takes its colour from painted.
  uint16_t status, painted;
  uint16_t lastCheck;
  uint8_t pointerLeft, enabled;
  GdiColor fill, end;
  uint8_t flash, lastOpen, repaint;
  AlmLine line[MAX_LINES];
};

// Shared by every instance: the status gradient.
int16_t GradientType;
uint16_t LeadInLines, LeadOutLines;

GdiRect objRect(const uint8_t* def) {
  return ObjDef_Exclusive(ObjDef_Rect(def));
}

bool listMode(const uint8_t* def) { return !(ObjDef_Byte(def, ALM_D_MODE) & MODE_INDICATOR); }
bool activeSource(const uint8_t* def) { return ObjDef_Word(def, ALM_D_SOURCE) != 0; }

// The status colour of a status, or its gradient record with option 0x08.
void statusFill(AlmData* a, uint16_t status) {
  // Status 3 has no slot and is shown white. Status 5 becomes slot 4, whose word lies 8 bytes into
  // the table.
  const int slot = status <= 2 ? status : status >= 4 && status <= 6 ? status - 1 : -1;
  if (slot < 0) {
    a->fill = kWhite;
    return;
  }
  const uint16_t word = ALRM_CfgWord(ALRM_CFG_STATUS + 2u * static_cast<uint32_t>(slot));
  if (!(ALRM_Options() & ALRM_OPT_GRADIENTS)) {
    a->fill = word;
    return;
  }
  // With the option on, the word selects a gradient record instead of being a colour. Its start
  // colour still goes to fill, because ALM_Paint chooses black or white ink from fill.
  const ObjGradientRec g = ALM_CfgGradient(word);
  GradientType = g.mode;
  LeadInLines = g.leadIn;
  LeadOutLines = g.leadOut;
  a->fill = g.start;
  a->end = g.end;
}

// For active alarms, 0 means an entry matches mask 1, 1 that one matches just the wider mask 7,
// and 2 that none does. For the history, 4 means the log is full, whatever the groups; 5 and 6
// tell whether an entry matches.
uint16_t indicatorStatus(const uint8_t* def) {
  const uint16_t grp = ObjDef_Word(def, ALM_D_GROUPS);
  if (activeSource(def)) {
    AlarmAcb* top = ALRM_GetActPtr();
    if (ALRM_GetNextAcb(top, grp, 1)) return 0;
    return ALRM_GetNextAcb(top, grp, 7) ? 1 : 2;
  }
  int capacity = 0;
  if (ALRM_GetLogLen(&capacity) >= capacity) return 4;
  return ALRM_GetNextAcb(ALRM_GetLogPtr(), grp, 7) ? 5 : 6;
}

// The bits are added to the answer, so results ALM_Signal has already gathered survive.
void openViewer(uint16_t* answer) {
  OBJM_MorfObj(16, nullptr);
  TCH_Beep(BEEP_CLICK);
  *answer |= OBJ_RES_MORPH | OBJ_RES_CHANGED;
}

// Title placement inside the rectangle, and the body it leaves.
void placeTitle(const uint8_t* def, AlmData* a) {
  const void* text = PGM_Text(ObjDef_Dword(def, ALM_D_TITLE));
  if (!text) return;
  int h = 0;
  // The font comes first, since the line height and the text width below are measured in it.
  GDI_SelectFont(a->head.dc, ObjDef_Byte(def, ALM_D_TITLE_FONT), nullptr, &h);
  const int lines = UTIL_StringLines(text), width = UTIL_StringWidth(a->head.dc, text);
  GdiRect& t = a->title;
  GdiRect& b = a->body;
  // Codes 0x1x put the title above the body, 0x4x below it, 0x21 to its left and 0x22 to its
  // right. Two lines of 20 pixels above the body move its top down by 41, one pixel being the gap.
  switch (ObjDef_Byte(def, ALM_D_PLACE)) {
    case 0x11: case 0x12: case 0x14:
      t.bottom = static_cast<int16_t>(t.top + lines * h);
      b.top = static_cast<int16_t>(b.top + lines * h + 1);
      break;
    case 0x41: case 0x42: case 0x44:
      t.top = static_cast<int16_t>(t.bottom - lines * h);
      b.bottom = static_cast<int16_t>(b.bottom - lines * h - 1);
      break;
    case 0x21: b.left = t.right = static_cast<int16_t>(t.left + width); break;
    case 0x22: b.right = t.left = static_cast<int16_t>(t.right - width); break;
    case 0x24:
      // The body keeps a square at the left, but at most half the width: of 200 by 60 it keeps 60
      // and the title gets the rest.
      b.right = t.left = static_cast<int16_t>(b.left + std::min((b.right - b.left) / 2, b.bottom - b.top));
      break;
    default: break;
  }
}

// The status area made square for the symbol.
void squareBody(const uint8_t* def, AlmData* a, const GdiRect& limit) {
  GdiRect& b = a->body;
  const int w = b.right - b.left, h = b.bottom - b.top;
  const uint8_t place = (ObjDef_Attr(def) & A_TITLE) ? ObjDef_Byte(def, ALM_D_PLACE) : 0;
  // The shorter side sets the size. A body of 200 by 60 loses a margin of 5 all round and becomes
  // a square of 50. The square stays next to a title beside, above or below it, and is centred
  // otherwise.
  if (w > h) {
    const int k = std::max(h / 12, 4);
    GDI_DeflateRect(&b, k, k);
    const int side = b.bottom - b.top;
    if (place == 0x21 || place == 0x24) b.right = static_cast<int16_t>(b.left + side);
    else if (place == 0x22) b.left = static_cast<int16_t>(b.right - side);
    else b.left = static_cast<int16_t>(b.left + (b.right - b.left - side) / 2), b.right = static_cast<int16_t>(b.left + side);
  } else {
    const int k = std::max(w / 12, 4);
    GDI_DeflateRect(&b, k, k);
    const int side = b.right - b.left;
    if (place >= 0x41 && place <= 0x44) b.bottom = static_cast<int16_t>(b.top + side);
    else if (place >= 0x11 && place <= 0x14) b.top = static_cast<int16_t>(b.bottom - side);
    else b.top = static_cast<int16_t>(b.top + (b.bottom - b.top - side) / 2), b.bottom = static_cast<int16_t>(b.top + side);
  }
  // Keeps the square inside the object, without the pointer strip.
  GDI_IntersectRect(&b, &b, &limit);
}

void clockSymbol(GdiDC* dc, const GdiRect& b, GdiColor pen) {
  // The symbol scales with u, an eighth of the height rounded to the nearest pixel: height 50
  // gives u 6, a face radius of 19 and a centre 25 below the top.
  const int H = b.bottom - b.top, u = (H + 4) / 8, c = b.left + (b.right - b.left) / 2, top = b.top;
  GDI_SetPen(dc, 1, 1, pen);
  GDI_SetFillColor(dc, GDI_NONE);
  GDI_Rectangle(dc, c - u, top, c + u + 1, top + u + 1);
  GDI_Ellipse(dc, c - 3 * u, top, c - 2 * u, top + u);
  GDI_Ellipse(dc, c + 2 * u, top, c + 3 * u, top + u);
  GDI_MoveTo(dc, c - 2 * u, top + u / 2);
  GDI_LineTo(dc, c - u, top + u / 2);
  GDI_MoveTo(dc, c + u, top + u / 2);
  GDI_LineTo(dc, c + 2 * u + 1, top + u / 2);
  const int r = H / 2 - u, cy = top + H / 2;
  GDI_Ellipse(dc, c - r, cy - r, c + r, cy + r);
  GDI_SetFillColor(dc, pen);
  GDI_SetPen(dc, 0, 1, pen);
  GDI_Rectangle(dc, c - 1, cy - 1, c + 2, cy + 2);
}

// The list: which entries the lines show now.
bool refreshList(const uint8_t* def, AlmData* a) {
  const uint16_t grp = ObjDef_Word(def, ALM_D_GROUPS);
  const bool active = activeSource(def);
  const uint16_t mask = active && ObjDef_Byte(def, ALM_D_UNACK_ONLY) ? 1 : 7;
  AlarmAcb* e = active ? ALRM_GetActPtr() : ALRM_GetLogPtr();
  bool changed = false;
  for (int i = 0; i < a->lines; ++i) {
    AlmLine& l = a->line[i];
    // The search result fills this line; once nothing is found, e stays null and the remaining
    // lines are emptied.
    e = e ? ALRM_GetNextAcb(e, grp, mask) : nullptr;
    if (e) {
      // A new entry at the front shifts the others down, so the lines below it differ as well and
      // are redrawn.
      if (l.entry != e || l.seq != e->seq || l.state != e->state) {
        l.entry = e;
        l.seq = e->seq;
        l.state = e->state;
        l.index = static_cast<uint8_t>(e->index);
        l.changed = 1;
        changed = true;
      }
      // Steps past the entry just placed; otherwise the next search would start from the same one.
      e = ALRM_Older(e);
    } else if (l.entry) {
      // The line is marked as changed so that paintLines blanks it. A line that was already empty
      // is left alone and causes no repaint.
      l = AlmLine{nullptr, 0, 0, 0, 1};
      changed = true;
    }
  }
  return changed;
}

void paintLines(const uint8_t* def, AlmData* a) {
  GdiDC* dc = a->head.dc;
  GDI_SelectFont(dc, ObjDef_Byte(def, ALM_D_LIST_FONT), nullptr, nullptr);
  int w = 0, h = 0;
  // The size of one X gives the line pitch and the character width handed to ALM_DrawEntry.
  GDI_GetTextExtent(dc, "X", &w, &h);
  const int oldAlign = GDI_SetTextAlign(dc, GDI_TA_CURRENT);
  GdiRect clip = a->body, previous;
  // One pixel inside the body, so long text or a partly visible last line cannot overwrite the
  // list frame.
  GDI_DeflateRect(&clip, 1, 1);
  GDI_SetClipRect(dc, &clip, &previous);
  for (int i = 0; i < a->lines; ++i) {
    AlmLine& l = a->line[i];
    if (!l.changed) continue;
    l.changed = 0;
    const int y = a->body.top + 2 + i * h;
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, kWhite);
    // Clears the old text first; for a line without an entry this is the whole job.
    GDI_Rectangle(dc, a->body.left + 2, y, a->body.right, y + h);
    if (!l.entry) continue;
    ALM_DrawEntry(dc, def, l.entry, a->body.left + 2, y, w, h, false);
  }
  GDI_SetClipRect(dc, &previous, nullptr);
  GDI_SetTextAlign(dc, oldAlign);
}

}  // namespace

const uint32_t ALM_RecSize = sizeof(AlmData);

// rec->dc must already be set, because titles and list lines are measured on it.
uint32_t ALM_Create(uint8_t* def, ObjData* rec) {
  AlmData* a = reinterpret_cast<AlmData*>(rec);
  const uint32_t attr = ObjDef_Attr(def);
  GdiRect r = objRect(def);
  a->pointerLeft = 0;
  // The pointer takes a strip of 8 pixels on the left if the object's centre is in the left half
  // of the screen, else on the right.
  if (attr & A_POINTER) {
    if ((r.left + r.right) / 2 < VDR_ScreenWidth() / 2) {
      a->pointerLeft = 1;
      r.left = static_cast<int16_t>(r.left + 8);
    } else {
      r.right = static_cast<int16_t>(r.right - 8);
    }
  }
  // The value rectangle is inclusive and leaves out the pointer strip.
  rec->value = {r.left, r.top, static_cast<int16_t>(r.right - 1), static_cast<int16_t>(r.bottom - 1)};
  a->title = {static_cast<int16_t>(r.left + 4), static_cast<int16_t>(r.top + 4), static_cast<int16_t>(r.right - 5),
              static_cast<int16_t>(r.bottom - 5)};
  a->body = r;
  const bool list = listMode(def);
  // A plain status area without a symbol is not divided: its title lies on the status colour.
  if ((attr & A_TITLE) && ((attr & A_CLOCK) || list)) placeTitle(def, a);
  a->lines = 0;
  if (list) {
    GdiRect& b = a->body;
    GDI_DeflateRect(&b, 6, 6);
    if (attr & A_TITLE) {
      const uint8_t place = ObjDef_Byte(def, ALM_D_PLACE);
      if (place >= 0x11 && place <= 0x14) b.top = static_cast<int16_t>(std::max<int>(b.top, a->title.bottom + 1));
    }
    int h = 0;
    GDI_SelectFont(rec->dc, ObjDef_Byte(def, ALM_D_LIST_FONT), nullptr, &h);
    const int height = b.bottom - b.top;
    // A last line counts when at least about two thirds of it fit: height 120 with 18-pixel lines
    // gives 126 / 18 = 7, and the clip in paintLines cuts the rest.
    a->lines = static_cast<uint16_t>(h > 0 && height > 0 ? std::min((height + h / 3) / h, MAX_LINES) : 0);
    // Null entries make the first refreshList see each entry it finds as new.
    for (AlmLine& l : a->line) l = AlmLine{};
  } else if (attr & A_CLOCK) {
    squareBody(def, a, r);
  }
  if (list) {
    const uint16_t face = ObjDef_Word(def, ALM_D_FACE);
    if (ObjDef_Word(def, OD_TYPE) & OT_GRADIENT) {
      const ObjGradientRec g = ObjDef_Gradient(def, face);
      a->fill = g.start;
      a->end = g.end;
    } else {
      a->fill = face;
    }
  } else {
    // Starts with the colour for no matching entries, 2 for active alarms and 6 for the history.
    statusFill(a, activeSource(def) ? 2 : 6);
  }
  a->lastOpen = 1;  // the register must read 0 before a 1 opens the viewer
  a->flash = 0;
  a->enabled = (attr & A_ENABLED) ? 1 : 0;
  rec->state = (attr & OA_VISIBLE) ? OS_VISIBLE : 0;
  // ALM_Signal reports a status that differs from painted. A first status of 0 does not differ,
  // but it is drawn through the flag the static paint sets.
  a->status = a->painted = 0;
  a->repaint = 0;
  // The first unforced check therefore waits the full 15 ticks; a forced update does not.
  a->lastCheck = sysTic;
  // A definition with one of the A_NO_OPEN_LINK bits, the pointer bit among them, gets no open
  // register.
  a->open = !(attr & A_NO_OPEN_LINK) && ObjDef_Word(def, ALM_D_OPEN_LINK)
                ? SYS_LinkReg(ObjDef_Word(def, ALM_D_OPEN_LINK), ObjDef_Byte(def, ALM_D_OPEN_WIDTH))
                : nullptr;
  a->control = ObjDef_Word(def, OD_CTRL) ? SYS_LinkReg(ObjDef_Word(def, OD_CTRL), 16) : nullptr;
  // Where the register decides visibility, this makes the first update that finds the object
  // visible report OBJ_RES_SHOW, even if OS_VISIBLE is already set.
  if (a->control && (ObjDef_Word(def, OD_MASK) & OA_VISIBLE)) rec->state |= OS_TRANSPARENT;
  return sizeof(AlmData);
}

void ALM_Paint(uint8_t* def, ObjData* rec, int parts) {
  AlmData* a = reinterpret_cast<AlmData*>(rec);
  GdiDC* dc = rec->dc;
  const uint32_t attr = ObjDef_Attr(def);
  const bool list = listMode(def);
  const bool gradients = ALRM_Options() & ALRM_OPT_GRADIENTS;
  const GdiColor frame = ObjDef_Word(def, ALM_D_FRAME);
  const GdiRect whole = objRect(def);
  if (parts & OBJ_PART_STATIC) {
    GDI_SetPen(dc, 0, 1, frame);
    GDI_SetFillColor(dc, a->fill);
    if (list && (ObjDef_Word(def, OD_TYPE) & OT_GRADIENT)) {
      const ObjGradientRec g = ObjDef_Gradient(def, ObjDef_Word(def, ALM_D_FACE));
      OBJ_SetGradient(dc, g);
      GDI_GradientRect(dc, g.leadIn, g.leadOut, whole.left, whole.top, whole.right, whole.bottom);
      GDI_SetGradient(dc, 0);
    } else if (!list && gradients) {
      GDI_SetGradient(dc, GradientType);
      GDI_SetEndColor(dc, a->end);
      GDI_GradientRect(dc, LeadInLines, LeadOutLines, whole.left, whole.top, whole.right, whole.bottom);
      GDI_SetGradient(dc, 0);
    } else {
      GDI_Rectangle(dc, whole.left, whole.top, whole.right, whole.bottom);
    }
    GDI_SetPen(dc, 1, 1, frame);
    GDI_SetFillColor(dc, GDI_NONE);
    const GdiRect& v = a->body;
    if (attr & A_POINTER) {
      const int height = whole.bottom - whole.top;
      // The tip sits half of at most 32 pixels down: a height of 100 gives 16, with the two
      // strokes ending at the top and 32 below it.
      const int h = std::min(height, 32) / 2;
      const int edge = a->pointerLeft ? whole.left : whole.right - 1;
      const int inner = a->pointerLeft ? whole.left + 8 : whole.right - 9;
      GDI_MoveTo(dc, edge, whole.top + h);
      GDI_LineTo(dc, inner, whole.top);
      GDI_MoveTo(dc, edge, whole.top + h);
      GDI_LineTo(dc, inner, whole.top + 2 * h);
    } else if (attr & A_OUTLINE) {
      GDI_Rectangle(dc, whole.left, whole.top, whole.right, whole.bottom);
    }
    if (list) {
      GDI_SetPen(dc, 1, 1, frame);
      GDI_SetFillColor(dc, kWhite);
      GDI_Rectangle(dc, v.left, v.top, v.right, v.bottom);
      // The rectangle above has wiped the list, so lines whose entries did not change must be
      // drawn again too.
      for (int i = 0; i < a->lines; ++i) a->line[i].changed = 1;
      a->repaint |= REPAINT_LIST;
    }
    a->repaint |= REPAINT_STATUS;
  }
  // A call for the static part alone ends here and leaves the repaint bits set for the next
  // dynamic one.
  if (!(parts & OBJ_PART_DYNAMIC)) return;
  if (a->repaint & REPAINT_STATUS) {
    a->repaint &= static_cast<uint8_t>(~REPAINT_STATUS);
    GdiRect inner = a->body;
    if (list) {
      if (attr & A_TITLE) {
        GDI_SetPen(dc, 0, 1, GDI_NONE);
        // Covers the old title with the face colour. In the hidden flash phase no text follows, so
        // the title disappears.
        GDI_SetFillColor(dc, ObjDef_Word(def, ALM_D_FACE));
        GDI_Rectangle(dc, a->title.left, a->title.top, a->title.right, a->title.bottom);
      }
    } else {
      // Sets fill, and with gradients the shared globals, for the current status before the area,
      // edge and ink below use them.
      statusFill(a, a->painted);
      GDI_DeflateRect(&inner, 1, 1);
      GDI_SetPen(dc, 0, 1, GDI_NONE);
      GDI_SetFillColor(dc, a->fill);
      if (gradients) {
        GDI_SetGradient(dc, GradientType);
        GDI_SetEndColor(dc, a->end);
        GDI_GradientRect(dc, LeadInLines, LeadOutLines, inner.left, inner.top, inner.right, inner.bottom);
        GDI_SetGradient(dc, 0);
      } else {
        GDI_Rectangle(dc, inner.left, inner.top, inner.right, inner.bottom);
      }
    }
    if (!gradients) {
      GdiColor hi = a->fill, lo = a->fill;
      // When disabled, both shades equal the fill, which paints over a former edge and leaves the
      // area flat.
      if (a->enabled) UTIL_3DShades(0, a->fill, &hi, &lo);
      UTIL_ShadeRect(dc, &whole, hi, lo, (attr & A_OUTLINE) ? 0 : 1);
    }
    if (a->flash == 0) {
      const GdiColor ink = UTIL_IsBright(a->fill) ? kBlack : kWhite;
      if (!list && (attr & A_CLOCK) && a->body.bottom > a->body.top) clockSymbol(dc, a->body, ink);
      if (attr & A_TITLE) {
        if (const void* text = PGM_Text(ObjDef_Dword(def, ALM_D_TITLE))) {
          GDI_SelectFont(dc, ObjDef_Byte(def, ALM_D_TITLE_FONT), nullptr, nullptr);
          GDI_SetTextColor(dc, list ? frame : ink);
          GDI_SetFillColor(dc, GDI_NONE);
          uint8_t place = ObjDef_Byte(def, ALM_D_PLACE);
          // placeTitle has already split the area for the symbol, so the text is simply set as for
          // a title at the left.
          if (place == 0x24 && (attr & A_CLOCK)) place = 0x21;
          GDI_RectTextOut(dc, place, &a->title, text);
        }
      }
    }
  }
  if (list && (a->repaint & REPAINT_LIST)) {
    a->repaint &= static_cast<uint8_t>(~REPAINT_LIST);
    paintLines(def, a);
  }
}

uint16_t ALM_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  AlmData* a = reinterpret_cast<AlmData*>(rec);
  uint16_t r = 0;
  if (code == OBJ_SIG_ACTIVATE) {
    // The order matters: a denied touch leaves before the user timeout is restarted, while a
    // permitted touch on a disabled object still restarts it.
    if (!UserGotAccess(ObjDef_Access(def))) {
      TCH_Beep(BEEP_LONGEST);
      return OBJ_RES_DENIED | OBJ_RES_RELEASE;
    }
    USRMGR_resetTimeout();
    if (!a->enabled) {
      TCH_Beep(BEEP_LONG);
      return OBJ_RES_RELEASE;
    }
    openViewer(&r);
    return r;
  }
  if (code != OBJ_SIG_UPDATE) return 0;
  const bool forced = arg == 1;
  if (forced) r |= OBJ_RES_CHANGED;
  uint32_t attr = ObjDef_Attr(def);
  if (a->control) {
    uint16_t v = 0;
    SYS_ReadReg(&v, a->control, 2);
    const uint16_t mask = ObjDef_Word(def, OD_MASK);
    // The register replaces just the attributes selected by the mask. With attributes 0x0018, mask
    // 0x0008 and register 0 the result is 0x0010: the symbol stays and the object is disabled.
    attr = (attr & ~static_cast<uint32_t>(mask)) | (v & mask);
    const bool shown = rec->state & OS_VISIBLE;
    // Show and hide are reported on a change of state, not on each update.
    if ((attr & OA_VISIBLE) && (!shown || (rec->state & OS_TRANSPARENT))) {
      rec->state = static_cast<uint16_t>((rec->state | OS_VISIBLE) & ~OS_TRANSPARENT);
      r |= OBJ_RES_SHOW | OBJ_RES_CHANGED;
    } else if (!(attr & OA_VISIBLE) && (shown || !(rec->state & OS_TRANSPARENT))) {
      rec->state = static_cast<uint16_t>((rec->state & ~OS_VISIBLE) | OS_TRANSPARENT);
      r |= OBJ_RES_HIDE | OBJ_RES_CHANGED;
    }
    const uint8_t enabled = (attr & A_ENABLED) ? 1 : 0;
    if (enabled != a->enabled) {
      a->enabled = enabled;
      a->repaint |= REPAINT_STATUS;
      r |= OBJ_RES_CHANGED;
    }
  }
  // Without the flash attribute the phase is 0, so switching flashing off in the hidden phase
  // brings title and symbol back.
  const uint8_t phase = (attr & OA_FLASH) ? (sysFlash ? 1 : 0) : 0;
  if (phase != a->flash) {
    a->flash = phase;
    a->repaint |= REPAINT_STATUS;
    r |= OBJ_RES_CHANGED;
  }
  // The 16-bit difference stays right when the tick counter wraps: 5 after 65530 gives 11. The
  // open register lies behind this wait too, so a shorter pulse on it can go unnoticed.
  if (!forced && static_cast<uint16_t>(sysTic - a->lastCheck) < CHECK_TICKS) return r;
  a->lastCheck = sysTic;
  if (listMode(def)) {
    if (refreshList(def, a)) {
      a->repaint |= REPAINT_LIST;
      r |= OBJ_RES_CHANGED;
    }
  } else {
    const uint16_t status = indicatorStatus(def);
    if (status != a->painted) {
      a->painted = a->status = status;
      a->repaint |= REPAINT_STATUS;
      r |= OBJ_RES_CHANGED;
    }
  }
  if (a->open && a->enabled) {
    uint8_t v = 0;
    SYS_ReadReg(&v, a->open, 1);
    // A change to a value other than 0 opens the viewer, so a register that stays at 1 opens it
    // once. While the object is disabled, the register is not read and lastOpen keeps its old
    // value.
    if (v != a->lastOpen) {
      a->lastOpen = v;
      if (v) openViewer(&r);
    }
  }
  return r;
}

void ALM_Destroy(uint8_t*, ObjData*) {}

// Clears the shared gradient; what belongs to one object is in its record and is set up by
// ALM_Create.
void ALM_ResetState() {
  GradientType = 0;
  LeadInLines = LeadOutLines = 0;
}
