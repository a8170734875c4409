// Screen-object type KPAD: the numeric keypad. Exists only as a morph on the
// record of the object that opened it (a KeypadClient head): draws an 18-key pad
// with a title and a display of the field, and sends each key to the opener.
#include "hmi/objects/kpad.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/services/tic_step.h"
#include "core/services/timer.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/util.h"
#include "graphics/widgets.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "platform/platform.h"

namespace {

// Runs a pop-up keypad on the record of the object that opened it, with the pad's own state in the
// single static g, so one pad can be open at a time. KPAD_Create saves the opener's state and sets
// up g; a static paint draws the frame and keys, a dynamic one the last touched key and the edited
// text. KPAD_Signal turns touches, repeats and an expired countdown into key codes, which send()
// passes to the root object. That object's answer goes back to the manager, and a release in it
// restores the saved state.
constexpr int kWidth = 548, kHeight = 458;
// Stays below 256 because KPAD_DrawTitle reads the count of a byte title from a single byte.
constexpr int kTitleMax = 250;  // characters of a limited title
constexpr GdiColor kInk = 0x0000, kKeyFace = 0xC638, kHighlight = 0xFFDF, kShadow = 0x7BEF, kTitleBar = 0x003F;
constexpr int kRepeatFirst = 100, kRepeatNext = 10;  // 10-ms ticks
constexpr int kCountdownSeconds = 30;
constexpr uint32_t kSecondCounts = 10000;  // free-running counts per second
constexpr int kSystemFont = 32;

enum Legend : uint8_t { NONE, UP, DOWN, LEFT, RIGHT };

struct Key {
  int16_t x, y, w, h;
  uint8_t code;
  const char* label;
  const char* small;
  Legend legend;
};

// Positions are relative to the pad's corner. The index in this table, not the code, selects the
// enable bit, so reordering rows changes the meaning of the masks below. The arrows stand at 12 to
// 15 as up, left, right, down.
constexpr Key kKeys[18] = {
    {25, 115, 75, 75, 17, "1", "_QZ", NONE},   {106, 115, 75, 75, 18, "2", "ABC", NONE},
    {187, 115, 75, 75, 19, "3", "DEF", NONE},  {25, 196, 75, 75, 20, "4", "GHI", NONE},
    {106, 196, 75, 75, 21, "5", "JKL", NONE},  {187, 196, 75, 75, 22, "6", "MNO", NONE},
    {25, 277, 75, 75, 23, "7", "PRS", NONE},   {106, 277, 75, 75, 24, "8", "TUV", NONE},
    {187, 277, 75, 75, 25, "9", "WXY", NONE},  {25, 358, 75, 75, 14, "+/-", nullptr, NONE},
    {106, 358, 75, 75, 16, "0", nullptr, NONE}, {187, 358, 75, 75, 15, ".", nullptr, NONE},
    {368, 155, 75, 75, 30, nullptr, nullptr, UP}, {287, 196, 75, 75, 28, nullptr, nullptr, LEFT},
    {449, 196, 75, 75, 29, nullptr, nullptr, RIGHT}, {368, 236, 75, 75, 31, nullptr, nullptr, DOWN},
    {287, 358, 75, 75, 27, "Esc", nullptr, NONE}, {368, 358, 156, 75, 13, "Enter", nullptr, NONE},
};

// Bit for key index i.
constexpr uint32_t bit(int i) { return 1u << (31 - i); }
constexpr uint32_t kAll = 0xFFFFC000u;  // the 18 keys
// Index 9 is the sign key, so the zero key adds bit 10 instead.
constexpr uint32_t kDigits = bit(0) | bit(1) | bit(2) | bit(3) | bit(4) | bit(5) | bit(6) | bit(7) | bit(8) | bit(10);
constexpr uint32_t kArrows = bit(12) | bit(13) | bit(14) | bit(15);

// touchDown implies a valid keyIndex: a press sets both, while KPAD_Create and a static paint
// clear both. tic counts sysTic ticks for key repeat, tic2 free-running counts for the countdown.
// lastState is the opener's state from before the pad opened.
struct Pad {
  GdiRect rect;
  uint32_t enabled;
  int keyIndex;
  bool touchDown;
  uint32_t touchPos;
  uint16_t tic, timeout;
  uint16_t lastState;
  uint32_t tic2;
  // Seconds left, counted down from kCountdownSeconds.
  int elapsed;
} g;

KeypadClient* client(ObjData* rec) { return reinterpret_cast<KeypadClient*>(rec); }

// Screen position with right and bottom included. On a 640x480 screen the pad starts at (46, 11),
// so key 0 covers columns 71 to 145 and rows 126 to 200.
GdiRect keyRect(int i) {
  const Key& k = kKeys[i];
  return GdiRect{static_cast<int16_t>(g.rect.left + k.x), static_cast<int16_t>(g.rect.top + k.y),
                 static_cast<int16_t>(g.rect.left + k.x + k.w - 1), static_cast<int16_t>(g.rect.top + k.y + k.h - 1)};
}

// Keeps a quarter of the box free on each side: for UP in a box of 74 by 74 the corners are (37,
// 18), (18, 56) and (56, 56).
void triangle(GdiDC* dc, Legend l, int x, int y, int w, int h) {
  GdiPoint p[4];
  switch (l) {
    case UP: p[0] = {int16_t(x + w / 2), int16_t(y + h / 4)}; p[1] = {int16_t(x + w / 4), int16_t(y + h - h / 4)};
      p[2] = {int16_t(x + w - w / 4), int16_t(y + h - h / 4)}; break;
    case DOWN: p[0] = {int16_t(x + w / 4), int16_t(y + h / 4)}; p[1] = {int16_t(x + w / 2), int16_t(y + h - h / 4)};
      p[2] = {int16_t(x + w - w / 4), int16_t(y + h / 4)}; break;
    case LEFT: p[0] = {int16_t(x + w / 4), int16_t(y + h / 2)}; p[1] = {int16_t(x + w - w / 4), int16_t(y + h / 4)};
      p[2] = {int16_t(x + w - w / 4), int16_t(y + h - h / 4)}; break;
    default: p[0] = {int16_t(x + w / 4), int16_t(y + h / 4)}; p[1] = {int16_t(x + w - w / 4), int16_t(y + h / 2)};
      p[2] = {int16_t(x + w / 4), int16_t(y + h - h / 4)}; break;
  }
  // The first corner is repeated to close the outline.
  p[3] = p[0];
  GDI_Polygon(dc, p, 4);
}

void drawKey(GdiDC* dc, int i, bool disabled, bool pressed) {
  const Key& k = kKeys[i];
  GdiRect r = keyRect(i);
  GdiColor ink = disabled ? kShadow : kInk;
  GDI_SetFillColor(dc, kKeyFace);
  // A disabled key gets a thin grey frame and no shading, so it looks flat.
  if (disabled) {
    GDI_SetPen(dc, 1, 1, kShadow);
    GDI_Rectangle(dc, r.left + 1, r.top + 1, r.right, r.bottom);
  } else {
    GDI_SetPen(dc, 1, 2, kInk);
    GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
    GdiRect f{static_cast<int16_t>(r.left + 2), static_cast<int16_t>(r.top + 2), static_cast<int16_t>(r.right),
              static_cast<int16_t>(r.bottom)};
    // Swapping the light and dark edges makes a pressed key look sunken.
    UTIL_ShadeRect(dc, &f, pressed ? kShadow : kHighlight, pressed ? kHighlight : kShadow, 0);
  }
  GDI_SetTextColor(dc, ink);
  GDI_SetFillColor(dc, GDI_NONE);
  int cx = r.left + k.w / 2 - 1;
  // Must return here: arrow keys have a null label, which the code below reads.
  if (k.legend != NONE) {
    GDI_SetPen(dc, 1, 3, ink);
    triangle(dc, k.legend, r.left, r.top, k.w - 1, k.h - 1);
    return;
  }
  int top = r.top + 1;
  if (k.small) {
    int hs = 0;
    // The height of the small font decides where the area left for the main label begins.
    GDI_SelectFont(dc, 2, nullptr, &hs);
    GdiRect s{static_cast<int16_t>(r.left), static_cast<int16_t>(r.top + 6), r.right,
              static_cast<int16_t>(r.top + 6 + hs)};
    KPAD_CentreText(dc, s, k.small, true);
    top = r.top + 6 + hs;
  }
  // The words Esc and Enter use font 3, the one- to three-character symbols font 4.
  GDI_SelectFont(dc, k.label[0] == 'E' ? 3 : 4, nullptr, nullptr);
  GdiRect l{static_cast<int16_t>(r.left), static_cast<int16_t>(top), r.right, r.bottom};
  (void)cx;
  KPAD_CentreText(dc, l, k.label);
}

bool enabled(int i) { return g.enabled & bit(i); }

// Sends a key to the opener; its answer goes back to the manager.
uint16_t send(KeypadClient* kc, uint8_t code) {
  ObjControlBlock* root = OBJM_GetRootOCB();
  if (!root || !root->Signal) return 0;
  uint16_t r = root->Signal(root->definition, root->record, OBJ_SIG_KEY, code);
  // The record belongs to the opener, so its state must be put back when the pad goes away; this
  // undoes the OS_VISIBLE added by KPAD_Create.
  if (r & OBJ_RES_RELEASE) kc->head.state = g.lastState;
  return r;
}

uint16_t simulatedKey(KeypadClient* kc, uint32_t arg) {
  if (!PressKeyON) return 0;
  // One request yields at most one key: the flag is cleared even if the code is then refused. Only
  // Enter, Esc and the four arrows are accepted, not digits.
  PressKeyON = 0;
  uint8_t code = static_cast<uint8_t>(arg);
  if (code == 13 || code == 27 || (code >= 28 && code <= 31)) {
    TCH_Beep(BEEP_CLICK);
    return send(kc, code);
  }
  return 0;
}

}  // namespace

