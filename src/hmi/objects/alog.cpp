// Screen-object type ALOG: the alarm viewer, a window over the display with a
// scrollable list of alarms or history events, a cursor and seven keys. It
// runs as a morph in an alarm list object's place with that object's
// definition and record (of which it touches only the state word); its own
// state is module data, so one viewer exists at a time.
#include <algorithm>
#include <cstring>

#include "core/services/tic_step.h"
#include "data/alarm.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/util.h"
#include "graphics/widgets.h"
#include "hmi/objects/alm_common.h"
#include "hmi/objects/types.h"
#include "hmi/pgm.h"
#include "sysscreens/usrmgr.h"

namespace {

// Upper limit for the rows kept, whatever the font; thisData.visible says how many of them fit the
// list box.
constexpr int ROWS = 39;
constexpr int KEYS = 7;
constexpr int KEY_W = 77, KEY_H = 64;
constexpr int KEY_X[KEYS] = {25, 108, 191, 274, 357, 440, 523};
// K_UP, K_DOWN and K_ESC are also recognised as the argument of a key signal. The acknowledge and
// clear codes take effect only through the touch keys.
constexpr uint8_t K_ACK = 3, K_CLR = 4, K_UP = 30, K_DOWN = 31, K_ACK_ALL = 1, K_CLR_ALL = 2, K_ESC = 27;
// KEY_X, KEY_CODE, legend and thisData.enable share one index, so a key must be moved or added in
// all four together.
constexpr uint8_t KEY_CODE[KEYS] = {K_ACK, K_CLR, K_UP, K_DOWN, K_ACK_ALL, K_CLR_ALL, K_ESC};
constexpr uint16_t FIRST_REPEAT = 100, NEXT_REPEAT = 10;  // 10-ms ticks
constexpr int SCROLL = 18;
constexpr uint8_t CLEAR_ALLOWED = 0x80;
constexpr uint32_t A_TITLE = 0x0800;
constexpr int FONT_KEYS = 32;
constexpr GdiColor kBlack = 0x0000, kWhite = 0xFFDF, kFace = 0xC638, kShadow = 0x7BEF, kCursor = 0xFFEC,
                   kTitleBar = 0x003F;

// What a screen row showed at the last refresh. State and sequence number are copies, so that a
// change made inside the live entry can be noticed by comparing.
struct Row {
  uint16_t index;   // alarm index, or the entry's battery-backed offset
  uint16_t state;   // 0 empty
  uint32_t seq;
  // Set when the row must be redrawn, cleared by paintRows.
  uint8_t changed;
  AlarmAcb* entry;
};

struct Key {
  int16_t x, y, w, h;
  uint8_t code;
};

struct Legend {
  int kind;  // 0 one text, 1 two lines, 2 a symbol
  const char* first;
  const char* second;
};

// position is the cursor entry's place in the filtered list, with 0 the newest, and cursorRow its
// row on the screen. After an update their difference is therefore the place of the first entry
// shown: position 12 on row 2 means that the view begins at entry 10.
struct ViewerState {
  GdiRect list;  // right and bottom exclusive
  uint16_t repeatTick, repeatInterval;
  int touchedKey;
  // Key code waiting for the next update, 0 for none.
  uint8_t command;
  int count, shownCount;
  int position, shownPosition;
  int cursorRow, paintedCursor;
  int visible, rowHeight;
  uint8_t scrollShown;
  uint16_t savedState;
  // held is the touch state and drawnHeld what was last painted, so Paint redraws the key only
  // when they differ. follow is set once the cursor's position no longer fits a view that starts
  // at the newest entry.
  uint8_t held, drawnHeld, follow, scrollRepaint;
  uint16_t enable[KEYS];
  AlarmAcb* view;  // first entry shown
};

ViewerState thisData;
Row display[ROWS];
GdiRect thisObj;
Key key[KEYS];
const Legend legend[KEYS] = {{0, nullptr, "Ack"}, {0, nullptr, "Clr"}, {2, nullptr, nullptr},
                             {2, nullptr, nullptr}, {1, "Ack", "All"}, {1, "Clr", "All"}, {0, nullptr, "Esc"}};

bool activeSource(const uint8_t* def) { return ObjDef_Word(def, ALM_D_SOURCE) != 0; }
uint16_t groups(const uint8_t* def) { return ObjDef_Word(def, ALM_D_GROUPS); }
// The group filter is not applied here; callers pass the result through the ALRM_Get functions
// together with groups(def).
AlarmAcb* newest(const uint8_t* def) { return activeSource(def) ? ALRM_GetActPtr() : ALRM_GetLogPtr(); }

// Key positions are stored relative to the window, while touches arrive in screen coordinates.
GdiRect keyRect(int k) {
  const Key& c = key[k];
  const int16_t x = static_cast<int16_t>(thisObj.left + c.x), y = static_cast<int16_t>(thisObj.top + c.y);
  return {x, y, static_cast<int16_t>(x + c.w), static_cast<int16_t>(y + c.h)};
}

void rect(GdiDC* dc, const GdiRect& r) { GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom); }

