// Screen-object type MENU: the built-in system menu and user menus. One engine
// walks a menu's pages, keeps their values live, edits fields in place or
// through the keypads, and climbs back through the pages it opened.
#include "sysscreens/menu.h"

#include <algorithm>
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/regs/sys_reg.h"
#include "core/services/sys_services.h"
#include "core/services/tic_step.h"
#include "core/tables/nvram.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_font.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "sysscreens/menu_data.h"
#include "sysscreens/usrmgr.h"

namespace {

MenuData* pThisData;  // the built-in menu created last

// Counts of sysTic: field values are re-read once 15 have passed, and a held arrow key waits 100
// before its first repeat, then 10 between repeats.
constexpr uint16_t kRefreshTicks = 15, kFirstRepeat = 100, kNextRepeat = 10;
constexpr int kMorphKeypad = 13, kMorphKeyboard = 28;
constexpr uint8_t kUp = 30, kDown = 31, kLeft = 28, kRight = 29, kEsc = 27, kEnter = 13;
constexpr int kPlaceholder = 1;  // register every item link points at before its field
constexpr uint32_t kScreenRegisterFrom = 1025;  // a screen-link target from here on names a register

struct KeyDef {
  int16_t x, y, w, h;
  uint8_t code;
};
// Built-in keypad, from the list rectangle's top-left corner.
constexpr KeyDef kKeys[MENU_KEYS] = {
    {402, 4, 53, 48, kUp},      {343, 31, 53, 48, kLeft},    {461, 31, 53, 48, kRight},   {402, 58, 53, 48, kDown},
    {343, 112, 53, 48, kEsc},   {402, 112, 112, 48, kEnter}, {343, 166, 53, 48, 17},      {402, 166, 53, 48, 18},
    {461, 166, 53, 48, 19},     {343, 220, 53, 48, 20},      {402, 220, 53, 48, 21},      {461, 220, 53, 48, 22},
    {343, 274, 53, 48, 23},     {402, 274, 53, 48, 24},      {461, 274, 53, 48, 25},      {402, 328, 53, 48, 16}};
// User-menu side legend, stacked up from the list bottom.
constexpr uint8_t kSideCodes[MENU_SIDE_KEYS] = {kUp, kDown, kEsc, kEnter};
constexpr int kSideSize = 53, kSideStep = 55, kSideGap = 5;

// Offsets into vkt_pgm are checked against this length, so it is capped at NV_SCREEN_BOUND even
// when the header claims more.
uint32_t programLength() { return std::min(NvHdr_Length(vkt_pgm_bl), NV_SCREEN_BOUND); }

int16_t s16(int v) { return static_cast<int16_t>(v); }

bool selectable(const MenuItem& it) { return it.flags & SMI_SELECTABLE; }

uint8_t fieldType(const uint8_t* f) { return f[SMF_TYPE] & 0x1F; }

int fontHeight(GdiDC* dc, int font) {
  int w = 0, h = 0;
  GDI_SelectFont(dc, font, &w, &h);
  return h;
}

// ---- pages ----

MenuPage builtinPage(uint16_t n) {
  // A number past either limit, or an empty table slot, gives a page that is not valid. On a
  // hand-over page the count field holds the object number that update passes to OBJM_MorfObj, so
  // it must not be clamped to the item limit.
  MenuPage p;
  if (n >= nSystemMenus || n >= SYS_MENU_PAGES || !pSystemMenu[n]) return p;
  p.valid = true;
  p.sys = static_cast<const SysMenuPage*>(pSystemMenu[n]);
  p.kind = p.sys->kind;
  p.count = p.kind == SMP_HANDOVER ? p.sys->count : std::min<uint16_t>(p.sys->count, MENU_ITEMS);
  return p;
}

MenuPage userPage(uint16_t n) {
  MenuPage p;
  p.user = true;
  // pPGM_Menus is a table of 4-byte offsets indexed by menu number, so menu 3 is looked up 12
  // bytes into it. The offset leads to a kind word, a count word, the 12-byte items and, with
  // MK_VISIBILITY, a register address after them.
  uint32_t length = programLength();
  if (!pPGM_Menus) return p;
  // The sum is done in 64 bits so that a large menu number cannot wrap round and pass the length
  // check.
  uint64_t entry = static_cast<uint64_t>(pPGM_Menus - vkt_pgm) + 4ull * n;
  if (entry + 4 > length) return p;
  uint32_t off = UTIL_GetDword(vkt_pgm + entry);
  // The first test must come before the subtraction, which is unsigned and would wrap for an
  // offset beyond the end.
  if (off > length || length - off < 4) return p;
  p.valid = true;
  p.bytes = vkt_pgm + off;
  p.kind = UTIL_GetWord(p.bytes);
  uint16_t count = UTIL_GetWord(p.bytes + 2);
  if (p.kind == SMP_HANDOVER) {
    p.count = count;
    return p;
  }
  // Only the items present in the program count, at most 25 of them.
  uint32_t room = (length - off - 4) / 12;
  // With 100 bytes left from the page start, (100 - 4) / 12 leaves room for 8 items, so a count of
  // 20 is cut to 8.
  p.count = static_cast<uint16_t>(std::min<uint32_t>({count, MENU_ITEMS, room}));
  if (p.kind & MK_VISIBILITY) {
    uint32_t at = off + 4 + 12u * p.count;
    // When the address does not fit in the program it becomes 0, which updateVisible takes as no
    // register, and the page then lists no items.
    p.visibility = at + 4 <= length ? UTIL_GetDword(vkt_pgm + at) : 0;
  }
  return p;
}

// ---- items and visibility ----

int itemOf(const MenuData* m, int shownIndex) {
  // Three indexes are in play: a screen row, a position in the list of shown items (top plus row),
  // and the item number on the page, kept in vis. The selection is a row, while text, link and
  // cache are indexed by item number.
  if (shownIndex < 0 || shownIndex >= m->visCount) return -1;
  return m->vis[shownIndex];
}

// Item under row r, or -1.
int itemAtRow(const MenuData* m, int r) { return r < 0 ? -1 : itemOf(m, m->top + r); }

// Reads the visibility register and lists the items whose bit is set.
void updateVisible(const MenuPage& page, MenuData* m) {
  // The word stays 0 when the page has no register or the read fails, so such a page shows
  // nothing.
  uint32_t word = 0;
  uint8_t b[4] = {};
  if (page.visibility) {
    uint32_t a = page.visibility;
    if (PlcReg_Get(b, a, 32)) word = UTIL_GetDword(b);
  }
  // Stored inverted. update keeps the previous value and compares it with this one to notice that
  // the set of shown items changed.
  m->visibleWord = ~word;
  // With four items and a word of binary 1011, vis becomes 0, 1, 3, -1 and visCount 3. The closing
  // -1 means vis needs one entry more than MENU_ITEMS.
  m->visCount = 0;
  for (int i = 0; i < page.count && i < MENU_ITEMS; ++i)
    if (word >> i & 1) m->vis[m->visCount++] = static_cast<int16_t>(i);
  m->vis[m->visCount] = -1;
}

void listAll(const MenuPage& page, MenuData* m) {
  m->visCount = static_cast<uint8_t>(page.handover() ? 0 : page.count);
  for (int i = 0; i < m->visCount; ++i) m->vis[i] = static_cast<int16_t>(i);
  m->vis[m->visCount] = -1;
}

// ---- values ----

// Fills a descriptor from a field record; its text goes to buffer.
void fillDesc(const MenuData* m, FldDesc* d, const uint8_t* f, char* buffer) {
  // The numeric limits are copied raw, as two dwords and two doubles, and the type decides which
  // pair counts. The descriptor does not own its text: it points at the buffer passed in, which
  // must outlive it.
  std::memset(d, 0, sizeof *d);
  d->type = fieldType(f);
  d->flags = f[SMF_FLAGS];
  uint8_t length = f[SMF_LENGTH];
  d->decimals = f[SMF_DECIMALS];
  d->len = length;
  if (d->type == FLD_REAL || d->type == FLD_REAL_EXP || d->type == FLD_LREAL) {
    // The record's length covers both sides of the decimal point: length 8 with 2 decimals gives
    // len 6. Without the clamp, 10 decimals in a length of 8 would wrap len to 254 instead of
    // leaving 0.
    d->decimals = std::min(d->decimals, length);
    d->len = static_cast<uint8_t>(length - d->decimals);
  }
  d->min = UTIL_GetDword(f + SMF_MIN);
  d->max = UTIL_GetDword(f + SMF_MAX);
  d->lmin = UTIL_GetDouble(f + SMF_LMIN);
  d->lmax = UTIL_GetDouble(f + SMF_LMAX);
  d->text = buffer;
  d->textSize = MENU_TEXT;
  d->textLen = length;
  // For an enumeration the minimum is no limit but the number of its text table. A built-in number
  // beyond SYS_ENUMS gives a null table.
  if (d->type == FLD_ENUM) {
    if (m->builtin) {
      d->table = d->min < SYS_ENUMS ? pSystemEnum[d->min] : nullptr;
    } else {
      d->table = FLD_EnumTable(d->min);
      d->wide = PGM_UnicodePresent;
    }
  }
}

// Loads a text field from its register: control characters become spaces, a
// NUL after the first character ends it, trailing spaces go in trim mode.
// Returns 32 when a character changed.
int LoadLitBuf(const RCB* link, FldDesc* d, int trim) {
  uint8_t raw[256] = {};
  // At most 255 characters are taken, which leaves room for the closing NUL in out. The target
  // buffer must hold the text plus that NUL.
  int n = std::min<int>(d->len, 255);
  SYS_ReadReg(raw, link, static_cast<uint32_t>(n));
  char out[256];
  int k = 0;
  for (; k < n; ++k) {
    uint8_t c = raw[k];
    // A NUL in first place does not end the text but turns into a space: the bytes A, B, NUL, C
    // give "AB", while NUL, A, B give " AB".
    if (c == 0 && k > 0) break;
    out[k] = c < 32 ? ' ' : static_cast<char>(c);
  }
  if (trim)
    while (k > 0 && out[k - 1] == ' ') --k;
  out[k] = 0;
  // The comparison includes the closing NUL, so a text that only got shorter, such as "ABC" to
  // "AB", still counts as changed.
  int changed = std::strncmp(d->text, out, static_cast<size_t>(k) + 1) != 0 ? 32 : 0;
  std::memcpy(d->text, out, static_cast<size_t>(k) + 1);
  return changed;
}

void readTime(const RCB* link, uint16_t* w) {
  uint8_t b[6] = {};
  SYS_ReadReg(b, link, 6);
  for (int i = 0; i < 3; ++i) w[i] = UTIL_GetWord(b + 2 * i);
}

// Formats an item's value from the cache (startEdit 1 opens an edit).
void formatCached(MenuData* m, FldDesc* d, int i, int startEdit, const uint16_t* words) {
  // Text and time do not use the cache: the text is already in the descriptor's buffer, and the
  // time comes in as three words. Types without a case of their own are formatted as plain
  // numbers.
  switch (d->type) {
    case FLD_REAL: case FLD_REAL_EXP: FLD_FloatUpdate(d, m->cache[i], startEdit); break;
    case FLD_LREAL: FLD_LrealUpdate(d, m->lcache[i], startEdit); break;
    case FLD_ENUM: FLD_EnumUpdate(d, m->cache[i], startEdit); break;
    case FLD_IP: FLD_IPUpdate(d, m->cache[i], startEdit); break;
    case MENU_FLD_BAR: FLD_BarUpdate(d, m->cache[i], startEdit); break;
    case FLD_TIME: FLD_TimeUpdate(d, words, startEdit); break;
    case FLD_TEXT: FLD_LitUpdate(d, startEdit); break;
    default: FLD_NumUpdate(d, m->cache[i], startEdit); break;
  }
}

// Re-reads item i and formats it; true when its text changed.
bool refreshItem(MenuData* m, int i, bool first) {
  // The raw value is compared with the cached one first, so an unchanged register costs no
  // formatting. With first set that shortcut is skipped and the item is formatted again. The
  // item's link must already point at the register of the current page's item.
  MenuPage page = MENU_Page(m, m->menu);
  MenuItem it = page.item(i);
  if (!it.field) return false;
  // fd is a scratch descriptor overwritten on each call. A running edit keeps its own state in
  // kc.fld, which must not be used here.
  FldDesc& d = m->fd;
  char* text = m->text[i];
  char before[MENU_TEXT];
  std::memcpy(before, text, sizeof before);
  fillDesc(m, &d, it.field, text);
  uint16_t words[3] = {};
  switch (d.type) {
    case FLD_TEXT:
      if (!LoadLitBuf(m->link[i], &d, 1) && !first) return false;
      break;
    // Times have no cache entry, so they are formatted on each refresh and the comparison of the
    // old and new text decides.
    case FLD_TIME: readTime(m->link[i], words); break;
    case FLD_LREAL: {
      uint8_t b[8] = {};
      SYS_ReadReg(b, m->link[i], 8);
      double v = UTIL_GetDouble(b);
      // Comparing the bytes rather than the numbers lets a stored NaN equal itself. With == it
      // would look changed on each refresh.
      if (!first && std::memcmp(&v, &m->lcache[i], 8) == 0) return false;
      m->lcache[i] = v;
      break;
    }
    default: {
      uint8_t b[4] = {};
      SYS_ReadReg(b, m->link[i], 4);
      uint32_t v = UTIL_GetDword(b);
      if (!first && v == m->cache[i]) return false;
      m->cache[i] = v;
      break;
    }
  }
  formatCached(m, &d, i, 0, words);
  return first || std::memcmp(before, text, sizeof before) != 0;
}

// ---- template ----

// Re-points the item links and formats every shown item of the current page.
void CreateMenuTemplate(uint8_t* def, MenuData* m) {
  (void)def;
  // Callers set sel to -1 beforehand to have the first selectable item picked. Any edit state and
  // scroll position are dropped here, so a caller that wants the old position back must restore it
  // afterwards, as escape does.
  m->editItem = -1;
  m->kc.fld.state = FLDS_DISPLAY;
  m->top = 0;
  m->repaintAll = 1;
  MenuPage page = MENU_Page(m, m->menu);
  if (page.user && (page.kind & MK_VISIBILITY) && !page.handover()) {
    updateVisible(page, m);
    if (m->visCount == 0) m->sel = -1;
  } else {
    listAll(page, m);
  }
  if (!page.valid || page.handover()) {
    // A hand-over page has no items to link or format. Its list stays empty and update opens the
    // object it names.
    m->visCount = 0;
    m->vis[0] = -1;
    m->lastSel = -1;
    return;
  }
  for (int s = 0; s < m->visCount; ++s) {
    int i = m->vis[s];
    if (i < 0 || i >= MENU_ITEMS) continue;
    MenuItem it = page.item(i);
    if (it.field) {
      uint8_t t = fieldType(it.field);
      uint32_t width = it.field[SMF_WIDTH];
      // A text field is linked by its character length instead of the width byte: length 20 (0x14)
      // gives 0xD4.
      if (t == FLD_UNSIGNED || t == FLD_HEX) width |= 0x40;
      else if (t == FLD_TEXT) width = it.field[SMF_LENGTH] | 0xC0u;
      SYS_ChgLink(m->link[i], UTIL_GetWord(it.field + SMF_REGISTER), width);
    } else if (page.user) {
      // When a screen link's target is 1025 or more, enter reads the screen number through this
      // link. Other user items without a field go back to the placeholder, so their link no longer
      // points at a register of the page shown before.
      if ((it.flags & SMI_SCREEN) && it.target >= kScreenRegisterFrom) SYS_ChgLink(m->link[i], it.target, 0x50);
      else SYS_ChgLink(m->link[i], kPlaceholder, 0x50);
    }
  }
  // Needs the links set above, since refreshItem reads the registers through them.
  for (int s = 0; s < m->visCount; ++s) {
    int i = m->vis[s];
    if (i < 0 || i >= MENU_ITEMS) continue;
    MenuItem it = page.item(i);
    // top is 0 here, so the position in the shown list is also the row.
    if (m->sel < 0 && selectable(it)) m->sel = static_cast<int16_t>(s);
    m->text[i][0] = 0;
    m->painted[i] = 0;
    m->changed[i] = 1;
    if (it.field) refreshItem(m, i, true);
  }
  // The first selectable item may lie below the visible rows: with 5 rows and that item at
  // position 7, nothing is selected until the user scrolls.
  if (m->sel >= m->rows) m->sel = -1;
  m->lastSel = -1;
}

// ---- navigation ----

void push(MenuData* m) {
  // The caller must have checked that level is below MENU_LEVELS. enter uses this for submenus and
  // startEdit for keypads, so that escape can undo either in the same way.
  m->stackMenu[m->level] = m->menu;
  m->stackSel[m->level] = m->sel;
  m->stackTop[m->level] = m->top;
  m->stackVisible[m->level] = m->visibleWord;
  ++m->level;
}

void writeDword(RCB* link, uint32_t v);

void writeSelect(MenuData* m) {
  // The register holds the page relative to the first one: base 10 and menu 12 write 2. Without
  // this, update would find the old number in the register and jump back to that page.
  if (m->select) writeDword(m->select, static_cast<uint32_t>(m->menu - m->base));
}

uint16_t escape(uint8_t* def, MenuData* m) {
  if (m->level > 0) {
    --m->level;
    m->menu = m->stackMenu[m->level];
    // The template must be built before the saved position is restored, because it sets top to 0
    // and chooses a selection of its own.
    m->sel = -1;
    CreateMenuTemplate(def, m);
    int shown = m->visCount;
    // Fewer items may be shown now than when the page was left: a saved top of 6 with 4 items
    // shown becomes 3. A saved row that no longer holds an item clears the selection.
    m->top = static_cast<uint8_t>(std::min<int>(m->stackTop[m->level], std::max(shown - 1, 0)));
    m->sel = m->stackSel[m->level];
    if (m->sel >= m->rows || itemAtRow(m, m->sel) < 0) m->sel = -1;
    if (!m->builtin) writeSelect(m);
    return OBJ_RES_CHANGED;
  }
  if (m->builtin) {
    SYS_WriteSys(SR_SYSTEM_SCREEN, 0);
    return OBJ_RES_CHANGED;
  }
  // A user menu at its top level: a touch on "Esc" acts on its release.
  if (m->keyFromTouch) {
    // Only prepares the exit. release sees the flag when the finger lifts from the same key and
    // returns the result that leaves the menu.
    m->escArmed = 1;
    m->barShown = 0;
    m->repaintAll = 1;
    return OBJ_RES_CHANGED;
  }
  if (ObjDef_Attr(def) & MA_BAR_SHOWN) return OBJ_RES_CHANGED | OBJ_RES_BACK;
  m->barShown = 0;
  m->repaintAll = 1;
  return OBJ_RES_CHANGED;
}

// Without a selection Up starts on row 0 and Down on the last row, each
// taking that row when it is selectable.
uint16_t moveUp(MenuData* m) {
  const MenuPage page = MENU_Page(m, m->menu);
  // Pretending to stand on row 1 makes the search begin at row 0.
  int sel = m->sel < 0 ? 1 : m->sel;
  for (int r = sel - 1; r >= 0; --r) {
    int i = itemAtRow(m, r);
    if (i >= 0 && selectable(page.item(i))) {
      m->sel = static_cast<int16_t>(r);
      return OBJ_RES_CHANGED;
    }
  }
  if (m->top == 0) return 0;
  // No selectable row is left above, so the list scrolls by one and the old selection now sits one
  // row lower. The new top row is selected if it can be; otherwise the selection follows its item,
  // or is dropped when that item falls off the bottom.
  --m->top;
  m->repaintAll = 1;
  if (selectable(page.item(itemAtRow(m, 0)))) m->sel = 0;
  else if (m->sel >= 0) m->sel = m->sel + 1 < m->rows ? static_cast<int16_t>(m->sel + 1) : -1;
  return OBJ_RES_CHANGED;
}

uint16_t moveDown(MenuData* m) {
  const MenuPage page = MENU_Page(m, m->menu);
  // The last row that holds an item: 8 rows, 10 shown items and a top of 5 give 4. Without a
  // selection the search starts one row before it, so that this row is tried first.
  int last = std::min<int>(m->rows, m->visCount - m->top) - 1;
  int sel = m->sel < 0 ? last - 1 : m->sel;
  for (int r = sel + 1; r <= last; ++r) {
    int i = itemAtRow(m, r);
    if (i >= 0 && selectable(page.item(i))) {
      m->sel = static_cast<int16_t>(r);
      return OBJ_RES_CHANGED;
    }
  }
  if (m->top + m->rows >= m->visCount) return 0;
  // The mirror of moveUp: the rows shift up by one, so a selection that cannot move to the new
  // bottom row goes to sel - 1, or is dropped if it was on row 0.
  ++m->top;
  m->repaintAll = 1;
  if (selectable(page.item(itemAtRow(m, m->rows - 1)))) m->sel = static_cast<int16_t>(m->rows - 1);
  else if (m->sel >= 0) m->sel = m->sel > 0 ? static_cast<int16_t>(m->sel - 1) : -1;
  return OBJ_RES_CHANGED;
}

uint16_t home(MenuData* m) {
  const MenuPage page = MENU_Page(m, m->menu);
  if (m->top) m->repaintAll = 1;
  m->top = 0;
  m->sel = -1;
  for (int r = 0; r < m->rows; ++r) {
    int i = itemAtRow(m, r);
    if (i >= 0 && selectable(page.item(i))) {
      m->sel = static_cast<int16_t>(r);
      break;
    }
  }
  return OBJ_RES_CHANGED;
}

uint16_t end(MenuData* m) {
  const MenuPage page = MENU_Page(m, m->menu);
  int r;
  if (m->visCount > m->rows) {
    // 25 shown items on 8 rows give a top of 17, which puts the last item on the bottom row.
    m->top = static_cast<uint8_t>(m->visCount - m->rows);
    m->repaintAll = 1;
    r = m->rows - 1;
  } else {
    r = m->visCount - 1;
  }
  for (; r >= 0; --r) {
    int i = itemAtRow(m, r);
    if (i >= 0 && selectable(page.item(i))) break;
  }
  // If no row was selectable, or the page is empty, the loop has run down to -1, which is the
  // value for no selection.
  m->sel = static_cast<int16_t>(r);
  return OBJ_RES_CHANGED;
}

bool keypadScreen() {
  const int W = VDR_ScreenWidth(), H = VDR_ScreenHeight();
  // 640 by 480 still qualifies, 800 by 600 does not. On other sizes the built-in menu edits its
  // numbers in place with its own legend keys.
  return H >= 128 && H <= 480 && W >= 160 && W <= 640;
}

uint16_t startEdit(MenuData* m, int i, const MenuItem& it) {
  FldDesc& f = m->kc.fld;
  fillDesc(m, &f, it.field, m->text[i]);
  int type = f.type;
  // 0 means editing in place. Bars always do that. User menus open the keyboard for text and the
  // keypad for the rest, while the built-in menu keeps text, reals and enumerations in place and
  // opens the keypad for other types if the screen size allows it.
  int morph = 0;
  if (type == FLD_TEXT) {
    if (!m->builtin) morph = kMorphKeyboard;
  } else if (type == FLD_REAL || type == FLD_REAL_EXP || type == FLD_LREAL || type == FLD_ENUM) {
    if (!m->builtin) morph = kMorphKeypad;
  } else if (type != MENU_FLD_BAR) {
    if (!m->builtin || keypadScreen()) morph = kMorphKeypad;
  }
  // The keypad's return takes a level of the stack: a full stack refuses it.
  if (morph && m->level >= MENU_LEVELS) {
    TCH_Beep(BEEP_LONG);
    return 0;
  }
  // From here on key sends codes to editKey, and update leaves this item out of its refresh so the
  // typed characters are not overwritten.
  m->editItem = static_cast<int16_t>(i);
  m->kc.text = m->text[i];
  m->kc.title = nullptr;
  m->kc.caretWidth = 1;
  readTime(m->link[i], m->timeBuf);
  if (type == FLD_TEXT) {
    // Trailing spaces are kept for editing, unlike in the display, where they are trimmed.
    LoadLitBuf(m->link[i], &f, 0);
    FLD_LitUpdate(&f, 1);
  } else {
    formatCached(m, &f, i, 1, m->timeBuf);
  }
  if (type == FLD_TIME) m->kc.caretWidth = f.itemWidth == 0xFF ? 1 : f.itemWidth;
  if (type == FLD_IP) m->kc.caretWidth = 3;
  m->changed[i] = 1;
  if (!morph) return OBJ_RES_CHANGED;
  // Saves the current page so that closed can return to it through escape when the keypad goes
  // away. The level was checked above, before any edit state was set.
  push(m);
  OBJM_MorfObj(morph, nullptr);
  return OBJ_RES_MORPH | OBJ_RES_CHANGED;
}

uint16_t enter(uint8_t* def, MenuData* m) {
  int i = itemAtRow(m, m->sel);
  if (i < 0) return 0;
  const MenuPage page = MENU_Page(m, m->menu);
  MenuItem it = page.item(i);
  // An item's field wins over a link: a submenu or screen is tried only when there is no field to
  // edit.
  if ((it.flags & SMI_FIELD) && it.field) return startEdit(m, i, it);
  if (it.flags & SMI_LINK) {
    if (m->level >= MENU_LEVELS) return 0;
    push(m);
    m->menu = it.target;
    // Clears the selection so that the template picks the first selectable row of the new page.
    m->sel = -1;
    CreateMenuTemplate(def, m);
    if (!m->builtin) writeSelect(m);
    return OBJ_RES_CHANGED;
  }
  if ((it.flags & SMI_SCREEN) && !m->builtin) {
    uint32_t screen = it.target;
    if (screen >= kScreenRegisterFrom) {
      uint16_t v = 0;
      SYS_ReadReg(&v, m->link[i], 2);
      screen = v;
    }
    if (PAGE_mode == PAGE_USER) OBJM_SwitchUserScreen(static_cast<int>(screen), it.flags & SMI_PUSH ? 1 : 0);
  }
  return 0;
}

uint16_t navigate(uint8_t* def, MenuData* m, uint8_t code) {
  if (PressKeyON) {
    // Clearing the flag keeps one key press from clicking twice.
    PressKeyON = 0;
    TCH_Beep(BEEP_CLICK);
  }
  if (m->sel >= 0) m->barShown = 1;
  switch (code) {
    case kUp: return moveUp(m);
    case kDown: return moveDown(m);
    case kLeft: return home(m);
    case kRight: return end(m);
    case kEsc: return escape(def, m);
    // In a user menu Enter works only while the MA_ENTER attribute is on, which update follows on
    // each pass while the menu is shown.
    case kEnter: return m->builtin || m->enter ? enter(def, m) : 0;
    default: return 0;
  }
}

void writeItem(MenuData* m, int i, const void* bytes, uint32_t n) { SYS_WriteReg(m->link[i], bytes, n); }

void writeDword(RCB* link, uint32_t v) {
  uint8_t b[4];
  UTIL_PutDword(b, v);
  SYS_WriteReg(link, b, 4);
}

// An edit ended: the value shown again from its register.
uint16_t editEnded(MenuData* m, int i) {
  m->editItem = -1;
  // The refresh is forced because after a cancel the register still equals the cache. An ordinary
  // refresh would return early and leave the typed characters on the screen.
  refreshItem(m, i, true);
  m->repaintAll = 1;
  m->changed[i] = 1;
  return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
}

uint16_t editKey(uint8_t* def, MenuData* m, uint8_t code) {
  if (PressKeyON) {
    PressKeyON = 0;
    TCH_Beep(BEEP_CLICK);
  }
  FldDesc& f = m->kc.fld;
  int i = m->editItem;
  m->kc.caretWidth = 1;
  // The editors work on copies, so a cancelled edit leaves the cached value as it was. editItem
  // must be a valid item here; key and closed check that before calling.
  uint32_t v32 = m->cache[i];
  double v64 = m->lcache[i];
  int r;
  f.stored = 0;
  switch (f.type) {
    case FLD_REAL: case FLD_REAL_EXP: r = FLD_FloatEdit(&f, &v32, code); break;
    case FLD_TEXT: {
      const uint8_t len = f.len;
      // The editor may need a different length than the register field. The real one is put back
      // because it is the number of bytes written on commit.
      f.len = FLD_EditorLength(len);
      r = FLD_LitEdit(&f, code);
      f.len = len;
      break;
    }
    case FLD_ENUM: r = FLD_EnumEdit(&f, &v32, code); break;
    case FLD_TIME: r = FLD_TimeEdit(&f, m->timeBuf, code); break;
    case FLD_IP: r = FLD_IPEdit(&f, &v32, code); break;
    case MENU_FLD_BAR:
      r = FLD_BarEdit(&f, &v32, code);
      // A bar writes its register at each step rather than at the end. That is why the commit
      // branch below skips bars and a cancel writes savedValue back.
      if (r == FLDR_CHANGED || r == FLDR_COMMITTED) {
        writeDword(m->link[i], v32);
        m->cache[i] = v32;
      }
      break;
    case FLD_LREAL: r = FLD_LrealEdit(&f, &v64, code); break;
    default: r = FLD_NumEdit(&f, &v32, code); break;
  }
  if (f.type == FLD_TIME) m->kc.caretWidth = f.itemWidth == 0xFF ? 1 : f.itemWidth;
  if (f.type == FLD_IP) m->kc.caretWidth = f.state == FLDS_ITEM ? 3 : 1;
  switch (r) {
    case FLDR_COMMITTED:
      // Nothing is written when the value was out of range, of the field or
      // of the register (a narrower register would keep only the low bits).
      if (f.stored && !FLD_RegisterHolds(m->link[i], f.type, v32)) f.stored = 0;
      // The login the edit was opened under may have ended meanwhile (the
      // idle time-out): a protected register is then not written.
      if (f.stored && !UserGotAccess(ObjDef_Access(def))) {
        f.stored = 0;
        TCH_Beep(BEEP_LONGEST);
      }
      if (f.stored) {
        uint8_t b[8] = {};
        if (f.type == FLD_TEXT) {
          // The buffer starts zeroed and f.len bytes are written, so "AB" in a field of 10 is
          // followed by 8 NULs that clear the old text from the register.
          char out[256] = {};
          std::memcpy(out, m->text[i], strnlen(m->text[i], 255));
          writeItem(m, i, out, f.len);
        } else if (f.type == FLD_TIME) {
          for (int k = 0; k < 3; ++k) UTIL_PutWord(b + 2 * k, m->timeBuf[k]);
          writeItem(m, i, b, 6);
        } else if (f.type == FLD_LREAL) {
          m->lcache[i] = v64;
          UTIL_PutDouble(b, v64);
          writeItem(m, i, b, 8);
        } else if (f.type != MENU_FLD_BAR) {
          m->cache[i] = v32;
          writeDword(m->link[i], v32);
        }
      }
      return editEnded(m, i);
    case FLDR_CANCELLED:
      if (f.type == MENU_FLD_BAR) writeDword(m->link[i], f.savedValue);
      return editEnded(m, i);
    case FLDR_CHANGED:
      m->barHold = 1;
      m->changed[i] = 1;
      return OBJ_RES_CHANGED;
    case FLDR_FULL:
      TCH_Beep(BEEP_LONG);
      return navigate(def, m, code);
    default:
      return 0;
  }
}

uint16_t key(uint8_t* def, MenuData* m, uint8_t code) {
  if (m->editItem >= 0) return editKey(def, m, code);
  return navigate(def, m, code);
}

// ---- update ----

uint16_t controlState(uint8_t* def, MenuData* m, uint32_t* attr) {
  uint16_t r = 0;
  *attr = ObjDef_Attr(def);
  if (!m->ctrl) return r;
  // Stays -1 when the control rule supplies no colour, and the ink is then left alone.
  int colour = -1;
  *attr = OBJ_ControlRule(def, m->ctrl, &colour);
  if (colour >= 0) {
    uint8_t state = colour > 0 ? 1 : 0;
    GdiColor ink = m->pen;
    // Colour numbers count from 1: colour 1 reads the first word at MD_STATE_COLOURS, colour 2 the
    // word after it. In the newer format the ink stays the pen and only stateColours tells the
    // painter about the change.
    if (colour > 0 && m->oldFormat) ink = ObjDef_Word(def, MD_STATE_COLOURS + 2 * static_cast<uint32_t>(colour - 1));
    if (ink != m->ink || state != m->stateColours) {
      m->ink = ink;
      m->stateColours = state;
      m->repaintTitle = m->repaintAll = 1;
      r |= OBJ_RES_CHANGED;
    }
  }
  return r;
}

uint16_t update(uint8_t* def, MenuData* m, uint32_t arg) {
  uint32_t attr;
  uint16_t r = controlState(def, m, &attr);
  ObjData& head = m->kc.head;
  if (!m->builtin) {
    bool show = attr & OA_VISIBLE;
    // A hidden user menu returns from here or from the shown test below, so none of its pages,
    // values or held keys are processed until the rule shows it again.
    if (!show && m->shown) {
      m->shown = 0;
      head.state = static_cast<uint16_t>((head.state & ~OS_VISIBLE) | OS_TRANSPARENT);
      return OBJ_RES_HIDE | OBJ_RES_CHANGED;
    }
    if (show && !m->shown) {
      m->shown = 1;
      head.state = static_cast<uint16_t>((head.state | OS_VISIBLE) & ~OS_TRANSPARENT);
      m->repaintAll = m->repaintTitle = 1;
      r |= OBJ_RES_SHOW | OBJ_RES_CHANGED;
      // Treated as a forced update, so a menu that reappears has fresh values at once instead of
      // waiting for the refresh interval.
      arg = 1;
    }
    if (!m->shown) return r;
    m->enter = attr & MA_ENTER ? 1 : 0;
  }
  if (attr & OA_FLASH) {
    if (m->flash != sysFlash) {
      m->flash = sysFlash;
      m->repaintTitle = m->repaintAll = 1;
      r |= OBJ_RES_CHANGED;
    }
  } else if (m->flash) {
    // Flashing stopped in its on phase: one more repaint restores the normal look.
    m->flash = 0;
    m->repaintTitle = m->repaintAll = 1;
    r |= OBJ_RES_CHANGED;
  }
  MenuPage page = MENU_Page(m, m->menu);
  if (page.user && (page.kind & MK_VISIBILITY) && !page.handover()) {
    uint32_t before = m->visibleWord;
    updateVisible(page, m);
    if (m->visibleWord != before) {
      // Top and selection stay where they still show a selectable item.
      int top = m->top, sel = m->sel;
      m->sel = -1;
      CreateMenuTemplate(def, m);
      m->top = static_cast<uint8_t>(std::min(top, std::max(m->visCount - 1, 0)));
      int i = itemAtRow(m, sel);
      if (sel >= 0 && sel < m->rows && i >= 0 && selectable(page.item(i))) m->sel = static_cast<int16_t>(sel);
      else if (top != m->top) m->sel = -1;
      r |= OBJ_RES_CHANGED;
    }
  }
  if (m->select) {
    uint8_t b[4] = {};
    SYS_ReadReg(b, m->select, 4);
    uint32_t v = UTIL_GetDword(b);
    uint32_t count = ObjDef_Byte(def, MD_COUNT);
    // The register selects a page relative to base: with base 10 and a count of 4, the value 2
    // opens menu 12, and 4 or more is ignored.
    if (v < count && static_cast<uint32_t>(m->menu - m->base) != v) {
      m->menu = static_cast<uint16_t>(m->base + v);
      // The opened path does not lead to a page chosen by the register, so Esc must not climb back
      // along it.
      m->level = 0;
      m->sel = -1;
      CreateMenuTemplate(def, m);
      m->sel = -1;
      r |= OBJ_RES_CHANGED;
      page = MENU_Page(m, m->menu);
    }
  }
  if (page.valid && page.handover()) {
    // The page paint's forced update leaves the hand-over to the next pass.
    if (arg == 1) return r;
    OBJM_MorfObj(page.count, nullptr);
    TCH_Beep(BEEP_CLICK);
    return r | OBJ_RES_MORPH | OBJ_RES_CHANGED;
  }
  if (m->held && Tic_StepDue(&m->heldTick, m->heldInterval, kNextRepeat)) {
    m->heldInterval = kNextRepeat;
    uint8_t code = MENU_KeyCode(m, m->heldKey);
    // Repeats the codes 28 to 31, the four arrows. Esc (27) and Enter (13) lie outside the range
    // and act once per touch.
    if (code >= kLeft && code <= kDown) r |= key(def, m, code) | OBJ_RES_CHANGED;
  }
  if (m->builtin) {
    int run = SYS_GetRunLed(), ok = SYS_GetOkLed();
    // Lamp state 1 is steady and 2 follows the flash bit, so a blinking lamp is repainted just
    // when that bit changes. ML_PAINT is masked out of the comparison because it only requests
    // painting.
    uint8_t bits = static_cast<uint8_t>(((run == 1 || (run == 2 && sysFlash)) ? ML_RUN : 0) |
                                        ((ok == 1 || (ok == 2 && sysFlash)) ? ML_OK : 0));
    if ((m->lampBits & (ML_OK | ML_RUN)) != bits) {
      m->lampBits = static_cast<uint8_t>(bits | ML_PAINT);
      r |= OBJ_RES_CHANGED;
    }
  }
  // A bar being edited blinks with the flash bit, shown whole after each step.
  if (m->editItem >= 0 && m->kc.fld.type == MENU_FLD_BAR && m->barFlash != sysFlash) {
    int i = m->editItem;
    m->barFlash = sysFlash;
    // Formatted through the scratch descriptor so that the edit's own state in kc.fld is
    // untouched. In the blank phase the text is replaced by as many spaces.
    fillDesc(m, &m->fd, page.item(i).field, m->text[i]);
    FLD_BarUpdate(&m->fd, m->cache[i], 0);
    if (sysFlash && !m->barHold) std::memset(m->text[i], ' ', std::strlen(m->text[i]));
    m->barHold = 0;
    m->changed[i] = 1;
    r |= OBJ_RES_CHANGED;
  }
  if (arg == 1) {
    r |= OBJ_RES_CHANGED;
  } else if (static_cast<uint16_t>(sysTic - m->refreshTick) < kRefreshTicks) {
    // The 16-bit difference survives a wrap of the counter: from 65530 to 5 it gives 11, still
    // below 15.
    return r;
  }
  m->refreshTick = sysTic;
  for (int s = 0; s < m->visCount; ++s) {
    int i = m->vis[s];
    if (i == m->editItem) continue;
    if (refreshItem(m, i, false)) {
      m->changed[i] = 1;
      r |= OBJ_RES_CHANGED;
    }
  }
  return r;
}

// ---- touches ----

bool inside(const GdiRect& k, int x, int y) { return x >= k.left && x < k.right && y >= k.top && y < k.bottom; }

uint16_t press(uint8_t* def, MenuData* m, int x, int y) {
  if (!m->builtin) {
    if (!UserGotAccess(ObjDef_Access(def))) {
      TCH_Beep(BEEP_LONGEST);
      return OBJ_RES_DENIED | OBJ_RES_RELEASE;
    }
    USRMGR_resetTimeout();
  }
  for (int k = 0; k < MENU_KeyCount(m); ++k) {
    if (!inside(MENU_KeyRect(m, k), x, y)) continue;
    TCH_Beep(BEEP_CLICK);
    // The hold is recorded before the key acts, so update can repeat it until release or closed
    // clears it.
    m->held = 1;
    m->heldKey = static_cast<int8_t>(k);
    m->heldTick = sysTic;
    m->heldInterval = kFirstRepeat;
    m->keyFromTouch = 1;
    uint16_t r = key(def, m, MENU_KeyCode(m, k));
    // The flag covers just this call. Repeats from update and codes that arrive through
    // MENU_Signal therefore do not count as touches in escape.
    m->keyFromTouch = 0;
    return r | OBJ_RES_CHANGED;
  }
  // During an edit the legend keys still work, but touching another row does nothing.
  if (m->editItem >= 0) return 0;
  // The y test is needed because the division below rounds toward zero: 3 pixels above the first
  // row would otherwise count as row 0.
  if (x < m->list.left || x >= m->list.right || y < m->rowY) return 0;
  int r = (y - m->rowY) / m->rowH;
  int i = r < m->rows ? itemAtRow(m, r) : -1;
  if (i < 0 || !selectable(MENU_Page(m, m->menu).item(i))) return 0;
  TCH_Beep(BEEP_CLICK);
  // A touch only selects the row; opening or editing it takes Enter.
  m->sel = static_cast<int16_t>(r);
  m->barShown = 1;
  return OBJ_RES_CHANGED;
}

uint16_t release(uint8_t* def, MenuData* m) {
  if (!m->held) return 0;
  m->held = 0;
  if (!m->builtin && MENU_KeyCode(m, m->heldKey) == kEsc && m->escArmed) {
    m->escArmed = 0;
    return ObjDef_Attr(def) & MA_BAR_SHOWN ? OBJ_RES_CHANGED | OBJ_RES_BACK : OBJ_RES_CHANGED | OBJ_RES_RELEASE;
  }
  return OBJ_RES_CHANGED;
}

uint16_t activate(uint8_t* def, MenuData* m, uint32_t arg) {
  if (!UserGotAccess(ObjDef_Access(def))) {
    TCH_Beep(BEEP_LONGEST);
    return OBJ_RES_DENIED | OBJ_RES_RELEASE;
  }
  USRMGR_resetTimeout();
  int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
  // Legend key 2 is Esc, so a touch there gives the activation up again instead of showing the
  // bar.
  if (inside(MENU_KeyRect(m, 2), x, y)) return OBJ_RES_RELEASE;
  m->repaintAll = 1;
  m->barShown = 1;
  return OBJ_RES_CHANGED;
}

// A pop-up or morph opened by the menu closed: back to the level it was opened from.
uint16_t closed(uint8_t* def, MenuData* m) {
  m->held = 0;
  m->kc.head.value = ObjDef_Rect(def);
  // An edit still open when its keypad closes is cancelled. This must come before escape, whose
  // template rebuild clears editItem and may re-point the links.
  if (m->editItem >= 0) editKey(def, m, kEsc);
  // Pops the level that startEdit pushed for a keypad, or the one enter pushed when a link led to
  // a hand-over page.
  return OBJ_RES_FOCUS | escape(def, m);
}

}  // namespace