void KPAD_CentreText(GdiDC* dc, const GdiRect& r, const char* text, bool top) {
  int h = 0, w = 0;
  GDI_ByteTextExtent(dc, text, &w, &h);
  GDI_SetTextAlign(dc, GDI_TA_CENTER);
  // The + 1 accounts for the included right edge: a bar from 50 to 590 is centred at 641 / 2 =
  // 320.
  GDI_ByteTextOut(dc, (r.left + r.right + 1) / 2, top ? r.top : (r.top + r.bottom + 1) / 2 - h / 2, text);
}

void KPAD_DrawTitle(GdiDC* dc, const GdiRect& bar, const void* title, const char* fallback) {
  int cw = 0;
  GDI_SelectFont(dc, kSystemFont, &cw, nullptr);
  if (title && cw > 0) {
    // One line of (bar width / character width - 2) characters.
    uint16_t line[kTitleMax + 2];
    // With characters 16 pixels wide, a bar of 541 pixels gives 33 - 2 = 31 characters. The test
    // of cw above keeps this division from dividing by zero.
    int limit = std::min((bar.right - bar.left + 1) / cw - 2, kTitleMax);
    const void* body = UTIL_LimitMultiStr(line, title, 1, limit);
    // The buffer starts with the character count, 16 bits wide for wide programs and 8 bits
    // otherwise. A count of 0 leads to the fallback.
    int count = PGM_UnicodePresent ? line[0] : reinterpret_cast<const uint8_t*>(line)[0];
    if (count > 0) {
      if (!PGM_UnicodePresent) {
        KPAD_CentreText(dc, bar, static_cast<const char*>(body));
        return;
      }
      int w = 0, h = 0;
      const uint16_t* wide = static_cast<const uint16_t*>(body);
      GDI_WordTextExtent(dc, wide, &w, &h);
      GDI_SetTextAlign(dc, GDI_TA_CENTER);
      GDI_WordTextOut(dc, (bar.left + bar.right + 1) / 2, (bar.top + bar.bottom + 1) / 2 - h / 2, wide);
      return;
    }
  }
  if (fallback) KPAD_CentreText(dc, bar, fallback);
}

