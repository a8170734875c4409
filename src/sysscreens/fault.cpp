// Screen-object type FAULT: the display-error box, the only object of the page
// that stands in for every screen number the program does not define. It
// names the missing screen and offers "Attempt to recover".
#include <cstdio>

#include "core/base/bytes.h"
#include "core/regs/sys_reg.h"
#include "core/services/sys_services.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/widgets.h"
#include "hmi/objects/types.h"
#include "hmi/pgm.h"
#include "sysscreens/sysdraw.h"

namespace {

// Byte offsets into the object definition; placement and font apply to the message line alone.
constexpr int kFace = 18, kInk = 20, kPlacement = 26, kFont = 27;
constexpr GdiColor kTitleBar = 0xF820, kTitleText = 0xFFDF;
constexpr GdiColor kGreyFace = 11, kGreyTitleBar = 5;
constexpr int kSystemFont = 32;

// The object header must stay first, since the record pointer is cast to this type.
struct FaultData {
  ObjData head;  // value area: the recover key
  GdiRect message;
  GdiRect title;
};


}  // namespace

const uint32_t FAULT_RecSize = sizeof(FaultData);

// Centres the box and writes it into the definition, where FAULT_Paint reads it again. On a 640 x
// 480 screen the box is (130, 145)-(510, 335) and the key (150, 259)-(490, 315).
uint32_t FAULT_Create(uint8_t* def, ObjData* rec) {
  FaultData* d = reinterpret_cast<FaultData*>(rec);
  int cx = VDR_ScreenWidth() / 2, cy = VDR_ScreenHeight() / 2;
  GdiRect box = SYSD_Rect(cx - 190, cy - 95, cx + 190, cy + 95);
  UTIL_PutWord(def + OD_RECT, static_cast<uint16_t>(box.left));
  UTIL_PutWord(def + OD_RECT + 2, static_cast<uint16_t>(box.top));
  UTIL_PutWord(def + OD_RECT + 4, static_cast<uint16_t>(box.right));
  UTIL_PutWord(def + OD_RECT + 6, static_cast<uint16_t>(box.bottom));
  d->title = SYSD_Rect(cx - 186, cy - 91, cx + 186, cy - 56);
  d->message = SYSD_Rect(cx - 190, cy - 56, cx + 190, cy + 19);
  // The key is kept in the value area, which FAULT_Paint draws and FAULT_Signal tests, so picture
  // and touch area agree.
  rec->value = SYSD_Rect(cx - 170, cy + 19, cx + 170, cy + 75);
  if (SYS_fGrayScale) UTIL_PutWord(def + kFace, kGreyFace);
  rec->state = OS_VISIBLE;
  return sizeof(FaultData);
}

// Everything is static: the message is put together at paint time from the page mode and number,
// and no signal changes it later.
void FAULT_Paint(uint8_t* def, ObjData* rec, int parts) {
  if (!(parts & OBJ_PART_STATIC)) return;
  FaultData* d = reinterpret_cast<FaultData*>(rec);
  GdiDC* dc = rec->dc;
  GdiRect r = ObjDef_Rect(def);
  GdiColor face = ObjDef_Word(def, kFace), ink = ObjDef_Word(def, kInk);
  SYSD_TitledBox(dc, r, face, ink, d->title, SYS_fGrayScale ? kGreyTitleBar : kTitleBar, kTitleText, kSystemFont);
  SYSD_Text(dc, 0x24, d->title, "Display Error");

  char text[48];
  const char* kind = PAGE_mode == PAGE_USER ? "User screen " : PAGE_mode == PAGE_ALARM ? "Alarm screen " : "System screen ";
  // Screen 0 is reported as an invalid value; alarm screen 12, say, gives "Alarm screen 12
  // undefined".
  if (PAGE_current == 0) std::snprintf(text, sizeof text, "%svalue invalid", kind);
  else std::snprintf(text, sizeof text, "%s%d undefined", kind, PAGE_current);
  GDI_SelectFont(dc, ObjDef_Byte(def, kFont), nullptr, nullptr);
  GDI_SetTextColor(dc, ink);
  SYSD_Text(dc, ObjDef_Byte(def, kPlacement), d->message, text);

  SYSD_Raised(dc, rec->value, face);
  GDI_SelectFont(dc, kSystemFont, nullptr, nullptr);
  SYSD_Text(dc, 0x24, rec->value, "Attempt to recover");
}

// Reacts to a press on the key and ignores other signals and touches. On a user page it asks the
// caller to go back. Otherwise it writes 0 to the system register that belongs to the mode, 2 for
// alarm and 3 for system pages, and returns no result flag.
uint16_t FAULT_Signal(uint8_t*, ObjData* rec, int code, uint32_t arg) {
  if (code != OBJ_SIG_PRESS) return 0;
  int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
  if (!GDI_PtInRect(&rec->value, x, y)) return 0;
  TCH_Beep(BEEP_CLICK);
  if (PAGE_mode == PAGE_USER) return OBJ_RES_BACK;
  SYS_WriteSys(PAGE_mode == PAGE_ALARM ? 2 : 3, 0);
  return 0;
}

void FAULT_Destroy(uint8_t*, ObjData*) {}
