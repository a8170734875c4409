// Screen-object type BkRstr: the register backup screen. The operator copies
// the register file into the retained backup block, restores it (which
// restarts the controller) or clears it, each after a confirmation.
#include <cstdio>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/tables/reg_backup.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/widgets.h"
#include "hmi/objects/types.h"
#include "sysscreens/sysdraw.h"

// Layout sizes for the smallest screens. BkRstr_Create sets them by screen width and
// BkRstr_ResetState puts these values back.
int OBJECT_WIDTH = 640, OBJECT_HEIGHT = 470, BUTTON_HOFF = 25, BUTTON_VOFF = 10, BUTTON_HGT = 35,
    BUTTON_WID = 100;

namespace {

constexpr GdiColor kFace = 0xC638, kBlack = 0x0000, kHigh = 0xFFDF, kLow = 0x7BEF, kTitleBar = 0x003F;
constexpr int kTitleHeight = 35, kFont = 32;
constexpr int kMenuGap800 = 36, kOffset800 = 54;

// Screen states and actions; key codes.
enum : uint8_t { MENU = 0, CONFIRM = 1 };
// The values have three uses: the action carried out on Ok, the code a menu button or key
// delivers, and the index into the titles of paintConfirm. Renumbering one means changing all
// three.
enum : uint8_t { NONE = 0, BACKUP = 1, RESTORE = 2, CLEAR = 3, BACKUP_FAILED = 4 };
// Touches on Ok, Cancel and Exit are turned into these same codes, so BkRstr_Signal treats touch
// and keyboard alike.
constexpr int kEnter = 13, kEscape = 27;

// There is one static instance, so two objects of this type would share their state. The
// rectangles include their right and bottom edges.
struct BkRstrData {
  GdiRect thisObj;
  GdiRect button[4];  // Backup, Restore, Clear Backup, Exit
  GdiRect box, ok, cancel;
  uint8_t state;
  uint8_t action;
  // The object's state word from before BkRstr_Create changed it, put back on Exit.
  uint16_t savedState;
  // Asks the next paint to draw the whole menu even when no static part is requested. It is
  // cleared when a confirmation opens, so that the box is drawn over the menu already on screen.
  uint8_t full;
} thisData;

// Set while painting and read by codeOf and BkRstr_Signal, so which buttons react depends on the
// confirmation last painted.
uint8_t Ok_only_flag;

// The backup counts as present when the size stored at byte 4 of crcsize_tbl equals the size of
// the register file. Another size, zero included, counts as no backup.
bool backupPresent() { return UTIL_GetDword(crcsize_tbl + 4) == PLC_REG_BYTES; }

// The + 1 turns the inclusive edges of r into the exclusive ones GDI_Rectangle takes. The shading
// sits one pixel inside, which leaves the black outline visible.
void panel(GdiDC* dc, const GdiRect& r) {
  GDI_SetPen(dc, 1, 1, kBlack);
  GDI_SetFillColor(dc, kFace);
  GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  GdiRect in = SYSD_Rect(r.left + 1, r.top + 1, r.right - 1, r.bottom - 1);
  UTIL_ShadeRect(dc, &in, kHigh, kLow, 0);
}

void titleBar(GdiDC* dc, const GdiRect& r, const char* text) {
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, kTitleBar);
  GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  GDI_SelectFont(dc, kFont, nullptr, nullptr);
  GDI_SetTextColor(dc, kHigh);
  // With no fill colour the caption is drawn without covering the bar just painted.
  GDI_SetFillColor(dc, GDI_NONE);
  SYSD_Text(dc, 0x24, r, text);
}

void button(GdiDC* dc, const GdiRect& r, const char* text) {
  panel(dc, r);
  GDI_SelectFont(dc, kFont, nullptr, nullptr);
  GDI_SetTextColor(dc, kBlack);
  GDI_SetFillColor(dc, GDI_NONE);
  SYSD_Text(dc, 0x24, r, text);
}

void paintMenu(GdiDC* dc) {
  const BkRstrData& d = thisData;
  panel(dc, d.thisObj);
  titleBar(dc, SYSD_Rect(d.thisObj.left + 1, d.thisObj.top + 1, d.thisObj.right - 1, d.thisObj.top + kTitleHeight),
           "Backup/Restore Data");
  static const char* const captions[4] = {"Backup", "Restore", "Clear Backup", "Exit"};
  for (int i = 0; i < 4; ++i) button(dc, d.button[i], captions[i]);
}

