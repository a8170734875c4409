// Screen-object type WIFI: the Wi-Fi settings page. It shows and edits the
// Wi-Fi service's page record wifiMenuCntInfo and raises request bits there;
// the service applies them and fills in status, addresses and scan results.
// Options step in place with the legend's up and down keys; texts and the
// access point's address are edited in the keyboard and keypad morphs.
#include "sysscreens/wifi_page.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "core/services/tic_step.h"
#include "core/services/timer.h"
#include "data/fld.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/widgets.h"
#include "hmi/objects/busy_clock.h"
#include "hmi/objects/kpad.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "net/wifi.h"
#include "sysscreens/sysdraw.h"

namespace {

constexpr int ROWS = WIFI_PAGE_ROWS;
constexpr int kFont = 32;
constexpr GdiColor kFace = 0xC638, kInk = 0x0000, kPaper = 0xFFDF, kShadow = 0x7BEF, kBlue = 0x003F,
                   kSelected = 0xFFEC;
constexpr int kOffFill = 18, kOffPen = 20;
constexpr uint32_t kAttrFrame = 0x4;
constexpr uint8_t KEY_UP = 30, KEY_DOWN = 31, KEY_ESC = 27, KEY_ENTER = 13;
constexpr uint16_t kFirstRepeat = 100, kNextRepeat = 10;
constexpr uint32_t kScanRefresh = 30000;  // 100-microsecond counts: 3 s
// Lines in the scan popup's window, and the pixel width kept for the scroll bar in the popup as
// well as in the row list.
constexpr int kScanLines = 7, kScroll = 18;
constexpr int kScanNameShown = 16;  // characters of a network's name in the list
constexpr int kMorphKeyboard = 28, kMorphKeypad = 13;

// Row kinds and flags.
enum : uint8_t { BLANK = 0, TITLE = 1, SHOWN = 2, SELECTABLE = 3 };
// RF_LABEL and RF_VALUE are repaint marks that paintRows clears once a visible row is drawn.
// RF_KEYPAD marks the row whose morph is open; keypadKey ignores keys while the focused row lacks
// it.
constexpr uint8_t RF_LABEL = 0x01, RF_VALUE = 0x02, RF_FOCUS = 0x10, RF_KEYPAD = 0x20;
// Rows.
enum : int {
  // Indexes into both kRows and g.rows, so they must follow the order of kRows. The gaps 3, 4, 10
  // and 11 are the blank and title rows.
  R_HW = 0, R_MODE = 1, R_MAC = 2, R_AP_SSID = 5, R_AP_PASS = 6, R_AP_CRYPT = 7, R_AP_IP = 8, R_AP_CHANNEL = 9,
  R_CL_SSID = 12, R_CL_PASS = 13, R_CL_AUTO = 14, R_CL_STATUS = 15, R_CL_IP = 16, R_CL_SIGNAL = 17
};

// Fixed layout of one row. band is counted in characters of width charW and is a minimum:
// paintValue clears more when the new or the previous text is wider.
struct RowDef {
  const char* label;
  uint8_t kind;
  uint8_t type;   // FLD_*
  uint8_t width;  // characters of the value
  uint8_t band;   // characters cleared left of the value before it is drawn
};
const RowDef kRows[ROWS] = {
    {"Wi-Fi HW?", SHOWN, FLD_TEXT, 4, 13},         {"Wi-Fi Mode", SELECTABLE, FLD_ENUM, 12, 12},
    {"MAC ID", SHOWN, FLD_TEXT, 17, 13},           {"", BLANK, 0, 0, 0},
    {"::Access Point::", TITLE, 0, 0, 0},          {"Network Name", SELECTABLE, FLD_TEXT, 16, 8},
    {"Password", SELECTABLE, FLD_TEXT, 16, 8},     {"Encryption", SELECTABLE, FLD_ENUM, 4, 12},
    {"Network IP", SELECTABLE, FLD_IP, 15, 15},    {"Channel", SELECTABLE, FLD_ENUM, 6, 12},
    {"", BLANK, 0, 0, 0},                          {"::Client::", TITLE, 0, 0, 0},
    {"Join Network", SELECTABLE, FLD_TEXT, 32, 8}, {"Password", SELECTABLE, FLD_TEXT, 32, 8},
    {"Connect Auto", SELECTABLE, FLD_ENUM, 3, 12}, {"Status", SHOWN, FLD_TEXT, 13, 13},
    {"Client IP", SHOWN, FLD_TEXT, 15, 15},        {"Signal Health", SHOWN, FLD_TEXT, 4, 8}};

// Run-time state of one row. fd.text points at this record's own value buffer, so whatever edits
// the field overwrites value; shown keeps the text last taken from the record, so that readRow can
// tell a change. option and level do the same job for the other kinds.
struct WifiRow {
  FldDesc fd;
  char value[64];
  char shown[64];
  uint32_t option;  // option and address rows: the value
  int32_t level;    // the signal row: dBm
  int drawnWidth;   // pixels of the value text last drawn
  uint8_t flags;
};

struct Key {
  int x, y;
  uint8_t code;
};
// Offsets from the definition's rectangle g.obj, not from the centred box. heldKey and DrawKey's
// index count in this order.
const Key kKeys[4] = {{520, 160, KEY_UP}, {520, 224, KEY_DOWN}, {520, 288, KEY_ESC}, {520, 352, KEY_ENTER}};
constexpr int kKeyW = 74, kKeyH = 60;

// The whole state of the page, held once and shared by every function here. The geometry is
// computed in WIFI_Create and then stays put; signals change the focus, edit and scan fields and
// the row marks, and painting consumes those marks.
struct WifiPageData {
  GdiRect box, list, popup, scan;
  GdiRect obj;  // the definition's rectangle: origin of the legend
  int lineH, charW, rowsPerPage;
  int first, focus;
  // Set while an option is being stepped, a keyboard or keypad morph is open or the scan popup is
  // up. It keeps update from overwriting the focused row and touches from moving the focus.
  uint8_t edit;
  uint8_t scanShown;
  int scanSel;
  // Index of the last network found, not a count, so 0 is ambiguous; scanListed settles it.
  uint32_t lastEntry;
  // Keeps its index after release, so that WIFI_Paint can still draw that key raised again.
  int heldKey;  // legend index, -1 none
  // held is the finger's state and heldDrawn the state last painted; a difference makes WIFI_Paint
  // redraw the key.
  uint8_t held, heldDrawn;
  uint16_t repeatStart, repeatPeriod;
  uint32_t refreshStart;
  uint8_t fullRepaint, scrollShown, popupDrawn;
  BusyClock clock;
  // The object's state from before WIFI_Create made it visible; Esc puts it back.
  uint16_t savedState;
  GdiColor fill, pen;
  uint8_t frame;
  KeypadClient kc;
  WifiRow rows[ROWS];
} g;

// Static storage, because the row fields keep pointers to these tables for as long as the page
// lives.
uint8_t g_modeTable[96], g_cryptTable[64], g_channelTable[96], g_autoTable[48];

// Builds the four option tables once per program run. Each value pairs with the text at the same
// position, so mode 2 reads "Client" and channel value 11 reads "CHA 11". WIFI_Create calls this
// before initRow hands the tables to the fields.
void buildTables() {
  static bool built = false;
  if (built) return;
  built = true;
  const uint32_t modes[] = {0, 1, 2};
  const char* const modeTexts[] = {"Disable", "Access Point", "Client"};
  FLD_BuiltinEnumTable(g_modeTable, sizeof g_modeTable, modes, modeTexts, 3);
  const uint32_t crypts[] = {2, 0x20};
  const char* const cryptTexts[] = {"WEP", "WPA2"};
  FLD_BuiltinEnumTable(g_cryptTable, sizeof g_cryptTable, crypts, cryptTexts, 2);
  const uint32_t channels[] = {0, 1, 6, 11};
  const char* const channelTexts[] = {"Auto", "CHA 1", "CHA 6", "CHA 11"};
  FLD_BuiltinEnumTable(g_channelTable, sizeof g_channelTable, channels, channelTexts, 4);
  const uint32_t autos[] = {0, 1};
  const char* const autoTexts[] = {"No", "Yes"};
  FLD_BuiltinEnumTable(g_autoTable, sizeof g_autoTable, autos, autoTexts, 2);
}

// Meant for option rows only: anything not named here gets the No/Yes table, which is right for
// Connect Auto.
const uint8_t* tableOf(int r) {
  switch (r) {
    case R_MODE: return g_modeTable;
    case R_AP_CRYPT: return g_cryptTable;
    case R_AP_CHANNEL: return g_channelTable;
    default: return g_autoTable;
  }
}

WifiView& view() { return wifiMenuCntInfo.v; }

// The record's value of an option or address row.
uint32_t optionOf(int r) {
  const WifiView& v = view();
  switch (r) {
    case R_MODE: return v.requestedMode;
    case R_AP_CRYPT: return v.apSecurity;
    case R_AP_IP: return v.apAddress;
    case R_AP_CHANNEL: return v.apChannel;
    case R_CL_AUTO: return v.pageFlag;
    default: return 0;
  }
}

// The record's text of a text row, in out.
void textOf(int r, char* out, size_t room) {
  const WifiView& v = view();
  switch (r) {
    case R_HW: std::snprintf(out, room, "%s", v.hwPresent ? "Yes" : "No"); return;
    // The precision bounds the read as well as the output, so a field filled to its last byte
    // without a terminator is not read past its end. The four name and password rows below rely on
    // the same.
    case R_MAC: std::snprintf(out, room, "%.17s", v.macText); return;
    case R_AP_SSID: std::snprintf(out, room, "%.*s", static_cast<int>(sizeof v.apSsid), v.apSsid); return;
    case R_AP_PASS: std::snprintf(out, room, "%.*s", static_cast<int>(sizeof v.apPass), v.apPass); return;
    case R_CL_SSID: std::snprintf(out, room, "%.*s", static_cast<int>(sizeof v.clientSsid), v.clientSsid); return;
    case R_CL_PASS: std::snprintf(out, room, "%.*s", static_cast<int>(sizeof v.clientPass), v.clientPass); return;
    case R_CL_STATUS: {
      static const char* const kStatus[4] = {"None", "Connected", "Connecting", "Not Connected"};
      // A link state above 3 has no text of its own and shows as "None".
      std::snprintf(out, room, "%s", v.clientLink <= 3 ? kStatus[v.clientLink] : "None");
      return;
    }
    case R_CL_IP: {
      char ip[16];
      getIpString(v.clientAddress, ip);
      std::snprintf(out, room, "%s", ip);
      return;
    }
    default: out[0] = 0; return;
  }
}

// Stores an edited text into the record (bounded by its field).
void storeText(int r, const char* text) {
  WifiView& v = view();
  // Clears the field first so that no tail of a longer old text remains, then copies at most size
  // - 1 bytes, which leaves the last byte zero as terminator. A 20-character text put into a
  // 16-byte field would keep its first 15.
  auto put = [&](char* field, size_t size) {
    std::memset(field, 0, size);
    std::memcpy(field, text, std::min(std::strlen(text), size - 1));
  };
  if (r == R_AP_SSID) put(v.apSsid, sizeof v.apSsid);
  else if (r == R_AP_PASS) put(v.apPass, sizeof v.apPass);
  else if (r == R_CL_SSID) put(v.clientSsid, sizeof v.clientSsid);
  else if (r == R_CL_PASS) put(v.clientPass, sizeof v.clientPass);
}

bool isOption(int r) { return kRows[r].type == FLD_ENUM; }
bool isPass(int r) { return r == R_AP_PASS || r == R_CL_PASS; }

// Formats a row's value from the record; true when it differs from the shown one.
bool readRow(int r) {
  // Compares the record with what the row last took from it and rewrites the row on a difference.
  // It sets no repaint mark: callers do that. To force a fresh read they first spoil option or
  // shown.
  WifiRow& w = g.rows[r];
  const RowDef& def = kRows[r];
  if (def.kind != SHOWN && def.kind != SELECTABLE) return false;
  // The signal has no text. Its value stays empty and paintValue draws bars from level.
  if (r == R_CL_SIGNAL) {
    int32_t level = view().clientSignal;
    if (level == w.level) return false;
    w.level = level;
    return true;
  }
  if (isOption(r) || r == R_AP_IP) {
    uint32_t v = optionOf(r);
    // An equal option still counts as changed while value is empty, because the text has then not
    // been formatted yet.
    if (v == w.option && w.value[0]) return false;
    w.option = v;
    if (r == R_AP_IP) FLD_IPUpdate(&w.fd, v, 0);
    else FLD_EnumUpdate(&w.fd, v, 0);
    return true;
  }
  char text[64];
  textOf(r, text, sizeof text);
  if (!std::strcmp(text, w.shown)) return false;
  std::snprintf(w.shown, sizeof w.shown, "%s", text);
  std::snprintf(w.value, sizeof w.value, "%s", text);
  return true;
}

// Resets a row and reads it for the first time. The start values, -1000 dBm and all ones, are
// there to differ from a normal record value, so that readRow fills the row in. The table must be
// set before that call, since formatting an option uses it.
void initRow(int r) {
  WifiRow& w = g.rows[r];
  const RowDef& def = kRows[r];
  w = WifiRow{};
  w.level = -1000;
  w.option = 0xFFFFFFFFu;
  FldDesc& f = w.fd;
  f.type = def.type;
  f.len = def.width;
  f.text = w.value;
  f.textSize = sizeof w.value;
  if (isOption(r)) f.table = tableOf(r);
  w.flags = RF_LABEL | RF_VALUE;
  readRow(r);
}

// ---- geometry ----

int rowY(int r) { return g.list.top + 4 + (r - g.first) * g.lineH; }
// Takes the first row as a parameter so that moveFocus can test a scroll position before adopting
// it.
bool rowVisibleFrom(int first, int r) { return r >= first && r < first + g.rowsPerPage; }
bool rowVisible(int r) { return rowVisibleFrom(g.first, r); }
// Leaves room for the scroll bar: it starts 19 pixels from the list's right edge, while paintValue
// clears up to 20 pixels from it, so redrawing a value does not cut into the bar.
int valueRight() { return g.list.right - 21; }

// Must give the same rectangle as DrawKey, or touches miss the drawn keys. With the origin at 0,0
// the first key spans 520 to 594 across and 160 to 220 down.
GdiRect keyRect(int i) {
  int x = g.obj.left + kKeys[i].x, y = g.obj.top + kKeys[i].y;
  return SYSD_Rect(x, y, x + kKeyW, y + kKeyH);
}

// Marks hidden rows too; paintRows leaves their marks standing until they come into view.
void markAll() {
  for (WifiRow& w : g.rows) w.flags |= RF_LABEL | RF_VALUE;
}

// The mode as last read from the record. Stepping the mode row does not alter it until the choice
// is committed, because optionKey edits a copy of the value.
int mode() { return static_cast<int>(g.rows[R_MODE].option); }

// ---- painting ----

void fill(GdiDC* dc, int l, int t, int r, int b, GdiColor c) {
  // No pen, so the rectangle has no outline. The pen and fill colour stay changed afterwards, and
  // callers set their own before drawing on.
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, c);
  GDI_Rectangle(dc, l, t, r, b);
}