// ---- pages and legend, shared with the painter ----

MenuItem MenuPage::item(int i) const {
  MenuItem it;
  // A bad index, an invalid page or a hand-over page gives an empty item, so callers such as
  // moveUp may pass on what itemAtRow returns without checking for -1.
  if (!valid || i < 0 || i >= count || handover()) return it;
  if (!user) {
    const SysMenuItem& s = sys->item[i];
    it.flags = s.flags;
    it.target = s.target;
    it.text = s.text;
    it.field = s.field ? s.field->b : nullptr;
    return it;
  }
  // Each record is 12 bytes after the 4-byte page header: flags, target, then the offsets of text
  // and field. Item 2 starts at byte 28.
  const uint8_t* p = bytes + 4 + 12 * i;
  it.flags = UTIL_GetWord(p);
  it.target = UTIL_GetWord(p + 2);
  uint32_t text = UTIL_GetDword(p + 4), field = UTIL_GetDword(p + 8);
  // Offsets outside the program give an item without text or field.
  it.text = text ? PGM_Text(text) : nullptr;
  it.wideText = PGM_UnicodePresent;
  uint32_t length = programLength();
  // The whole field record must fit, since fillDesc reads it without further checks. Testing field
  // against length first keeps the subtraction from wrapping.
  if (field && field <= length && length - field >= SMF_BYTES) it.field = vkt_pgm + field;
  return it;
}