void paintConfirm(GdiDC* dc) {
  const BkRstrData& d = thisData;
  // Cleared on each paint and set again below when there is nothing to confirm, so a flag left by
  // an earlier message cannot hide Cancel.
  Ok_only_flag = 0;
  panel(dc, d.box);
  // Indexed by action. BACKUP_FAILED is 4 and therefore repeats the title of BACKUP.
  static const char* const titles[5] = {"", "Backup Register Data", "Restore Register Data", "Clear Backup",
                                        "Backup Register Data"};
  titleBar(dc, SYSD_Rect(d.box.left + 4, d.box.top + 4, d.box.right - 4, d.box.top + 4 + kTitleHeight), titles[d.action]);
  // The text gets the space between title bar and buttons. On an 800x480 screen that is y 203 to
  // 260, so third is 19 and the lines start at 203, 222 and 241.
  GdiRect body = SYSD_Rect(d.box.left + 4, d.box.top + 4 + kTitleHeight + 2, d.box.right - 4, d.ok.top - 2);
  int third = (body.bottom - body.top) / 3;
  GdiRect top = SYSD_Rect(body.left, body.top, body.right, body.top + third);
  GdiRect mid = SYSD_Rect(body.left, body.top + third, body.right, body.top + 2 * third);
  GdiRect low = SYSD_Rect(body.left, body.top + 2 * third, body.right, body.bottom);
  GDI_SelectFont(dc, kFont, nullptr, nullptr);
  GDI_SetTextColor(dc, kBlack);
  GDI_SetFillColor(dc, GDI_NONE);
  bool present = backupPresent();
  switch (d.action) {
    case BACKUP: SYSD_Text(dc, 0x24, body, present ? "Overwrite Backup?" : "Create New Backup?"); break;
    case RESTORE:
      if (present) {
        SYSD_Text(dc, 0x24, top, "Are You Sure?");
        SYSD_Text(dc, 0x24, mid, "This will cause");
        SYSD_Text(dc, 0x24, low, "System Reset!");
      } else {
        SYSD_Text(dc, 0x24, top, "No Backup");
        SYSD_Text(dc, 0x24, mid, "to Restore!");
        Ok_only_flag = 1;
      }
      break;
    case BACKUP_FAILED:
      // The backup could not be stored: the one before it stays.
      SYSD_Text(dc, 0x24, body, "Backup Failed!");
      Ok_only_flag = 1;
      break;
    case CLEAR:
      if (present) {
        SYSD_Text(dc, 0x24, body, "Are You Sure?");
      } else {
        SYSD_Text(dc, 0x24, body, "No Backup to Clear!");
        Ok_only_flag = 1;
      }
      break;
    default: break;
  }
  button(dc, d.ok, "Ok");
  if (!Ok_only_flag) button(dc, d.cancel, "Cancel");
}

// Turns a touch into the code of a key, or 0 for a miss. The state decides which rectangles count,
// since the box lies over the menu buttons.
int codeOf(int x, int y) {
  const BkRstrData& d = thisData;
  if (d.state == MENU) {
    static const int codes[4] = {BACKUP, RESTORE, CLEAR, kEscape};
    for (int i = 0; i < 4; ++i)
      if (GDI_PtInRect(&d.button[i], x, y)) return codes[i];
    return 0;
  }
  // While Cancel is not drawn, a touch on its place must not count either.
  if (!Ok_only_flag && GDI_PtInRect(&d.cancel, x, y)) return kEscape;
  if (GDI_PtInRect(&d.ok, x, y)) return kEnter;
  return 0;
}

}  // namespace

const uint32_t BkRstr_RecSize = 0;

uint32_t BkRstr_Create(uint8_t*, ObjData* rec) {
  BkRstrData& d = thisData;
  d.savedState = rec->state;
  rec->state = static_cast<uint16_t>((rec->state | OS_VISIBLE) & ~OS_TRANSPARENT);
  const int screenW = VDR_ScreenWidth(), screenH = VDR_ScreenHeight();
  bool small = screenW <= 800;
  if (small) {
    OBJECT_WIDTH = 640, OBJECT_HEIGHT = 470, BUTTON_HGT = 35, BUTTON_HOFF = 25, BUTTON_VOFF = 10, BUTTON_WID = 100;
  } else if (screenW <= 1024) {
    OBJECT_WIDTH = 836, OBJECT_HEIGHT = 700, BUTTON_HGT = 41, BUTTON_HOFF = 39, BUTTON_VOFF = 26, BUTTON_WID = 131;
  } else if (screenW <= 1920) {
    OBJECT_WIDTH = 896, OBJECT_HEIGHT = 666, BUTTON_HGT = 41, BUTTON_HOFF = 39, BUTTON_VOFF = 26, BUTTON_WID = 131;
  }
  int W = OBJECT_WIDTH, H = OBJECT_HEIGHT;
  int left = (screenW - W) / 2, top = (screenH - H) / 2, cx = left + W / 2;
  d.thisObj = SYSD_Rect(left, top, left + W - 1, top + H - 1);
  // On an 800x480 screen the object is 640 by 470 at (80, 5) and a button 213 by 117. The rows
  // start at y 50, 203 and 356, so the last ends at 472, two pixels above the object's bottom edge
  // of 474.
  int bw = W / 3, bh = H / 4;
  // Larger screens centre each upper button in its half and share the free height out in four
  // gaps. At 836 by 700 a button is 278 by 175, offset is (418 - 278) / 2 = 70 and gap is (700 -
  // 35 - 525) / 4 = 35.
  int offset = small ? kOffset800 : (W / 2 - bw) / 2;
  int gap = small ? kMenuGap800 : (H - kTitleHeight - 3 * bh) / 4;
  int row1 = top + kTitleHeight + (small ? BUTTON_VOFF : gap);
  d.button[0] = SYSD_Rect(left + offset, row1, left + offset + bw - 1, row1 + bh - 1);
  d.button[1] = SYSD_Rect(cx + offset, row1, cx + offset + bw - 1, row1 + bh - 1);
  int row2 = row1 + bh + gap, row3 = row2 + bh + gap;
  d.button[2] = SYSD_Rect(cx - bw / 2, row2, cx - bw / 2 + bw - 1, row2 + bh - 1);
  d.button[3] = SYSD_Rect(cx - bw / 2, row3, cx - bw / 2 + bw - 1, row3 + bh - 1);
  int boxW = W / 2, boxH = H / 3;
  d.box = SYSD_Rect(screenW / 2 - boxW / 2, screenH / 2 - boxH / 2, screenW / 2 - boxW / 2 + boxW - 1,
                    screenH / 2 - boxH / 2 + boxH - 1);
  // The buttons hang from the bottom of the box. With a box bottom of 317, an offset of 10 and a
  // height of 35 they run from y 262 to 307.
  int bTop = d.box.bottom - 2 * BUTTON_VOFF - BUTTON_HGT, bBottom = d.box.bottom - BUTTON_VOFF;
  d.ok = SYSD_Rect(d.box.right - BUTTON_HOFF - BUTTON_WID, bTop, d.box.right - BUTTON_HOFF, bBottom);
  d.cancel = SYSD_Rect(d.box.left + BUTTON_HOFF, bTop, d.box.left + BUTTON_HOFF + BUTTON_WID, bBottom);
  rec->value = d.thisObj;
  d.full = 1;
  d.state = MENU;
  d.action = NONE;
  Ok_only_flag = 0;
  return 0;
}

