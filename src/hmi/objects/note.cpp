// Screen-object type NOTE: note pad. The finger draws lines on the area; "Save"
// keeps the drawing as the one note of the process, shown again by every note
// pad that opens later; "Delete" clears it.
#include <algorithm>
#include <cstring>

#include "core/regs/reg_link.h"
#include "core/base/run_state.h"
#include "graphics/display.h"
#include "devices/key_queue.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/gdi_grad.h"
#include "graphics/widgets.h"
#include "hmi/objects/note.h"
#include "hmi/objects/types.h"
#include "sysscreens/usrmgr.h"

namespace {

// Lets the finger draw on an area of the screen and keeps one drawing for the whole process.
// NOTE_Signal turns presses into requests, stored as bits in flags, and NOTE_Paint carries them
// out in its dynamic part and clears them. A finished stroke also requests a snapshot, which the
// next update copies to pMemDC so that a static repaint can bring the drawing back. Save and
// Delete work on g_note, which outlives the pad objects. While a stroke is open the touch device
// is in tracking mode, and it has to be returned to normal when the stroke ends.
constexpr int kBack = 18, kFrameColour = 20, kReg = 36, kWidth = 38;
constexpr uint32_t kAttrFrame = 0x0004, kAttrNoButtons = 0x0010;
constexpr GdiColor kBlack = 0x0000, kRed = 0xF820, kBlue = 0x003F, kGreen = 0x07E0, kFace = 0xC638, kEnd = 0x7BEF;
constexpr int kButtonFont = 2;
// Button captions as one-line texts (line count first).
constexpr char kSave[] = "\x01Save", kDelete[] = "\x01" "Delete";
// The order indexes kPalette, the button rectangles and the lefts table in Create, so these must
// change together.
enum Palette { P_BLACK, P_RED, P_BLUE, P_GREEN, P_COUNT };
constexpr GdiColor kPalette[P_COUNT] = {kBlack, kRed, kBlue, kGreen};

// The repaint, F_REDRAW, F_PALETTE, F_LINE and F_CLEAR bits are one-shot requests that Paint
// clears. F_SNAPSHOT is taken by an update instead. F_SAVED means pMemDC holds this pad's drawing;
// it does not say that Save was pressed.
enum Flag : uint16_t {
  F_SAVE_PRESSED = 0x0001,
  F_DELETE_PRESSED = 0x0002,
  F_SAVE_REPAINT = 0x0004,
  F_DELETE_REPAINT = 0x0008,
  F_REDRAW = 0x0010,
  F_PALETTE = 0x0020,
  F_LINE = 0x0040,
  F_BUTTONS = 0x0080,
  F_DRAWING = 0x0100,
  F_CLEAR = 0x0200,
  F_SNAPSHOT = 0x0400,
  F_SAVED = 0x0800,
  F_FIRST = 0x1000,
};

struct NoteData {
  ObjData head;
  GdiRect area;  // drawing area, right and bottom exclusive
  GdiRect strip;
  RCB* reg;
  GdiRect save, del;
  GdiRect palette[P_COUNT];
  GdiColor pen;
  // Ends of the segment to draw: from last to next.
  GdiPoint next, last;
  uint16_t flags;
};

// The one stored note: sized to the largest screen page, holding only the
// saved area's pixels.
GdiDIB g_note;
uint8_t g_noteStore[VDR_PAGE_BUFFER];

int16_t s16(int v) { return static_cast<int16_t>(v); }
bool in(const GdiRect& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

void button(const uint8_t* def, GdiDC* dc, const GdiRect& r, const char* text, bool pressed) {
  GDI_SetPen(dc, 1, 1, kBlack);
  GDI_SetFillColor(dc, kFace);
  // The gradient look ignores pressed. The gradient is switched off again because later drawing
  // shares the same dc.
  if (ObjDef_Word(def, OD_TYPE) & OT_GRADIENT) {
    GDI_SetGradient(dc, 1);
    GDI_SetEndColor(dc, kEnd);
    UTIL_GradButton(dc, 0, 0, &r);
    GDI_SetGradient(dc, 0);
  } else {
    UTIL_Button(dc, r, pressed);
  }
  GDI_SelectFont(dc, kButtonFont, nullptr, nullptr);
  GDI_SetTextColor(dc, kBlack);
  GDI_SetFillColor(dc, GDI_NONE);
  GDI_RectByteTextOut(dc, 0x24, &r, text);
}

// The one place that clears F_DRAWING, so the flag and the touch mode set at the start of a stroke
// stay in step.
void endDrawing(NoteData* n) {
  n->flags &= static_cast<uint16_t>(~F_DRAWING);
  TCH_Ctrl(TCH_CTRL_NORMAL, nullptr);
}

void writeReg(const NoteData* n, uint8_t v) { SYS_WriteReg(n->reg, &v, 1); }

// The four palette buttons, the current pen colour pressed.
void PaintPallete(GdiDC* dc, const NoteData* n) {
  for (int i = 0; i < P_COUNT; ++i) {
    GDI_SetFillColor(dc, kPalette[i]);
    UTIL_Button(dc, n->palette[i], n->pen == kPalette[i]);
  }
}

}  // namespace

void NOTE_Reset() { g_note = GdiDIB{}; }

const uint32_t NOTE_RecSize = sizeof(NoteData);

uint32_t NOTE_Create(uint8_t* def, ObjData* rec) {
  NoteData* n = reinterpret_cast<NoteData*>(rec);
  GdiRect o = ObjDef_Rect(def);
  int t = o.top, r = o.right + 1, b = o.bottom + 1;
  n->area = {s16(o.left + 1), s16(t + 1), s16(r - 1), s16(b - 1)};
  n->flags = F_FIRST;
  if (!(ObjDef_Attr(def) & kAttrNoButtons)) n->flags |= F_BUTTONS;
  int yb = t;
  // With more than 62 pixels inside the frame, the bottom 51 become the button row: a pad from 0
  // to 200 draws down to 149 and has buttons from 149 to 190. On a lower pad the buttons start at
  // the top edge and share the drawing area.
  if (n->area.bottom - n->area.top > 62) {
    yb = b - 51;
    n->area.bottom = s16(yb);
  }
  int rr = r - 1, yt = b - 10;
  n->save = {s16(rr - 110), s16(yb), s16(rr - 10), s16(yt)};
  n->del = {s16(rr - 220), s16(yb), s16(rr - 120), s16(yt)};
  // Listed in Palette order, which is not the order on the screen: from left to right the buttons
  // are blue, green, red, black.
  const int lefts[P_COUNT] = {rr - 280, rr - 336, rr - 448, rr - 392};  // black, red, blue, green
  for (int i = 0; i < P_COUNT; ++i) n->palette[i] = {s16(lefts[i]), s16(yb), s16(lefts[i] + 50), s16(yt)};
  n->strip = {n->area.left, s16(yb), s16(rr), s16(b)};
  n->pen = kBlack;
  n->next = n->last = {0, 0};
  rec->value = o;
  rec->state = ObjDef_Attr(def) & OA_VISIBLE ? OS_VISIBLE : 0;
  n->reg = ObjDef_Word(def, kReg) ? SYS_LinkReg(ObjDef_Word(def, kReg), ObjDef_Byte(def, kWidth)) : nullptr;
  return sizeof(NoteData);
}

void NOTE_Paint(uint8_t* def, ObjData* rec, int parts) {
  NoteData* n = reinterpret_cast<NoteData*>(rec);
  GdiDC* dc = rec->dc;
  GdiRect o = ObjDef_Rect(def), obj = ObjDef_Exclusive(o);
  const GdiRect& B = n->area;
  if (parts & OBJ_PART_STATIC) {
    // The button row sits at fixed distances from the right edge: on a pad
    // narrower than the row, what lies left of the pad is cut off.
    GdiRect oldClip;
    ObjDef_ClipWithin(dc, &obj, &oldClip);
    bool frame = ObjDef_Attr(def) & kAttrFrame;
    GDI_SetPen(dc, frame ? 1 : 0, 1, frame ? ObjDef_Word(def, kFrameColour) : GDI_NONE);
    GDI_SetFillColor(dc, ObjDef_Word(def, kBack));
    GDI_Rectangle(dc, obj.left, obj.top, obj.right, obj.bottom);
    // The background fill above has wiped the strokes; the snapshot puts them back.
    if ((n->flags & F_SAVED) && pMemDC)
      GDI_BitBlt(dc, B.left, B.top, B.right - B.left, B.bottom - B.top, pMemDC, B.left, B.top);
    if (n->flags & F_BUTTONS) {
      button(def, dc, n->save, kSave + 1, false);
      button(def, dc, n->del, kDelete + 1, false);
      GDI_SetPen(dc, 1, 1, kBlack);
      PaintPallete(dc, n);
    }
    GDI_SetClipRect(dc, &oldClip, nullptr);
  }
  if (!(parts & OBJ_PART_DYNAMIC)) return;
  GdiRect old{};
  if (n->flags & (F_PALETTE | F_SAVE_REPAINT | F_DELETE_REPAINT)) {
    ObjDef_ClipWithin(dc, &obj, &old);
    if (n->flags & F_PALETTE) {
      GDI_SetPen(dc, 1, 1, ObjDef_Word(def, kFrameColour));
      PaintPallete(dc, n);
    }
    if (n->flags & F_SAVE_REPAINT) button(def, dc, n->save, kSave + 1, n->flags & F_SAVE_PRESSED);
    if (n->flags & F_DELETE_REPAINT) button(def, dc, n->del, kDelete + 1, n->flags & F_DELETE_PRESSED);
    GDI_SetClipRect(dc, &old, nullptr);
    n->flags &= static_cast<uint16_t>(~(F_PALETTE | F_SAVE_REPAINT | F_DELETE_REPAINT));
  }
  // Clearing comes before F_REDRAW and F_LINE, as it would otherwise wipe what those two draw.
  if (n->flags & F_CLEAR) {
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, ObjDef_Word(def, kBack));
    GDI_Rectangle(dc, B.left, B.top, B.right, B.bottom);
    n->flags &= static_cast<uint16_t>(~F_CLEAR);
  }
  if (n->flags & F_REDRAW) {
    if (g_note.data) {
      // The note may come from a pad of another size, so the smaller measure counts: a note 300 by
      // 100 on an area 200 by 150 is shown 200 by 100.
      int w = std::min<int>(g_note.width, B.right - B.left), h = std::min<int>(g_note.height, B.bottom - B.top);
      VDR_WriteDIB(dc, B.left, B.top, w, h, 0, 0, &g_note);
    }
    n->flags = static_cast<uint16_t>((n->flags & ~F_REDRAW) | F_SNAPSHOT);
  }
  if (n->flags & F_LINE) {
    GDI_SetPen(dc, 1, 1, n->pen);
    GDI_MoveTo(dc, n->last.x, n->last.y);
    GDI_LineTo(dc, n->next.x, n->next.y);
    // Sets the end point itself, so a segment of no length still leaves a dot. Moving last to next
    // then joins the following segment to this one.
    GDI_SetPixel(dc, n->next.x, n->next.y, n->pen);
    n->last = n->next;
    n->flags &= static_cast<uint16_t>(~F_LINE);
  }
}

