// Screen-object type TRDPop: the historic-trend date and time pop-up. It runs
// as a morph on a trend graph's record and edits the graph's history window
// in place; "Esc" hands the window to the graph, which loads it and closes
// the pop-up. Every update goes on to the graph, so sampling continues.
#include <algorithm>
#include <cstring>

#include "core/services/sys_services.h"
#include "data/fld.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/widgets.h"
#include "hmi/objects/graph.h"
#include "hmi/objects/kpad.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"

namespace {

// Lets the operator pick one of four date and time fields and edit it with six touch keys. The
// record belongs to the graph, so the pop-up's own state lives in the single static g, which
// allows one pop-up at a time. Create fills g from the graph's window, Signal tests touches
// against the fields and keys and changes g, and Paint draws from it. An edit reaches the graph's
// window only when it is committed.
constexpr int kWidth = 548, kHeight = 458;
constexpr int kFieldRight = 285;  // touch fields end here on every screen size
constexpr int kSystemFont = 32;
constexpr GdiColor kBlack = 0x0000, kFace = 0xC638, kLight = 0xFFDF, kShadow = 0x7BEF, kTitle = 0x003F;
constexpr uint8_t kDateFormat = 0x40, kTimeFormat = 0x02;
constexpr int kTextRoom = 40;

enum Legend : uint8_t { NONE, UP, LEFT, RIGHT, DOWN };

// Position is an offset from the frame's top left corner. A key with a legend draws a triangle and
// has no label; with NONE the label is printed.
struct Key {
  int16_t x, y, w, h;
  uint8_t code;
  Legend legend;
  const char* label;
};

constexpr Key kKeys[6] = {
    {368, 155, 75, 75, 30, UP, nullptr},   {287, 196, 75, 75, 28, LEFT, nullptr},
    {449, 196, 75, 75, 29, RIGHT, nullptr}, {368, 236, 75, 75, 31, DOWN, nullptr},
    {287, 358, 75, 75, 27, NONE, "Esc"},    {368, 358, 156, 75, 13, NONE, "Enter"},
};

// Numbered from 1 in screen order: arrays use f - 1, the up and down keys step by one, and
// paintFields computes 2 * box + row + 1, so the end time is 2 + 1 + 1 = 4.
enum Field { START_DATE = 1, START_TIME = 2, END_DATE = 3, END_TIME = 4 };

struct Pop {
  GdiRect frame;
  GdiColor pen = kBlack, fill = kFace;
  GdiRect field[4];
  int selected = START_DATE;
  bool editing = false;
  FldDesc fld[4];
  // Smallest unit first: 14 March 2024 is {14, 3, 2024} and 08:30:15 is {15, 30, 8}.
  uint16_t words[4][3];
  char text[4][kTextRoom];
  char saved[4][kTextRoom];
  // Index into kKeys, or -1. It outlives the release so that the next dynamic paint can redraw the
  // key raised.
  int pressed = -1;
  uint32_t pressPos = 0;
  bool held = false;
  uint16_t graphState = 0;
  int fontHeight = 0;
} g;

GdiRect rect(int l, int t, int r, int b) {
  return GdiRect{static_cast<int16_t>(l), static_cast<int16_t>(t), static_cast<int16_t>(r), static_cast<int16_t>(b)};
}

GdiRect keyRect(int i) {
  const Key& k = kKeys[i];
  return rect(g.frame.left + k.x, g.frame.top + k.y, g.frame.left + k.x + k.w, g.frame.top + k.y + k.h);
}

bool isDate(int f) { return f == START_DATE || f == END_DATE; }

// The graph's window field into the field's words.
void load(GraphData* gd, int f) {
  uint16_t* w = g.words[f - 1];
  switch (f) {
    case START_DATE: w[0] = gd->startDay; w[1] = gd->startMonth; w[2] = gd->startYear; break;
    case START_TIME: w[0] = gd->startSecond; w[1] = gd->startMinute; w[2] = gd->startHour; break;
    case END_DATE: w[0] = gd->endDay; w[1] = gd->endMonth; w[2] = gd->endYear; break;
    default: w[0] = gd->endSecond; w[1] = gd->endMinute; w[2] = gd->endHour; break;
  }
}

// Inverse of load. The year keeps its full word because a value such as 2024 does not fit in a
// byte.
void store(GraphData* gd, int f, const uint16_t* w) {
  switch (f) {
    case START_DATE:
      gd->startDay = static_cast<uint8_t>(w[0]);
      gd->startMonth = static_cast<uint8_t>(w[1]);
      gd->startYear = w[2];
      break;
    case START_TIME:
      gd->startSecond = static_cast<uint8_t>(w[0]);
      gd->startMinute = static_cast<uint8_t>(w[1]);
      gd->startHour = static_cast<uint8_t>(w[2]);
      break;
    case END_DATE:
      gd->endDay = static_cast<uint8_t>(w[0]);
      gd->endMonth = static_cast<uint8_t>(w[1]);
      gd->endYear = w[2];
      break;
    default:
      gd->endSecond = static_cast<uint8_t>(w[0]);
      gd->endMinute = static_cast<uint8_t>(w[1]);
      gd->endHour = static_cast<uint8_t>(w[2]);
      break;
  }
}

// Rebuilds a field from the graph's window, so input that was not stored is lost. A non-zero
// startEdit opens the field for editing; zero leaves it on display.
void describe(GraphData* gd, int f, int startEdit) {
  FldDesc& d = g.fld[f - 1];
  d = FldDesc{};
  d.type = FLD_TIME;
  d.decimals = isDate(f) ? kDateFormat : kTimeFormat;
  d.len = isDate(f) ? 11 : 8;
  d.text = g.text[f - 1];
  d.textSize = kTextRoom;
  load(gd, f);
  FLD_TimeUpdate(&d, g.words[f - 1], startEdit);
  if (!startEdit) {
    d.cursor = isDate(f) ? 1 : 0;
    d.itemWidth = isDate(f) ? 2 : 0;
  }
}

// Corners sit a quarter in from the sides. For a 75 pixel key w and h are 74, so UP has its tip at
// (37, 18) and its base at y 56, from x 18 to 56.
void triangle(GdiDC* dc, Legend l, const GdiRect& r) {
  const int x = r.left, y = r.top, w = r.right - r.left - 1, h = r.bottom - r.top - 1;
  GdiPoint p[4];
  switch (l) {
    case UP:
      p[0] = {int16_t(x + w / 2), int16_t(y + h / 4)};
      p[1] = {int16_t(x + w / 4), int16_t(y + h - h / 4)};
      p[2] = {int16_t(x + w - w / 4), int16_t(y + h - h / 4)};
      break;
    case DOWN:
      p[0] = {int16_t(x + w / 4), int16_t(y + h / 4)};
      p[1] = {int16_t(x + w / 2), int16_t(y + h - h / 4)};
      p[2] = {int16_t(x + w - w / 4), int16_t(y + h / 4)};
      break;
    case LEFT:
      p[0] = {int16_t(x + w / 4), int16_t(y + h / 2)};
      p[1] = {int16_t(x + w - w / 4), int16_t(y + h / 4)};
      p[2] = {int16_t(x + w - w / 4), int16_t(y + h - h / 4)};
      break;
    default:
      p[0] = {int16_t(x + w / 4), int16_t(y + h / 4)};
      p[1] = {int16_t(x + w - w / 4), int16_t(y + h / 2)};
      p[2] = {int16_t(x + w / 4), int16_t(y + h - h / 4)};
      break;
  }
  p[3] = p[0];
  GDI_Polygon(dc, p, 4);
}

void drawKey(GdiDC* dc, int i) {
  const GdiRect r = keyRect(i);
  const bool down = g.held && g.pressed == i;
  GDI_SetPen(dc, 1, 2, g.pen);
  GDI_SetFillColor(dc, g.fill);
  GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
  GdiRect face = rect(r.left + 2, r.top + 2, r.right - 1, r.bottom - 1);
  UTIL_ShadeRect(dc, &face, down ? kShadow : kLight, down ? kLight : kShadow, 0);
  GDI_SetTextColor(dc, g.pen);
  GDI_SetFillColor(dc, GDI_NONE);
  if (kKeys[i].legend != NONE) {
    GDI_SetPen(dc, 1, 3, g.pen);
    triangle(dc, kKeys[i].legend, r);
    return;
  }
  GDI_SelectFont(dc, 3, nullptr, nullptr);
  KPAD_CentreText(dc, rect(r.left, r.top, r.right - 1, r.bottom - 1), kKeys[i].label);
}

void text(GdiDC* dc, int x, int y, const char* s, GdiColor ink, GdiColor paper, int align = GDI_TA_LEFT) {
  GDI_SetTextColor(dc, ink);
  GDI_SetFillColor(dc, paper);
  GDI_SetTextAlign(dc, align);
  GDI_ByteTextOut(dc, x, y, s);
}

// The lower box moves down by one text line to leave room for its heading: with a height of 16 the
// boxes start at T + 116 and T + 252. Create gives the date fields the same tops, so the two must
// change together.
GdiRect box(int which) {
  const int L = g.frame.left, T = g.frame.top;
  const int top = which == 0 ? T + 116 : T + 236 + g.fontHeight;
  return rect(L + 25, top, L + 285, top + 113);
}

void paintFields(GdiDC* dc) {
  const int h = g.fontHeight;
  for (int b = 0; b < 2; ++b) {
    const GdiRect r = box(b);
    GDI_SetPen(dc, 1, 1, kBlack);
    GDI_SetFillColor(dc, kFace);
    GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
    GDI_SelectFont(dc, kSystemFont, nullptr, nullptr);
    // Labels and values take alternate lines: with h = 16 the date label is 13 below the box top,
    // its value 29, the hour label 45 and its value 61.
    const int dateY = r.top - 6 + (112 - h) / 5;
    for (int row = 0; row < 2; ++row) {
      const int f = b * 2 + row + 1;
      const int y = dateY + 2 * h * row;
      // The label is highlighted while a field is being chosen; during an edit the descriptor's
      // state marks the value instead.
      const bool inverse = !g.editing && g.selected == f;
      text(dc, r.left + 4, y, row == 0 ? "Date:" : "Hour:", inverse ? kFace : kBlack, inverse ? kBlack : kFace);
      const FldDesc& d = g.fld[f - 1];
      const int length = static_cast<int>(strnlen(d.text, kTextRoom));
      if (d.state == FLDS_SELECTED) {
        text(dc, g.frame.left + 279, y + h, d.text, kFace, kBlack, GDI_TA_RIGHT);
      } else {
        if (d.state == FLDS_CURSOR || d.state == FLDS_ITEM)
          KPAD_CaretBegin(dc, d.cursor, std::max<int>(d.itemWidth == 0xFF ? 1 : d.itemWidth, 1), length, true);
        text(dc, g.frame.left + 279, y + h, d.text, kBlack, kFace, GDI_TA_RIGHT);
        KPAD_CaretEnd(dc);
      }
    }
  }
}

// Calls the root object's Signal with that object's own definition and record. Without a root the
// answer is 0, so no result bits are set.
uint16_t toGraph(int code, uint32_t arg) {
  ObjControlBlock* root = OBJM_GetRootOCB();
  if (!root || !root->Signal) return 0;
  return root->Signal(root->definition, root->record, code, arg);
}

}  // namespace

