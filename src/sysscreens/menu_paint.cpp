// Menu drawing: the system menu window with its lamps and keypad, user menus
// with their title and side legend, rows with live values, the scroll bar,
// the selection bar, the edit cursor and the display test page.
#include <algorithm>
#include <cstring>

#include "core/services/sys_services.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/gdi_grad.h"
#include "graphics/util.h"
#include "graphics/widgets.h"
#include "hmi/objects/types.h"
#include "hmi/pgm.h"
#include "sysscreens/menu_data.h"
#include "sysscreens/sysdraw.h"

namespace {

constexpr GdiColor kBlack = 0x0000, kWindow = 0xC638, kLight = 0xFFDF, kDark = 0x7BEF, kTitleBar = 0x003F,
                   kLit = 0x07E0;
constexpr int kTitleInset = 4, kTitleHeight = 35, kKeyFont = 32, kLampFont = 1;
// Has to equal SYSD_SCROLL_WIDTH: paintScrollBar places the bar this far left of the list edge,
// while SYSD_ScrollBar draws it with its own width. Rows and valueRight give up the same strip.
constexpr int kScrollWidth = 18;
constexpr int kNarrowScreen = 250;
constexpr int kTestPage = 4;
constexpr int kMaxLine = 255;  // value and unit text together

int16_t s16(int v) { return static_cast<int16_t>(v); }

// Fills without an outline by switching the pen off. The DC keeps that pen and the fill colour
// afterwards, so callers set the pen or the text background again before they draw on.
void fillRect(GdiDC* dc, int l, int t, int r, int b, GdiColor c) {
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, c);
  GDI_Rectangle(dc, l, t, r, b);
}

// The built-in menu draws its rows in the title font entry of its definition; a user menu has a
// separate item font. Label and value both go through here, so they stay in one font.
int rowFont(const uint8_t* def, const MenuData* m) {
  return ObjDef_Byte(def, m->builtin ? MD_TITLE_FONT : MD_ITEM_FONT);
}

}  // namespace

// Back chevron at the left of a title: its left edge at x.
void DrawMenuIconLeft(GdiDC* dc, int x, int y, int rowH, GdiColor c) {
  int s = rowH > 8 ? rowH / 4 : 2, cy = y + rowH / 2;
  GDI_SetPen(dc, 1, rowH > 8 ? 2 : 1, c);
  GDI_MoveTo(dc, x + s, cy - s);
  GDI_LineTo(dc, x, cy);
  GDI_LineTo(dc, x + s, cy + s);
}

// Submenu chevron ending at x.
void DrawMenuIconRight(GdiDC* dc, int x, int y, int rowH, GdiColor c) {
  int s = rowH > 8 ? rowH / 4 : 2, cy = y + rowH / 2;
  GDI_SetPen(dc, 1, rowH > 8 ? 2 : 1, c);
  GDI_MoveTo(dc, x - s, cy - s);
  GDI_LineTo(dc, x, cy);
  GDI_LineTo(dc, x - s, cy + s);
}

// Screen-link arrow ending at x.
void DrawPageIconRight(GdiDC* dc, int x, int y, int rowH, GdiColor c) {
  int s = rowH > 8 ? rowH / 4 : 2, cy = y + rowH / 2;
  DrawMenuIconRight(dc, x, y, rowH, c);
  GDI_MoveTo(dc, x - 2 * s - 2, cy);
  GDI_LineTo(dc, x, cy);
}