// Gives the borrowed record back the state word it had before ALOG_Create set OS_VISIBLE, then
// asks for release.
void close(ObjData* rec, uint16_t* answer) {
  rec->state = thisData.savedState;
  *answer = OBJ_RES_RELEASE;
}

// Step 3 of an update: the row whose cached entry is still the same entry.
int findCursor() {
  // An entry whose sequence number no longer equals the copy now holds something else, so its row
  // does not count as found.
  auto same = [](int r) { return display[r].entry && display[r].state && display[r].entry->seq == display[r].seq; };
  // Rows from the cursor downwards are tried before those above it, so if the cursor's entry is
  // gone the next older one still valid takes its place.
  for (int r = thisData.cursorRow; r < ROWS; ++r)
    if (same(r)) return r;
  for (int r = thisData.cursorRow - 1; r >= 0; --r)
    if (same(r)) return r;
  return -1;
}

void markRow(int r) {
  if (r >= 0 && r < ROWS) display[r].changed = 1;
}

// Step 6: the rows from the view's first entry.
bool refreshRows(const uint8_t* def) {
  bool changed = false;
  // The old and the new cursor row both need repainting, one to lose the highlight and one to gain
  // it. markRow ignores the -1 that stands for no painted cursor.
  if (thisData.cursorRow != thisData.paintedCursor) {
    markRow(thisData.cursorRow);
    markRow(thisData.paintedCursor);
    thisData.paintedCursor = thisData.cursorRow;
    changed = true;
  }
  // The view may start at an entry of another group, as newest() does not filter, so the first
  // match is looked up before the rows are filled.
  AlarmAcb* e = thisData.view ? ALRM_GetNextAcb(thisData.view, groups(def), 7) : nullptr;
  for (int r = 0; r < ROWS; ++r) {
    Row& row = display[r];
    if (e) {
      // Catches an alarm that was acknowledged in place (same entry, new state) as well as rows
      // that moved by one because a new alarm came in.
      if (row.state != e->state || row.seq != e->seq || row.entry != e) {
        row = Row{e->index, e->state, e->seq, 1, e};
        changed = true;
      }
      // Steps to the older neighbour before searching on, so that the row below gets a different
      // entry.
      e = ALRM_GetNextAcb(ALRM_Older(e), groups(def), 7);
    } else if (row.state) {
      row = Row{0, 0, 0, 1, nullptr};
      changed = true;
    }
  }
  return changed;
}

