// Serial port drivers SCI0..SCI3 and the engine of the serial driver family.
#include "devices/sci.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/base/cmd_state.h"
#include "core/base/run_state.h"  // ExecuteSubLoop_Wait
#include "core/services/kernel_rev.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "devices/char_timer.h"
#include "devices/sci_family.h"
#include "devices/soc_bus.h"
#include "devices/io_api.h"
#include "platform/plat_wait.h"
#include "platform/platform.h"
#include "platform/serial_sim.h"
#include "platform/soc_sim.h"

const uint8_t rism_mode[6] = {5, 0, 3, 0, 0, 0x30};

const uint8_t serial_open_check[25] = {
    1, 1, 1, 1, 1,  // free: to anybody
    0, 1, 1, 3, 1,  // programming protocol: to anybody but free
    0, 1, 1, 0, 0,  // other users: keep it or give it back
    0, 1, 0, 3, 0,  //
    0, 1, 0, 0, 1,  //
};

const uint32_t cnt_tbl[13] = {116666, 58333, 29166, 14583, 7291, 3645, 1822,
                              911,    607,   303,   2430,  1215,  3365};

int* FileDesForMJ1;
int* FileDesForMJ3;

namespace {

SciHooks g_hooks;

int programmingPort() { return g_hooks.programmingPort ? g_hooks.programmingPort() : 0; }

constexpr speed_t kSpeeds[10] = {B300,  B600,  B1200,  B2400,  B4800,
                                 B9600, B19200, B38400, B57600, B115200};

// Transceiver select of logical port 3: bit 0x0004 of output word 0 of the
// serial mode shift chain.
constexpr uint32_t XCVR_SELECT = 0x0004;

const SciVariant kVariants[4] = {
    // SCI0: logical port 1, RS-485.
    {"/dev/ttySP3", 0, false, false, false, true, 0x58038, SciVariant::DRAIN_FLUSH, false, false,
     SCI0_RtuTimerISR},
    // SCI1: logical port 3, selectable transceiver.
    {"/dev/ttySP4", 1, false, true, true, false, 0x5A038, SciVariant::FLUSH_NOW, false, false,
     SCI1_RtuTimerISR},
    // SCI2: logical port 0, hardware handshake.
    {"/dev/ttySP0", 2, true, true, false, false, 0, SciVariant::FLUSH_DRAIN, false, false,
     SCI2_RtuTimerISR},
    // SCI3: logical port 2, option communication board.
    {"/dev/ttySP2", 3, true, false, false, false, 0, SciVariant::FLUSH_NOW, true, false,
     SCI3_RtuTimerISR},
};

SciPort g_port[4] = {
    {.v = &kVariants[0]},
    {.v = &kVariants[1]},
    {.v = &kVariants[2]},
    {.v = &kVariants[3]},
};

uint16_t ringCount(uint16_t in, uint16_t out) {
  return static_cast<uint16_t>((in + SCI_RING - out) % SCI_RING);
}
uint16_t ringNext(uint16_t i) { return static_cast<uint16_t>((i + 1) % SCI_RING); }

// Puts a byte into the transmit ring (intercept ring or RTU frame buffer). A
// full ring refuses the byte: it never wraps into an empty-looking ring.
bool txPut(SciPort& p, uint8_t byte) {
  if (ringNext(p.tx_in) == p.tx_out) {
    p.txRefused = true;
    return false;
  }
  p.tx_buf[p.tx_in] = byte;
  p.tx_in = ringNext(p.tx_in);
  return true;
}

uint8_t protocol(const SciPort& p) { return p.mode[5] & 0x0F; }
bool rtuFraming(const SciPort& p) { return protocol(p) == SCI_PROTO_RTU; }

// Bytes the kernel holds for the port: FIONREAD received, TIOCOUTQ to send. A
// failed query counts as none.
int kernelQueue(const SciPort& p, unsigned long request) {
  int n = 0;
  return ::ioctl(p.fd, request, &n) == 0 ? n : 0;
}
int inputCount(const SciPort& p) { return kernelQueue(p, FIONREAD); }

// Bytes taken off the line and not yet handed out by GetRx.
bool rxHeld(const SciPort& p) { return p.rx_in != p.rx_out; }

uint32_t nowMs() {
  struct timespec ts;
  PLAT_ClockGetMonotonic(&ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// The far end hung the line up: a non-blocking read gave end of file (or
// EIO), and the descriptor would report input for ever. It is closed, the
// programming host on it is gone (a command it left half-way ends), and the
// device is opened again from the next look at the port.
void lineHungUp(SciPort& p) {
  SciF_CloseDevice(p);
  p.lineLost = true;
  // A line that hangs up again within a second of its reopening waits a
  // second: the loop never turns over on a line that is hung up at once.
  const uint32_t now = nowMs();
  p.reopenAtMs = p.reopenedAtMs != 0 && now - p.reopenedAtMs < 1000 ? now + 1000 : now;
  if (p.v->usb) Cmd_HostGone = static_cast<uint8_t>(Cmd_HostGone | 1u << CMD_HOST_USB);
  else if (p.SerialPort == programmingPort()) Cmd_HostGone = static_cast<uint8_t>(Cmd_HostGone | 1u << CMD_HOST_SERIAL);
}

// Opens a hung-up line again with the settings the port has; while the
// device cannot be opened, tries once a second.
void reopenLine(SciPort& p) {
  const uint32_t now = nowMs();
  if (static_cast<int32_t>(now - p.reopenAtMs) < 0) return;
  p.reopenAtMs = now + 1000;
  if (SciF_OpenDevice(p) < 0) return;
  p.lineLost = false;
  p.reopenedAtMs = now != 0 ? now : 1;
  ::fcntl(p.fd, F_SETFL, O_NONBLOCK);
  uint8_t mode[6];
  std::memcpy(mode, p.mode, sizeof mode);
  SciF_Open(p, mode);
}

// Takes what the line holds into the empty receive ring with one read(), as
// the UART's interrupt handler fills its ring: the bytes of a packet then cost
// one system call, not three each. True when bytes came.
bool rxFill(SciPort& p) {
  ssize_t n = PLAT_SerialRead(p.fd, p.rx_buf, SCI_RING - 1);
  if (n == 0 || (n < 0 && errno == EIO)) {
    lineHungUp(p);
    return false;
  }
  if (n < 0) return false;
  p.rx_out = 0;
  p.rx_in = static_cast<uint16_t>(n);
  ++p.rxMoves;
  return true;
}

// A count as the 16-bit result of CountRx and CountTx.
uint16_t count16(int n) { return static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n); }

void modemLines(const SciPort& p, unsigned long request, int bits) { ::ioctl(p.fd, request, &bits); }

void rs485(const SciPort& p, unsigned long on) { PLAT_SerialIoctl(p.fd, SCI_IOC_RS485, on); }

// Switches the UART FIFO off through the clear alias of its line-control register.
void fifoOff(const SciPort& p) {
  if (p.v->fifoClearOffset != 0) PLAT_SocWrite32(p.v->fifoClearOffset, 0x10);
}

void transceiverSelect(bool on) {
  if (on) Ssp2_Xch(XCVR_SELECT, 0, 0);
  else Ssp2_Xch(0, XCVR_SELECT, 0);
}

// Discards what still waits to be sent (bytes the kernel reports as queued;
// bytes already on the line stay there, a pseudo-terminal's included) and,
// with input, what was received.
void discardQueues(const SciPort& p, bool input) {
  const bool output = kernelQueue(p, TIOCOUTQ) > 0;
  if (input || output) ::tcflush(p.fd, input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH);
}

ssize_t writeDevice(const SciPort& p, const void* data, size_t n) {
  if (n == 0) return 0;
  ssize_t w;
  do {
    w = ::write(p.fd, data, n);
  } while (w < 0 && errno == EINTR);
  return w;
}

// The USB gadget needs a pause after each packet: two counts of the
// free-running counter.
void gadgetPause() {
  uint32_t start = FPGA_GetFrt();
  while (FPGA_GetFrt() - start < 2) PLAT_SleepNs(20000);
}

// The ports of the family that have opened their device.
SciPort* g_opened[5];

// Bytes taken off a line and not yet read leave the kernel's queue empty, so
// no descriptor would end the main loop's wait for them: the wait is skipped
// while their reader takes them. Bytes its owner left in the ring for a whole
// pass wait for the owner's own time, as unread bytes on the line do.
void reportHeldInput() {
  for (SciPort* p : g_opened) {
    if (!p) continue;
    const bool moved = p->rxMoves != p->rxMovesAtWait;
    p->rxMovesAtWait = p->rxMoves;
    if (p->fd >= 0 && !p->VirtualCmd && rxHeld(*p) && moved) PLAT_LoopDeadlineUs(0);
  }
}

}  // namespace

int SciF_OpenDevice(SciPort& p) {
  p.fd = PLAT_SerialOpen(p.v->device, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (p.v->id < 5) g_opened[p.v->id] = &p;
  PLAT_LoopAddReporter(reportHeldInput);
  return p.fd;
}

void SciF_CloseDevice(SciPort& p) {
  if (p.fd >= 0) PLAT_SerialClose(p.fd);
  p.fd = -1;
  if (!p.VirtualCmd) p.rx_in = p.rx_out = 0;
}

int SciF_Open(SciPort& p, const uint8_t* requested) {
  if (requested == nullptr) return 0;
  uint8_t nm[6];
  std::memcpy(nm, requested, sizeof nm);  // the caller may pass the port's own settings
  uint8_t current = protocol(p);
  uint8_t wanted = nm[5] & 0x0F;
  uint8_t flags = nm[5] >> 4;
  // Protocols above 4 and baud indexes above 12 lie outside every table.
  if (current > 4 || wanted > 4 || nm[0] > 12) return 0;
  if (serial_open_check[current * 5 + wanted] == 0) return 0;

  int result = 1;
  if (p.fd >= 0 && flags == 1) {
    struct termios t;
    if (::tcgetattr(p.fd, &t) != 0) {
      result = 0;
    } else {
      t.c_cflag &= ~static_cast<tcflag_t>(CREAD);
      if (PLAT_SerialSetAttr(p.fd, TCSANOW, &t) != 0) result = 0;
    }
  }

  // Its own user opening the port again with the settings it has (the
  // programming port's rate fall-back at the rate in use) changes nothing on
  // the line: what arrived since, such as the host's next command, stays.
  const bool sameLine = p.fd >= 0 && current == wanted && std::memcmp(p.mode, nm, sizeof nm) == 0;
  const uint8_t givenBaud = nm[0];
  std::memcpy(p.mode, nm, sizeof nm);
  const int programming = programmingPort();
  if (p.v->usb ? programming == 0 : p.SerialPort == programming) SysReg(SR_PORT_SETUP) = wanted;
  if (p.v->optionBoard && (flags == 3 || flags == 7) && wanted != 0 &&
      !(g_hooks.boardReconfiguring && g_hooks.boardReconfiguring()))
    p.mode[0] = 9;

  struct termios t;
  std::memset(&t, 0, sizeof t);
  if (p.mode[0] <= 9) {
    ::cfsetispeed(&t, kSpeeds[p.mode[0]]);
    ::cfsetospeed(&t, kSpeeds[p.mode[0]]);
  } else {
    result = 0;
  }
  if (p.mode[2] == 2) t.c_cflag |= CS7;
  else if (p.mode[2] == 3) t.c_cflag |= CS8;
  else result = 0;
  if (p.mode[1] == 1) t.c_cflag |= PARENB | PARODD;
  else if (p.mode[1] == 2) t.c_cflag |= PARENB;
  else if (p.mode[1] == 0) t.c_iflag |= IGNPAR;
  else result = 0;
  if (p.mode[3] == 1) t.c_cflag |= CSTOPB;
  else if (p.mode[3] != 0) result = 0;

  const SciVariant& v = *p.v;
  if (v.clearRtsFirst) modemLines(p, TIOCMBIC, TIOCM_RTS);
  if (v.selectableXcvr) rs485(p, 0);

  const uint8_t hs = p.mode[4];
  if (hs == 1) {
    t.c_iflag |= IXON | IXOFF;
  } else if (hs == 2) {
    if (v.hs2FlowControl) t.c_cflag |= CRTSCTS;
    else modemLines(p, TIOCMBIS, TIOCM_RTS);
  } else if (hs >= 3 && hs <= 5) {
    if (v.selectableXcvr && hs == 3) modemLines(p, TIOCMBIS, TIOCM_RTS);
    if (v.selectableXcvr && hs == 4) rs485(p, 1);
  } else if (hs > 5) {
    result = 0;
  }
  if (v.selectableXcvr && hs == 0 && flags == 1) modemLines(p, TIOCMBIS, TIOCM_RTS);

  t.c_cflag |= CLOCAL | CREAD;
  t.c_oflag = 0;
  t.c_lflag = NOFLSH;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;

  int applied = -1;
  switch (v.order) {
    case SciVariant::FLUSH_DRAIN:
      discardQueues(p, !sameLine);
      applied = PLAT_SerialSetAttr(p.fd, TCSADRAIN, &t);
      break;
    case SciVariant::DRAIN_FLUSH:
      applied = PLAT_SerialSetAttr(p.fd, TCSADRAIN, &t);
      discardQueues(p, !sameLine);
      break;
    case SciVariant::FLUSH_NOW:
      discardQueues(p, !sameLine);
      applied = PLAT_SerialSetAttr(p.fd, TCSANOW, &t);
      break;
  }
  if (applied != 0) result = 0;
  p.tio = t;

  if (v.selectableXcvr && applied == 0)
    transceiverSelect(hs == 3 || hs == 4 || (hs == 0 && flags == 1));
  // What was taken off an unchanged line stays, as the kernel's queue does.
  if (!sameLine || p.VirtualCmd) p.rx_in = p.rx_out = 0;
  p.tx_in = p.tx_out = 0;
  p.txRefused = false;
  p.rtu_index = 0;
  p.SerialStatus = 0;
  if (v.rs485EveryOpen) {
    rs485(p, 1);
    fifoOff(p);
  }
  if (v.selectableXcvr && hs == 4) fifoOff(p);

  if (v.optionBoard) {
    if (flags >= 2 && flags <= 9) {
      p.modem_mode = 3;
      if (flags != 5) {
        int lines = 0;
        if (::ioctl(p.fd, TIOCMGET, &lines) == 0) {
          lines |= TIOCM_RTS;
          ::ioctl(p.fd, TIOCMSET, &lines);
        }
      }
    } else {
      p.modem_mode = 0;
    }
  }

  if (p.timer != 0) {
    RCT_Release(p.timer);
    p.timer = 0;
  }
  p.rtu_check_kernel = 0;
  if (wanted == SCI_PROTO_RTU) {
    p.kernelBuild = KernelBuildNumber();
    if (p.kernelBuild < 3545) {
      PLAT_SerialIoctl(p.fd, SCI_IOC_RTU_TIME, 0);
    } else {
      p.rtu_check_kernel = 1;
      uint32_t silence = cnt_tbl[givenBaud];
      if (flags == 0 || hs == 3) silence = silence / 35 * 90;
      PLAT_SerialIoctl(p.fd, SCI_IOC_RTU_TIME, silence);
      PLAT_SerialIoctl(p.fd, SCI_IOC_RTU_RESET, 0);
    }
    p.timer = RCT_Allocate(v.timerCallback);
    RCT_Stop(p.timer);
    RCT_Set(p.timer, p.mode[0], 1);
    p.timerMode = 1;
  } else {
    p.timerMode = 0;
  }
  return result;
}

uint8_t SciF_StatusRx(SciPort& p, int clear) {
  uint8_t s = p.SerialStatus;
  if (clear) p.SerialStatus = 0;
  return s;
}

int SciF_CheckRx(SciPort& p) {
  if (p.VirtualCmd) return rxHeld(p) ? 1 : 0;
  if (p.lineLost) reopenLine(p);
  // Bytes already taken off the line come first: the frame they belong to has
  // not ended for the reader until they are read, so the kernel is not asked.
  const bool held = rxHeld(p);
  if (held && !p.v->optionBoard) return 1;
  bool skipDevice = held;
  if (!held && p.rtu_check_kernel) {
    int seen = PLAT_SerialIoctl(p.fd, SCI_IOC_RTU_END, 0);
    if (seen > 0) return 255;
    if (seen < 0) skipDevice = true;
  }
  int candidate = held ? 1 : 0;
  if (!skipDevice) {
    if (!p.v->optionBoard) {
      // Nothing arrived since the loop's wait found the line quiet: no need to ask.
      if (PLAT_LoopMayRead(p.fd) && rxFill(p)) return 1;
    } else {
      struct pollfd w = {p.fd, POLLIN | POLLPRI, 0};
      if (::poll(&w, 1, 0) > 0 && (w.revents & POLLIN) && rxFill(p)) candidate = 1;
    }
  }
  if (rtuFraming(p)) {
    RctISR();
    if (p.rtu_index == 1) {
      p.rtu_index = 0;
      return 255;
    }
  }
  return candidate;
}

uint16_t SciF_CountRx(SciPort& p) {
  const int held = ringCount(p.rx_in, p.rx_out);
  return p.VirtualCmd ? static_cast<uint16_t>(held) : count16(held + inputCount(p));
}

void SciF_FlushRx(SciPort& p) {
  if (p.VirtualCmd) {
    p.rx_out = p.rx_in;
  } else {
    p.rx_in = p.rx_out = 0;
    ::tcflush(p.fd, TCIFLUSH);
    PLAT_LoopTaken(p.fd);  // nothing is left unread
  }
  if (!p.v->optionBoard) PLAT_SerialIoctl(p.fd, SCI_IOC_RTU_RESET, 0);
}

uint8_t SciF_GetRx(SciPort& p) {
  for (;;) {
    int r = SciF_CheckRx(p);
    if (r == 1) break;
    // Nothing can arrive without a device, nor into an empty intercept ring
    // (only this thread fills it): give up instead of waiting for ever.
    if (r == 0 && (p.VirtualCmd || p.fd < 0)) return 0;
    if (r == 0) {
      struct pollfd w = {p.fd, POLLIN, 0};
      ::poll(&w, 1, 1);
    }
  }
  // CheckRx reported 1: the byte is in the ring (put there by StuffRx in
  // intercept mode, else taken off the line).
  if (!rxHeld(p)) return 0;
  uint8_t b = p.rx_buf[p.rx_out];
  p.rx_out = ringNext(p.rx_out);
  ++p.rxMoves;
  if (p.VirtualCmd) return b;
  if (rtuFraming(p) && !p.rtu_check_kernel) {
    p.rtu_index = 2;
    RCT_Start(p.timer);
  }
  return b;
}

int SciF_EmptyTx(SciPort& p) { return SciF_CountTx(p) == 0 ? 1 : 0; }

// Room on the line for one more byte. A write the line cannot take is lost
// (the device is non-blocking), so a peer that reads nothing, or holds the
// handshake, makes the writer wait instead. Intercept mode keeps its ring.
int SciF_CheckTx(SciPort& p) {
  if (p.VirtualCmd || p.fd < 0) return 1;
  struct pollfd w = {p.fd, POLLOUT, 0};
  return ::poll(&w, 1, 0) == 1 && (w.revents & POLLOUT) ? 1 : 0;
}

uint16_t SciF_CountTx(SciPort& p) {
  return p.VirtualCmd ? ringCount(p.tx_in, p.tx_out) : count16(kernelQueue(p, TIOCOUTQ));
}

void SciF_FlushTx(SciPort& p) {
  if (p.VirtualCmd) p.tx_out = p.tx_in;
  else discardQueues(p, false);
}

uint8_t SciF_PutTx(SciPort& p, uint8_t byte) {
  if (p.VirtualCmd || (rtuFraming(p) && !p.v->usb)) txPut(p, byte);
  else writeDevice(p, &byte, 1);
  return byte;
}

int SciF_PutnTx(SciPort& p, const uint8_t* data, int length) {
  if (data == nullptr || length <= 0) return 0;
  // Intercept mode and SCI3's RTU frame keep the whole buffer, as far as the
  // ring has room; the count of bytes kept is returned.
  if (p.VirtualCmd || (p.v->optionBoard && rtuFraming(p))) {
    int kept = 0;
    while (kept < length && txPut(p, data[kept])) ++kept;
    return kept;
  }
  int w = static_cast<int>(writeDevice(p, data, static_cast<size_t>(length)));
  if (p.v->usb) gadgetPause();
  return w;
}

uint16_t SciF_PutsTx(SciPort& p, const char* text) {
  if (text == nullptr) return 0;
  size_t len = std::strlen(text);
  if (p.v->usb) {
    for (size_t i = 0; i < len; ++i) SciF_PutTx(p, static_cast<uint8_t>(text[i]));
  } else if (p.v->optionBoard && rtuFraming(p)) {
    for (size_t i = 0; i < len && txPut(p, static_cast<uint8_t>(text[i])); ++i) {
    }
  } else {
    writeDevice(p, text, len);
  }
  return static_cast<uint16_t>(len);
}

int SciF_RtuTx(SciPort& p) {
  if (p.v->usb || !rtuFraming(p) || p.tx_in == 0) return 0;
  if (p.txRefused) {
    // A frame longer than the buffer would leave truncated: it is refused whole.
    p.tx_in = 0;
    p.tx_out = 0;
    p.txRefused = false;
    return -1;
  }
  int w = static_cast<int>(writeDevice(p, p.tx_buf, p.tx_in));
  p.tx_in = 0;
  p.tx_out = 0;
  return w;
}

int SciF_GetDCD(SciPort& p) {
  if (p.v->optionBoard && p.modem_mode == 3) return IoGetDCD(p.SerialPort);
  return 0;
}

void SciF_Enable(SciPort& p, int on) {
  if (p.v->optionBoard && p.modem_mode == 3) IoPutDTR(p.SerialPort, on);
}

void SciF_InitWait(SciPort& p, uint32_t microseconds, int shortDelay) {
  RCT_Stop(p.timer);
  p.rtu_index = 2;
  p.timerMode = 2;
  p.shortDelay = shortDelay;
  RCT_Set(p.timer, microseconds, 3);
  RCT_Start(p.timer);
  RctISR();
}

int32_t SciF_IoCtl(SciPort& p, int command, int32_t* argument) {
  if (command == 1 || command == 2) {
    if (argument == nullptr) return 0;
    RCT_Stop(p.timer);
    p.timerMode = 2;
    RCT_Set(p.timer, static_cast<uint32_t>(*argument), 3);
    RCT_Start(p.timer);
    return 1;
  }
  if (command == 3) return SciF_EmptyTx(p);
  return 0;
}

int SciF_WaitRx(SciPort& p, uint8_t* out) {
  if (out == nullptr) return 0;
  uint8_t onceLocal = 0;  // SCI4 re-arms at most once per call
  uint8_t& once = p.v->usb ? onceLocal : p.once;
  for (;;) {
    int r = SciF_CheckRx(p);
    if (r == 1) {
      *out = SciF_GetRx(p);
      p.timerMode = 1;
      return 1;
    }
    if (r == 255 || SysReg(SR_MODE) != 2) {
      RCT_Stop(p.timer);
      once = 0;
      return 0;
    }
    if (!once && p.timerMode == 1) {
      once = 1;
      RCT_Stop(p.timer);
      RCT_Set(p.timer, p.mode[0], 1);
      p.rtu_index = 2;
      RCT_Start(p.timer);
    }
    if (!p.v->usb && *out == 0xAA) return 2;
    ExecuteSubLoop_Wait();
  }
}

void SciF_SetIntrcpt(SciPort& p, int on) {
  if (on) {
    p.rx_in = p.rx_out = p.tx_in = p.tx_out = 0;
    p.txRefused = false;
    p.VirtualCmd = 1;
  } else {
    p.VirtualCmd = 0;
    SciF_FlushRx(p);
    SciF_FlushTx(p);
  }
}

void SciF_StuffRx(SciPort& p, uint8_t byte) {
  if (ringNext(p.rx_in) == p.rx_out) return;
  p.rx_buf[p.rx_in] = byte;
  p.rx_in = ringNext(p.rx_in);
}

int SciF_DrainTx(SciPort& p, uint8_t* out) {
  if (p.tx_in == p.tx_out || out == nullptr) return 0;
  *out = p.tx_buf[p.tx_out];
  p.tx_out = ringNext(p.tx_out);
  return 1;
}

void SciF_TimerExpired(SciPort& p) {
  if (p.rtu_index == 2) p.rtu_index = 1;
}

// ---- The four drivers -------------------------------------------------------

SCI_DEFINE_OPS(SCI0, g_port[0])
SCI_DEFINE_OPS(SCI1, g_port[1])
SCI_DEFINE_OPS(SCI2, g_port[2])
SCI_DEFINE_OPS(SCI3, g_port[3])

namespace {

#define SCI_RECORD(P, PORT)                                                                    \
  VcommDrv {                                                                                   \
    (PORT).mode, P##_Open, P##_Test, P##_StatusRx, P##_CheckRx, P##_CountRx, P##_FlushRx,       \
        P##_GetRx, P##_EmptyTx, P##_CheckTx, P##_CountTx, P##_FlushTx, P##_PutTx, P##_PutnTx,   \
        P##_PutsTx, P##_RtuTx, P##_GetRts, P##_SetCts, P##_GetDtr, P##_SetDsr, P##_GetDCD,      \
        P##_Enable, P##_InitWait, P##_WaitRx, P##_IoCtl, P##_SetIntrcpt, P##_StuffRx,           \
        P##_DrainTx                                                                             \
  }

int sciInit(int driver, int port, const VcommDrv& record) {
  SciPort& p = g_port[driver];
  if (port >= 0 && port < VCOMM_PORTS) Vcomm_Drv[port] = record;
  if (p.fd >= 0) SciF_CloseDevice(p);
  RCT_Release(p.timer);
  // A fresh driver state (start-up runs once; tests start drivers again).
  const SciVariant* v = p.v;
  p = SciPort{};
  p.v = v;
  p.SerialPort = port;
  SciF_OpenDevice(p);
  std::memcpy(p.mode, rism_mode, sizeof rism_mode);
  if (p.fd < 0) return 0;
  ::fcntl(p.fd, F_SETFL, O_NONBLOCK);
  int r = SciF_Open(p, p.mode);
  if (driver == 2) FileDesForMJ1 = &p.fd;
  if (driver == 1) FileDesForMJ3 = &p.fd;
  return r == 1 ? 1 : 0;
}

}  // namespace

int SCI0_Init(int port) { return sciInit(0, port, SCI_RECORD(SCI0, g_port[0])); }
int SCI1_Init(int port) { return sciInit(1, port, SCI_RECORD(SCI1, g_port[1])); }
int SCI2_Init(int port) { return sciInit(2, port, SCI_RECORD(SCI2, g_port[2])); }
int SCI3_Init(int port) { return sciInit(3, port, SCI_RECORD(SCI3, g_port[3])); }

void SCI_ResetState() {
  for (int i = 0; i < 4; ++i) {
    SciPort& p = g_port[i];
    if (p.fd >= 0) SciF_CloseDevice(p);
    RCT_Release(p.timer);
    p = SciPort{.v = &kVariants[i]};
  }
  for (SciPort*& p : g_opened) p = nullptr;
  FileDesForMJ1 = nullptr;
  FileDesForMJ3 = nullptr;
}

void SCI_SetHooks(const SciHooks& hooks) { g_hooks = hooks; }

const uint8_t* SCI_ProgrammingMode() { return g_hooks.programmingMode ? g_hooks.programmingMode() : nullptr; }