namespace {

bool extended(const MenuData* m) { return !m->oldFormat; }

// Picks the flat key colour. In an extended definition with OT_GRADIENT, a gradient record and not
// a colour stands at MD_X_KEY, so the word is read as a colour just when that flag is clear.
GdiColor keyFill(const uint8_t* def, const MenuData* m) {
  if (extended(m) && !(ObjDef_Word(def, OD_TYPE) & OT_GRADIENT)) return ObjDef_Word(def, MD_X_KEY);
  return m->fill;
}

// One legend key, raised or pressed.
void DrawKey(GdiDC* dc, const uint8_t* def, const MenuData* m, int k, bool pressed) {
  static const char* const big[MENU_KEYS] = {nullptr, nullptr, nullptr, nullptr, "Esc", "Enter", "1", "2",
                                             "3",     "4",     "5",     "6",     "7",   "8",     "9", "0"};
  using Sym = void (*)(GdiDC*, int, int, int, int, int);
  static const Sym sym[4] = {SymUp, SymLf, SymRt, SymDn};
  GdiRect r = MENU_KeyRect(m, k);
  GDI_SetPen(dc, 1, 2, m->pen);
  if (extended(m) && (ObjDef_Word(def, OD_TYPE) & OT_GRADIENT)) {
    uint32_t at = ObjDef_Word(def, m->stateColours ? MD_X_STATE_KEY : MD_X_KEY);
    ObjGradientRec g = ObjDef_Gradient(def, at);
    OBJ_SetGradient(dc, g);
    GDI_GradientRect(dc, g.leadIn, g.leadOut, r.left, r.top, r.right, r.bottom);
    // The gradient is switched off before the border is drawn, and the border has no fill, so that
    // it does not cover the gradient just painted.
    GDI_SetGradient(dc, 0);
    GDI_SetFillColor(dc, GDI_NONE);
    GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  } else {
    GDI_SetFillColor(dc, keyFill(def, m));
    GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  }
  // Swapping the light and dark edges is the whole difference between a raised and a pressed key.
  UTIL_ShadeRect(dc, &r, pressed ? kDark : kLight, pressed ? kLight : kDark, 1);
  const char* label = nullptr;
  int symbol = -1;
  if (m->builtin) {
    label = big[k];
    if (k < 4) symbol = k;
  } else {
    // Index into sym, so 3 is the down arrow here although it is key 1. -1 means no symbol and -2
    // the Enter arrow, which SymCR draws.
    static const int sideSym[MENU_SIDE_KEYS] = {0, 3, -1, -2};
    symbol = sideSym[k];
    if (k == 2) label = "Esc";
  }
  // The symbol routines take their colour from the DC's pen, so the menu's pen has to be in place
  // before they run.
  GDI_SetPen(dc, 1, 2, m->pen);
  if (label) {
    GDI_SelectFont(dc, kKeyFont, nullptr, nullptr);
    GDI_SetTextColor(dc, m->pen);
    GDI_SetFillColor(dc, GDI_NONE);
    SYSD_Text(dc, 0x24, r, label);
  }
  int w = r.right - r.left, h = r.bottom - r.top;
  if (symbol >= 0) sym[symbol](dc, r.left, r.top, w, h, 2);
  else if (symbol == -2) SymCR(dc, r.left, r.top, w, h);
}

// The lamp is a circle at the left of its box, 4 pixels in from the edges: a box 28 high gives a
// diameter of 20. Clearing ML_PAINT at the end keeps the lamps from being redrawn until the bit is
// set again.
void paintLamps(MenuData* m) {
  GdiDC* dc = m->kc.head.dc;
  bool narrow = VDR_ScreenWidth() < kNarrowScreen;
  const GdiColor lit = narrow ? kBlack : kLit, unlit = narrow ? kLight : kDark;
  const GdiRect* boxes[2] = {&m->okLamp, &m->runLamp};
  const uint8_t bits[2] = {ML_OK, ML_RUN};
  for (int i = 0; i < 2; ++i) {
    const GdiRect& b = *boxes[i];
    int d = b.bottom - b.top - 8;
    int l = b.left + 4, t = b.top + 4;
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, m->lampBits & bits[i] ? lit : unlit);
    GDI_Ellipse(dc, l, t, l + d, t + d);
    if (SYS_fGrayScale) {
      // The ring has the unlit colour, so it shows up on a lit lamp and merges with the fill of an
      // unlit one.
      GDI_SetPen(dc, 1, 1, unlit);
      GDI_SetFillColor(dc, GDI_NONE);
      GDI_Ellipse(dc, l + 1, t + 1, l + d - 1, t + d - 1);
    }
  }
  m->lampBits = static_cast<uint8_t>(m->lampBits & ~ML_PAINT);
}