const uint32_t TRDPop_RecSize = 0;

uint32_t TRDPop_Create(uint8_t*, ObjData* rec) {
  GraphData* gd = reinterpret_cast<GraphData*>(rec);
  // Saved before OS_VISIBLE is added, so closing gives the graph back its own state.
  g.graphState = rec->state;
  rec->state |= OS_VISIBLE;
  const int cx = VDR_ScreenWidth() / 2, cy = VDR_ScreenHeight() / 2;
  // On a 640 by 480 screen the frame runs from (46, 11) to (594, 469).
  g.frame = rect(cx - kWidth / 2, cy - kHeight / 2, cx + kWidth / 2, cy + kHeight / 2);
  g.pen = SYS_fGrayScale ? 13 : kBlack;
  g.fill = SYS_fGrayScale ? 2 : kFace;
  GDI_SelectFont(rec->dc, kSystemFont, nullptr, &g.fontHeight);
  const int L = g.frame.left, T = g.frame.top, h = g.fontHeight;
  const int tops[4] = {T + 116, T + 178, T + 236 + h, T + 236 + h + 62};
  for (int i = 0; i < 4; ++i) g.field[i] = rect(L + 25, tops[i], kFieldRight, tops[i] + 31);
  g.selected = START_DATE;
  g.editing = false;
  g.pressed = -1;
  g.held = false;
  for (int f = START_DATE; f <= END_TIME; ++f) describe(gd, f, 0);
  return 0;
}

