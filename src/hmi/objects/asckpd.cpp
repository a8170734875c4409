// Screen-object type ASCKPD: the on-screen keyboard for text fields. Exists
// only as a morph on the opener's record (a KeypadClient head); sends each key
// to the opener, keeps a one-shot shift and caps lock, and places the cursor
// where the displayed text is touched.
#include <cstring>

#include "core/services/tic_step.h"
#include "data/fld.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/widgets.h"
#include "hmi/objects/kpad.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"

namespace {

// Offsets and sizes of the board in pixels; kKeys must equal the number of add() calls in Table,
// which are 1 + 10 + 10 + 10 + 9 + 1 + 7 + 6 = 54.
constexpr int kWidth = 640, kHeight = 480, kKeys = 54;
constexpr GdiColor kInk = 0x0000, kFace = 0xC638, kHighlight = 0xFFDF, kShadow = 0x7BEF, kTitleBar = 0x003F;
// Auto-repeat waits in sysTic units: 100 before the first repeat of a held key, then 10 between
// repeats.
constexpr int kRepeatFirst = 100, kRepeatNext = 10;
// Indices fixed by the order of the add() calls in Table: letters fill 21 to 39 and 41 to 47, Caps
// sits between them at 40, and Shift is 49. Inserting or moving a key means changing these too.
constexpr int kFirstLetter = 21, kLastShifted = 47, kCapsIndex = 40, kShiftIndex = 49;
// Values from here up are touches on the text: the low byte holds the zero-based character index,
// so 0xFF02 is the third character. Real key codes fit in a byte and stay below it.
constexpr uint16_t kDisplayTouch = 0xFF00;
constexpr uint8_t kMainLayout = 250;

enum Legend : uint8_t { NONE, BACKSPACE, CAPS, LEFT, RIGHT };

struct Key {
  // Measured from the board's top left corner; keyRect() adds the board's screen position.
  int16_t x, y, w, h;
  // The same code is sent whether the key shows its plain or its shifted label; the labels affect
  // drawing only.
  uint8_t code;
  // Five characters and the terminating zero, just enough for "Space" or "Enter".
  char label[6];
  char shifted[6];
  Legend legend;
};

struct Table {
  Key k[kKeys];
  // k{} clears every label first, and the copy loops in add() rely on it because they write no
  // terminator. As the table is built at compile time, a key beyond kKeys stops the build instead
  // of overrunning the array.
  constexpr Table() : k{} {
    int n = 0;
    auto add = [&](int x, int y, int w, uint8_t code, const char* l, const char* s, Legend g) {
      Key& key = k[n++];
      key.x = static_cast<int16_t>(x);
      key.y = static_cast<int16_t>(y);
      key.w = static_cast<int16_t>(w);
      key.h = 55;
      key.code = code;
      for (int i = 0; i < 5 && l[i]; ++i) key.label[i] = l[i];
      for (int i = 0; i < 5 && s[i]; ++i) key.shifted[i] = s[i];
      key.legend = g;
    };
    add(560, 51, 55, 8, "", "", BACKSPACE);
    const char* punct = "-=[]\\;',./";
    const char* punctShift = "_+{}|:\"<>?";
    for (int i = 0; i < 10; ++i) {
      char a[2] = {punct[i], 0}, b[2] = {punctShift[i], 0};
      // A 59 pixel pitch leaves 4 pixels between 55 pixel keys; the tenth key starts at 28 + 59 *
      // 9 = 559.
      add(28 + 59 * i, 120, 55, static_cast<uint8_t>(punct[i]), a, b, NONE);
    }
    const char* digits = "1234567890";
    const char* digitShift = "!@#$%^&*()";
    for (int i = 0; i < 10; ++i) {
      char a[2] = {digits[i], 0}, b[2] = {digitShift[i], 0};
      add(28 + 59 * i, 179, 55, static_cast<uint8_t>(digits[i]), a, b, NONE);
    }
    auto letters = [&](const char* row, int x0, int y) {
      for (int i = 0; row[i]; ++i) {
        // Letters are stored as capitals, and adding 32 gives the lower case label: 'Q' is 81, 'q'
        // is 113.
        char a[2] = {static_cast<char>(row[i] + 32), 0}, b[2] = {row[i], 0};
        add(x0 + 59 * i, y, 55, static_cast<uint8_t>(row[i]), a, b, NONE);
      }
    };
    letters("QWERTYUIOP", 28, 238);
    letters("ASDFGHJKL", 55, 297);
    add(28, 356, 55, 253, "", "", CAPS);
    letters("ZXCVBNM", 87, 356);
    add(500, 356, 82, 27, "Esc", "Esc", NONE);
    add(28, 415, 114, 254, "Shift", "Shift", NONE);
    add(146, 415, 55, 28, "", "", LEFT);
    add(205, 415, 232, 32, "Space", "Space", NONE);
    add(441, 415, 55, 29, "", "", RIGHT);
    add(500, 415, 114, 13, "Enter", "Enter", NONE);
  }
};
constexpr Table kTable;

// A single instance serves the whole program, so just one keyboard can be open at a time. Signal
// records touches and latches here, and Paint turns them into pixels and advances the shift state.
struct Board {
  GdiRect rect;
  // The opener's state flags as they were before Create made it visible; send() puts them back
  // when the keyboard is released.
  uint16_t lastState;
  int sftKey;  // 0 off, 1 shift pressed, 2 shifted labels shown
  bool caps;
  uint16_t keyValue;
  // Index into the table, or -1 when the text was touched or nothing has been pressed since the
  // static paint. It keeps its value after release so that the key is drawn once more, raised.
  int keyIndex;
  bool touchDown;
  uint32_t touchPos;
  uint16_t tic, timeout;
  int first;  // first shown character of the text
  int shownCount;
  GdiRect display;
  bool redrawLetters;
  bool shiftEnded;  // 255 was sent: the next repaint restores the labels
  int last;          // last shown character of the text
  uint16_t moveKey;  // key whose window move the next repaint makes
} g;

// Cannot be mistaken for a key, since codes from the table are single bytes.
constexpr uint16_t kNoMove = 0xFFFF;

// Keys that put a character into the text.
bool isCharacter(uint16_t k) {
  return k != FLDK_BACKSPACE && k != FLDK_ENTER && k != FLDK_ESCAPE && k != FLDK_LEFT && k != FLDK_RIGHT &&
         k != FLDK_CAPS && k != FLDK_SHIFT && k != FLDK_SHIFT_END && k != kMainLayout && k < kDisplayTouch;
}

KeypadClient* client(ObjData* rec) { return reinterpret_cast<KeypadClient*>(rec); }

GdiRect keyRect(int i) {
  const Key& k = kTable.k[i];
  // Right and bottom are inclusive, hence the - 1: a key at x = 28 with width 55 covers 28 to 82
  // on a board at 0.
  return GdiRect{static_cast<int16_t>(g.rect.left + k.x), static_cast<int16_t>(g.rect.top + k.y),
                 static_cast<int16_t>(g.rect.left + k.x + k.w - 1), static_cast<int16_t>(g.rect.top + k.y + k.h - 1)};
}

bool shiftedLabel(int i) {
  bool s = g.sftKey == 2;
  // For letters shift and caps lock cancel out: with both on, the lower case label returns. Digits
  // and punctuation follow shift alone, and the Caps key inside the range is left out.
  if (i >= kFirstLetter && i <= kLastShifted && i != kCapsIndex) s = s != g.caps;
  return s;
}

void legend(GdiDC* dc, Legend l, int x, int y, int w, int h) {
  GDI_SetPen(dc, 1, 3, kInk);
  switch (l) {
    case BACKSPACE:
      GDI_MoveTo(dc, x + w - w / 4, y + h / 2);
      GDI_LineTo(dc, x + w / 4, y + h / 2);
      GDI_LineTo(dc, x + w / 2, y + h / 4);
      GDI_MoveTo(dc, x + w / 4, y + h / 2);
      GDI_LineTo(dc, x + w / 2, y + h - h / 4);
      break;
    case CAPS:
      GDI_SetFillColor(dc, g.caps ? kInk : kFace);
      GDI_Ellipse(dc, x + w / 4 + 2, y + h / 4, x + w - w / 4 - 2, y + h - h / 4);
      GDI_Rectangle(dc, x + w / 4, y + h / 2, x + w - w / 4, y + h - h / 4);
      break;
    case LEFT:
    case RIGHT: {
      GdiPoint p[4];
      if (l == LEFT) {
        p[0] = {int16_t(x + w / 4), int16_t(y + h / 2)};
        p[1] = {int16_t(x + w - w / 4), int16_t(y + h / 4)};
        p[2] = {int16_t(x + w - w / 4), int16_t(y + h - h / 4)};
      } else {
        p[0] = {int16_t(x + w / 4), int16_t(y + h / 4)};
        p[1] = {int16_t(x + w - w / 4), int16_t(y + h / 2)};
        p[2] = {int16_t(x + w / 4), int16_t(y + h - h / 4)};
      }
      // The fourth point repeats the first to close the triangle.
      p[3] = p[0];
      GDI_Polygon(dc, p, 4);
      break;
    }
    default: break;
  }
}

// Draws a key completely from the state in g, so whoever changes that state must also get the
// affected keys repainted.
void drawKey(GdiDC* dc, int i) {
  const Key& k = kTable.k[i];
  GdiRect r = keyRect(i);
  // Shift turns dark as soon as it is pressed (state 1), whereas the labels wait for state 2.
  bool inverted = (i == kCapsIndex && g.caps) || (i == kShiftIndex && g.sftKey > 0);
  GdiColor ink = inverted ? kFace : kInk, face = inverted ? kInk : kFace;
  GDI_SetPen(dc, 1, 2, ink);
  GDI_SetFillColor(dc, face);
  GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  GdiRect f{static_cast<int16_t>(r.left + 2), static_cast<int16_t>(r.top + 2), r.right, r.bottom};
  // The pressed look is the same bevel with its light and dark colours swapped.
  bool pressed = g.touchDown && g.keyIndex == i;
  UTIL_ShadeRect(dc, &f, pressed ? kShadow : kHighlight, pressed ? kHighlight : kShadow, 0);
  if (k.legend != NONE) {
    legend(dc, k.legend, r.left, r.top, k.w - 1, k.h - 1);
    return;
  }
  GDI_SelectFont(dc, 4, nullptr, nullptr);
  GDI_SetTextColor(dc, ink);
  GDI_SetFillColor(dc, GDI_NONE);
  KPAD_CentreText(dc, r, shiftedLabel(i) ? k.shifted : k.label);
}

// Passes a key to the root object as OBJ_SIG_KEY and hands back its result bits, or 0 when there
// is no root to take it. A release in the answer restores the flags Create saved, dropping other
// changes made to them since.
uint16_t send(KeypadClient* kc, uint8_t code) {
  ObjControlBlock* root = OBJM_GetRootOCB();
  if (!root || !root->Signal) return 0;
  uint16_t r = root->Signal(root->definition, root->record, OBJ_SIG_KEY, code);
  if (r & OBJ_RES_RELEASE) kc->head.state = g.lastState;
  return r;
}

// The text as the display shows it (a password as stars) into out (256
// bytes); its length.
int shownText(const KeypadClient* kc, char* out) {
  const char* src = kc->text ? kc->text : "";
  // The limit of 255 leaves room for the zero in the caller's 256 bytes; a null text counts as
  // empty.
  const int n = static_cast<int>(strnlen(src, 255));
  for (int i = 0; i < n; ++i) out[i] = kc->fld.type == FLD_USER_PASSWORD ? '*' : src[i];
  out[n] = 0;
  return n;
}

// Longer fields get a lower font number: 12 characters use 4, 13 to 20 use 3, 21 and more use 2.
// Paint and Signal must both ask here, or touches would be measured in another font than the one
// drawn.
int textFont(const FldDesc& f) { return f.textLen < 13 ? 4 : f.textLen < 21 ? 3 : 2; }

// Width of n characters of s from index a in the current font.
int widthOf(GdiDC* dc, const char* s, int a, int n) {
  if (n <= 0) return 0;
  int w = 0;
  GDI_GetTextnWidth(dc, s + a, &w, n);
  return w;
}

// Width of the window first..last.
int windowWidth(GdiDC* dc, const char* s) { return widthOf(dc, s, g.first, g.last - g.first + 1); }

// Moves the display window once for the key last pressed (states 2 and 3),
// then keeps it inside the text.
void moveWindow(GdiDC* dc, const FldDesc& f, const char* s, int n, int width) {
  int caret = f.cursor - 1;  // index of the character under the cursor
  // The key is consumed here, so a repaint for some other reason does not move the window a second
  // time.
  uint16_t k = g.moveKey;
  g.moveKey = kNoMove;
  if (k == FLDK_LEFT) {
    // Scrolls only when the cursor has reached the left edge, then drops characters on the right
    // until the rest fits. At least one character stays.
    if (caret <= g.first && g.first > 0) {
      --g.first;
      while (g.last > g.first && windowWidth(dc, s) >= width) --g.last;
    }
  } else if (k == FLDK_RIGHT) {
    // Scrolls when the cursor has just stepped past the right edge. With characters 0 to 9 shown,
    // cursor 11 gives caret 10, so last becomes 10 and first rises until the window fits.
    if (widthOf(dc, s, 0, n) > width && caret == g.last + 1 && caret < n) {
      ++g.last;
      while (g.first < g.last && windowWidth(dc, s) >= width) ++g.first;
    }
  } else if (k == FLDK_BACKSPACE) {
    // Starting at the beginning, the window takes in a hidden character on the right or else
    // shrinks with the text. Otherwise it slides left, by two when the cursor would sit on the
    // first character shown.
    if (g.first == 0) {
      if (g.last < n - 1) ++g.last;
      else --g.last;
    } else {
      --g.first;
      if (caret == g.first && g.first > 0) --g.first;
    }
    if (g.last > n - 1) g.last = n - 1;
    while (g.last > g.first && windowWidth(dc, s) >= width) {
      // Gives up characters to the right of the cursor first, and only then those at the start, so
      // the cursor stays in view.
      if (g.last > caret) --g.last;
      else ++g.first;
    }
  } else if (k != kNoMove && isCharacter(k)) {
    g.last = n - 1;
    if (f.state == FLDS_TYPING && f.cursor == 1) g.first = 0;
    // Starts from the end of the text and trims the left side up to the cursor, then the right.
    // With caret 3, first stops at 3 and last comes down.
    while (g.last > g.first && windowWidth(dc, s) >= width) {
      if (caret == g.first) --g.last;
      else ++g.first;
    }
  }
  // An empty text has an empty window (last = -1), however often Backspace
  // moved it.
  if (g.last > n - 1) g.last = n - 1;
  // last is settled before first is checked against it. The result, first <= last + 1, keeps the
  // character count Paint copies from going negative.
  if (g.last < -1) g.last = -1;
  if (g.first > g.last + 1) g.first = g.last + 1;
  if (g.first < 0) g.first = 0;
}

// Window of a selected text: its first characters dropped until the rest fits.
void selectedWindow(GdiDC* dc, const char* s, int n, int width) {
  // Recomputed from the whole text on each call, so earlier scrolling has no influence.
  g.first = 0;
  g.last = n - 1;
  while (g.first < g.last && windowWidth(dc, s) > width) ++g.first;
}

}  // namespace