GdiRect KPAD_Rect() {
  const int cx = VDR_ScreenWidth() / 2, cy = VDR_ScreenHeight() / 2;
  return GdiRect{static_cast<int16_t>(cx - kWidth / 2), static_cast<int16_t>(cy - kHeight / 2),
                 static_cast<int16_t>(cx + kWidth / 2), static_cast<int16_t>(cy + kHeight / 2)};
}

int KPAD_KeyCount() { return 18; }
GdiRect KPAD_KeyRect(int i) {
  const Key& k = kKeys[i];
  return GdiRect{k.x, k.y, static_cast<int16_t>(k.x + k.w - 1), static_cast<int16_t>(k.y + k.h - 1)};
}
uint8_t KPAD_KeyCode(int i) { return kKeys[i].code; }

// Starts from all keys and removes those the type cannot use; Esc and Enter remain in every case.
// FLD_BINARY keeps indexes 0 and 10 (the keys 1 and 0) and 12 to 17, giving 0x802FC000. FLD_ENUM
// keeps only up and down besides Esc and Enter.
uint32_t KPAD_EnableMask(int type) {
  switch (type) {
    case FLD_BINARY: return kAll & ~(bit(1) | bit(2) | bit(3) | bit(4) | bit(5) | bit(6) | bit(7) | bit(8) | bit(9) | bit(11));
    case FLD_UNSIGNED: case FLD_HEX: case FLD_SECTIMER: return kAll & ~(bit(9) | bit(11));
    case FLD_SIGNED: return kAll & ~bit(11);
    case FLD_REAL: case FLD_REAL_EXP: case FLD_LREAL: return kAll & ~kArrows;
    case FLD_TEXT: return kAll & ~(bit(12) | bit(15));
    case FLD_ENUM: return kAll & ~(kDigits | bit(9) | bit(11) | bit(13) | bit(14));
    case FLD_PASSWORD: return kAll & ~(bit(9) | bit(11) | kArrows);
    case FLD_TIME: return kAll & ~(kDigits | bit(9) | bit(11));
    case FLD_IP: return kAll & ~bit(9);
    default: return kAll;
  }
}

