// Screen-object type RECOVER: the recovery screen, a maintenance menu shown on
// system page 23 while recovery mode lasts.
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/sys_reg.h"
#include "core/base/run_state.h"
#include "graphics/display.h"
#include "core/services/sys_services.h"
#include "data/cfm.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/gdi_grad.h"
#include "graphics/widgets.h"
#include "hmi/objects/key.h"
#include "hmi/objects/kpad.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"

namespace {

// This is both the size of the button array and the loop bound for layout, painting and hit
// testing, so a new button needs a new label and a new action as well.
constexpr int kButtons = 6;
// Byte offsets in the object definition from which RECOVER_Paint reads the button face and outline
// colours as words.
constexpr int kFaceOffset = 18, kPenOffset = 20;
constexpr int kCalibratePage = 21;
constexpr int kBootInstaller = 29;
constexpr int kDialogReset = 8, kDialogClear = 9;

// The values follow the button order plus one, because RECOVER_Signal stores the touched index + 1
// in selected and switches on it. Touching the third button (index 2) stores 3, which is RESET.
// Reordering this list means reordering kLabels too.
enum Action : uint8_t { CALIBRATE = 1, UPGRADE, RESET, AUTO_LOAD, CLEAR, EXIT };

// Laid over the ObjData the object manager passes in, so head has to stay the first member for the
// casts to hold.
struct RecData {
  ObjData head;
  GdiRect button[kButtons];
  uint8_t selected;  // 1..6, 0 none
  // Set by a press and cleared by the next update, which runs the action. While it is set, further
  // presses are ignored.
  uint8_t pending;
  // Once EXIT has run, later updates keep answering with a release request and do nothing else.
  uint8_t exiting;
};

const char* const kLabels[kButtons] = {"TOUCH CALIBRATION", "SYSTEM UPGRADE", "RESET",
                                       "AUTO LOAD",         "CLEAR APPLICATION", "EXIT"};

// Label shown on button i (0-based). A display exactly 1024 wide shows the
// first and fifth labels swapped on the device; here every width keeps each
// label with its own action.
const char* label(int i) { return kLabels[i]; }

void popupDone(int) { PGM_SetPopupState(0); }

}  // namespace

const char* RECOVER_Label(int i) { return i >= 0 && i < kButtons ? label(i) : nullptr; }

const uint32_t RECOVER_RecSize = sizeof(RecData);

// Writes a full-screen rectangle into the definition as left, top, width and height, and the same
// area into rec->value with inclusive right and bottom edges.
uint32_t RECOVER_Create(uint8_t* def, ObjData* rec) {
  RecData* r = reinterpret_cast<RecData*>(rec);
  int w = VDR_ActiveWidth(), h = VDR_ScreenHeight();
  UTIL_PutWord(def + OD_RECT, 0);
  UTIL_PutWord(def + OD_RECT + 2, 0);
  UTIL_PutWord(def + OD_RECT + 4, static_cast<uint16_t>(w));
  UTIL_PutWord(def + OD_RECT + 6, static_cast<uint16_t>(h));
  rec->value = GdiRect{0, 0, static_cast<int16_t>(w - 1), static_cast<int16_t>(h - 1)};
  // Buttons take half the width on narrow displays and a third from 1024 up: 800 gives 400, 1024
  // gives 341.
  int bw = w >= 1024 ? w / 3 : w / 2;
  // Six buttons and their gaps fit the height. With h = 480 a button is 48 high and the gap 24, so
  // the tops run 48, 120 and so on to 408, and the last button ends at 456.
  int bh = h / 10, gap = h / 20;
  for (int i = 0; i < kButtons; ++i) {
    int top = h / 10 + i * (bh + gap);
    r->button[i] = GdiRect{static_cast<int16_t>((w - bw) / 2), static_cast<int16_t>(top),
                           static_cast<int16_t>((w - bw) / 2 + bw), static_cast<int16_t>(top + bh)};
  }
  r->selected = 0;
  r->pending = 0;
  r->exiting = 0;
  rec->state |= OS_VISIBLE;
  if (!ForceRecoveryDetectFlag) StopWatchdog();
  BootMode = 1;
  DntTmeSlc = 1;
  return sizeof(RecData);
}

