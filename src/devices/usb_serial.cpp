// USB device serial port.
#include "devices/usb_serial.h"

#include <cstring>
#include <fcntl.h>

#include "core/base/cmd_state.h"
#include "devices/char_timer.h"
#include "devices/sci_family.h"
#include "platform/platform.h"

int* FileDesForUSB;

namespace {

const SciVariant kUsb = {"/dev/ttyGS0", 4,     true,  false, false, false, 0,
                         SciVariant::DRAIN_FLUSH, false, true,  SCI4_RtuTimerISR};

SciPort g_usb = {.v = &kUsb};

// Suspend flag of the gadget and the last two characters read from it.
const char* const kSuspendFlag = "/sys/devices/platform/fsl-usb2-udc/gadget/suspended";
char g_present = 0;
char g_previous = 0;
// Tells when the flag may have changed, so that a pass reads it only then.
int g_flagWatch = -1;

// Opens the device with the programming port's settings (start-up and resume).
int openUsb() {
  if (g_usb.fd >= 0) SciF_CloseDevice(g_usb);
  g_usb.lineLost = false;
  if (SciF_OpenDevice(g_usb) < 0) return 0;
  if (const uint8_t* mode = SCI_ProgrammingMode()) std::memcpy(g_usb.mode, mode, sizeof g_usb.mode);
  ::fcntl(g_usb.fd, F_SETFL, O_NONBLOCK);
  int r = SciF_Open(g_usb, g_usb.mode);
  FileDesForUSB = &g_usb.fd;
  return r == 1 ? 1 : 0;
}

}  // namespace

SCI_DEFINE_OPS(SCI4, g_usb)

// The start-up open also starts the suspend monitor afresh: the first flag it
// reads afterwards only sets what it remembers.
int SCI4_Init(int) {
  g_present = 0;
  g_previous = 0;
  PLAT_ChangeUnwatch(g_flagWatch);
  g_flagWatch = PLAT_ChangeWatch(kSuspendFlag, 100);
  return openUsb();
}

void USBPortMon() {
  if (!PLAT_ChangeSeen(g_flagWatch)) return;
  char c;
  if (PLAT_ReadFile(kSuspendFlag, &c, 1) != 1) return;
  g_previous = g_present;
  g_present = c;
  if (g_present == '1' && g_previous == '0') {
    // Suspended: nothing is received or sent until the link resumes. The
    // host has gone with the link: what it left half-way ends now, and its
    // next request after the resume starts afresh.
    SciF_CloseDevice(g_usb);
    g_usb.lineLost = false;  // opened again at the resume, not before
    Cmd_HostGone = static_cast<uint8_t>(Cmd_HostGone | 1u << CMD_HOST_USB);
  } else if (g_present == '0' && g_previous == '1') {
    openUsb();
  }
}

// Closes the device, gives back its timer and the flag watch, and forgets the
// descriptor the IEC serial layer reads.
void SCI4_ResetState() {
  if (g_usb.fd >= 0) SciF_CloseDevice(g_usb);
  RCT_Release(g_usb.timer);
  PLAT_ChangeUnwatch(g_flagWatch);
  g_usb = SciPort{.v = &kUsb};
  g_present = 0;
  g_previous = 0;
  g_flagWatch = -1;
  FileDesForUSB = nullptr;
}