// Whether the scan list holds a network: the last entry's index is 0 both
// for none and for one, and a single network found is offered too.
bool scanListed() { return g.lastEntry > 0 || view().scanList[0].ssid[0] != 0; }

// The scanning animation: the busy clock in the middle of the list area.
void paintClock(GdiDC* dc) {
  const GdiRect& s = g.scan;
  // In the 312 by 193 scan area this gives left + 10 - 4 + 155 = left + 161 and top + 10 - 23 +
  // 115 = top + 102, the divisions rounding toward zero.
  int cx = s.left + 10 + ((s.right - s.left) - 320) / 2 + 155, cy = s.top + 10 + ((s.bottom - s.top) - 240) / 2 + 115;
  BusyClock_Step(dc, &g.clock, cx, cy, kPaper, 18, 25, 50);
  GDI_SelectFont(dc, kFont, nullptr, nullptr);
  GDI_SetTextColor(dc, kInk);
  GDI_SetFillColor(dc, GDI_NONE);
  SYSD_Text(dc, 0x04, s, "  Scanning..");
}

void scrollBar(GdiDC* dc, int l, int t, int b, int first, int visible, int total) {
  SYSD_ScrollBar(dc, l, t, b, first, visible, total, kPaper, kInk);
}

// A title bar in blue with its text centred in the paper colour.
void titleBar(GdiDC* dc, const GdiRect& bar, const char* text) {
  fill(dc, bar.left, bar.top, bar.right, bar.bottom, kBlue);
  GDI_SelectFont(dc, kFont, nullptr, nullptr);
  GDI_SetTextColor(dc, kPaper);
  GDI_SetFillColor(dc, GDI_NONE);
  SYSD_Text(dc, 0x24, bar, text);
}