// Centres the board on the screen: 800 x 600 gives left 80, top 60, right 720, bottom 540.
GdiRect ASCKPD_Rect() {
  const int cx = VDR_ScreenWidth() / 2, cy = VDR_ScreenHeight() / 2;
  return GdiRect{static_cast<int16_t>(cx - kWidth / 2), static_cast<int16_t>(cy - kHeight / 2),
                 static_cast<int16_t>(cx + kWidth / 2), static_cast<int16_t>(cy + kHeight / 2)};
}
int ASCKPD_KeyCount() { return kKeys; }
// Relative to the board, unlike keyRect(). The index must lie between 0 and ASCKPD_KeyCount() - 1.
GdiRect ASCKPD_KeyRect(int i) {
  const Key& k = kTable.k[i];
  return GdiRect{k.x, k.y, static_cast<int16_t>(k.x + k.w - 1), static_cast<int16_t>(k.y + k.h - 1)};
}
uint16_t ASCKPD_KeyCode(int i) { return kTable.k[i].code; }
int ASCKPD_SftDetect() { return g.sftKey; }

const uint32_t ASCKPD_RecSize = 0;

uint32_t ASCKPD_Create(uint8_t*, ObjData* rec) {
  KeypadClient* kc = client(rec);
  g.rect = ASCKPD_Rect();
  // Must come before the visible flag is set, or the restored state would always be visible.
  g.lastState = kc->head.state;
  kc->head.state |= OS_VISIBLE;
  g.first = 0;
  g.last = -1;
  g.moveKey = kNoMove;
  return 0;
}