// Colours of the title while the control register selects state colours.
GdiColor titleFill(const uint8_t* def, const MenuData* m) {
  if (!extended(m)) return m->fill;
  return ObjDef_Word(def, m->stateColours ? MD_X_STATE_TITLE_FILL : MD_X_TITLE_FILL);
}
GdiColor titleInk(const uint8_t* def, const MenuData* m) {
  if (!extended(m)) return m->ink;
  return ObjDef_Word(def, m->stateColours ? MD_X_STATE_TITLE_INK : MD_X_TITLE_INK);
}

// Label of the item that opened the current level, or null.
const void* parentLabel(const MenuData* m) {
  if (m->level == 0) return nullptr;
  int lv = m->level - 1;
  MenuPage page = MENU_Page(m, m->stackMenu[lv]);
  int want = m->stackTop[lv] + m->stackSel[lv];
  if (m->stackSel[lv] < 0) return nullptr;
  if (!(page.kind & MK_VISIBILITY)) return page.item(want).text;
  // A set bit in stackVisible means hidden, hence the inversion. With bit 1 set and want = 1, item
  // 0 counts as 0, item 1 is skipped, and item 2 counts as 1, so its label is returned.
  uint32_t word = ~m->stackVisible[lv];
  for (int i = 0, s = 0; i < page.count; ++i) {
    if (!(word >> i & 1)) continue;
    if (s++ == want) return page.item(i).text;
  }
  return nullptr;
}

// At level 0 the title is the definition's own text, deeper down the label of the item that led
// here. The band is filled and the repaint request cleared before the flash test, so a flashing
// title still erases its old text.
void paintTitle(const uint8_t* def, MenuData* m) {
  GdiDC* dc = m->kc.head.dc;
  const GdiRect& t = m->title;
  fillRect(dc, t.left, t.top, t.right, t.bottom, titleFill(def, m));
  m->repaintTitle = 0;
  if (m->flash) return;
  const void* text = m->level ? parentLabel(m) : PGM_Text(ObjDef_Dword(def, MD_TITLE));
  uint8_t align = ObjDef_Byte(def, MD_TITLE_ALIGN);
  GdiRect r = t;
  GdiColor ink = titleInk(def, m);
  int h = t.bottom - t.top;
  if (m->level && (ObjDef_Attr(def) & MA_CHEVRONS)) {
    // The back chevron stands on the side the text is aligned to, and the text rectangle shrinks
    // by its room. At the left with h = 24 the text starts 16 pixels in.
    if (align & 1) {
      DrawMenuIconRight(dc, t.right - 6, t.top, h, ink);
      r.right = s16(t.right - 6 - h / 2);
    } else {
      DrawMenuIconLeft(dc, t.left + 2, t.top, h, ink);
      r.left = s16(t.left + 4 + h / 2);
    }
  }
  if (!text) return;
  GDI_SelectFont(dc, ObjDef_Byte(def, MD_TITLE_FONT), nullptr, nullptr);
  GDI_SetTextColor(dc, ink);
  GDI_SetFillColor(dc, GDI_NONE);
  // An alignment with neither of the 0x30 bits gets 0x20 added: 0x01 is passed as 0x21, while 0x11
  // goes through unchanged.
  GDI_RectTextOut(dc, (align & 0x30) ? align : align | 0x20, &r, text);
}

void paintScrollBar(MenuData* m, int items) {
  SYSD_ScrollBar(m->kc.head.dc, m->list.right - kScrollWidth, m->list.top, m->list.bottom, m->top, m->rows, items,
                 m->fill, m->pen);
}