// Draws the popup in two layers: the frame and title once per opening, the inner area on each
// call, either as the busy clock or as the list of networks. It also brings the selection back
// into range.
void paintScanList(GdiDC* dc) {
  const GdiRect& p = g.popup;
  const GdiRect& s = g.scan;
  if (!g.popupDrawn) {
    GDI_SetPen(dc, 1, 1, kInk);
    GDI_SetFillColor(dc, kFace);
    GDI_Rectangle(dc, p.left, p.top, p.right, p.bottom);
    titleBar(dc, SYSD_Rect(p.left + 4, p.top + 4, p.right - 4, p.top + 39), "Available Networks");
    g.popupDrawn = 1;
    g.clock = BusyClock{};
  }
  if (!scanListed()) {
    // The background is cleared only at the animation's first step; later steps draw over it.
    if (g.clock.step == 0) {
      GDI_SetPen(dc, 1, 1, kInk);
      GDI_SetFillColor(dc, kPaper);
      GDI_Rectangle(dc, s.left, s.top, s.right, s.bottom);
    }
    paintClock(dc);
    return;
  }
  // Resets the animation, so that if the list becomes empty again the clock starts at step 0 and
  // clears the old names.
  g.clock = BusyClock{};
  GDI_SetPen(dc, 1, 1, kInk);
  GDI_SetFillColor(dc, kPaper);
  GDI_Rectangle(dc, s.left, s.top, s.right, s.bottom);
  // The record's index is limited to the array before it is used for reading; the comparison is
  // unsigned, so a huge value is cut as well.
  const int last = static_cast<int>(std::min<uint32_t>(g.lastEntry, WIFI_SCAN_ENTRIES - 1));
  // A newer scan may hold fewer networks than the one the selection was made in.
  g.scanSel = std::min(g.scanSel, last);
  // The window begins at the top until the selection passes the seventh line, then keeps it on the
  // bottom line: selection 9 gives start 3 and shows entries 3 to 9. touch repeats this formula
  // and has to agree with it.
  const int start = g.scanSel < kScanLines ? 0 : g.scanSel - (kScanLines - 1);
  for (int i = 0; i < kScanLines; ++i) {
    const int e = start + i;
    const int y = s.top + 12 + i * g.lineH;
    // The bar goes down before the name, which is then drawn without a background so that the
    // highlight shows through.
    if (e == g.scanSel) fill(dc, s.left + 1, y, s.right - 1 - kScroll, y + g.lineH, kSelected);
    if (e > last) continue;
    // As much of the name as fits beside the signal bars.
    char ssid[40];
    std::snprintf(ssid, sizeof ssid, "%.*s", kScanNameShown, view().scanList[e].ssid);
    GDI_SelectFont(dc, kFont, nullptr, nullptr);
    GDI_SetTextColor(dc, kInk);
    GDI_SetFillColor(dc, GDI_NONE);
    GDI_SetTextAlign(dc, GDI_TA_LEFT);
    GDI_ByteTextOut(dc, s.left + 12, y, ssid);
    PaintSignal(dc, s.right - 51, y, view().scanList[e].signal);
  }
  if (last + 1 >= kScanLines) scrollBar(dc, s.right - 1 - kScroll, s.top + 1, s.bottom - 1, start, kScanLines, last + 1);
  else fill(dc, s.right - 1 - kScroll, s.top + 1, s.right - 1, s.bottom - 1, kPaper);
}