// The static part resets the touch and shift state and draws the whole board; the dynamic part
// redraws the keys whose look changed, then the text. The shift state also advances here, so a
// skipped repaint delays it.
void ASCKPD_Paint(uint8_t*, ObjData* rec, int parts) {
  KeypadClient* kc = client(rec);
  GdiDC* dc = rec->dc;
  const GdiRect& r = g.rect;
  FldDesc& f = kc->fld;
  if (parts & OBJ_PART_STATIC) {
    // Reset before any key is drawn, because drawKey() reads these fields.
    g.keyIndex = -1;
    g.touchDown = false;
    g.sftKey = 0;
    g.caps = false;
    g.shiftEnded = false;
    // The key filter's latches as the keys show them: a keyboard that went
    // with its page (or a new program) left them as they were.
    FLD_ClearShift();
    GDI_SetPen(dc, 1, 1, kInk);
    GDI_SetFillColor(dc, kFace);
    GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
    GdiRect in{static_cast<int16_t>(r.left + 1), static_cast<int16_t>(r.top + 1), r.right, r.bottom};
    UTIL_ShadeRect(dc, &in, kHighlight, kShadow, 0);
    GdiRect bar{static_cast<int16_t>(r.left + 4), static_cast<int16_t>(r.top + 4), static_cast<int16_t>(r.right - 4),
                static_cast<int16_t>(r.top + 39)};
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, kTitleBar);
    GDI_Rectangle(dc, bar.left, bar.top, bar.right + 1, bar.bottom + 1);
    GDI_SetTextColor(dc, kHighlight);
    GDI_SetFillColor(dc, GDI_NONE);
    KPAD_DrawTitle(dc, bar, kc->title, f.type == FLD_TEXT ? "ASCII Data" : nullptr);
    for (int i = 0; i < kKeys; ++i) drawKey(dc, i);
  }
  if (!(parts & OBJ_PART_DYNAMIC)) return;
  if (g.keyIndex >= 0) drawKey(dc, g.keyIndex);
  // One-shot shift: pressing Shift gives state 1, and the first repaint after the finger lifts
  // makes it 2 and swaps the labels. The next key's release sets shiftEnded, and the repaint after
  // that returns to 0. Keys 1 to 47 are the ones with a second label, plus Caps.
  if (g.sftKey == 1 && !g.touchDown) {
    g.sftKey = 2;
    for (int i = 1; i <= kLastShifted; ++i) drawKey(dc, i);
    drawKey(dc, kShiftIndex);
  } else if (g.sftKey == 2 && g.shiftEnded) {
    g.sftKey = 0;
    g.shiftEnded = false;
    for (int i = 1; i <= kLastShifted; ++i) drawKey(dc, i);
    drawKey(dc, kShiftIndex);
  } else if (g.redrawLetters) {
    for (int i = kFirstLetter; i <= kLastShifted; ++i) drawKey(dc, i);
  }
  g.redrawLetters = false;
  // Display.
  GdiRect box{static_cast<int16_t>(r.left + 25), static_cast<int16_t>(r.top + 50), static_cast<int16_t>(r.right - 84),
              static_cast<int16_t>(r.top + 115)};
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, kFace);
  GDI_Rectangle(dc, box.left, box.top, box.right + 1, box.bottom + 1);
  UTIL_ShadeRect(dc, &box, kShadow, kHighlight, 0);
  int h = 0;
  // The font has to be selected before the window is worked out, since the width functions measure
  // in the current one.
  GDI_SelectFont(dc, textFont(f), nullptr, &h);
  char shown[256];
  const int n = shownText(kc, shown);
  int width = box.right - box.left - 2;
  // Its left edge is also where the text starts, so Signal can measure a touch directly from it.
  g.display = GdiRect{static_cast<int16_t>(box.left + 2), box.top, static_cast<int16_t>(box.right - 2), box.bottom};
  bool windowed = f.state == FLDS_TYPING || f.state == FLDS_CURSOR;
  if (f.state == FLDS_SELECTED) selectedWindow(dc, shown, n, width);
  else if (windowed) moveWindow(dc, f, shown, n, width);
  else {
    g.first = 0;
    g.last = n - 1;
  }
  // Also drops a key that moveWindow() did not take, such as one pressed in a selected text, so it
  // cannot scroll a later repaint.
  g.moveKey = kNoMove;
  g.shownCount = g.last - g.first + 1;
  // Holds up to 255 characters, the caret's blank and the zero.
  char part[258];
  std::memcpy(part, shown + g.first, static_cast<size_t>(g.shownCount));
  part[g.shownCount] = 0;
  int x = box.left + 2, y = (box.top + box.bottom + 1) / 2 - h / 2;
  GDI_SetTextAlign(dc, GDI_TA_LEFT);
  if (f.state == FLDS_SELECTED) {
    GDI_SetTextColor(dc, kFace);
    GDI_SetFillColor(dc, kInk);
  } else {
    GDI_SetTextColor(dc, kInk);
    GDI_SetFillColor(dc, kFace);
    // At the end of the text the caret is a blank after it; the window gives
    // up characters at its start to make room.
    int insertion = f.state == FLDS_TYPING ? f.cursor + 1 : f.cursor;
    if (windowed && g.last == n - 1 && insertion == n + 1) {
      int blank = widthOf(dc, " ", 0, 1);
      while (g.first < g.last && windowWidth(dc, shown) + blank >= width) ++g.first;
      // Counted without the blank, so a touch there selects the last real character.
      g.shownCount = g.last - g.first + 1;
      std::memcpy(part, shown + g.first, static_cast<size_t>(g.shownCount));
      part[g.shownCount] = ' ';
      part[g.shownCount + 1] = 0;
    }
    if (f.state == FLDS_CURSOR) KPAD_CaretBegin(dc, f.cursor, kc->caretWidth, g.shownCount + 1, false, g.first);
    else if (f.state == FLDS_TYPING) KPAD_CaretBegin(dc, f.cursor + 1, 1, g.shownCount + 1, false, g.first);
  }
  GdiRect prev;
  GDI_SetClipRect(dc, &g.display, &prev);
  GDI_ByteTextOut(dc, x, y, part);
  KPAD_CaretEnd(dc);
  GDI_SetClipRect(dc, &prev, nullptr);
}