// Returns true only when an acknowledge or clear was carried out. Arrow codes and 0 return false
// and stay in thisData.command, where the cursor movement in ALOG_Signal picks them up.
bool runCommand(const uint8_t* def, AlarmAcb* cursor) {
  const bool active = activeSource(def);
  switch (thisData.command) {
    case K_ACK_ALL: ALRM_AckActAll(groups(def)); break;
    case K_CLR_ALL:
      if (active) ALRM_ClrActAll(groups(def));
      else ALRM_ClrLogAll(groups(def));
      break;
    case K_ACK: ALRM_AckActAcb(cursor); break;
    case K_CLR:
      if (active) ALRM_ClrActAcb(cursor);
      else ALRM_ClrLogAcb(cursor);
      break;
    default: return false;
  }
  // Cleared so that one press acts once.
  thisData.command = 0;
  return true;
}

void SymArrow(GdiDC* dc, int x, int y, int w, int h, bool up) {
  const int cx = x + w / 2;
  if (w > 15) {
    // The triangle keeps a quarter of the height free at both ends. A key passes h = 63, so q =
    // 15: the up arrow has its tip at y + 14 and its base at y + 48, 15 pixels to each side of the
    // centre.
    const int q = h / 4;
    const int apex = up ? y + q - 1 : y + h - q + 1;
    const int base = up ? y + h - q : y + q;
    GDI_SetPen(dc, 1, 2, kBlack);
    GDI_MoveTo(dc, cx, apex);
    GDI_LineTo(dc, cx - q, base);
    GDI_LineTo(dc, cx + q, base);
    GDI_LineTo(dc, cx, apex);
    return;
  }
  // A small solid arrow: a point, three widening lines and a bar.
  const int dir = up ? 1 : -1;
  const int tip = up ? y + 3 : y + h - 4;
  GDI_SetPixel(dc, cx, tip, kBlack);
  for (int k = 1; k <= 3; ++k) GDI_ScanLine(dc, tip + dir * k, cx - k, cx + k, kBlack);
  GDI_ScanLine(dc, tip + dir * 4, cx - 5, cx + 4, kBlack);
}

// Mode 0 is a disabled key in grey, 1 a raised key and 2 a pressed one; the last two differ only
// in which edges get the light and the dark colour.
void DrawKey(GdiDC* dc, int left, int top, int k, int mode) {
  GdiRect r = {static_cast<int16_t>(left + key[k].x), static_cast<int16_t>(top + key[k].y),
               static_cast<int16_t>(left + key[k].x + key[k].w), static_cast<int16_t>(top + key[k].y + key[k].h)};
  if (mode) {
    GDI_SetPen(dc, 1, 2, kBlack);
    GDI_SetFillColor(dc, kFace);
    rect(dc, r);
    GDI_SetTextColor(dc, kBlack);
    if (mode == 1) UTIL_ShadeRect(dc, &r, kWhite, kShadow, 1);
    else UTIL_ShadeRect(dc, &r, kShadow, kWhite, 1);
  } else {
    GDI_DeflateRect(&r, 1, 1);
    GDI_SetPen(dc, 1, 1, kShadow);
    GDI_SetFillColor(dc, kFace);
    rect(dc, r);
    GDI_SetTextColor(dc, kShadow);
  }
  int fh = 0;
  GDI_SelectFont(dc, FONT_KEYS, nullptr, &fh);
  const int old = GDI_SetTextAlign(dc, GDI_TA_CENTER);
  GDI_SetFillColor(dc, GDI_NONE);
  const int x = r.left, y = r.top, w = r.right - r.left, h = r.bottom - r.top;
  const Legend& l = legend[k];
  if (l.kind == 1) {
    // The height left over is split into three gaps, then both lines move 2 pixels towards the
    // middle. With h = 64 and fh = 16, v is 10, so the lines start at y + 12 and y + 34.
    const int v = (h - 2 * fh) / 3;
    GDI_ByteTextOut(dc, x + w / 2 - 1, y + v + 2, l.first);
    GDI_ByteTextOut(dc, x + w / 2 - 1, y + fh + 2 * v - 2, l.second);
  } else if (l.kind == 0) {
    // Single legends keep their text in second; first is null for them.
    GDI_ByteTextOut(dc, x + w / 2 - 1, y + (h - fh) / 2, l.second);
  } else {
    SymArrow(dc, x, y, w - 1, h - 1, key[k].code == K_UP);
  }
  GDI_SetTextAlign(dc, old);
}

