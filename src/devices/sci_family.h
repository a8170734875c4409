// The engine shared by the serial driver family SCI0..SCI4 (devices/sci.cpp,
// devices/usb_serial.cpp). Not for other modules: they use Vcomm_Drv or the
// SCI4_ functions.
#pragma once

#include <cstdint>
#include <termios.h>

constexpr int SCI_RING = 2048;  // ring size; one slot stays free

// What sets one driver apart from the others.
struct SciVariant {
  const char* device;
  uint8_t id;                // 0..4: SCI0..SCI4
  bool hs2FlowControl;       // handshake 2: kernel RTS/CTS (else RTS raised)
  bool clearRtsFirst;        // RTS cleared before the handshake is applied
  bool selectableXcvr;       // SCI1: RS-485, RTS and transceiver select by handshake
  bool rs485EveryOpen;       // SCI0: driver RS-485 mode on and UART FIFO off
  uint32_t fifoClearOffset;  // window offset of the UART line-control clear alias (0 none)
  enum Order : uint8_t { FLUSH_DRAIN, DRAIN_FLUSH, FLUSH_NOW } order;
  bool optionBoard;          // SCI3: forced baud, modem lines, poll(), RTU buffers every put
  bool usb;                  // SCI4
  void (*timerCallback)();
};

struct SciPort {
  const SciVariant* v = {};
  int fd = -1;
  int SerialPort = -1;  // logical port given to Init (SCI4: -1)
  uint8_t mode[6] = {};
  struct termios tio = {};
  uint8_t rx_buf[SCI_RING] = {};
  uint16_t rx_in = 0, rx_out = 0;
  // Bytes taken into the ring or handed out of it: counted, so the loop
  // skips its wait for held bytes only while their reader takes them.
  uint32_t rxMoves = 0, rxMovesAtWait = 0;
  uint8_t tx_buf[SCI_RING] = {};
  uint16_t tx_in = 0, tx_out = 0;
  bool txRefused = {};  // a byte did not fit since the RTU frame began
  uint8_t VirtualCmd = {};
  int timer = {};  // character timer handle, 0 none
  uint8_t timerMode = {};
  volatile uint8_t rtu_index = {};
  uint8_t rtu_check_kernel = {};
  uint8_t SerialStatus = {};
  int kernelBuild = {};
  int shortDelay = {};
  uint8_t once = {};  // WaitRx's once-flag (module state except for SCI4)
  uint8_t modem_mode = {};
  // The far end hung the line up (a USB host gone without a suspend): the
  // device is closed and opened again, at once and then once a second.
  bool lineLost = {};
  uint32_t reopenAtMs = {};
  uint32_t reopenedAtMs = {};  // when it was last opened again, 0 never
};

int SciF_Open(SciPort& p, const uint8_t* mode);
uint8_t SciF_StatusRx(SciPort& p, int clear);
int SciF_CheckRx(SciPort& p);
uint16_t SciF_CountRx(SciPort& p);
void SciF_FlushRx(SciPort& p);
uint8_t SciF_GetRx(SciPort& p);
int SciF_EmptyTx(SciPort& p);
int SciF_CheckTx(SciPort& p);
uint16_t SciF_CountTx(SciPort& p);
void SciF_FlushTx(SciPort& p);
uint8_t SciF_PutTx(SciPort& p, uint8_t byte);
int SciF_PutnTx(SciPort& p, const uint8_t* data, int length);
uint16_t SciF_PutsTx(SciPort& p, const char* text);
int SciF_RtuTx(SciPort& p);
int SciF_GetDCD(SciPort& p);
void SciF_Enable(SciPort& p, int on);
void SciF_InitWait(SciPort& p, uint32_t microseconds, int shortDelay);
int SciF_WaitRx(SciPort& p, uint8_t* byte);
int32_t SciF_IoCtl(SciPort& p, int command, int32_t* argument);
void SciF_SetIntrcpt(SciPort& p, int on);
void SciF_StuffRx(SciPort& p, uint8_t byte);
int SciF_DrainTx(SciPort& p, uint8_t* byte);
void SciF_TimerExpired(SciPort& p);
// Opens the port's device (non-blocking, no controlling terminal); -1 on failure.
int SciF_OpenDevice(SciPort& p);
void SciF_CloseDevice(SciPort& p);

// The named operations of one family member over its port object.
#define SCI_DEFINE_OPS(P, PORT)                                                             \
  int P##_Open(int, const uint8_t* mode) { return SciF_Open(PORT, mode); }                  \
  int P##_Test(int) { return 0; }                                                           \
  uint8_t P##_StatusRx(int, int clear) { return SciF_StatusRx(PORT, clear); }               \
  int P##_CheckRx(int) { return SciF_CheckRx(PORT); }                                       \
  uint16_t P##_CountRx(int) { return SciF_CountRx(PORT); }                                  \
  void P##_FlushRx(int) { SciF_FlushRx(PORT); }                                             \
  uint8_t P##_GetRx(int) { return SciF_GetRx(PORT); }                                       \
  int P##_EmptyTx(int) { return SciF_EmptyTx(PORT); }                                       \
  int P##_CheckTx(int) { return SciF_CheckTx(PORT); }                                      \
  uint16_t P##_CountTx(int) { return SciF_CountTx(PORT); }                                  \
  void P##_FlushTx(int) { SciF_FlushTx(PORT); }                                             \
  uint8_t P##_PutTx(int, uint8_t byte) { return SciF_PutTx(PORT, byte); }                   \
  int P##_PutnTx(int, const uint8_t* data, int length) { return SciF_PutnTx(PORT, data, length); } \
  uint16_t P##_PutsTx(int, const char* text) { return SciF_PutsTx(PORT, text); }            \
  int P##_RtuTx(int) { return SciF_RtuTx(PORT); }                                           \
  int P##_GetRts(int) { return 0; }                                                         \
  void P##_SetCts(int, int) {}                                                              \
  int P##_GetDtr(int) { return 0; }                                                         \
  void P##_SetDsr(int, int) {}                                                              \
  int P##_GetDCD(int) { return SciF_GetDCD(PORT); }                                         \
  void P##_Enable(int, int on) { SciF_Enable(PORT, on); }                                   \
  void P##_InitWait(int, uint32_t us, int shortDelay) { SciF_InitWait(PORT, us, shortDelay); } \
  int P##_WaitRx(int, uint8_t* byte) { return SciF_WaitRx(PORT, byte); }                    \
  int32_t P##_IoCtl(int, int command, int32_t* argument) { return SciF_IoCtl(PORT, command, argument); } \
  void P##_SetIntrcpt(int on) { SciF_SetIntrcpt(PORT, on); }                                \
  void P##_StuffRx(uint8_t byte) { SciF_StuffRx(PORT, byte); }                              \
  int P##_DrainTx(uint8_t* byte) { return SciF_DrainTx(PORT, byte); }                       \
  void P##_RtuTimerISR() { SciF_TimerExpired(PORT); }