MenuPage MENU_Page(const MenuData* m, uint16_t n) { return m->builtin ? builtinPage(n) : userPage(n); }

int MENU_Shown(const MenuData* m, const MenuPage&) { return m->visCount; }
int MENU_ItemAt(const MenuData* m, int shownIndex) { return itemOf(m, shownIndex); }

int MENU_KeyCount(const MenuData* m) { return m->builtin ? MENU_KEYS : MENU_SIDE_KEYS; }

GdiRect MENU_KeyRect(const MenuData* m, int i) {
  if (m->builtin) {
    const KeyDef& k = kKeys[i];
    int x = m->list.left + k.x, y = m->list.top + k.y;
    return GdiRect{s16(x), s16(y), s16(x + k.w), s16(y + k.h)};
  }
  // Key 0 starts 220 pixels above the list bottom and key 3 starts 55 above it. With the gap of 5
  // and the size of 53, the column fits in the 61 pixels MENU_Create keeps free beside the list.
  int x = m->list.right + kSideGap, top = m->list.bottom - kSideStep * (MENU_SIDE_KEYS - i);
  return GdiRect{s16(x), s16(top), s16(x + kSideSize), s16(top + kSideSize)};
}

uint8_t MENU_KeyCode(const MenuData* m, int i) {
  if (i < 0 || i >= MENU_KeyCount(m)) return 0;
  return m->builtin ? kKeys[i].code : kSideCodes[i];
}