const char* KPAD_DefaultTitle(int type) {
  switch (type) {
    case FLD_BINARY: case FLD_UNSIGNED: case FLD_SIGNED: case FLD_HEX: case FLD_REAL: case FLD_REAL_EXP:
    case FLD_LREAL: return "Numeric Data";
    case FLD_TEXT: return "ASCII Data";
    case FLD_ENUM: return "Text Table Data";
    case FLD_PASSWORD: return "Password Data";
    case FLD_TIME: return "Time/Date Data";
    case FLD_IP: return "IP Address";
    case FLD_SECTIMER: return "Timer Data";
    default: return nullptr;
  }
}

// The pad needs no record of its own, as it works on the opener's.
const uint32_t KPAD_RecSize = 0;

uint32_t KPAD_Create(uint8_t*, ObjData* rec) {
  KeypadClient* kc = client(rec);
  // Saved before OS_VISIBLE is added, or send() would restore the changed state.
  g.lastState = kc->head.state;
  kc->head.state |= OS_VISIBLE;
  g.tic2 = FPGA_GetFrt();
  g.elapsed = kCountdownSeconds;
  g.rect = KPAD_Rect();
  g.keyIndex = -1;
  g.touchDown = false;
  g.enabled = KPAD_EnableMask(kc->fld.type);
  return 0;
}

