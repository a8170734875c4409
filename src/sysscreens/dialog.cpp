// Screen-object type DIALOG: the system dialog pop-up. The pop-up argument is
// the kind: controller status (1, 2), run after a load (3), start-up reports
// (5-7), reset and erase confirmations (8, 9) and the register-restore
// questions of the start-up sequence (10-12). The answer goes to the pop-up's
// callback.
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/base/run_state.h"
#include "graphics/display.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "core/tables/reg_image.h"
#include "data/cfm.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/widgets.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "sysscreens/dialog.h"
#include "sysscreens/sysdraw.h"

namespace {

// Byte offsets into the object definition. DIALOG_Create may overwrite the face word, so painting
// reads both colours from the definition each time.
constexpr int kFace = 18, kInk = 20;
constexpr GdiColor kTitleBar = 0x003F, kTitleText = 0xFFDF, kLampOn = 0x07E0, kEtchHi = 0xFFDF, kEtchLo = 0x7BEF;
// Grey-scale replacements: the face goes into the definition in DIALOG_Create, the title bar is
// picked while painting, and black fills a lit lamp.
constexpr GdiColor kGreyFace = 11, kGreyTitleBar = 2, kBlack = 0;
constexpr int kSystemFont = 32;
// Counted in sysTic ticks; the status box closes once more than this many have passed.
constexpr uint16_t kAutoCloseTicks = 100;
// Text placement of the register-backup questions: lines from the left and
// top of their rectangle (no flag would start them at its middle, ending at
// its bottom).
constexpr int kLeftTop = 0x11;
// Counts of the free-running timer that make one countdown second.
constexpr uint32_t kFrtPerSecond = 10000;
constexpr int kCountdownStart = 30;
// Extra touch margin in pixels around the keys of the start-up questions, measured from the
// rectangles as stored and not as painted 10 pixels lower.
constexpr int kTouchAbove = 20, kTouchBelow = 10;

// The record of one dialog. The pop-up header must stay first, since data() casts the object
// record straight to this type.
struct DialogData {
  ObjPopupData popup;
  GdiRect lamp1;  // status kinds; the text rectangle for the others
  GdiRect lamp2;
  // Both keys are stored at the height of a one-key box; dialogs with two keys paint them 10
  // pixels lower through lower().
  GdiRect ok;
  GdiRect cancel;
  GdiRect title;
  // Lamp states as last painted; update asks for a repaint when the fresh ones differ.
  uint8_t okLit;
  uint8_t runLit;
  // Set while both lamps are steadily on; armTick then holds the tick at which that began.
  uint8_t armed;
  uint16_t armTick;
  int16_t remaining;  // kind 11: seconds left
};
// A new field that takes the record over the room of a pop-up stops the build here.
static_assert(sizeof(DialogData) <= OBJM_POPUP_RECORD);

// Widens a key by one pixel on each side for the ink outline that key() draws, so the raised face
// inside keeps the size given.
GdiRect grown(const GdiRect& r) { return SYSD_Rect(r.left - 1, r.top - 1, r.right + 1, r.bottom + 1); }

DialogData* data(ObjData* rec) { return reinterpret_cast<DialogData*>(rec); }
int kindOf(const DialogData* d) { return d->popup.argument; }
// Both tests depend on the numbering in dialog.h: kinds up to 2 show lamps, kinds from 10 are
// start-up questions. A new kind must fit these ranges or the tests must change.
bool statusKind(int k) { return k <= DLG_STATUS_CHANGE; }
bool startupKind(int k) { return k >= DLG_LOAD_BACKUP; }


// "dd-MON-yyyy" from the clock registers.
void dateText(char* out, size_t n) {
  static const char* const months[13] = {"00",  "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                         "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  unsigned month = SysReg(SR_CLOCK_MONTH);
  // A month outside 1-12 shows as "00" instead of reading past the table.
  std::snprintf(out, n, "%02d-%s-%04d", SysReg(SR_CLOCK_DAY), months[month <= 12 ? month : 0], SysReg(SR_CLOCK_YEAR));
}

const char* titleOf(int kind) {
  switch (kind) {
    case DLG_POWER_UP: return "Power-up Controller Status";
    case DLG_STATUS_CHANGE: return "Controller Status Change";
    case DLG_LOAD_DONE: return "Load Program Complete";
    case DLG_EXCEPTION: case DLG_LOGIC_WATCHDOG: case DLG_SYSTEM_WATCHDOG: case DLG_RESET: return "System Reset";
    case DLG_ERASE: return "Erase User Application";
    case DLG_LOAD_BACKUP: return "Autosave Failed";
    case DLG_BACKUP_AUTORUN: case DLG_BACKUP_NO_AUTORUN: return "Register Backup Issue Detected";
    default: return "";
  }
}

// Draws the outline on the edge of r and the raised face one pixel inside it. The right and bottom
// edges belong to r, hence the added 1 for GDI_Rectangle.
void key(GdiDC* dc, const GdiRect& r, GdiColor face, GdiColor ink, const char* label) {
  GDI_SetPen(dc, 1, 1, ink);
  GDI_SetFillColor(dc, face);
  GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  SYSD_Raised(dc, SYSD_Rect(r.left + 1, r.top + 1, r.right - 1, r.bottom - 1), face);
  GDI_SelectFont(dc, kSystemFont, nullptr, nullptr);
  GDI_SetTextColor(dc, ink);
  GDI_SetFillColor(dc, GDI_NONE);
  SYSD_Text(dc, 0x24, r, label);
}

// Position of a key in a two-key dialog. paintStatic and press both go through this, so that the
// touch area stays on the painted key.
GdiRect lower(const GdiRect& r) { return SYSD_Rect(r.left, r.top + 10, r.right, r.bottom + 10); }

// Draws the countdown in a 24-pixel strip that starts 126 pixels below the top of the text
// rectangle. With clear set, the strip is first filled with the face colour, or the new digits
// would land on the old ones; the static pass has just painted the box and leaves it out.
void countdownLine(GdiDC* dc, const DialogData* d, GdiColor face, GdiColor ink, bool clear) {
  GdiRect r = SYSD_Rect(d->lamp1.left + 6, d->lamp1.top + 126, d->lamp1.right - 6, d->lamp1.top + 126 + 24);
  if (clear) {
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, face);
    GDI_Rectangle(dc, r.left, r.top, r.right + 1, r.bottom + 1);
  }
  char line[48];
  std::snprintf(line, sizeof line, "Proceeding to RUN Mode in %02d sec.", d->remaining < 0 ? 0 : d->remaining);
  GDI_SelectFont(dc, kSystemFont, nullptr, nullptr);
  GDI_SetTextColor(dc, ink);
  GDI_SetFillColor(dc, GDI_NONE);
  SYSD_Text(dc, kLeftTop, r, line);
}

// Draws the disc in the left part of an etched frame, leaving the right part for the caption. A
// frame of 85 x 39 pixels, inset by 7, leaves a height of 25, so the disc is 25 pixels across.
void paintLamp(GdiDC* dc, const GdiRect& frame, bool lit, GdiColor face, GdiColor ink) {
  GdiRect r = SYSD_Rect(frame.left + 7, frame.top + 7, frame.right - 7, frame.bottom - 7);
  int side = r.bottom - r.top;
  r.right = static_cast<int16_t>(r.left + side);
  GDI_SetPen(dc, 1, 1, ink);
  GDI_SetFillColor(dc, lit ? (SYS_fGrayScale ? kBlack : kLampOn) : face);
  GDI_Ellipse(dc, r.left, r.top, r.right, r.bottom);
  // Without colour a lit lamp is black, with a ring in the face colour 3 pixels inside its edge.
  if (SYS_fGrayScale && lit) {
    GDI_SetPen(dc, 1, 1, face);
    GDI_SetFillColor(dc, GDI_NONE);
    GDI_Ellipse(dc, r.left + 3, r.top + 3, r.right - 3, r.bottom - 3);
  }
}

// Paints what does not change while the dialog is up: box, title, message and keys. For the status
// kinds it draws just the lamp frames and captions, as the discs belong to the dynamic part. The
// choice between one and two keys must agree with the one in press.
void paintStatic(uint8_t* def, DialogData* d) {
  GdiDC* dc = d->popup.head.dc;
  int kind = kindOf(d);
  GdiRect r = ObjDef_Rect(def);
  GdiColor face = ObjDef_Word(def, kFace), ink = ObjDef_Word(def, kInk);
  SYSD_TitledBox(dc, r, face, ink, d->title, SYS_fGrayScale ? kGreyTitleBar : kTitleBar, kTitleText, kSystemFont);
  SYSD_Text(dc, 0x24, d->title, titleOf(kind));
  GDI_SetTextColor(dc, ink);
  char lines[512], date[24];
  if (statusKind(kind)) {
    key(dc, d->ok, face, ink, "OK");
    UTIL_3DEtch(dc, d->lamp1, kEtchHi, kEtchLo);
    UTIL_3DEtch(dc, d->lamp2, kEtchHi, kEtchLo);
    GDI_SetTextColor(dc, ink);
    GDI_SetFillColor(dc, GDI_NONE);
    SYSD_Text(dc, 0x01, SYSD_Rect(d->lamp1.left, d->lamp1.top, d->lamp1.right - 10, d->lamp1.bottom - 1), "Ok");
    SYSD_Text(dc, 0x01, SYSD_Rect(d->lamp2.left, d->lamp2.top, d->lamp2.right - 6, d->lamp2.bottom - 1), "Run");
    return;
  }
  // Cleared by the three start-up reports, which have nothing to decline and show a single OK key
  // at its stored height.
  bool two = true;
  switch (kind) {
    case DLG_EXCEPTION: {
      // The recorded address is compared with the addresses of the two load routines to name the
      // load that failed. The non-zero test sends an empty record to the last branch, which prints
      // 0x00000000.
      if (SYS_ExceptionAddr && SYS_ExceptionAddr == reinterpret_cast<uintptr_t>(&CFM_LoadPgmException))
        std::snprintf(lines, sizeof lines, "Load Program Exception");
      else if (SYS_ExceptionAddr && SYS_ExceptionAddr == reinterpret_cast<uintptr_t>(&CFM_LoadDatException))
        std::snprintf(lines, sizeof lines, "Load Clone.dat Exception");
      else
        std::snprintf(lines, sizeof lines, "Exception: 0x%08X", static_cast<unsigned>(SYS_ExceptionAddr));
      GDI_SetTextColor(dc, kBlack);
      SYSD_Text(dc, 0x24, d->lamp1, lines);
      two = false;
      break;
    }
    case DLG_LOGIC_WATCHDOG: GDI_SetTextColor(dc, kBlack); SYSD_Text(dc, 0x24, d->lamp1, "Logic Watchdog Trip"); two = false; break;
    case DLG_SYSTEM_WATCHDOG: GDI_SetTextColor(dc, kBlack); SYSD_Text(dc, 0x24, d->lamp1, "System Watchdog Trip"); two = false; break;
    case DLG_RESET: SYSD_Text(dc, 0x24, d->lamp1, "Are You Sure?"); break;
    case DLG_ERASE: SYSD_Text(dc, 0x14, d->lamp1, "CAUTION: Pressing OK will erase\nall user application programs."); break;
    case DLG_LOAD_BACKUP: SYSD_Text(dc, 0x24, d->lamp1, "Load from Backup?"); break;
    case DLG_BACKUP_AUTORUN: case DLG_BACKUP_NO_AUTORUN: {
      dateText(date, sizeof date);
      // The text rectangle is 39 pixels high, too little for these questions, so its bottom is
      // moved down by 200.
      GdiRect t = SYSD_Rect(d->lamp1.left + 6, d->lamp1.top, d->lamp1.right, d->lamp1.bottom + 200);
      // This text comes in three pieces, because the countdown line in the middle is repainted
      // alone each time the seconds change.
      if (kind == DLG_BACKUP_AUTORUN) {
        std::snprintf(lines, sizeof lines,
                      "Retained values are from %s\nCheck Battery\n \nNo Register Backup / AUTORUN Enabled\n"
                      "Using Registers value from %s\n ", date, date);
        SYSD_Text(dc, kLeftTop, t, lines);
        countdownLine(dc, d, face, ink, false);
        std::snprintf(lines, sizeof lines, " \nPress OK:RUN with registers\nfrom %s\nPress Cancel:Go to IDLE Mode", date);
        // Starts 14 pixels below the top of the countdown line; the blank first line of the text
        // keeps the two apart.
        GdiRect last = SYSD_Rect(t.left, d->lamp1.top + 140, t.right, d->lamp1.top + 140 + 120);
        GDI_SetTextColor(dc, ink);
        GDI_SetFillColor(dc, GDI_NONE);
        SYSD_Text(dc, kLeftTop, last, lines);
      } else {
        std::snprintf(lines, sizeof lines,
                      "Retained values are from %s\nCheck Battery\n \nNo Register Backup\nAUTORUN Disabled\n \n"
                      "Press OK:RUN with registers\nfrom %s\nPress Cancel:Go to IDLE Mode", date, date);
        SYSD_Text(dc, kLeftTop, t, lines);
      }
      break;
    }
    // The run question, for kinds 3 and 4. The status kinds have returned above.
    default: SYSD_Text(dc, 0x24, d->lamp1, "Place in Run Mode?"); break;
  }
  if (two) {
    key(dc, lower(d->ok), face, ink, "OK");
    key(dc, lower(d->cancel), face, ink, "Cancel");
  } else {
    key(dc, d->ok, face, ink, "OK");
  }
}

// Answers and takes the pop-up down. The callback is read from the record, so it has to run before
// the pop-up is destroyed, and callers must not use d afterwards.
void close(DialogData* d, int answer) {
  if (d->popup.callback) d->popup.callback(answer);
  OBJM_DestroyPopup(d->popup.head.dc);
}

// Periodic work: the status kinds follow the lamps and may close themselves, the autorun question
// counts down, and the other kinds have nothing to do. An argument of 1 forces a repaint and asks
// for the focus in the first two cases.
uint16_t update(DialogData* d, uint32_t arg) {
  int kind = kindOf(d);
  bool forced = arg == 1;
  if (statusKind(kind)) {
    // The 16-bit difference stays right when the tick wraps: armed at 65500 and read at 65, it
    // gives 101, which is over the limit of 100. The function returns at once because the record
    // is given up in close.
    if (d->armed && static_cast<uint16_t>(sysTic - d->armTick) > kAutoCloseTicks) {
      d->armed = 0;
      close(d, 0);
      return 0;
    }
    uint16_t r = forced ? OBJ_RES_FOCUS | OBJ_RES_CHANGED : 0;
    int ok = SYS_GetOkLed(), run = SYS_GetRunLed();
    // LED state 1 is steadily on, 2 blinks with sysFlash, and other values are dark.
    uint8_t okLit = ok == 1 || (ok == 2 && sysFlash), runLit = run == 1 || (run == 2 && sysFlash);
    if (okLit != d->okLit || runLit != d->runLit) {
      d->okLit = okLit;
      d->runLit = runLit;
      r |= OBJ_RES_CHANGED;
    }
    // The box closes itself only in pop-up mode 1 and with both LEDs steadily on. A blinking or
    // dark LED, another mode or a forced update disarms it, so the wait starts again from zero.
    if (ok == 1 && run == 1 && PGM_GetPopupMode() == 1 && !forced) {
      // The tick is taken once, on the first good pass; taking it on later passes would put the
      // closing off forever.
      if (!d->armed) {
        d->armed = 1;
        d->armTick = sysTic;
      }
    } else {
      d->armed = 0;
    }
    return r;
  }
  if (kind == DLG_BACKUP_AUTORUN) {
    uint16_t r = forced ? OBJ_RES_FOCUS | OBJ_RES_CHANGED : 0;
    // tickAeNoBck marks the end of the last second counted and must hold the start of the
    // countdown before the first update. The unsigned difference survives a wrap of the timer.
    const uint32_t gone = FPGA_GetFrt() - tickAeNoBck;
    if (d->remaining > 0 && gone >= kFrtPerSecond) {
      // Every whole second the clock moved counts, and the next one runs
      // from the last one's end: the countdown takes its thirty seconds
      // however seldom this is called.
      const uint32_t seconds = gone / kFrtPerSecond;
      // With 30 left and 25000 counts gone, two seconds are taken off, leaving 28; the mark moves
      // by 20000 and the other 5000 count towards the next second. The comparison comes before the
      // narrowing cast, so a very long gap gives 0 and not a wrapped number.
      d->remaining = seconds >= static_cast<uint32_t>(d->remaining)
                         ? int16_t{0}
                         : static_cast<int16_t>(d->remaining - static_cast<int16_t>(seconds));
      tickAeNoBck += seconds * kFrtPerSecond;
      r |= OBJ_RES_CHANGED;
      // Running out answers 1, the same as OK. The pop-up is not destroyed here, and as the block
      // needs a remaining time above 0, the answer goes out once.
      if (d->remaining == 0 && d->popup.callback) d->popup.callback(1);
    }
    return r;
  }
  return 0;
}

// Handles a touch, with x in the upper and y in the lower half of the argument, both signed.
// Start-up questions just report the answer; the other kinds also beep and take the pop-up down.
uint16_t press(DialogData* d, uint32_t arg) {
  int kind = kindOf(d);
  int x = static_cast<int16_t>(arg >> 16), y = static_cast<int16_t>(arg & 0xFFFF);
  if (startupKind(kind)) {
    auto hit = [&](const GdiRect& r) {
      // For the autosave question the stored OK key spans T+110 to T+153, so touches from T+90 to
      // T+163 count, while the key is painted from T+120 to T+163.
      return x >= r.left && x <= r.right && y >= r.top - kTouchAbove && y <= r.bottom + kTouchBelow;
    };
    // The pop-up stays up after the answer, so taking it down is left to the callback's side.
    if (hit(d->ok)) d->popup.callback ? d->popup.callback(1) : void();
    else if (hit(d->cancel)) d->popup.callback ? d->popup.callback(0) : void();
    return 0;
  }
  // Must name the same kinds that paintStatic gives two keys, leaving out the start-up questions
  // handled above.
  bool two = kind == DLG_LOAD_DONE || kind == DLG_LOAD_DONE_STARTUP || kind == DLG_RESET || kind == DLG_ERASE;
  GdiRect ok = two ? lower(d->ok) : d->ok, cancel = lower(d->cancel);
  if (GDI_PtInRect(&ok, x, y)) {
    if (kind == DLG_LOAD_DONE || kind == DLG_LOAD_DONE_STARTUP) {
      DntTmeSlc = 0;
      if (d->popup.callback) d->popup.callback(DLG_ANSWER_RUN);
    } else if (d->popup.callback) {
      // OK gives 0 here, the same value as Cancel, so the callback cannot tell them apart. Erase
      // and reset are therefore carried out below and not through the answer.
      d->popup.callback(0);
    }
    if (kind == DLG_ERASE) {
      TCH_Beep(BEEP_CLICK);
      SYS_VDG();
    } else if (kind == DLG_RESET) {
      TCH_Beep(BEEP_CLICK);
      SYS_WarmReset();
    }
    TCH_Beep(BEEP_CLICK);
    OBJM_DestroyPopup(d->popup.head.dc);
  } else if (two && kind != DLG_LOAD_DONE_STARTUP && GDI_PtInRect(&cancel, x, y)) {
    if (d->popup.callback) d->popup.callback(0);
    TCH_Beep(BEEP_CLICK);
    OBJM_DestroyPopup(d->popup.head.dc);
  }
  return 0;
}

}  // namespace