void paintLabel(GdiDC* dc, int r) {
  // During editing the label loses its inverse colours; for an option row paintValue shows them on
  // the value instead.
  const bool focused = (g.rows[r].flags & RF_FOCUS) && !g.edit;
  GDI_SelectFont(dc, kFont, nullptr, nullptr);
  GDI_SetTextColor(dc, focused ? kPaper : kInk);
  GDI_SetFillColor(dc, focused ? kInk : kPaper);
  GDI_SetTextAlign(dc, GDI_TA_LEFT);
  GDI_ByteTextOut(dc, g.list.left + 4, rowY(r), kRows[r].label);
}

void paintValue(GdiDC* dc, int r) {
  WifiRow& w = g.rows[r];
  const RowDef& def = kRows[r];
  const int y = rowY(r), right = valueRight();
  char text[64];
  if (isPass(r)) {
    // Passwords are measured and drawn as asterisks, one per character, so the cleared width fits
    // what is really on screen.
    size_t n = std::min(std::strlen(w.value), sizeof text - 1);
    std::memset(text, '*', n);
    text[n] = 0;
  } else {
    std::snprintf(text, sizeof text, "%s", w.value);
  }
  int width = 0, h = 0;
  GDI_SelectFont(dc, kFont, nullptr, nullptr);
  GDI_ByteTextExtent(dc, text, &width, &h);
  // The band of the kind, or more when a longer text stood there (shown
  // already holds the new text: the old one's width is kept apart).
  int band = std::max({def.band * g.charW, width, w.drawnWidth});
  w.drawnWidth = width;
  // Clears leftward from the right edge but never beyond the label's start. With 8-pixel
  // characters, band 12, a 70-pixel text and 120 pixels drawn before, the band is max(96, 70, 120)
  // = 120.
  fill(dc, std::max(right - band, g.list.left + 4), y, right + 1, y + g.lineH, g.fill);
  // A long text cleared away may have covered the label.
  int labelW = 0;
  GDI_ByteTextExtent(dc, kRows[r].label, &labelW, &h);
  if (right - band < g.list.left + 4 + labelW) paintLabel(dc, r);
  GDI_SelectFont(dc, kFont, nullptr, nullptr);
  // The bars need no text output; their start 34 pixels left of the edge lies in the band just
  // cleared.
  if (r == R_CL_SIGNAL) {
    PaintSignal(dc, right - 34, y - 1, w.level);
    return;
  }
  const bool editing = g.edit && r == g.focus && isOption(r);
  GDI_SetTextColor(dc, editing ? kPaper : kInk);
  GDI_SetFillColor(dc, editing ? kInk : g.fill);
  GDI_SetTextAlign(dc, GDI_TA_RIGHT);
  GDI_ByteTextOut(dc, right, y, text);
  GDI_SetTextAlign(dc, GDI_TA_LEFT);
}