// The display test of page 4: colour swatches over the empty list.
void paintTestPattern(MenuData* m) {
  GdiDC* dc = m->kc.head.dc;
  int l = m->list.left, t = m->list.top;
  if (SYS_fGrayScale) {
    for (int i = 0; i < 8; ++i) {
      int x = l + 42 + 33 * i;
      GDI_SetPen(dc, 1, 1, kBlack);
      // On a grey-scale display the eight swatches take the odd colour values 1, 3, 5 up to 15.
      GDI_SetFillColor(dc, static_cast<GdiColor>(1 + 2 * i));
      GDI_Rectangle(dc, x, t + 159, x + 33, t + 192);
    }
    return;
  }
  static const GdiColor top[6] = {0xF820, 0x7820, 0x07E0, 0x03E0, 0x003F, 0x002F};
  static const GdiColor low[3] = {0x0000, 0x7BEF, 0xC638};
  // Six swatches of 33 pixels and three of 66 both span 198, so the two rows line up from l + 61
  // to l + 259.
  for (int i = 0; i < 6; ++i) fillRect(dc, l + 61 + 33 * i, t + 159, l + 94 + 33 * i, t + 192, top[i]);
  for (int i = 0; i < 3; ++i) fillRect(dc, l + 61 + 66 * i, t + 208, l + 127 + 66 * i, t + 241, low[i]);
}

// Counts up to the first character code of 3 or less, not just 0, and stops at UTIL_WORD_STR_MAX
// if there is none. A null text counts as empty.
int textChars(const void* text, bool wide) {
  if (!text) return 0;
  int n = 0;
  if (wide) {
    const uint8_t* p = static_cast<const uint8_t*>(text);
    while (n < UTIL_WORD_STR_MAX && UTIL_GetWord(p + 2 * n) > 3) ++n;
  } else {
    const char* p = static_cast<const char*>(text);
    while (n < UTIL_WORD_STR_MAX && static_cast<uint8_t>(p[n]) > 3) ++n;
  }
  return n;
}

// One line of up to 255 characters, 8- or 16-bit.
struct Line {
  uint16_t w[kMaxLine + 1];
  char b[kMaxLine + 1];
  bool wide;
  int n;
};

// Needs line.n set before the first call. Characters beyond kMaxLine are dropped, and both
// terminators are written on each call, even for a count of 0, so the line can be drawn after any
// append.
void append(Line& line, const void* text, bool wide, int count) {
  for (int i = 0; i < count && line.n < kMaxLine; ++i, ++line.n) {
    uint16_t c = wide ? UTIL_GetWord(static_cast<const uint8_t*>(text) + 2 * i)
                      : static_cast<uint8_t>(static_cast<const char*>(text)[i]);
    line.w[line.n] = c;
    line.b[line.n] = static_cast<char>(c);
  }
  line.w[line.n] = 0;
  line.b[line.n] = 0;
}

// Measures in the font selected in the DC, so the row font must be selected first.
int lineWidth(GdiDC* dc, const Line& line) {
  int w = 0, h = 0;
  if (line.wide) GDI_WordTextExtent(dc, line.w, &w, &h);
  else GDI_ByteTextExtent(dc, line.b, &w, &h);
  return w;
}

void lineOut(GdiDC* dc, int x, int y, const Line& line) {
  if (line.wide) GDI_WordTextOut(dc, x, y, line.w);
  else GDI_ByteTextOut(dc, x, y, line.b);
}

// While a field is being edited no row counts as selected, because paintValue marks the edited
// value itself. A user menu also needs barShown; the built-in menu does not.
bool rowSelected(const MenuData* m, int r, const MenuItem& it) {
  return r == m->sel && (it.flags & SMI_SELECTABLE) && (m->builtin || m->barShown) && m->editItem < 0;
}