uint16_t ASCKPD_Signal(uint8_t*, ObjData* rec, int code, uint32_t arg) {
  KeypadClient* kc = client(rec);
  FldDesc& f = kc->fld;
  // Touch signals pack x in the high and y in the low 16 bits: 0x00640032 is x 100, y 50. For a
  // key signal arg is the key code instead.
  int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
  if (code == OBJ_SIG_PRESS) {
    int hit = -1;
    for (int i = 0; i < kKeys && hit < 0; ++i) {
      GdiRect k = keyRect(i);
      if (x >= k.left && x <= k.right && y >= k.top && y <= k.bottom) hit = i;
    }
    uint16_t value;
    if (hit >= 0) {
      value = kTable.k[hit].code;
    } else {
      // Measured on the characters drawn: a password's stars are not as
      // wide as its characters.
      char drawn[256];
      const int n = shownText(kc, drawn);
      const GdiRect& d = g.display;
      if (!n || x < d.left || x > d.right || y < d.top || y > d.bottom) return 0;
      GdiDC* dc = rec->dc;
      GDI_SelectFont(dc, textFont(f), nullptr, nullptr);
      int dx = x - d.left, i = 0;
      // Stops at the character under the finger: with characters 10 pixels wide and dx 25, i ends
      // at 2. A touch right of the text yields the last character shown.
      int shown = g.shownCount;
      while (i < shown - 1 && widthOf(dc, drawn, g.first, i + 1) <= dx) ++i;
      value = static_cast<uint16_t>(kDisplayTouch + g.first + i);
    }
    g.keyValue = value;
    g.keyIndex = hit;
    g.touchDown = true;
    g.touchPos = arg;
    g.tic = sysTic;
    g.timeout = kRepeatFirst;
    TCH_Beep(BEEP_CLICK);
    // A touch on the text sends nothing yet; the cursor moves on release.
    if (value >= kDisplayTouch) return 0;
    if (value == FLDK_CAPS) {
      g.caps = !g.caps;
      g.redrawLetters = true;
    } else if (value == FLDK_SHIFT) {
      // User and password fields have no shift: the key is drawn pressed, but nothing is latched
      // or sent.
      if (f.type == FLD_USER || f.type == FLD_USER_PASSWORD) return OBJ_RES_CHANGED;
      if (g.sftKey < 2) ++g.sftKey;
    }
    // Remembered for the next Paint, which scrolls after the opener has handled the key.
    g.moveKey = value;
    return send(kc, static_cast<uint8_t>(value)) | OBJ_RES_CHANGED;
  }
  // Only a release carrying the position of the press ends the touch; with another position it is
  // treated like an update below.
  if (code == OBJ_SIG_RELEASE && g.touchDown && arg == g.touchPos) {
    g.touchDown = false;
    uint16_t r = OBJ_RES_CHANGED;
    // While shift is on, touching the text just ends the shift and leaves the cursor alone.
    // Otherwise 0xFF02 sets cursor 3, as cursors count from 1.
    if (g.sftKey < 2 && g.keyValue >= kDisplayTouch) {
      f.cursor = static_cast<uint8_t>(g.keyValue - kDisplayTouch + 1);
      if (f.state == FLDS_SELECTED) f.state = FLDS_CURSOR;
    } else if (g.sftKey == 2) {
      g.shiftEnded = true;
      r |= send(kc, FLDK_SHIFT_END);
    }
    f.keyTap = 0;
    return r;
  }
  if (code == OBJ_SIG_UPDATE || code == OBJ_SIG_RELEASE) {
    if (g.touchDown && g.keyValue < kDisplayTouch && Tic_StepDue(&g.tic, g.timeout, kRepeatNext)) {
      g.timeout = kRepeatNext;
      // Set before the key goes out, so the field already carries the mark when the key arrives;
      // release clears it.
      f.keyTap = FLD_TAP_KEYBOARD;
      TCH_Beep(BEEP_CLICK);
      g.moveKey = g.keyValue;
      return send(kc, static_cast<uint8_t>(g.keyValue)) | OBJ_RES_CHANGED;
    }
    return 0;
  }
  if (code == OBJ_SIG_KEY && PressKeyON) {
    // Cleared before sending, so a key signal coming back here during send() is ignored. Of the
    // keys arriving this way, just Enter, Esc, left and right are passed on.
    PressKeyON = 0;
    uint8_t k = static_cast<uint8_t>(arg);
    if (k == 13 || k == 27 || k == 28 || k == 29) {
      TCH_Beep(BEEP_CLICK);
      g.moveKey = k;
      return send(kc, k);
    }
  }
  return 0;
}

void ASCKPD_Destroy(uint8_t*, ObjData*) {}

// Zero is not the resting value of every field: keyIndex, last and moveKey get theirs from Create
// and the static paint, which must run before the keyboard is used.
void ASCKPD_ResetState() { g = decltype(g){}; }