void scrollBar(GdiDC* dc) {
  const GdiRect& l = thisData.list;
  GdiRect bar = {static_cast<int16_t>(l.right - SCROLL), l.top, l.right, l.bottom};
  if (!thisData.scrollShown) {
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, kWhite);
    GDI_Rectangle(dc, bar.left, bar.top + 1, bar.right - 1, bar.bottom - 1);
    // Without the bar the rows reach further right, so all of them must be redrawn over the strip
    // just wiped. This works because ALOG_Paint calls paintRows after scrollBar.
    for (Row& r : display) r.changed = 1;
    return;
  }
  GDI_SetPen(dc, 1, 1, kBlack);
  GDI_SetFillColor(dc, kWhite);
  rect(dc, bar);
  GDI_MoveTo(dc, bar.left, bar.top + SCROLL - 1);
  GDI_LineTo(dc, bar.right - 1, bar.top + SCROLL - 1);
  GDI_MoveTo(dc, bar.left, bar.bottom - SCROLL);
  GDI_LineTo(dc, bar.right - 1, bar.bottom - SCROLL);
  SymArrow(dc, bar.left, bar.top, SCROLL, SCROLL, true);
  SymArrow(dc, bar.left, bar.bottom - SCROLL, SCROLL, SCROLL, false);
  const int trackTop = bar.top + SCROLL + 1, trackBottom = bar.bottom - SCROLL - 1;
  const int track = trackBottom - trackTop;
  const int count = std::max(thisData.count, 1);
  // The thumb takes the visible share of the track, at least one pixel. With a track of 279, 9
  // visible rows and 30 entries it is 9 * 279 / 30 = 83 high.
  const int thumb = std::max(1, thisData.visible * track / count);
  const int spare = std::max(1, thisData.count - thisData.visible);
  // The first shown entry is scaled over the travel the thumb has left. In the same case spare is
  // 21: entry 10 puts the thumb 10 * 196 / 21 = 93 below the track top, and entry 21, the last
  // possible start, puts its end exactly on trackBottom.
  const int top = trackTop + (thisData.position - thisData.cursorRow) * (track - thumb) / spare;
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, kBlack);
  GDI_Rectangle(dc, bar.left + 2, top, bar.right - 2, top + thumb);
}

void paintRows(const uint8_t* def, GdiDC* dc) {
  GDI_SelectFont(dc, ObjDef_Byte(def, ALM_D_LIST_FONT), nullptr, nullptr);
  int w = 0, h = 0;
  // The width of one letter becomes the gap between the parts of an entry, and its height the
  // distance to the second line.
  GDI_GetTextExtent(dc, "X", &w, &h);
  const GdiRect& l = thisData.list;
  const int right = thisData.scrollShown ? l.right - SCROLL : l.right - 1;
  // Texts stop where the rows end, off the scroll bar and the box's outline.
  GdiRect clip = {l.left, l.top, static_cast<int16_t>(right), l.bottom}, previous;
  GDI_SetClipRect(dc, &clip, &previous);
  for (int i = 0; i < ROWS; ++i) {
    Row& row = display[i];
    if (!row.changed) continue;
    // Cleared even for rows below the visible ones, which are kept up to date but not drawn.
    row.changed = 0;
    if (i >= thisData.visible) continue;
    const int y = l.top + 2 + i * thisData.rowHeight;
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, i == thisData.cursorRow ? kCursor : kWhite);
    // The whole row is filled first, which erases the old text; an empty row ends here as plain
    // background.
    GDI_Rectangle(dc, l.left + 1, y, right, y + thisData.rowHeight);
    if (row.state && row.entry) ALM_DrawEntry(dc, def, row.entry, l.left + 2, y, w, h, true);
  }
  // The clip must be put back, or later drawing on this context would stay limited to the list.
  GDI_SetClipRect(dc, &previous, nullptr);
}

}  // namespace