// Value of item i on row r; false when value and unit exceed a line.
bool paintValue(const uint8_t* def, MenuData* m, int r, int i, const MenuItem& it, bool inverted) {
  GdiDC* dc = m->kc.head.dc;
  const uint8_t* f = it.field;
  bool editing = i == m->editItem;
  const FldDesc& ed = m->kc.fld;
  // Enumeration texts of a user menu are 16-bit when the program is Unicode; the other values are
  // 8-bit. One 16-bit part makes the whole line wide.
  bool wideValue = (f[SMF_TYPE] & 0x1F) == FLD_ENUM && !m->builtin && PGM_UnicodePresent;
  const void* units = MENU_Units(it);
  int valueChars = textChars(m->text[i], wideValue);
  int unitChars = textChars(units, PGM_UnicodePresent);
  if (valueChars + unitChars > kMaxLine) return false;
  Line line;
  line.n = 0;
  line.wide = wideValue || (units && PGM_UnicodePresent);
  append(line, m->text[i], wideValue, valueChars);
  if (units) append(line, units, PGM_UnicodePresent, unitChars);
  GDI_SelectFont(dc, rowFont(def, m), nullptr, nullptr);
  int w = lineWidth(dc, line);
  int y = m->rowY + r * m->rowH, bottom = y + m->rowH;
  int align = f[SMF_FLAGS] & 3;
  // The band covers the wider of the old and new text. If 40 pixels were painted and the new value
  // needs 30, 40 are cleared, so no digits of the old value remain.
  int band = std::max<int>(w, m->painted[i]);
  GdiColor ink = inverted ? m->fill : m->ink, back = inverted ? m->ink : m->fill;
  int x;
  if (align == 0) {
    x = m->valueRight;
    fillRect(dc, x - band + 1, y, x + 1, bottom, back);
    GDI_SetTextAlign(dc, GDI_TA_RIGHT);
  } else {
    int maxW = dc->font.maxWidth;
    // The column counts widest characters from 8 pixels inside the list: column 10 at a maximum
    // width of 12 gives list.left + 128. Centred values sit midway between that point and
    // valueRight.
    x = m->list.left + 8 + f[SMF_COLUMN] * maxW;
    if (align == 2) {
      x = (x + m->valueRight) / 2;
      fillRect(dc, x - band / 2 - 1, y, x + band / 2 + 1, bottom, back);
      GDI_SetTextAlign(dc, GDI_TA_CENTER);
    } else {
      fillRect(dc, x, y, x + band, bottom, back);
      GDI_SetTextAlign(dc, GDI_TA_LEFT);
    }
  }
  m->painted[i] = static_cast<int16_t>(w);
  m->changed[i] = 0;
  // In the blank phase of flashing the band is erased and the item counts as painted, but no text
  // is drawn.
  if (m->flash) return true;
  GDI_SetTextColor(dc, ink);
  GDI_SetFillColor(dc, back);
  // A selected or typed-in field is shown with ink and background swapped; in the cursor and item
  // states the caret is set up before the text goes out and ended after it.
  if (editing && (ed.state == FLDS_SELECTED || ed.state == FLDS_TYPING)) {
    GDI_SetTextColor(dc, back);
    GDI_SetFillColor(dc, ink);
  } else if (editing && (ed.state == FLDS_CURSOR || ed.state == FLDS_ITEM)) {
    KPAD_CaretBegin(dc, ed.cursor, m->kc.caretWidth, line.n, align == 0);
  }
  lineOut(dc, x, y, line);
  KPAD_CaretEnd(dc);
  GDI_SetTextAlign(dc, GDI_TA_LEFT);
  return true;
}