void RECOVER_Paint(uint8_t* def, ObjData* rec, int parts) {
  RecData* r = reinterpret_cast<RecData*>(rec);
  // Once a button has been selected, a repaint that lacks the static part draws nothing, so the
  // menu isn't painted over whatever the action put on the screen.
  if (!(parts & OBJ_PART_STATIC) && r->selected) return;
  GdiDC* dc = rec->dc;
  const GdiRect& v = rec->value;
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetGradient(dc, 2);
  GDI_SetFillColor(dc, 0x002F);
  GDI_SetEndColor(dc, 0xFFDF);
  GDI_GradientRect(dc, 0, 0, v.left, v.top, v.right + 1, v.bottom + 1);
  GDI_SetGradient(dc, 0);
  GDI_SelectFont(dc, 32, nullptr, nullptr);
  GDI_SetTextColor(dc, 0x003F);
  GDI_SetFillColor(dc, GDI_NONE);
  int top = VDR_ActiveWidth() == 800 ? 10 : 35;
  GdiRect band{v.left, static_cast<int16_t>(top), v.right, static_cast<int16_t>(top + 34)};
  KPAD_CentreText(dc, band, "SYSTEM RECOVERY SCREEN");
  GdiColor face = ObjDef_Word(def, kFaceOffset), pen = ObjDef_Word(def, kPenOffset);
  for (int i = 0; i < kButtons; ++i) {
    const GdiRect& b = r->button[i];
    GDI_SetPen(dc, 1, 1, pen);
    GDI_SetFillColor(dc, face);
    GDI_Rectangle(dc, b.left, b.top, b.right, b.bottom);
    GdiColor hi, sh;
    UTIL_3DShades(0, 0xC638, &hi, &sh);
    UTIL_ShadeRect(dc, &b, hi, sh, 1);
    GDI_SetTextColor(dc, 0x0000);
    GDI_SetFillColor(dc, GDI_NONE);
    KPAD_CentreText(dc, b, label(i));
  }
}

uint16_t RECOVER_Signal(uint8_t*, ObjData* rec, int code, uint32_t arg) {
  RecData* r = reinterpret_cast<RecData*>(rec);
  if (code == OBJ_SIG_PRESS && !r->pending) {
    // The touch point arrives packed, x in the upper and y in the lower 16 bits. Both are taken as
    // signed.
    int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
    for (int i = 0; i < kButtons; ++i) {
      const GdiRect& b = r->button[i];
      if (x < b.left || x >= b.right || y < b.top || y >= b.bottom) continue;
      r->selected = static_cast<uint8_t>(i + 1);
      r->pending = 1;
      TCH_Beep(BEEP_CLICK);
      // These two leave recovery mode at the press itself. The action proper still waits for the
      // next update, which clears the flags again.
      if (r->selected == AUTO_LOAD || r->selected == EXIT) BootMode = RecoverMode = 0;
      return OBJ_RES_CHANGED;
    }
    return 0;
  }
  if (code != OBJ_SIG_UPDATE) return 0;
  if (r->exiting) return OBJ_RES_RELEASE;
  if (!r->pending) return 0;
  // Cleared before the action runs, so one press gives one action even if the update signal comes
  // again while a dialog is open.
  r->pending = 0;
  switch (r->selected) {
    case CALIBRATE: SYS_WriteSys(SR_SYSTEM_SCREEN, kCalibratePage); break;
    case UPGRADE:
      OBJM_MorfObj(kBootInstaller, nullptr);
      return OBJ_RES_MORPH | OBJ_RES_CHANGED;
    // The reset dialog reports its result straight to PGM_SetPopupState, while the clear dialog
    // goes through popupDone, which drops the result and sets state 0.
    case RESET: OBJM_CreatePopup(rec->dc, dialogObj, PGM_SetPopupState, kDialogReset); break;
    case AUTO_LOAD:
      BootMode = RecoverMode = 0;
      Sys_ManualLoadKey = 1;
      break;
    case CLEAR: OBJM_CreatePopup(rec->dc, dialogObj, popupDone, kDialogClear); break;
    case EXIT:
      BootMode = RecoverMode = 0;
      r->exiting = 1;
      return OBJ_RES_RELEASE;
    default: break;
  }
  return OBJ_RES_CHANGED;
}

void RECOVER_Destroy(uint8_t*, ObjData*) {}