const uint32_t ALOG_RecSize = 0;

uint32_t ALOG_Create(uint8_t* def, ObjData* rec) {
  const bool large = VDR_ScreenWidth() >= 1024;
  const int hw = large ? 360 : 320, hh = large ? 276 : 240;
  const int cx = VDR_ScreenWidth() / 2, cy = VDR_ScreenHeight() / 2;
  thisObj = {static_cast<int16_t>(cx - hw), static_cast<int16_t>(cy - hh), static_cast<int16_t>(cx + hw),
             static_cast<int16_t>(cy + hh)};
  // Both window sizes use the same key columns; only the height of the key line differs.
  for (int k = 0; k < KEYS; ++k)
    key[k] = Key{static_cast<int16_t>(KEY_X[k]), static_cast<int16_t>(large ? 467 : 395), KEY_W, KEY_H, KEY_CODE[k]};
  thisData = ViewerState{};
  // Must be read before OS_VISIBLE is set and after thisData is reset, otherwise close would
  // restore the wrong word.
  thisData.savedState = rec->state;
  rec->state |= OS_VISIBLE;
  for (Row& r : display) r = Row{};
  thisData.list = {static_cast<int16_t>(thisObj.left + 25), static_cast<int16_t>(thisObj.top + 59),
                   static_cast<int16_t>(thisObj.right - 25), static_cast<int16_t>(thisObj.bottom - 104)};
  int h = 0;
  GDI_SelectFont(rec->dc, ObjDef_Byte(def, ALM_D_LIST_FONT), nullptr, &h);
  const bool twoLines =
      ObjDef_Word(def, ALM_D_DATE) || ObjDef_Word(def, ALM_D_TIME) || ObjDef_Word(def, ALM_D_STATE_TEXT);
  // At least 1, because the height is a divisor here and in the press handling.
  thisData.rowHeight = std::max(1, twoLines ? 2 * h : h);
  // The 2 is the offset at which paintRows starts the first row. On a screen 480 high the list is
  // 317 high, so two-line rows with a 16-pixel font give 315 / 32 = 9 rows.
  thisData.visible = std::min(ROWS, (thisData.list.bottom - thisData.list.top - 2) / thisData.rowHeight);
  // Zero would mean the Ack key.
  thisData.touchedKey = -1;
  thisData.paintedCursor = -1;
  const bool active = activeSource(def);
  const bool clear = ObjDef_Byte(def, ALM_D_MODE) & CLEAR_ALLOWED;
  // Acknowledging needs the active alarm list as source, clearing needs the mode bit; the arrows
  // and Esc are enabled in every case.
  const uint16_t enables[KEYS] = {active, clear, 1, 1, active, clear, 1};
  std::memcpy(thisData.enable, enables, sizeof enables);
  return 0;
}