// Row r: label and value; false ends the pass.
bool paintRow(const uint8_t* def, MenuData* m, const MenuPage& page, int r) {
  GdiDC* dc = m->kc.head.dc;
  int i = MENU_ItemAt(m, m->top + r);
  int y = m->rowY + r * m->rowH;
  int right = m->list.right - (MENU_Shown(m, page) > m->rows ? kScrollWidth : 0);
  fillRect(dc, m->rowX, y, right, y + m->rowH, m->fill);
  if (i < 0) return true;
  MenuItem it = page.item(i);
  bool sel = rowSelected(m, r, it);
  // With MK_FULL_BAR on a user page the selection fills the row and inverts the value too;
  // otherwise just the label text is inverted.
  bool fullBar = sel && (page.kind & MK_FULL_BAR) && page.user;
  if (fullBar) fillRect(dc, m->rowX, y, right, y + m->rowH, m->ink);
  GDI_SelectFont(dc, rowFont(def, m), nullptr, nullptr);
  if (!m->flash && it.text) {
    GDI_SetTextColor(dc, sel ? m->fill : m->ink);
    GDI_SetFillColor(dc, sel ? m->ink : (fullBar ? GDI_NONE : m->fill));
    if (!page.user) {
      // Built-in labels are cut to 63 characters and copied, which gives the byte text output a 0
      // terminator even where the label ends in another code up to 3.
      char label[64];
      int n = std::min(textChars(it.text, false), 63);
      std::memcpy(label, it.text, static_cast<size_t>(n));
      label[n] = 0;
      GDI_SetTextAlign(dc, GDI_TA_LEFT);
      GDI_ByteTextOut(dc, m->rowX + 3, y, label);
    } else {
      int x = m->rowX + 2;
      if (it.flags & SMI_CENTRE) {
        GDI_SetTextAlign(dc, GDI_TA_CENTER);
        x = (m->rowX + m->valueRight) / 2;
      } else if (it.flags & SMI_RIGHT) {
        GDI_SetTextAlign(dc, GDI_TA_RIGHT);
        x = m->valueRight;
      } else {
        GDI_SetTextAlign(dc, GDI_TA_LEFT);
      }
      GDI_TextOut(dc, x, y, it.text);
      GDI_SetTextAlign(dc, GDI_TA_LEFT);
    }
  }
  if (page.user && (ObjDef_Attr(def) & MA_CHEVRONS) && !m->flash) {
    GdiColor c = sel || fullBar ? m->fill : m->ink;
    // The icon sits opposite the label: near the left edge for a right-aligned label, otherwise
    // ending at valueRight.
    int x = (it.flags & SMI_RIGHT) ? m->rowX + (it.flags & SMI_LINK ? 6 : 8) : m->valueRight;
    if (it.flags & SMI_LINK) DrawMenuIconRight(dc, x, y, m->rowH, c);
    else if (it.flags & SMI_SCREEN) DrawPageIconRight(dc, x, y, m->rowH, c);
  }
  // The row has just been cleared, so no old value width is left for paintValue to erase.
  m->painted[i] = 0;
  if (it.field) return paintValue(def, m, r, i, it, fullBar);
  m->changed[i] = 0;
  return true;
}

// valueRight has to be set before the rows, which place values, labels and icons by it. With
// list.right 300 it is 298, or 280 when the items outnumber the rows and the scroll bar takes its
// strip. User pages are clipped to the list, and the former clip is put back at the end.
void paintRows(const uint8_t* def, MenuData* m, const MenuPage& page) {
  GdiDC* dc = m->kc.head.dc;
  GdiRect prev{}, clip = m->list;
  if (page.user) GDI_SetClipRect(dc, &clip, &prev);
  fillRect(dc, m->list.left, m->list.top, m->list.right, m->list.bottom, m->fill);
  int shown = MENU_Shown(m, page);
  m->valueRight = static_cast<int16_t>(m->list.right - 2 - (shown > m->rows ? kScrollWidth : 0));
  if (shown > m->rows) paintScrollBar(m, shown);
  m->repaintAll = 0;
  m->lastSel = m->sel;
  for (int i = 0; i < MENU_ITEMS; ++i) m->changed[i] = 0;
  for (int r = 0; r < m->rows; ++r)
    if (!paintRow(def, m, page, r)) break;
  // Comes after the rows, because each row clears its own background and would wipe out the
  // swatches.
  if (m->builtin && m->menu == kTestPage) paintTestPattern(m);
  if (page.user) GDI_SetClipRect(dc, &prev, nullptr);
}

}  // namespace