void BkRstr_Paint(uint8_t*, ObjData* rec, int parts) {
  // The menu has to come before the confirmation, because the box lies on top of it.
  if ((parts & OBJ_PART_STATIC) || thisData.full) paintMenu(rec->dc);
  if ((parts & OBJ_PART_DYNAMIC) && thisData.state == CONFIRM) paintConfirm(rec->dc);
}

uint16_t BkRstr_Signal(uint8_t*, ObjData* rec, int code, uint32_t arg) {
  int c;
  // A press carries x in the upper and y in the lower 16 bits. The casts to int16_t keep negative
  // coordinates negative.
  if (code == OBJ_SIG_PRESS) c = codeOf(static_cast<int16_t>(arg >> 16), static_cast<int16_t>(arg & 0xFFFF));
  else if (code == OBJ_SIG_KEY) c = static_cast<int>(arg & 0xFF);
  else return 0;
  BkRstrData& d = thisData;
  if (d.state == MENU) {
    if (c == BACKUP || c == RESTORE || c == CLEAR) {
      TCH_Beep(BEEP_CLICK);
      d.action = static_cast<uint8_t>(c);
      d.full = 0;
      d.state = CONFIRM;
      return OBJ_RES_CHANGED;
    }
    if (c == kEscape) {
      TCH_Beep(BEEP_CLICK);
      TCH_Beep(BEEP_CLICK);
      // The saved state word goes back before the release, which undoes the visible and opaque
      // bits set in BkRstr_Create.
      rec->state = d.savedState;
      return OBJ_RES_RELEASE;
    }
    return 0;
  }
  if (c == kEscape) {
    TCH_Beep(BEEP_CLICK);
    // A message with a lone Ok has to be acknowledged with Ok, so Escape just beeps and has the
    // box painted again.
    if (Ok_only_flag) return OBJ_RES_CHANGED;
    d.full = 1;
    d.state = MENU;
    return OBJ_RES_CHANGED;
  }
  if (c == kEnter) {
    TCH_Beep(BEEP_CLICK);
    switch (d.action) {
      case BACKUP:
        if (!StoreBBRAM()) {
          // The state stays CONFIRM, so the next paint shows the failure with Ok alone. Pressing
          // Ok then reaches the default case and returns to the menu.
          d.action = BACKUP_FAILED;  // the operator acknowledges it
          return OBJ_RES_CHANGED;
        }
        break;
      case RESTORE: RestoreBBRAM(0); break;
      case CLEAR: EraseBackupData(); break;
      default: break;
    }
    // The box has to disappear, so the whole menu is painted again.
    d.full = 1;
    d.action = NONE;
    d.state = MENU;
    return OBJ_RES_CHANGED;
  }
  return 0;
}

void BkRstr_Destroy(uint8_t*, ObjData*) {}

void BkRstr_ResetState() {
  OBJECT_WIDTH = 640, OBJECT_HEIGHT = 470, BUTTON_HOFF = 25, BUTTON_VOFF = 10, BUTTON_HGT = 35, BUTTON_WID = 100;
  thisData = BkRstrData{};
  Ok_only_flag = 0;
}
