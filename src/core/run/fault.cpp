// The fault screen: a fatal signal writes the backtrace file, shows what
// happened and resets the unit after a 59-second countdown, or at once when the
// operator answers (Yes also erases the application). The watchdog stays armed
// and is kicked by the countdown, so a fault screen that hangs still resets.
#include "core/run/fault.h"

#include <csignal>
#include <cstdio>
#include <execinfo.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <cstring>

#include "core/run/main_loop.h"
#include "core/run/power_down.h"
#include "core/tables/reg_image.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "devices/key_queue.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "devices/video_player.h"
#include "graphics/gdi_dc.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/widgets.h"
#include "platform/platform.h"
#include "webhmi/dravo.h"

namespace {

volatile int g_touchX, g_touchY;

struct Box {
  int left, top, right, bottom;  // right and bottom exclusive
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// Texts as counted line lists: line count, then the lines separated by NULs.
const char kTitle[] = "\001System Exception Occurred";
const char kSegv[] = "\001Invalid Memory Access Fault";
const char kBus[] = "\001Memory Alignment Fault";
const char kIll[] = "\001Illegal Code execution";
const char kAbrt[] = "\001Buffer Overflow error";
const char kFpe[] = "\001Erroneous Arithmetic Operation performed";
const char kQuestion3[] = "\003System will Reset!\0Would you like to erase\0the Application Program ?";
const char kQuestion2[] = "\002System will Reset!\0Would you like to erase the Application Program ?";
const char kYes[] = "\001Yes";
const char kNo[] = "\001No";
char g_countdown[] = "\001Reset in:59";  // characters 9 and 10 of the text: the digits

constexpr uint32_t kCountsPerSecond = 10000;
constexpr int kBandHeight = 35;
constexpr int kTitleTop = 35;
constexpr int kQuestionTop = kTitleTop + 2 * kBandHeight;
constexpr int kButtonTop = kQuestionTop + 70;
constexpr int kButtonHeight = 41;
constexpr int kCountdownTop = kButtonTop + kButtonHeight + 10;

const char* signalText(int sig) {
  switch (sig) {
    case SIGSEGV: return kSegv;
    case SIGBUS: return kBus;
    case SIGILL: return kIll;
    case SIGABRT: return kAbrt;
    default: return kFpe;
  }
}

Box yesBox() {
  const int cx = VDR_ScreenWidth() / 2;
  return {cx - 160, kButtonTop, cx - 50, kButtonTop + kButtonHeight};
}
Box noBox() {
  const int cx = VDR_ScreenWidth() / 2;
  return {cx + 50, kButtonTop, cx + 160, kButtonTop + kButtonHeight};
}

constexpr GdiColor kWhite = 0xFFDF;
constexpr GdiColor kRed = 0xF820;
constexpr GdiColor kBlue = 0x003F;
constexpr GdiColor kButtonFace = 0xC638;
constexpr int kCentred = 36;  // vertically and horizontally centred lines
constexpr int kSystemFont = 32;

GdiDC* faultDC() { return pDC ? pDC : GDI_GetDisplayDC(); }

void textBand(GdiDC* dc, int top, GdiColor colour, const char* counted) {
  GdiRect band = {0, static_cast<int16_t>(top), static_cast<int16_t>(VDR_ScreenWidth()),
                  static_cast<int16_t>(top + kBandHeight)};
  GDI_SetTextColor(dc, colour);
  GDI_SetFillColor(dc, kWhite);
  GDI_RectByteTextOut(dc, kCentred, &band, counted + 1);
}

void paintScreen(const char* signalLine, const char* question) {
  GdiDC* dc = faultDC();
  GdiRect all = {0, 0, static_cast<int16_t>(VDR_ActiveWidth()), static_cast<int16_t>(VDR_ScreenHeight())};
  GDI_SetClipRect(dc, &all, nullptr);
  GDI_SetPen(dc, 0, 1, 0);
  GDI_SetFillColor(dc, kWhite);
  GDI_Rectangle(dc, 0, 0, VDR_ActiveWidth(), VDR_ScreenHeight());
  int width = 0, height = 0;
  GDI_SelectFont(dc, kSystemFont, &width, &height);
  textBand(dc, kTitleTop, kRed, kTitle);
  textBand(dc, kTitleTop + kBandHeight, kRed, signalLine);
  textBand(dc, kQuestionTop, kBlue, question);
}

// A button: black outline, no fill, raised (or, pressed, sunken) 3D edge.
void paintButton(const Box& box, const char* label, int pressed) {
  GdiDC* dc = faultDC();
  GdiRect r = {static_cast<int16_t>(box.left), static_cast<int16_t>(box.top),
               static_cast<int16_t>(box.right), static_cast<int16_t>(box.bottom)};
  GDI_SetPen(dc, 1, 1, 0);
  GDI_SetFillColor(dc, GDI_NONE);
  GDI_Rectangle(dc, box.left, box.top, box.right, box.bottom);
  GdiColor highlight = 0, shadow = 0;
  UTIL_3DShades(pressed, kButtonFace, &highlight, &shadow);
  UTIL_ShadeRect(dc, &r, highlight, shadow, 1);
  GDI_SetTextColor(dc, 0);
  GDI_RectByteTextOut(dc, kCentred, &r, label + 1);
}

void paintCountdown() { textBand(faultDC(), kCountdownTop, kBlue, g_countdown); }

// The reset chosen: the save and the sync that precede it may take longer than
// the watchdog's 5 s, so the watchdog is given a minute, not stopped.
void resetWith(void (*reset)()) {
  set_watchdog_time(60);
  reset();
  for (;;) PLAT_SleepNs(1000000);  // the reboot does not return; the watchdog is the fallback
}

}  // namespace

void Fault_Install() {
  GenLogFile_Prepare();
  struct sigaction sa = {};
  sa.sa_handler = ExceptionISR;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

int ExcpTch(int event, int x, int y) {
  if (event != 512) return 0;
  g_touchX = x;
  g_touchY = y;
  return 1;
}

void ExceptionISR(int sig) {
  Enable_Interrupt(0);
  // The interrupted pass never resumes. A slice that fired in it left the
  // pass marked as sliced, and a sliced pass does not read the touch panel:
  // the fault screen's own loop is a plain pass of the control thread.
  Vint = 0;
  Sliced = 0;
  GenLogFile();
  VideoStop();
  dravo_request_stop();

  paintScreen(signalText(sig), VDR_ScreenHeight() <= 240 ? kQuestion3 : kQuestion2);
  Box yes = yesBox(), no = noBox();
  paintButton(yes, kYes, 0);
  paintButton(no, kNo, 0);
  g_countdown[10] = '5';
  g_countdown[11] = '9';
  paintCountdown();
  VID_Update();

  int countdown = 59;
  uint32_t last = FPGA_GetFrt();
  for (;;) {
    // This loop waits for a touch: every look at the panel asks the device.
    PLAT_LoopNestedPass();
    // The supply failing while the screen waits: the registers are saved
    // as the warm reset would save them, before the hold-up time runs out.
    if (PowerdownSignal) PowerDown();
    TickleWatchdogReal();
    TimerISR();
    while (countdown > 0 && FPGA_GetFrt() - last >= kCountsPerSecond) {
      last += kCountsPerSecond;
      --countdown;
      g_countdown[10] = static_cast<char>('0' + countdown / 10);
      g_countdown[11] = static_cast<char>('0' + countdown % 10);
      paintCountdown();
      VID_Update();
    }
    int touched = KEY_Check(ExcpTch);
    if (touched && yes.contains(g_touchX, g_touchY)) {
      paintButton(yes, kYes, 1);
      VID_Update();
      TCH_Beep(BEEP_CLICK);
      resetWith(SYS_VDG);
    }
    if (countdown == 0 || (touched && no.contains(g_touchX, g_touchY))) {
      paintButton(no, kNo, 1);
      VID_Update();
      TCH_Beep(BEEP_CLICK);
      resetWith(SYS_WarmReset);
    }
    PLAT_SleepNs(1000000);
  }
}

// ---- Backtrace file ----------------------------------------------------------------

namespace {

// Path of the fault backtrace file, prepared outside the signal handler.
char g_logPath[1024];
char g_logRoot[1024];

void prepareLogPath() {
  if (std::strcmp(g_logRoot, PLAT_Root()) == 0 && g_logPath[0]) return;
  std::string p = PLAT_Path("/mnt/cfg/logfile");
  std::snprintf(g_logPath, sizeof g_logPath, "%s", p.c_str());
  std::snprintf(g_logRoot, sizeof g_logRoot, "%s", PLAT_Root());
  // The first backtrace loads the unwinder; do it here, not in a fault.
  void* frame[2];
  backtrace(frame, 2);
}

}  // namespace

void GenLogFile_Prepare() { prepareLogPath(); }

int GenLogFile() {
  if (!g_logPath[0] || std::strcmp(g_logRoot, PLAT_Root()) != 0) prepareLogPath();
  void* frames[32];
  int n = backtrace(frames, 32);
  int fd = ::open(g_logPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);  // host path prepared beforehand
  if (fd < 0) return 0;
  backtrace_symbols_fd(frames, n, fd);
  int ok = ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}