void ALOG_Paint(uint8_t* def, ObjData* rec, int parts) {
  GdiDC* dc = rec->dc;
  if (parts & OBJ_PART_STATIC) {
    GDI_SetPen(dc, 1, 1, kBlack);
    GDI_SetFillColor(dc, kFace);
    rect(dc, thisObj);
    UTIL_ShadeRect(dc, &thisObj, kWhite, kShadow, 1);
    if (!PGM_UnicodePresent) {
      const GdiRect bar = {static_cast<int16_t>(thisObj.left + 4), static_cast<int16_t>(thisObj.top + 4),
                           static_cast<int16_t>(thisObj.right - 4), static_cast<int16_t>(thisObj.top + 39)};
      int charWidth = 0;
      GDI_SelectFont(dc, FONT_KEYS, &charWidth, nullptr);
      // Both texts are multi-line texts: the line count stands in the byte
      // before the text, where the drawing call reads it.
      static const char kDefaultTitle[] = "\001Alarm Viewer";
      char title[256] = {};
      const char* text = kDefaultTitle + 1;
      if (ObjDef_Attr(def) & A_TITLE) {
        const void* t = PGM_Text(ObjDef_Dword(def, ALM_D_TITLE));
        // Two characters are kept free as margin. A bar 632 wide with characters 8 wide allows 77.
        // A font width of 0 gives no room, and the default title stays.
        const int most = charWidth > 0 ? (bar.right - bar.left) / charWidth - 2 : 0;
        if (t && most > 0) {
          // The cap of 254 leaves space in the 256 bytes for the line count in front and the
          // terminator behind.
          const char* limited = UTIL_ByteLimitMultiStr(title, static_cast<const char*>(t), 1, std::min(most, 254));
          // A result without lines or without text also falls back to the default title.
          if (title[0] && limited[0]) text = limited;
        }
      }
      GDI_SetPen(dc, 0, 1, GDI_NONE);
      GDI_SetFillColor(dc, kTitleBar);
      rect(dc, bar);
      GDI_SetTextColor(dc, kWhite);
      GDI_SetFillColor(dc, GDI_NONE);
      GDI_RectByteTextOut(dc, 0x24, &bar, text);
    }
    GDI_SetPen(dc, 1, 1, kBlack);
    GDI_SetFillColor(dc, kWhite);
    rect(dc, thisData.list);
    for (int k = 0; k < KEYS; ++k) DrawKey(dc, thisObj.left, thisObj.top, k, thisData.enable[k] ? 1 : 0);
    // The background has just covered the rows and the scroll bar, so both are marked for the
    // dynamic part to draw again.
    for (Row& r : display) r.changed = 1;
    thisData.scrollRepaint = 1;
  }
  if (!(parts & OBJ_PART_DYNAMIC)) return;
  if (thisData.held != thisData.drawnHeld && thisData.touchedKey >= 0) {
    // touchedKey is kept after the release so that the same key can be drawn raised again.
    DrawKey(dc, thisObj.left, thisObj.top, thisData.touchedKey, thisData.held ? 2 : 1);
    thisData.drawnHeld = thisData.held;
  }
  // The bar comes before the rows because it may mark them as changed.
  if (thisData.scrollRepaint) {
    thisData.scrollRepaint = 0;
    scrollBar(dc);
  }
  paintRows(def, dc);
}