uint16_t NOTE_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  NoteData* n = reinterpret_cast<NoteData*>(rec);
  GdiDC* dc = rec->dc;
  const GdiRect& B = n->area;
  if (code == OBJ_SIG_UPDATE) {
    // The stored note is offered once, on the first update, and just when that update has an
    // argument of 1 and the pad has buttons. Paint then draws it and requests the snapshot.
    if (n->flags & F_FIRST) {
      n->flags &= static_cast<uint16_t>(~F_FIRST);
      if (arg == 1 && g_note.data && (n->flags & F_BUTTONS)) {
        n->flags |= F_REDRAW;
        return OBJ_RES_CHANGED;
      }
    }
    if (n->flags & F_SNAPSHOT) {
      n->flags &= static_cast<uint16_t>(~F_SNAPSHOT);
      if (pMemDC) {
        GDI_BitBlt(pMemDC, B.left, B.top, B.right - B.left, B.bottom - B.top, dc, B.left, B.top);
        n->flags |= F_SAVED;
      }
    }
    return 0;
  }
  if (code == OBJ_SIG_PRESS) {
    if (!UserGotAccess(ObjDef_Access(def))) {
      TCH_Beep(BEEP_LONGEST);
      return OBJ_RES_DENIED | OBJ_RES_RELEASE;
    }
    USRMGR_resetTimeout();
    // The position arrives packed, x in the high half and y in the low half, both signed.
    int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
    if ((n->flags & F_BUTTONS) && in(n->strip, x, y)) {
      bool hit = false;
      if (in(n->save, x, y)) {
        // The pixels are read from the screen during the press itself, so the note is what the
        // area shows at this moment. The linked register gets 1 here and 0 on Delete.
        n->flags |= F_SAVE_PRESSED | F_SAVE_REPAINT;
        // Only the saved area's pixels, copied once, straight into the store
        // (never more than it holds).
        VDR_CreateDIBInto(dc, B.left, B.top, B.right - B.left, B.bottom - B.top, &g_note, g_noteStore,
                          sizeof g_noteStore);
        writeReg(n, 1);
        hit = true;
      } else if (in(n->del, x, y)) {
        // Dropping F_SAVED keeps a later static repaint from bringing the old drawing back, and
        // the null data pointer makes pads opened later start empty.
        n->flags = static_cast<uint16_t>((n->flags | F_DELETE_PRESSED | F_DELETE_REPAINT | F_CLEAR) & ~F_SAVED);
        g_note.data = nullptr;
        writeReg(n, 0);
        hit = true;
      } else {
        for (int i = 0; i < P_COUNT; ++i)
          if (in(n->palette[i], x, y)) {
            n->pen = kPalette[i];
            n->flags |= F_PALETTE;
            hit = true;
          }
      }
      if (hit) {
        if (n->flags & F_DRAWING) endDrawing(n);
        TCH_Beep(BEEP_CLICK);
        return OBJ_RES_CHANGED;
      }
    }
    // The first press sets the starting point and asks for the focus; a line is drawn from the
    // second position on.
    if (!(n->flags & F_DRAWING)) {
      n->flags |= F_DRAWING;
      TCH_Ctrl(TCH_CTRL_TRACK, nullptr);
      n->last = {s16(x), s16(y)};
      return OBJ_RES_FOCUS;
    }
    // Leaving the area ends the stroke without drawing to the outside point, and the snapshot
    // keeps what was drawn so far.
    if (!in(B, x, y)) {
      endDrawing(n);
      n->flags |= F_SNAPSHOT;
      return OBJ_RES_RELEASE;
    }
    n->next = {s16(x), s16(y)};
    n->flags |= F_LINE;
    return OBJ_RES_CHANGED;
  }
  if (code == OBJ_SIG_RELEASE) {
    if (!UserGotAccess(ObjDef_Access(def))) return OBJ_RES_RELEASE;
    // Clearing the pressed bits while requesting a repaint makes Paint show the button released.
    if (n->flags & (F_SAVE_PRESSED | F_DELETE_PRESSED)) {
      if (n->flags & F_SAVE_PRESSED) n->flags |= F_SAVE_REPAINT;
      if (n->flags & F_DELETE_PRESSED) n->flags |= F_DELETE_REPAINT;
      n->flags &= static_cast<uint16_t>(~(F_SAVE_PRESSED | F_DELETE_PRESSED));
      return OBJ_RES_CHANGED;
    }
    if (n->flags & F_DRAWING) {
      endDrawing(n);
      n->flags |= F_SNAPSHOT;
      return OBJ_RES_RELEASE;
    }
  }
  return 0;
}

// A pad closed in mid-stroke must hand the touch device back in normal mode; touches still queued
// are dropped with it.
void NOTE_Destroy(uint8_t*, ObjData* rec) {
  NoteData* n = reinterpret_cast<NoteData*>(rec);
  if (n->flags & F_DRAWING) {
    endDrawing(n);
    KEY_FlushTouch();
  }
}