const void* MENU_Units(const MenuItem& it) {
  if (!it.field || !(it.flags & SMI_UNITS)) return nullptr;
  uint32_t off = UTIL_GetDword(it.field + SMF_UNITS);
  return off ? PGM_Text(off) : nullptr;
}

// ---- object operations ----

const uint32_t MENU_RecSize = sizeof(MenuData);

uint32_t MENU_Create(uint8_t* def, ObjData* rec) {
  MenuData* m = reinterpret_cast<MenuData*>(rec);
  GdiDC* dc = rec->dc;
  // Clears just the part after the common object header, which already holds caller data such as
  // the device context. ObjData must stay the first member of MenuData for this and for the casts.
  std::memset(reinterpret_cast<uint8_t*>(m) + sizeof(ObjData), 0, sizeof(MenuData) - sizeof(ObjData));
  uint32_t attr = ObjDef_Attr(def);
  m->builtin = ObjDef_Byte(def, MD_BUILTIN) == 0xFF;
  m->oldFormat = ObjDef_Word(def, MD_LENGTH) <= MD_OLD_LENGTH;
  m->fill = ObjDef_Word(def, MD_FILL);
  m->pen = ObjDef_Word(def, MD_PEN);
  GdiRect box;
  if (m->builtin) {
    int w = dc->bounds.right + 1, h = dc->bounds.bottom + 1;
    // Centres a box of 550 by 446: on an 800 by 600 screen it runs from 125, 77 to 675, 523. Right
    // and bottom are exclusive here but inclusive in the definition, hence the - 1 when they are
    // stored.
    box = GdiRect{s16(w / 2 - 275), s16(h / 2 - 223), s16(w / 2 + 275), s16(h / 2 + 223)};
    // The definition keeps the rectangle the manager hit-tests.
    UTIL_PutWord(def + OD_RECT, static_cast<uint16_t>(box.left));
    UTIL_PutWord(def + OD_RECT + 2, static_cast<uint16_t>(box.top));
    UTIL_PutWord(def + OD_RECT + 4, static_cast<uint16_t>(box.right - 1));
    UTIL_PutWord(def + OD_RECT + 6, static_cast<uint16_t>(box.bottom - 1));
    pThisData = m;
  } else {
    GdiRect d = ObjDef_Rect(def);
    box = GdiRect{d.left, d.top, s16(d.right + 1), s16(d.bottom + 1)};
  }
  m->kc.boxRect = box;
  rec->value = ObjDef_Rect(def);
  bool frame = attr & MA_FRAME;
  int font;
  if (m->builtin) {
    m->list = GdiRect{s16(box.left + 5), s16(box.top + 44), s16(box.left + 5 + 322), s16(box.bottom - 5)};
    font = ObjDef_Byte(def, MD_TITLE_FONT);
  } else {
    m->list = GdiRect{box.left, box.top, s16(box.right - 61), box.bottom};
    if (attr & MA_TITLE) {
      int h = fontHeight(dc, ObjDef_Byte(def, MD_TITLE_FONT));
      m->title = GdiRect{s16(box.left + 4), s16(box.top + 4), m->list.right, s16(box.top + 4 + h)};
      m->list.top = s16(box.top + h + 6);
    }
    font = ObjDef_Byte(def, MD_ITEM_FONT);
  }
  m->kc.captionRect = m->title;
  // At least 1, because the row count below divides by it.
  m->rowH = s16(std::max(fontHeight(dc, font), 1));
  m->kc.valueColour = static_cast<GdiColor>(m->rowH);
  int span = std::max(m->list.bottom - m->list.top, 0);
  // The pixels left over are split above and below: a span of 204 with rows of 20 gives 10 rows
  // starting 2 pixels down. A frame needs some of that space, so with a span of 201 one row is
  // given up.
  int rows = span / m->rowH, rest = span % m->rowH;
  m->rowX = m->list.left;
  m->rowY = s16(m->list.top + rest / 2);
  if (frame) {
    if (rest < 3) rows = std::max(rows - 1, 0);
    ++m->rowX;
    ++m->rowY;
  }
  m->rows = static_cast<uint8_t>(std::min(rows, 255));
  m->valueRight = s16(m->list.right - 2);
  m->ink = m->pen;
  m->base = m->menu = ObjDef_Word(def, MD_MENU);
  m->lampBits = ML_PAINT;
  if (m->builtin) {
    int l = m->list.left, t = m->list.top;
    m->okLamp = GdiRect{s16(l + 331), s16(t), s16(l + 395), s16(t + 25)};
    m->runLamp = GdiRect{s16(l + 462), s16(t), s16(l + 526), s16(t + 25)};
    m->shown = 1;
    m->barShown = 1;
    rec->state = OS_VISIBLE;
  } else {
    m->shown = attr & OA_VISIBLE ? 1 : 0;
    m->enter = attr & MA_ENTER ? 1 : 0;
    if (attr & MA_BAR_SHOWN) m->barShown = m->repaintAll = 1;
    if (ObjDef_Byte(def, MD_SELECT_WIDTH))
      m->select = SYS_LinkReg(ObjDef_Word(def, MD_SELECT), ObjDef_Byte(def, MD_SELECT_WIDTH));
    if (ObjDef_Word(def, OD_CTRL)) {
      m->ctrl = SYS_LinkReg(ObjDef_Word(def, OD_CTRL), 16);
      // With this mask bit the menu starts hidden, and the first update in which the control rule
      // sets OA_VISIBLE shows it.
      if (ObjDef_Word(def, OD_MASK) & 1) m->shown = 0;
    }
    rec->state = m->shown ? OS_VISIBLE : OS_TRANSPARENT;
  }
  // The links must exist before the template is built, since it only re-points them.
  for (RCB*& link : m->link) link = SYS_LinkReg(kPlaceholder, 16);
  // Zero is a valid row, item and key, so the cleared record needs -1 here to mean none.
  m->sel = -1;
  m->editItem = -1;
  m->heldKey = -1;
  CreateMenuTemplate(def, m);
  m->refreshTick = 0;
  return sizeof(MenuData);
}