void paintRows(GdiDC* dc) {
  // A scroll, a closed popup or a static repaint leaves the old content useless: the inside is
  // cleared within the border, all rows are marked, and the drawn widths drop to 0 because no old
  // text is left to erase.
  if (g.fullRepaint) {
    fill(dc, g.list.left + 1, g.list.top + 1, g.list.right - 1, g.list.bottom - 1, g.fill);
    markAll();
    for (WifiRow& w : g.rows) w.drawnWidth = 0;
    g.fullRepaint = 0;
  }
  for (int r = 0; r < ROWS; ++r) {
    WifiRow& w = g.rows[r];
    // Skipped before the marks are cleared, so a hidden row's pending repaint is not lost.
    if (!rowVisible(r)) continue;
    if (w.flags & RF_LABEL) paintLabel(dc, r);
    if ((w.flags & RF_VALUE) && (kRows[r].kind == SHOWN || kRows[r].kind == SELECTABLE)) paintValue(dc, r);
    w.flags &= static_cast<uint8_t>(~(RF_LABEL | RF_VALUE));
  }
  // The bar is drawn on every pass while the rows do not fit. scrollShown makes its removal happen
  // once.
  if (g.rowsPerPage < ROWS) {
    scrollBar(dc, g.list.right - 1 - kScroll, g.list.top + 1, g.list.bottom - 1, g.first, g.rowsPerPage, ROWS);
    g.scrollShown = 1;
  } else if (g.scrollShown) {
    fill(dc, g.list.right - 1 - kScroll, g.list.top + 1, g.list.right - 1, g.list.bottom - 1, g.fill);
    g.scrollShown = 0;
  }
}

// ---- editing ----

void setFocus(int r) {
  // The old row loses the focus before the new one gains it, so calling this for the row already
  // focused still leaves it focused. Both rows are marked for repaint.
  g.rows[g.focus].flags = static_cast<uint8_t>((g.rows[g.focus].flags & ~RF_FOCUS) | RF_LABEL | RF_VALUE);
  g.focus = r;
  g.rows[r].flags |= RF_FOCUS | RF_LABEL | RF_VALUE;
  // Scrolls just far enough: a row above the window becomes its first, one below becomes its last.
  // With 10 rows per page, focusing row 12 sets first to 3.
  if (r < g.first) {
    g.first = r;
    g.fullRepaint = 1;
  } else if (r >= g.first + g.rowsPerPage) {
    g.first = r - g.rowsPerPage + 1;
    g.fullRepaint = 1;
  }
}

// Focus to the next selectable row that way; with none there the list
// scrolls one row, so that the client's status, address and signal below
// the last selectable row come into view.
void moveFocus(int dir) {
  // dir is 1 or -1. Going down from Channel, row 9, this passes the blank and title rows 10 and 11
  // and lands on row 12.
  for (int r = g.focus + dir; r >= 0 && r < ROWS; r += dir)
    if (kRows[r].kind == SELECTABLE) {
      setFocus(r);
      return;
    }
  const int first = g.first + dir;
  // The scroll stops at either end of the list and also before the focused row would leave the
  // window. With 15 rows per page and the focus on row 14, first can go up to 3.
  if (first < 0 || first + g.rowsPerPage > ROWS || !rowVisibleFrom(first, g.focus)) return;
  g.first = first;
  g.fullRepaint = 1;
}

// Adds to the pending requests rather than replacing them, so several edits can wait together.
void raise(uint32_t bits) { wifiMenuCntInfo.request |= bits; }

// Opens a morph for the focused row on a copy of its field. The copy still points at the row's
// value buffer, so typing changes value itself and a cancel has to read the record again. The edit
// flag keeps update away from that buffer meanwhile.
uint16_t openKeypad(int morph, uint16_t modeWord) {
  WifiRow& w = g.rows[g.focus];
  w.flags |= RF_KEYPAD;
  g.kc.fld = w.fd;
  g.kc.text = w.value;
  g.kc.title = nullptr;
  g.kc.caretWidth = modeWord;
  g.kc.head.state = 0;
  g.edit = 1;
  OBJM_MorfObj(morph, &g.kc);
  if (morph == kMorphKeyboard) {
    // The literal field works with a length one above the row's width, 17 for a 16-character name.
    // keypadKey does the same around FLD_LitEdit, and the copy gets its normal length back after
    // either call.
    ++g.kc.fld.len;
    FLD_LitUpdate(&g.kc.fld, 1);
    --g.kc.fld.len;
  } else {
    FLD_IPUpdate(&g.kc.fld, w.option, 1);
  }
  return OBJ_RES_MORPH | OBJ_RES_CHANGED;
}

// Enter on the focused row.
uint16_t editRow() {
  // Mode 1 is Access Point and 2 is Client, as in the mode table. Rows of one side react only in
  // their own mode, while the mode row itself can be edited in any.
  const int r = g.focus, m = mode();
  const bool ap = m == 1, client = m == 2;
  if (((r == R_AP_SSID || r == R_AP_PASS) && ap) || (r == R_CL_PASS && client)) return openKeypad(kMorphKeyboard, 1);
  if (r == R_AP_IP && ap) return openKeypad(kMorphKeypad, 3);
  if (r == R_CL_SSID && client) {
    // The scan request stays raised until endScan withdraws it, so closing the popup has to go
    // through there.
    raise(WIFI_RQ_SCAN);
    g.scanShown = 1;
    g.scanSel = 0;
    g.edit = 1;
    g.refreshStart = FPGA_GetFrt();
    return OBJ_RES_CHANGED;
  }
  if (r == R_MODE || (r == R_AP_CHANNEL && ap) || (r == R_CL_AUTO && client)) {
    g.edit = 1;
    FLD_EnumUpdate(&g.rows[r].fd, g.rows[r].option, 1);
    g.rows[r].flags |= RF_LABEL | RF_VALUE;
  }
  return OBJ_RES_CHANGED;
}

// Common end of the popup for a choice and for Esc. The full repaint is needed because the popup
// covers part of the list, and clearing popupDrawn makes the next opening draw its frame again.
void endScan() {
  wifiMenuCntInfo.request &= ~WIFI_RQ_SCAN;
  g.scanShown = 0;
  g.popupDrawn = 0;
  g.edit = 0;
  g.fullRepaint = 1;
}