// Draws the title bar: the opener's title cut to one line, else the default.
static void drawTitle(GdiDC* dc, KeypadClient* kc, const GdiRect& r) {
  GdiRect bar{static_cast<int16_t>(r.left + 4), static_cast<int16_t>(r.top + 4), static_cast<int16_t>(r.right - 4),
              static_cast<int16_t>(r.top + 39)};
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, kTitleBar);
  GDI_Rectangle(dc, bar.left, bar.top, bar.right + 1, bar.bottom + 1);
  GDI_SetTextColor(dc, kHighlight);
  GDI_SetFillColor(dc, GDI_NONE);
  KPAD_DrawTitle(dc, bar, kc->title, KPAD_DefaultTitle(kc->fld.type));
}

void KPAD_Paint(uint8_t*, ObjData* rec, int parts) {
  KeypadClient* kc = client(rec);
  GdiDC* dc = rec->dc;
  const GdiRect& r = g.rect;
  if (parts & OBJ_PART_STATIC) {
    // A full redraw shows all keys raised, so the held key is forgotten too; this also stops its
    // repeat. The mask is computed again from the field's current type.
    g.keyIndex = -1;
    g.touchDown = false;
    g.enabled = KPAD_EnableMask(kc->fld.type);
    GDI_SetPen(dc, 1, 1, kInk);
    GDI_SetFillColor(dc, kKeyFace);
    GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
    GdiRect in{static_cast<int16_t>(r.left + 1), static_cast<int16_t>(r.top + 1), r.right, r.bottom};
    UTIL_ShadeRect(dc, &in, kHighlight, kShadow, 0);
    drawTitle(dc, kc, r);
    for (int i = 0; i < 18; ++i) drawKey(dc, i, !enabled(i), false);
  }
  if (!(parts & OBJ_PART_DYNAMIC)) return;
  // Redraws the last touched key, sunken while held and raised after its release.
  if (g.keyIndex >= 0) drawKey(dc, g.keyIndex, !enabled(g.keyIndex), g.touchDown);
  FldDesc& f = kc->fld;
  bool wide = f.type == FLD_ENUM && f.wide;
  // Text lengths up to 13 use font 3, longer ones the font numbered 2; wide table texts bring
  // their own.
  int font = wide ? f.wideFont : (f.textLen < 14 ? 3 : 2);
  GdiRect box{static_cast<int16_t>(r.left + 25), static_cast<int16_t>(r.top + 50), static_cast<int16_t>(r.right - 25),
              static_cast<int16_t>(r.top + 100)};
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, kKeyFace);
  GDI_Rectangle(dc, box.left, box.top, box.right + 1, box.bottom + 1);
  UTIL_ShadeRect(dc, &box, kShadow, kHighlight, 0);
  int h = 0;
  GDI_SelectFont(dc, font, nullptr, &h);
  int y = (box.top + box.bottom + 1) / 2 - h / 2;
  int align = f.type == FLD_TEXT ? GDI_TA_LEFT : f.type == FLD_ENUM ? GDI_TA_CENTER : GDI_TA_RIGHT;
  int x = align == GDI_TA_LEFT ? box.left + 4 : align == GDI_TA_CENTER ? (box.left + box.right) / 2 : box.right - 5;
  GDI_SetTextAlign(dc, align);
  const char* text = kc->text ? kc->text : "";
  // A wide text is passed to the caret code with length 0, since strnlen counts bytes.
  int length = static_cast<int>(wide ? 0 : strnlen(text, 255));
  // A selected field is shown wholly in swapped colours, so it gets no caret.
  if (f.state == FLDS_SELECTED) {
    GDI_SetTextColor(dc, kKeyFace);
    GDI_SetFillColor(dc, kInk);
  } else {
    GDI_SetTextColor(dc, kInk);
    GDI_SetFillColor(dc, kKeyFace);
    if (f.state == FLDS_CURSOR || f.state == FLDS_ITEM)
      KPAD_CaretBegin(dc, f.cursor, kc->caretWidth, length, align == GDI_TA_RIGHT);
  }
  GdiRect prev;
  GDI_SetClipRect(dc, &box, &prev);  // the box's right and bottom edges stay outside
  if (wide) GDI_WordTextOut(dc, x, y, reinterpret_cast<const uint16_t*>(kc->text));
  else GDI_ByteTextOut(dc, x, y, text);
  KPAD_CaretEnd(dc);
  // Restores the clip saved above; otherwise the countdown, which lies below the box, would be cut
  // off.
  GDI_SetClipRect(dc, &prev, nullptr);
  if (f.flags & FLDF_COUNTDOWN) {
    char s[8];
    std::snprintf(s, sizeof s, ":%02d", g.elapsed);
    GDI_SelectFont(dc, 3, nullptr, nullptr);
    GDI_SetTextAlign(dc, GDI_TA_RIGHT);
    GDI_SetTextColor(dc, kInk);
    GDI_SetFillColor(dc, kKeyFace);
    GDI_ByteTextOut(dc, r.right - 25, r.top + 115, s);
  }
}