// Draws the fixed parts and leaves requests behind: repaintAll, and repaintTitle or ML_PAINT, make
// the next MENU_PaintChanges fill in the title or lamps and the rows. A hand-over page gets no
// frame.
void MENU_PaintFrame(const uint8_t* def, MenuData* m) {
  GdiDC* dc = m->kc.head.dc;
  const GdiRect& box = m->kc.boxRect;
  // The keys below are drawn raised, so a key still held differs from drawnKey and is shown
  // pressed by the next MENU_PaintChanges.
  m->drawnKey = -1;
  m->repaintAll = 1;
  if (m->builtin) {
    MenuPage page = MENU_Page(m, m->menu);
    if (page.valid && page.handover()) return;
    GDI_SetPen(dc, 1, 1, kBlack);
    GDI_SetFillColor(dc, kWindow);
    GDI_Rectangle(dc, box.left, box.top, box.right, box.bottom);
    UTIL_ShadeRect(dc, &box, kLight, kDark, 1);
    GdiRect bar{s16(box.left + kTitleInset), s16(box.top + kTitleInset), s16(box.right - kTitleInset),
                s16(box.top + kTitleInset + kTitleHeight)};
    fillRect(dc, bar.left, bar.top, bar.right, bar.bottom, kTitleBar);
    GDI_SelectFont(dc, kKeyFont, nullptr, nullptr);
    GDI_SetTextColor(dc, kLight);
    GDI_SetFillColor(dc, GDI_NONE);
    SYSD_Text(dc, 0x24, bar, "System Menu");
    GDI_SelectFont(dc, kLampFont, nullptr, nullptr);
    GDI_SetTextColor(dc, kBlack);
    GDI_SetTextAlign(dc, GDI_TA_RIGHT);
    const GdiRect* lamps[2] = {&m->okLamp, &m->runLamp};
    const char* names[2] = {"OK", "RUN"};
    for (int i = 0; i < 2; ++i) {
      UTIL_3DEtch(dc, *lamps[i], kLight, kDark);
      GDI_ByteTextOut(dc, lamps[i]->right - 6, lamps[i]->top + 4, names[i]);
    }
    GDI_SetTextAlign(dc, GDI_TA_LEFT);
    m->lampBits |= ML_PAINT;
  } else {
    if (ObjDef_Attr(def) & MA_FRAME) GDI_SetPen(dc, 1, 1, m->pen);
    else GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, m->fill);
    GDI_Rectangle(dc, box.left, box.top, box.right, box.bottom);
    if (ObjDef_Attr(def) & MA_FRAME) {
      GDI_SetPen(dc, 1, 1, m->pen);
      GDI_MoveTo(dc, m->list.right, box.top);
      GDI_LineTo(dc, m->list.right, box.bottom - 1);
    }
    m->repaintTitle = 1;
  }
  for (int k = 0; k < MENU_KeyCount(m); ++k) DrawKey(dc, def, m, k, false);
}

// Brings the screen up to date with the least drawing: the key that changed, title and lamps on
// request, then either the full list or just the rows affected by a moved selection and changed
// values.
void MENU_PaintChanges(const uint8_t* def, MenuData* m) {
  MenuPage page = MENU_Page(m, m->menu);
  if (!page.valid || page.handover()) return;
  GdiDC* dc = m->kc.head.dc;
  int pressed = m->held ? m->heldKey : -1;
  if (pressed != m->drawnKey) {
    if (m->drawnKey >= 0) DrawKey(dc, def, m, m->drawnKey, false);
    if (pressed >= 0) DrawKey(dc, def, m, pressed, true);
    m->drawnKey = static_cast<int8_t>(pressed);
  }
  if (!m->builtin && (ObjDef_Attr(def) & MA_TITLE) && (m->repaintTitle || m->repaintAll)) paintTitle(def, m);
  if (m->builtin && (m->lampBits & ML_PAINT)) paintLamps(m);
  if (m->repaintAll) {
    paintRows(def, m, page);
    return;
  }
  // A moved selection needs two rows: the one losing the bar and the one gaining it. The range
  // checks cover a selection of -1 and an old one outside the window.
  if (m->lastSel != m->sel) {
    int was = m->lastSel;
    m->lastSel = m->sel;
    if (was >= 0 && was < m->rows && !paintRow(def, m, page, was)) return;
    if (m->sel >= 0 && m->sel < m->rows && !paintRow(def, m, page, m->sel)) return;
  }
  for (int r = 0; r < m->rows; ++r) {
    int i = MENU_ItemAt(m, m->top + r);
    if (i < 0) break;
    if (!m->changed[i]) continue;
    MenuItem it = page.item(i);
    if (!it.field) {
      m->changed[i] = 0;
      continue;
    }
    // Must be the same test as in paintRow, or an updated value would be drawn in the wrong
    // colours on a full selection bar.
    bool fullBar = rowSelected(m, r, it) && (page.kind & MK_FULL_BAR) && page.user;
    if (!paintValue(def, m, r, i, it, fullBar)) return;
  }
}