uint16_t scanKey(uint8_t code) {
  const int last = static_cast<int>(std::min<uint32_t>(g.lastEntry, WIFI_SCAN_ENTRIES - 1));
  switch (code) {
    case KEY_UP: g.scanSel = std::max(0, g.scanSel - 1); return OBJ_RES_CHANGED;
    case KEY_DOWN: g.scanSel = std::min(last, g.scanSel + 1); return OBJ_RES_CHANGED;
    case KEY_ENTER:
      // With nothing listed, Enter just closes the popup and leaves the stored name alone.
      if (scanListed()) {
        WifiView& v = view();
        std::memset(v.clientSsid, 0, sizeof v.clientSsid);
        // The length is bounded by the source, which may lack a terminator, and by the
        // destination, whose last byte stays zero.
        std::memcpy(v.clientSsid, v.scanList[g.scanSel].ssid,
                    std::min(strnlen(v.scanList[g.scanSel].ssid, sizeof v.scanList[g.scanSel].ssid), sizeof v.clientSsid - 1));
        raise(WIFI_RQ_CL_SSID);
        readRow(R_CL_SSID);
      }
      endScan();
      return OBJ_RES_CHANGED;
    case KEY_ESC: endScan(); return OBJ_RES_CHANGED;
    default: return 0;
  }
}

uint16_t optionKey(uint8_t code) {
  const int r = g.focus;
  WifiRow& w = g.rows[r];
  // A copy: stepping through the options touches neither the row's option nor the record, so
  // nothing is requested until the commit.
  uint32_t v = w.option;
  w.flags |= RF_LABEL | RF_VALUE;
  switch (FLD_EnumEdit(&w.fd, &v, code)) {
    case FLDR_CHANGED: return OBJ_RES_CHANGED;
    case FLDR_COMMITTED: {
      g.edit = 0;
      // A commit that stored nothing writes no record field and raises no request.
      if (!w.fd.stored) return OBJ_RES_CHANGED;
      WifiView& rec = view();
      if (r == R_MODE) {
        rec.requestedMode = v;
        raise(WIFI_RQ_MODE);
      } else if (r == R_AP_CHANNEL) {
        rec.apChannel = v;
        raise(WIFI_RQ_AP_CHANNEL);
      } else {
        rec.pageFlag = v == 1 ? 1 : 0;
        raise(WIFI_RQ_PAGE_FLAG);
      }
      // Spoils the remembered option so that readRow formats the text anew from the record, even
      // when the chosen value equals the old one. The cancel branch needs this to drop the text
      // stepped to.
      w.option = 0xFFFFFFFFu;
      readRow(r);
      return OBJ_RES_CHANGED;
    }
    case FLDR_CANCELLED:
      g.edit = 0;
      w.option = 0xFFFFFFFFu;
      readRow(r);
      return OBJ_RES_CHANGED;
    default: return 0;
  }
}

// A legend key acts.
uint16_t act(uint8_t code, ObjData* rec) {
  // The order decides who gets the key: the popup first, then an option being stepped, and
  // otherwise the page itself, where up and down move the focus.
  if (g.scanShown) return scanKey(code);
  if (g.edit && isOption(g.focus)) return optionKey(code);
  switch (code) {
    case KEY_UP: TCH_Beep(BEEP_CLICK); moveFocus(-1); return OBJ_RES_CHANGED;
    case KEY_DOWN: TCH_Beep(BEEP_CLICK); moveFocus(1); return OBJ_RES_CHANGED;
    case KEY_ESC:
      TCH_Beep(BEEP_CLICK);
      // The one branch that uses rec. Key repeat passes null, which works because update repeats
      // just the up and down keys.
      rec->state = g.savedState;
      return OBJ_RES_RELEASE;
    case KEY_ENTER: TCH_Beep(BEEP_CLICK); return editRow();
    default: return 0;
  }
}

// A key of the keyboard or keypad morph for the focused row.
uint16_t keypadKey(uint8_t code) {
  markAll();
  const int r = g.focus;
  WifiRow& w = g.rows[r];
  if (!(w.flags & RF_KEYPAD)) return 0;
  const bool ip = r == R_AP_IP;
  // The address is edited in a local value seeded from the row; w.option keeps the old one until
  // the commit is read back.
  uint32_t address = w.option;
  int res;
  if (ip) {
    res = FLD_IPEdit(&g.kc.fld, &address, code);
  } else {
    ++g.kc.fld.len;
    res = FLD_LitEdit(&g.kc.fld, code);
    --g.kc.fld.len;
  }
  switch (res) {
    case FLDR_COMMITTED:
      w.flags &= static_cast<uint8_t>(~RF_KEYPAD);
      g.edit = 0;
      if (ip) {
        if (g.kc.fld.stored) {
          view().apAddress = address;
          raise(WIFI_RQ_AP_ADDRESS);
        }
        w.option = 0xFFFFFFFFu;
      } else {
        // Must come before readRow, which may overwrite the very buffer the typed text lies in.
        storeText(r, g.kc.fld.text);
        // The last case is the client password: editRow opens the keyboard for these three rows
        // only.
        raise(r == R_AP_SSID ? WIFI_RQ_AP_SSID : r == R_AP_PASS ? WIFI_RQ_AP_PASS : WIFI_RQ_CL_PASS);
        w.shown[0] = 1;  // differs from any text: read back below
      }
      readRow(r);
      w.fd.state = FLDS_DISPLAY;
      return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
    case FLDR_CANCELLED:
      w.flags &= static_cast<uint8_t>(~RF_KEYPAD);
      g.edit = 0;
      // Typing has already changed the row's value buffer, so both remembered values are spoiled
      // and readRow restores the text from the record.
      w.option = 0xFFFFFFFFu;
      w.shown[0] = 1;
      readRow(r);
      w.fd.state = FLDS_DISPLAY;
      return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
    case FLDR_CHANGED:
      // The same numbers editRow starts with: 3 while the field is in its FLDS_ITEM state, as the
      // address keypad opens, and otherwise 1, as the keyboard does.
      if (ip) g.kc.caretWidth = g.kc.fld.state == FLDS_ITEM ? 3 : 1;
      return OBJ_RES_CHANGED;
    case FLDR_FULL: TCH_Beep(BEEP_LONG); return 0;
    default: return 0;
  }
}