void MENU_Paint(uint8_t* def, ObjData* rec, int parts) {
  MenuData* m = reinterpret_cast<MenuData*>(rec);
  if (parts & OBJ_PART_STATIC) MENU_PaintFrame(def, m);
  if (parts & OBJ_PART_DYNAMIC) MENU_PaintChanges(def, m);
}

uint16_t MENU_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  MenuData* m = reinterpret_cast<MenuData*>(rec);
  // Touch signals pack x into the high and y into the low 16 bits, both signed. For key and update
  // signals arg has another meaning and x and y are not used.
  int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
  switch (code) {
    case OBJ_SIG_ACTIVATE:
      if (!m->builtin) return activate(def, m, arg);
      return closed(def, m);
    case OBJ_SIG_MORPH_CLOSED: return closed(def, m);
    case OBJ_SIG_KEY: return key(def, m, static_cast<uint8_t>(arg));
    case OBJ_SIG_UPDATE: return update(def, m, arg);
    case OBJ_SIG_PRESS: return press(def, m, x, y);
    case OBJ_SIG_RELEASE: return release(def, m);
    default: return 0;
  }
}

void MENU_Destroy(uint8_t*, ObjData*) {}

int MENU_SetPage(int n) {
  if (n < 1 || n >= nSystemMenus || n >= SYS_MENU_PAGES || !pSystemMenu[n]) return 0;
  constexpr int kDefinition = 24;  // the menu definition after the page header
  // Changes the definition in the system page, which MENU_Create reads, so the page appears when
  // the menu is next created. A menu already on the screen does not move.
  UTIL_PutWord(sysPage + kDefinition + MD_MENU, static_cast<uint16_t>(n));
  return 1;
}

int MENU_GetPage() {
  // The record is read only while the system page is the current one; otherwise the answer is page
  // 1, also the lowest number MENU_SetPage accepts.
  if (!pThisData || pCurPgHdr != sysPage) return 1;
  return pThisData->menu;
}

void MENU_ResetState() {
  pThisData = nullptr;
  SYSMENU_InitTables();
}