uint16_t ALOG_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  uint16_t answer = 0;
  // Only a press carries coordinates, x in the upper and y in the lower 16 bits; for a key signal
  // arg is the key code.
  const int x = static_cast<int>(arg >> 16), y = static_cast<int>(arg & 0xFFFF);
  switch (code) {
    case OBJ_SIG_PRESS: {
      const GdiRect& l = thisData.list;
      if (x >= l.left && x < l.right && y >= l.top && y < l.bottom) {
        const int row = (y - l.top) / thisData.rowHeight;
        // Touches below the last entry or the last full row are ignored.
        if (row < thisData.count && row < thisData.visible) {
          // Only the row is set here; the next update looks up the entry on it and refreshRows
          // moves the highlight.
          thisData.cursorRow = row;
          TCH_Beep(BEEP_CLICK);
          return OBJ_RES_CHANGED;
        }
        return 0;
      }
      for (int k = 0; k < KEYS; ++k) {
        const GdiRect r = keyRect(k);
        if (!GDI_PtInRect(&r, x, y)) continue;
        // A disabled key swallows the touch without a beep.
        if (!thisData.enable[k]) return 0;
        // The login the viewer was opened under may have ended meanwhile (the
        // idle time-out): its alarms are then not acknowledged or cleared.
        const uint8_t c = key[k].code;
        if ((c == K_ACK || c == K_CLR || c == K_ACK_ALL || c == K_CLR_ALL) && !UserGotAccess(ObjDef_Access(def))) {
          TCH_Beep(BEEP_LONGEST);
          return 0;
        }
        TCH_Beep(BEEP_CLICK);
        // The command is only noted; it runs in the next update, after the cursor's entry has been
        // found again.
        thisData.command = key[k].code;
        thisData.held = 1;
        thisData.touchedKey = k;
        if (key[k].code == K_ESC) {
          close(rec, &answer);
          return answer;
        }
        thisData.repeatTick = sysTic;
        thisData.repeatInterval = FIRST_REPEAT;
        return OBJ_RES_CHANGED;
      }
      return 0;
    }
    case OBJ_SIG_RELEASE:
      if (!thisData.held) return 0;
      // The command is left alone, so a tap released before the next update still takes effect.
      thisData.held = 0;
      return OBJ_RES_CHANGED;
    case OBJ_SIG_KEY:
      if (PressKeyON) PressKeyON = 0;
      if (arg == K_ESC) {
        TCH_Beep(BEEP_CLICK);
        close(rec, &answer);
        return answer;
      }
      if (arg == K_UP || arg == K_DOWN) {
        TCH_Beep(BEEP_CLICK);
        thisData.command = static_cast<uint8_t>(arg);
        return OBJ_RES_CHANGED;
      }
      // Other keys count as a plain update.
      [[fallthrough]];
    case OBJ_SIG_UPDATE: break;
    default: return 0;
  }

  // 1: a held arrow repeats, first after 1 s, then every 100 ms.
  if (thisData.held && thisData.touchedKey >= 0) {
    const uint8_t c = key[thisData.touchedKey].code;
    if ((c == K_UP || c == K_DOWN) && Tic_StepDue(&thisData.repeatTick, thisData.repeatInterval, NEXT_REPEAT)) {
      thisData.repeatInterval = NEXT_REPEAT;
      thisData.command = c;
      TCH_Beep(BEEP_CLICK);
    }
  }
  const uint16_t grp = groups(def);
  AlarmAcb* top = newest(def);
  // 2: how many entries match.
  const int before = thisData.count;
  thisData.count = ALRM_GetGrpLen(top, grp);
  AlarmAcb* cursor = nullptr;
  // An empty list has no cursor, and one that was empty before has no cached rows to find it in,
  // so both cases start at the newest entry and drop a pending command.
  if (thisData.count == 0 || before == 0) {
    thisData.cursorRow = 0;
    thisData.command = 0;
    thisData.follow = 0;
    thisData.position = 0;
    thisData.view = top;
  } else {
    // 3: the cursor's entry, found again.
    int found = findCursor();
    if (found < 0) {
      // No cached row is valid any more: the cursor goes to the newest match, and the command is
      // dropped because it was meant for another entry.
      cursor = ALRM_GetNextAcb(top, grp, 7);
      thisData.cursorRow = 0;
      thisData.command = 0;
    } else {
      // The cursor slid to another entry, so an acknowledge or clear must not hit an alarm the
      // user did not choose.
      if (found != thisData.cursorRow) thisData.command = 0;
      thisData.cursorRow = found;
      cursor = display[found].entry;
    }
    // 4: the pending command on it.
    if (cursor && runCommand(def, cursor)) return 0;
    if (cursor && thisData.command == K_UP) {
      // On the top row the entry changes while the row stays, which scrolls the view by one; with
      // nothing newer the cursor stays where it is.
      if (thisData.cursorRow == 0) {
        if (AlarmAcb* newer = ALRM_GetPrevAcb(ALRM_Newer(cursor), grp, 7)) cursor = newer;
      } else {
        --thisData.cursorRow;
        // The neighbour comes from the cached rows, the ones the user sees.
        if (display[thisData.cursorRow].entry) cursor = display[thisData.cursorRow].entry;
      }
    } else if (cursor && thisData.command == K_DOWN) {
      const int position = ALRM_GetAcbOff(cursor, grp);
      // Stops at the oldest entry, whose position is count - 1.
      if (position < thisData.count - 1) {
        // The bottom row mirrors the top one: the row stays and the view scrolls.
        if (thisData.cursorRow >= thisData.visible - 1) {
          if (AlarmAcb* older = ALRM_GetNextAcb(ALRM_Older(cursor), grp, 7)) cursor = older;
        } else {
          ++thisData.cursorRow;
          if (display[thisData.cursorRow].entry) cursor = display[thisData.cursorRow].entry;
        }
      }
    }
    // 5: place the view around the cursor.
    thisData.command = 0;
    thisData.position = cursor ? ALRM_GetAcbOff(cursor, grp) : 0;
    if (thisData.position >= thisData.visible) thisData.follow = 1;
    AlarmAcb* first = nullptr;
    // The cursor fits a view that starts at the newest entry, so its row equals its position. A
    // new alarm on top then moves the cursor from row 2 to row 3 along with its entry.
    if (thisData.position < thisData.visible &&
        (!thisData.follow || thisData.position >= thisData.cursorRow)) {
      thisData.follow = 0;
      thisData.cursorRow = thisData.position;
      first = top;
    } else {
      const int remaining = thisData.count - thisData.position;
      // Avoids blank rows at the end of the list. With 9 rows, 30 entries and the cursor at
      // position 28, two entries remain; from row 3 the cursor drops to row 7, and rows 7 and 8
      // hold the last two.
      if (remaining < thisData.visible - thisData.cursorRow) thisData.cursorRow = thisData.visible - remaining;
      // The cursor stays on a row that is shown: the row found again may
      // lie below them when the entry under the cursor left the list.
      const int lastRow = std::max(0, std::min(thisData.position, thisData.visible - 1));
      thisData.cursorRow = std::clamp(thisData.cursorRow, 0, lastRow);
      // Counts back within the groups to the entry for row 0. With 9 rows, moving down from
      // position 8 on row 8 gives position 9 on the same row, and the view begins at entry 1.
      first = ALRM_GetAcbPtr(cursor, -thisData.cursorRow, grp);
      if (!first) {
        thisData.cursorRow = thisData.position;
        first = top;
      }
    }
    thisData.view = first;
  }
  // 6: the rows.
  if (refreshRows(def)) answer |= OBJ_RES_CHANGED;
  // 7: the scroll bar.
  if (thisData.count > thisData.visible) {
    // A cursor step inside an unmoved view changes position too, so it also repaints the bar.
    if (thisData.count != thisData.shownCount || thisData.position != thisData.shownPosition || !thisData.scrollShown) {
      thisData.shownCount = thisData.count;
      thisData.shownPosition = thisData.position;
      thisData.scrollShown = 1;
      thisData.scrollRepaint = 1;
      answer |= OBJ_RES_CHANGED;
    }
  } else if (thisData.scrollShown) {
    // The repaint request stays necessary here, as scrollBar wipes the strip when the bar is no
    // longer shown.
    thisData.scrollShown = 0;
    thisData.scrollRepaint = 1;
    answer |= OBJ_RES_CHANGED;
  }
  return answer;
}

// The viewer keeps its state in static data, so there is nothing to release; the record's state
// word is restored by close, not here.
void ALOG_Destroy(uint8_t*, ObjData*) {}

// Forgets the saved state word and the geometry as well, so ALOG_Create must run before the next
// use. The list box becomes empty, so no press falls inside it and the zero row height is not used
// as a divisor.
void ALOG_ResetState() {
  thisData = ViewerState{};
  for (Row& r : display) r = Row{};
  thisObj = GdiRect{};
  for (Key& k : key) k = Key{};
}