void TRDPop_Paint(uint8_t*, ObjData* rec, int parts) {
  GdiDC* dc = rec->dc;
  if (parts & OBJ_PART_STATIC) {
    // A full repaint draws all keys raised, so a press still held is forgotten; its release then
    // goes to the graph as an update.
    g.pressed = -1;
    g.held = false;
    GdiRect f = g.frame;
    GDI_DeflateRect(&f, 4, 4);
    GDI_SetPen(dc, 1, 1, kBlack);
    GDI_SetFillColor(dc, kFace);
    GDI_Rectangle(dc, f.left, f.top, f.right, f.bottom);
    UTIL_ShadeRect(dc, &f, kLight, kShadow, 0);
    GDI_SetFillColor(dc, kTitle);
    GDI_RoundRect(dc, f.left, f.top, f.right, g.frame.top + 50, 16, 16);
    GDI_SelectFont(dc, kSystemFont, nullptr, nullptr);
    GDI_SetTextColor(dc, kLight);
    GDI_SetFillColor(dc, GDI_NONE);
    KPAD_CentreText(dc, rect(f.left, f.top, f.right - 1, g.frame.top + 49), "Historic Trends");
    text(dc, g.frame.left + 25, g.frame.top + 94, "Start Date and Time", kBlack, GDI_NONE);
    text(dc, g.frame.left + 25, g.frame.top + 236, "End Date and Time", kBlack, GDI_NONE);
    for (int i = 0; i < 6; ++i) drawKey(dc, i);
  }
  if (parts & OBJ_PART_DYNAMIC) {
    if (g.pressed >= 0) drawKey(dc, g.pressed);
    paintFields(dc);
  }
}