const uint32_t DIALOG_RecSize = sizeof(DialogData);

// Lays out the dialog for its kind and the screen size. It changes the definition as well as the
// record, because painting takes the box and the face colour from there.
uint32_t DIALOG_Create(uint8_t* def, ObjData* rec) {
  DialogData* d = data(rec);
  // Clears just the part behind the pop-up header, whose kind and callback are already filled in
  // and are needed below.
  std::memset(reinterpret_cast<uint8_t*>(d) + sizeof(ObjPopupData), 0, sizeof(DialogData) - sizeof(ObjPopupData));
  int kind = kindOf(d);
  {
    const int w = VDR_ScreenWidth(), h = VDR_ScreenHeight(), cx = w / 2, cy = h / 2;
    // The register-backup questions fill the screen within a 2-pixel margin
    // ((2, 2)-(318, 238) on 320 x 240): their nine lines and two keys need
    // the room on any display. The others are a 430 x 190 box centred.
    const bool full = kind == DLG_BACKUP_AUTORUN || kind == DLG_BACKUP_NO_AUTORUN;
    // On a 640 x 480 screen the centred box is (105, 145)-(535, 335).
    GdiRect box = full ? SYSD_Rect(2, 2, w - 2, h - 2) : SYSD_Rect(cx - 215, cy - 95, cx + 215, cy + 95);
    // Written back so that ObjDef_Rect returns the computed box, here and in paintStatic.
    UTIL_PutWord(def + OD_RECT, static_cast<uint16_t>(box.left));
    UTIL_PutWord(def + OD_RECT + 2, static_cast<uint16_t>(box.top));
    UTIL_PutWord(def + OD_RECT + 4, static_cast<uint16_t>(box.right));
    UTIL_PutWord(def + OD_RECT + 6, static_cast<uint16_t>(box.bottom));
  }
  GdiRect r = ObjDef_Rect(def);
  int cx = (r.left + r.right) / 2, T = r.top, B = r.bottom;
  GdiRect textRect = SYSD_Rect(r.left, T + 56, r.right, T + 95);
  if (statusKind(kind)) {
    d->lamp1 = SYSD_Rect(cx - 99, T + 56, cx - 14, T + 95);
    d->lamp2 = SYSD_Rect(cx + 14, T + 56, cx + 99, T + 95);
    d->ok = grown(SYSD_Rect(cx - 65, T + 111, cx + 66, T + 152));
  } else if (kind >= DLG_EXCEPTION && kind <= DLG_SYSTEM_WATCHDOG) {
    d->lamp1 = textRect;
    d->ok = grown(SYSD_Rect(cx - 65, T + 111, cx + 66, T + 152));
  } else if (startupKind(kind) && kind != DLG_LOAD_BACKUP) {
    d->lamp1 = textRect;
    d->ok = grown(SYSD_Rect(cx - 145, B - 78, cx - 14, B - 37));
    d->cancel = grown(SYSD_Rect(cx + 14, B - 78, cx + 145, B - 37));
  } else {
    d->lamp1 = textRect;
    d->ok = grown(SYSD_Rect(cx - 145, T + 111, cx - 14, T + 152));
    d->cancel = grown(SYSD_Rect(cx + 14, T + 111, cx + 145, T + 152));
  }
  d->title = SYSD_Rect(r.left + 4, T + 4, r.right - 4, T + 39);
  d->remaining = kCountdownStart;
  rec->value = r;  // the lamps and the countdown are painted inside the box
  if (SYS_fGrayScale) UTIL_PutWord(def + kFace, kGreyFace);
  rec->state = OS_VISIBLE;
  return sizeof(DialogData);
}

// The static part goes first when both are asked for, as it fills the box on which the lamps and
// the countdown stand.
void DIALOG_Paint(uint8_t* def, ObjData* rec, int parts) {
  DialogData* d = data(rec);
  if (parts & OBJ_PART_STATIC) paintStatic(def, d);
  if (!(parts & OBJ_PART_DYNAMIC)) return;
  GdiColor face = ObjDef_Word(def, kFace), ink = ObjDef_Word(def, kInk);
  if (statusKind(kindOf(d))) {
    paintLamp(rec->dc, d->lamp1, d->okLit, face, ink);
    paintLamp(rec->dc, d->lamp2, d->runLit, face, ink);
  } else if (kindOf(d) == DLG_BACKUP_AUTORUN) {
    countdownLine(rec->dc, d, face, ink, true);
  }
}

uint16_t DIALOG_Signal(uint8_t*, ObjData* rec, int code, uint32_t arg) {
  DialogData* d = data(rec);
  if (code == OBJ_SIG_UPDATE) return update(d, arg);
  if (code == OBJ_SIG_PRESS) return press(d, arg);
  return 0;
}

void DIALOG_Destroy(uint8_t*, ObjData*) {}