uint16_t KPAD_Signal(uint8_t*, ObjData* rec, int code, uint32_t arg) {
  KeypadClient* kc = client(rec);
  if (code == OBJ_SIG_PRESS) {
    int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
    for (int i = 0; i < 18; ++i) {
      // Disabled keys are passed over before the hit test, so touching one gives neither beep nor
      // code.
      if (!enabled(i)) continue;
      GdiRect k = keyRect(i);
      if (x < k.left || x > k.right || y < k.top || y > k.bottom) continue;
      g.keyIndex = i;
      g.touchPos = arg;
      g.touchDown = true;
      g.tic = sysTic;
      // The first repeat waits 100 ticks (1 s), later ones 10 ticks (0.1 s).
      g.timeout = kRepeatFirst;
      TCH_Beep(BEEP_CLICK);
      // OBJ_RES_CHANGED is added whatever the opener answers, so that the key is drawn sunken.
      return send(kc, kKeys[i].code) | OBJ_RES_CHANGED;
    }
    return 0;
  }
  if (code == OBJ_SIG_RELEASE && g.touchDown && arg == g.touchPos) {
    g.touchDown = false;
    return OBJ_RES_CHANGED;
  }
  if (code == OBJ_SIG_UPDATE || code == OBJ_SIG_RELEASE) {
    if (kc->fld.flags & FLDF_COUNTDOWN) {
      uint32_t now = FPGA_GetFrt();
      if (now - g.tic2 > kSecondCounts) {
        // The display runs from 30 to 0 in 30 steps, and Escape is sent when one more second has
        // passed. Key presses do not restart the countdown.
        if (g.elapsed == 0) return send(kc, FLDK_ESCAPE);
        --g.elapsed;
        // The next second counts from this one's moment, not from the pass
        // that saw it: the countdown keeps its pace however seldom the loop
        // passes (a whole second missed is not made up).
        g.tic2 = now - g.tic2 < 2 * kSecondCounts ? g.tic2 + kSecondCounts : now;
        return OBJ_RES_CHANGED;
      }
      // A count lasts 100 us, and the extra count is needed because the test above is a strict >.
      // With 4000 counts gone the next pass is due in 6001 * 100 = 600100 us. The difference is at
      // most 10000 here, so the result cannot wrap.
      PLAT_LoopDeadlineUs((kSecondCounts + 1 - (now - g.tic2)) * 100u);
    }
    if (g.touchDown) {
      if (Tic_StepDue(&g.tic, g.timeout, kRepeatNext)) {
        g.timeout = kRepeatNext;
        // Text fields do not repeat a held key.
        if (kc->fld.type != FLD_TEXT) {
          TCH_Beep(BEEP_CLICK);
          return send(kc, kKeys[g.keyIndex].code);
        }
      }
    }
    return 0;
  }
  if (code == OBJ_SIG_KEY) return simulatedKey(kc, arg);
  return 0;
}

void KPAD_Destroy(uint8_t*, ObjData*) {}

// Leaves keyIndex at 0, which names a real key; KPAD_Create sets it to -1 before the pad is used.
void KPAD_ResetState() { g = decltype(g){}; }