uint16_t TRDPop_Signal(uint8_t*, ObjData* rec, int code, uint32_t arg) {
  GraphData* gd = reinterpret_cast<GraphData*>(rec);
  if (code == OBJ_SIG_PRESS) {
    // x is in the high half and y in the low: 0x01A000B4 is (416, 180), which on a 640 by 480
    // screen hits the up key at 414 to 488 by 166 to 240.
    const int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
    // No field change during an edit, since g.selected names the field being edited.
    if (!g.editing)
      for (int i = 0; i < 4; ++i) {
        const GdiRect& r = g.field[i];
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) {
          g.selected = i + 1;
          TCH_Beep(BEEP_CLICK);
          return OBJ_RES_CHANGED;
        }
      }
    for (int i = 0; i < 6; ++i) {
      const GdiRect r = keyRect(i);
      if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) continue;
      const uint8_t key = kKeys[i].code;
      if (g.editing) {
        TCH_Beep(BEEP_CLICK);
        FldDesc& d = g.fld[g.selected - 1];
        // Work on a copy: g.words keeps its values until a commit is stored in the graph and
        // describe reloads them. A cancel therefore has just the text and state to put back.
        uint16_t w[3];
        std::memcpy(w, g.words[g.selected - 1], sizeof w);
        switch (FLD_TimeEdit(&d, w, key)) {
          case FLDR_COMMITTED:
            g.editing = false;
            store(gd, g.selected, w);
            describe(gd, g.selected, 0);
            break;
          case FLDR_CANCELLED:
            g.editing = false;
            std::memcpy(g.text[g.selected - 1], g.saved[g.selected - 1], kTextRoom);
            d.state = FLDS_DISPLAY;
            break;
          default: break;
        }
        return OBJ_RES_CHANGED;
      }
      switch (key) {
        case 30:
          if (g.selected <= START_DATE) return 0;
          --g.selected;
          TCH_Beep(BEEP_CLICK);
          return OBJ_RES_CHANGED;
        case 31:
          if (g.selected >= END_TIME) return 0;
          ++g.selected;
          TCH_Beep(BEEP_CLICK);
          return OBJ_RES_CHANGED;
        case 13:
          describe(gd, g.selected, 1);
          std::memcpy(g.saved[g.selected - 1], g.text[g.selected - 1], kTextRoom);
          g.editing = true;
          return OBJ_RES_CHANGED;
        case 27: {
          g.held = true;
          g.pressed = i;
          g.pressPos = arg;
          TCH_Beep(BEEP_CLICK);
          const uint16_t r = toGraph(OBJ_SIG_KEY, 27);
          // The graph decides whether the pop-up closes. Only if it answers with OBJ_RES_RELEASE
          // is the state from before opening put back.
          if (r & OBJ_RES_RELEASE) rec->state = g.graphState;
          return r;
        }
        default:
          TCH_Beep(BEEP_CLICK);
          return 0;
      }
    }
    return 0;
  }
  // The key comes up if the release carries the same packed position as the press.
  if (code == OBJ_SIG_RELEASE && g.held && arg == g.pressPos) {
    g.held = false;
    return OBJ_RES_CHANGED;
  }
  // Result bits from the graph are dropped here, so its updates do not make the pop-up repaint.
  if (code == OBJ_SIG_RELEASE || code == OBJ_SIG_UPDATE) toGraph(OBJ_SIG_UPDATE, 0);
  return 0;
}

void TRDPop_Destroy(uint8_t*, ObjData*) {}

// The field descriptors are cleared too, so Create has to run before the next paint.
void TRDPop_ResetState() { g = Pop{}; }
