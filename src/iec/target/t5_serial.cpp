// Serial programming port of the IEC runtime and its link watch.
#include "iec/target/t5_serial.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "comm/modapi.h"
#include "comm/ocb.h"
#include "core/base/cmd_state.h"
#include "core/regs/plc_reg.h"
#include "devices/sci.h"
#include "devices/usb_serial.h"
#include "devices/vcomm.h"
#include "iec/corvane.h"

uint8_t new_serial_packet;

namespace {

constexpr uint8_t kMakerProtocol = 1;
constexpr uint8_t kOpenCode = 5;
int g_holders = 0;

// Where each bound descriptor came from: a serial driver's own descriptor,
// which the driver closes when its line goes (the USB gadget suspends or its
// host hangs up). The number is then free for the next file the controller
// opens, which the runtime must never read or write: a handle whose driver
// has let that descriptor go reads as closed.
struct Bound {
  T5SerialPort fd;
  const int* source;
};
Bound g_bound[8];

void bind(T5SerialPort fd, const int* source) {
  Bound* slot = nullptr;
  for (Bound& b : g_bound) {
    if (b.source && b.fd == fd) {
      slot = &b;
      break;
    }
    if (!slot && !b.source) slot = &b;
  }
  if (!slot) slot = &g_bound[0];
  *slot = {fd, source};
}

// Whether the handle's descriptor is still the line it was bound to (a
// handle the runtime did not bind from a driver is taken as it is).
bool stillBound(T5SerialPort fd) {
  for (const Bound& b : g_bound)
    if (b.source && b.fd == fd) return *b.source == fd;
  return true;
}

// The handle, closed when its driver has let its descriptor go.
bool usable(T5SerialPort* p) {
  if (!p || *p == -1) return false;
  if (stillBound(*p)) return true;
  *p = -1;
  return false;
}

}  // namespace

void T5Serial_GiveBack() {
  if (ProgrammingPort < 0 || ProgrammingPort >= VCOMM_PORTS) return;
  VcommDrv& d = Vcomm_Drv[ProgrammingPort];
  if (!d.settings || !d.Open) return;
  d.settings[5] = static_cast<uint8_t>((d.settings[5] & 0xF0u) | kMakerProtocol);
  uint8_t mode[6];
  std::memcpy(mode, d.settings, sizeof mode);
  mode[0] = kOpenCode;
  d.Open(ProgrammingPort, mode);
  t5runtime_modbusinit = 1;
}

void T5Serial_Initialize(T5SerialPort* p) { *p = -1; }
int T5Serial_IsValid(const T5SerialPort* p) { return p && *p != -1 && stillBound(*p) ? 1 : 0; }

int T5Serial_Open(T5SerialPort* p, const char*) {
  if (*p != -1) return 1;
  uint16_t select = SysReg(SR_OCB_PORT);
  const int* source = nullptr;
  if (select == 0 && FileDesForMJ1) source = FileDesForMJ1;
  else if (select == 10 && FileDesForMJ3) source = FileDesForMJ3;
  if (Vcomm_Host == CMD_HOST_USB && FileDesForUSB) source = FileDesForUSB;
  if (source) *p = *source;
  if (*p < 0) {
    *p = -1;
    return 1;
  }
  bind(*p, source);
  if (source == FileDesForUSB) ::tcflush(*p, TCIFLUSH);
  return 1;
}

void T5Serial_Close(T5SerialPort* p) { *p = -1; }

int T5Serial_OpenForBlock(T5SerialPort* p, const char* settings) {
  if (*p != -1) return 1;
  T5Serial_Open(p, settings);
  if (*p == -1) return 0;
  T5Serial_Hold(1);
  return 1;
}

void T5Serial_CloseForBlock(T5SerialPort* p) {
  if (*p == -1) return;
  T5Serial_Close(p);
  T5Serial_Hold(0);
}

uint16_t T5Serial_Send(T5SerialPort* p, uint16_t n, const void* data) {
  if (n == 0 || !usable(p)) return 0;
  const uint8_t* b = static_cast<const uint8_t*>(data);
  uint16_t sent = 0;
  // A write the time-slice signal interrupted took nothing: it is made again
  // rather than counted as a byte the port refused.
  for (ssize_t w; sent < n; ++sent) {
    do w = ::write(*p, b + sent, 1);
    while (w < 0 && errno == EINTR);
    if (w != 1) break;
  }
  return sent;
}

uint16_t T5Serial_Receive(T5SerialPort* p, uint16_t n, void* buf) {
  if (n == 0 || !usable(p)) return 0;
  int waiting = 0;
  if (::ioctl(*p, FIONREAD, &waiting) != 0 || waiting <= 0) return 0;
  bool frameStart = n == 4 && new_serial_packet == 1;
  if (frameStart) {
    if (waiting < 4) return 0;
    new_serial_packet = 0;
  }
  uint16_t want = static_cast<uint16_t>(waiting < n ? waiting : n);
  ssize_t got;
  do got = ::read(*p, buf, want);
  while (got < 0 && errno == EINTR);
  if (got <= 0) return 0;
  if (frameStart && got >= 2) {
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    if (b[0] == 0x48 && b[1] == 0x52) {
      t5_rcv = 0;
      IsCommMode_Dorix = 1;
      if (Vcomm_Host == CMD_HOST_SERIAL) T5Serial_GiveBack();
      *p = -1;
      is_t5protocol = 0;
      return 0;
    }
    t5_rcv = b[0] == 'T' && b[1] == '5' ? 1 : 0;
  }
  return static_cast<uint16_t>(got);
}

uint16_t T5Serial_Waiting(const T5SerialPort* p) {
  int waiting = 0;
  if (!T5Serial_IsValid(p) || ::ioctl(*p, FIONREAD, &waiting) != 0 || waiting <= 0) return 0;
  return static_cast<uint16_t>(waiting > 0xFFFF ? 0xFFFF : waiting);
}

void T5Serial_Hold(int on) {
  if (on) {
    ++g_holders;
    // The held line's reads are the holder's: a frame start the workbench's
    // link marked before is no longer watched (a holder's read of four
    // bytes would otherwise wait for a fourth or give the link back).
    new_serial_packet = 0;
  } else if (g_holders > 0) {
    --g_holders;
  }
}
int T5Serial_Held() { return g_holders > 0 ? 1 : 0; }

void T5Serial_ResetState() {
  g_holders = 0;
  for (Bound& b : g_bound) b = Bound{};
  new_serial_packet = 0;
  t5runtime_modbusinit = 0;
}