uint16_t update(uint32_t) {
  // While the popup is up the rows are not read and keys do not repeat. The last index is taken
  // over on every call, but a repaint is asked for once per refresh period.
  if (g.scanShown) {
    g.lastEntry = view().scanCount;
    uint32_t now = FPGA_GetFrt();
    // Unsigned subtraction keeps the elapsed time right when the counter wraps.
    if (now - g.refreshStart < kScanRefresh) return 0;
    g.refreshStart = now;
    return OBJ_RES_CHANGED;
  }
  uint16_t r = 0;
  for (int i = 0; i < ROWS; ++i) {
    // The row being edited is left alone, or a record update would replace the text under the
    // user's hands.
    if (g.edit && i == g.focus) continue;
    if (readRow(i)) {
      g.rows[i].flags |= RF_VALUE;
      r = OBJ_RES_CHANGED;
    }
  }
  // A held key repeats first after 100 ticks and then every 10. Enter and Esc do not repeat.
  if (g.held && g.heldKey >= 0 && Tic_StepDue(&g.repeatStart, g.repeatPeriod, kNextRepeat)) {
    g.repeatPeriod = kNextRepeat;
    const uint8_t code = kKeys[g.heldKey].code;
    if (code == KEY_UP || code == KEY_DOWN) r |= act(code, nullptr);
  }
  return r;
}

uint16_t touch(ObjData* rec, uint32_t arg) {
  // The position is packed with x in the upper and y in the lower 16 bits, both signed: 0x021000B4
  // is x 528, y 180.
  const int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
  for (int i = 0; i < 4; ++i) {
    GdiRect k = keyRect(i);
    if (!GDI_PtInRect(&k, x, y)) continue;
    // The hold is recorded before the key acts, and OBJ_RES_CHANGED is added to the result so that
    // the pressed look is painted even when the key itself did nothing.
    g.heldKey = i;
    g.held = 1;
    g.repeatStart = sysTic;
    g.repeatPeriod = kFirstRepeat;
    return act(kKeys[i].code, rec) | OBJ_RES_CHANGED;
  }
  if (g.scanShown) {
    const GdiRect& s = g.scan;
    if (x >= s.left && x < s.right && y >= s.top + 12) {
      int line = (y - s.top - 12) / g.lineH;
      int start = g.scanSel < kScanLines ? 0 : g.scanSel - (kScanLines - 1);
      // The line counts from the window's start.
      if (line < kScanLines && scanListed() && static_cast<uint32_t>(start + line) <= g.lastEntry) {
        TCH_Beep(BEEP_CLICK);
        g.scanSel = start + line;
      }
    }
    return 0;
  }
  // The top margin is refused here because integer division rounds toward zero and would count a
  // touch just above the first row as that row.
  if (x < g.list.left || x >= g.list.right || y < g.list.top + 4) return 0;
  int r = g.first + (y - g.list.top - 4) / g.lineH;
  // The range checks must stand before kRows[r], since the window can be taller than the table.
  // While something is being edited the focus stays where it is.
  if (!rowVisible(r) || r >= ROWS || kRows[r].kind != SELECTABLE || g.edit) return 0;
  TCH_Beep(BEEP_CLICK);
  setFocus(r);
  return OBJ_RES_CHANGED;
}

}  // namespace

// Draws 0 to 4 bars for a level in dBm, standing on the bottom of the text line at y. Stronger is
// closer to zero: -29 gives four bars, -30 three, -67 two and -80 one. Zero or above gives none.
// The colour depends on whether the scan popup is up.
void PaintSignal(GdiDC* dc, int x, int y, int dBm) {
  int h = 0;
  GDI_SelectFont(dc, kFont, nullptr, &h);
  int level = dBm >= 0 ? 0 : dBm >= -29 ? 4 : dBm >= -66 ? 3 : dBm >= -79 ? 2 : 1;
  GdiColor c = g.scanShown ? kBlue : kInk;
  for (int i = 1; i <= level; ++i) {
    // Bars are 2 pixels wide with 2 between them and grow by 4: the third spans x + 8 to x + 10
    // and is 12 high.
    int l = x + (i - 1) * 4;
    fill(dc, l, y + h - 4 * i, l + 2, y + h, c);
  }
}

// Takes its colours from the definition and its place from x0 and y0. A pressed key differs only
// in having its light and dark edges swapped.
void DrawKey(GdiDC* dc, int x0, int y0, int index, int pressed, const uint8_t* def) {
  const GdiColor face = ObjDef_Word(def, kOffFill), pen = ObjDef_Word(def, kOffPen);
  const Key& k = kKeys[index];
  GdiRect r = SYSD_Rect(x0 + k.x, y0 + k.y, x0 + k.x + kKeyW, y0 + k.y + kKeyH);
  GDI_SetPen(dc, 1, 2, pen);
  GDI_SetFillColor(dc, face);
  GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  UTIL_ShadeRect(dc, &r, pressed ? kShadow : kPaper, pressed ? kPaper : kShadow, 1);
  GDI_SetPen(dc, 1, 2, pen);
  const int w = r.right - r.left - 1, h = r.bottom - r.top - 1;
  switch (k.code) {
    case KEY_UP: SymUp(dc, r.left, r.top, w, h, 2); break;
    case KEY_DOWN: SymDn(dc, r.left, r.top, w, h, 2); break;
    case KEY_ENTER: SymCR(dc, r.left, r.top, w, h); break;
    default:
      GDI_SelectFont(dc, kFont, nullptr, nullptr);
      GDI_SetTextColor(dc, pen);
      GDI_SetFillColor(dc, GDI_NONE);
      SYSD_Text(dc, 0x24, r, "Esc");
      break;
  }
}

int WIFI_Page_Focus() { return g.focus; }
int WIFI_Page_ScanShown() { return g.scanShown; }
int WIFI_Page_Editing() { return g.edit; }

// The page's state lives in g, not in a record of the object.
const uint32_t WIFI_RecSize = 0;

// Computes the geometry and resets the page. The order matters: the font size gives the line
// height, which shortens the list, which sets the rows per page. On an 800 by 480 screen with
// 24-pixel lines the list runs from 43 to 426, and 381 / 24 gives 15 rows.
uint32_t WIFI_Create(uint8_t* def, ObjData* rec) {
  buildTables();
  g.savedState = rec->state;
  rec->state |= OS_VISIBLE;
  const int W = VDR_ScreenWidth(), H = VDR_ScreenHeight();
  int h = 16, cw = 8;
  GDI_SelectFont(rec->dc, kFont, nullptr, &h);
  GDI_GetTextnWidth(rec->dc, "X", &cw, 1);
  // The fallback keeps the line height above zero; it is a divisor here and in touch.
  g.lineH = h > 0 ? h : 16;
  g.charW = cw > 0 ? cw : 8;
  g.box = SYSD_Rect(W / 2 - 325, H / 2 - 240, W / 2 + 325, H / 2 + 240);
  g.list = SYSD_Rect(g.box.left + 4, g.box.top + 43, g.box.right - 82, g.box.bottom - 30 - g.lineH);
  g.rowsPerPage = std::max(1, (g.list.bottom - g.list.top - 2) / g.lineH);
  const int cx = (g.list.left + g.list.right) / 2, cy = (g.list.top + g.list.bottom) / 2;
  g.popup = SYSD_Rect(cx - 160, cy - 120, cx + 160, cy + 120);
  g.scan = SYSD_Rect(g.popup.left + 4, g.popup.top + 43, g.popup.right - 4, g.popup.top + 43 + 193);
  g.obj = ObjDef_Rect(def);
  g.fill = ObjDef_Word(def, kOffFill);
  g.pen = ObjDef_Word(def, kOffPen);
  g.frame = ObjDef_Attr(def) & kAttrFrame ? 1 : 0;
  g.first = 0;
  g.edit = 0;
  g.scanShown = 0;
  g.scanSel = 0;
  g.lastEntry = 0;
  g.heldKey = -1;
  g.held = g.heldDrawn = 0;
  g.fullRepaint = 1;
  g.scrollShown = 0;
  g.popupDrawn = 0;
  g.clock = BusyClock{};
  g.refreshStart = FPGA_GetFrt();
  for (int r = 0; r < ROWS; ++r) initRow(r);
  g.focus = R_MODE;
  // Set after the loop, because initRow rewrites a row's flags.
  g.rows[R_MODE].flags |= RF_FOCUS;
  // The box's right and bottom edges are exclusive, hence the 1 taken off for this rectangle.
  rec->value = GdiRect{g.box.left, g.box.top, static_cast<int16_t>(g.box.right - 1), static_cast<int16_t>(g.box.bottom - 1)};
  return 0;
}

// The static part draws the frame, title, legend and empty list; the dynamic part adds a changed
// key and then either the popup or the marked rows.
void WIFI_Paint(uint8_t* def, ObjData* rec, int parts) {
  GdiDC* dc = rec->dc;
  if (parts & OBJ_PART_STATIC) {
    const GdiRect& b = g.box;
    GDI_SetPen(dc, 1, 1, kInk);
    GDI_SetFillColor(dc, kFace);
    GDI_Rectangle(dc, b.left, b.top, b.right, b.bottom);
    titleBar(dc, SYSD_Rect(b.left + 4, b.top + 4, b.right - 4, b.top + 39), "Wi-Fi Settings");
    for (int i = 0; i < 4; ++i) DrawKey(dc, g.obj.left, g.obj.top, i, 0, def);
    GDI_SetPen(dc, g.frame ? 1 : 0, 1, g.frame ? g.pen : GDI_NONE);
    GDI_SetFillColor(dc, g.fill);
    GDI_Rectangle(dc, g.list.left, g.list.top, g.list.right, g.list.bottom);
    // The static part has just painted over everything, so the dynamic part must start afresh: all
    // rows, the popup's frame, and a key still held, which was drawn raised.
    g.fullRepaint = 1;
    g.popupDrawn = 0;
    g.heldDrawn = 0;
  }
  if (!(parts & OBJ_PART_DYNAMIC)) return;
  if (g.held != g.heldDrawn && g.heldKey >= 0) {
    DrawKey(dc, g.obj.left, g.obj.top, g.heldKey, g.held, def);
    g.heldDrawn = g.held;
  }
  if (g.scanShown) paintScanList(dc);
  else paintRows(dc);
}

uint16_t WIFI_Signal(uint8_t*, ObjData* rec, int code, uint32_t arg) {
  switch (code) {
    case OBJ_SIG_UPDATE: return update(arg);
    case OBJ_SIG_PRESS: return touch(rec, arg);
    case OBJ_SIG_RELEASE:
      // A release counts only if a legend key was pressed; one that ends a touch on a row or a
      // network needs no repaint.
      if (!g.held) return 0;
      g.held = 0;
      return OBJ_RES_CHANGED;
    case OBJ_SIG_KEY: return keypadKey(static_cast<uint8_t>(arg));
    default: return 0;
  }
}

// Nothing to free: the page allocates no memory and its state is static.
void WIFI_Destroy(uint8_t*, ObjData*) {}

// Clears the geometry too, so the line height and rows per page are 0 until WIFI_Create computes
// them. The option tables lie outside g and remain built.
void WIFI_ResetState() { g = WifiPageData{}; }
