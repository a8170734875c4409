// Serial port drivers SCI0..SCI3: the controller's four serial ports, reached
// by every user through the port-operations records Vcomm_Drv[0..3]
// (devices/vcomm.h). One design built four times; the drivers differ only in
// line control. SCI4 (the USB device port, devices/usb_serial.h) is the fifth
// member of the family.
//
// Logical port -> driver -> device: 0 SCI2 /dev/ttySP0, 1 SCI0 /dev/ttySP3
// (RS-485), 2 SCI3 /dev/ttySP2 (option board), 3 SCI1 /dev/ttySP4
// (selectable transceiver).
#pragma once

#include <cstdint>

#include "devices/vcomm.h"

// SciOpenMode byte 5: protocol nibble (low) and line flags (high).
constexpr uint8_t SCI_PROTO_FREE = 0;
constexpr uint8_t SCI_PROTO_PROGRAMMING = 1;
constexpr uint8_t SCI_PROTO_RTU = 3;

// Settings every driver opens with: 9,600 baud, 8N1, no handshake, protocol 0,
// line flags 3.
extern const uint8_t rism_mode[6];
// Allowed protocol changes, indexed by current x 5 + new (non-zero allows).
extern const uint8_t serial_open_check[25];
// Microseconds of 3.5 characters per baud index 0..12 (kernel RTU silence).
extern const uint32_t cnt_tbl[13];

// Descriptors of logical ports 0 and 3 for the IEC serial layer: pointers to
// the drivers' descriptor variables, so readers always see the current one.
extern int* FileDesForMJ1;
extern int* FileDesForMJ3;

// The operations of one family member, named with its prefix.
#define SCI_DECLARE_OPS(P)                                        \
  int P##_Open(int port, const uint8_t* mode);                    \
  int P##_Test(int port);                                         \
  uint8_t P##_StatusRx(int port, int clear);                      \
  int P##_CheckRx(int port);                                      \
  uint16_t P##_CountRx(int port);                                 \
  void P##_FlushRx(int port);                                     \
  uint8_t P##_GetRx(int port);                                    \
  int P##_EmptyTx(int port);                                      \
  int P##_CheckTx(int port);                                      \
  uint16_t P##_CountTx(int port);                                 \
  void P##_FlushTx(int port);                                     \
  uint8_t P##_PutTx(int port, uint8_t byte);                      \
  int P##_PutnTx(int port, const uint8_t* data, int length);      \
  uint16_t P##_PutsTx(int port, const char* text);                \
  int P##_RtuTx(int port);                                        \
  int P##_GetRts(int port);                                       \
  void P##_SetCts(int port, int value);                           \
  int P##_GetDtr(int port);                                       \
  void P##_SetDsr(int port, int value);                           \
  int P##_GetDCD(int port);                                       \
  void P##_Enable(int port, int on);                              \
  void P##_InitWait(int port, uint32_t microseconds, int shortDelay); \
  int P##_WaitRx(int port, uint8_t* byte);                        \
  int32_t P##_IoCtl(int port, int command, int32_t* argument);    \
  void P##_SetIntrcpt(int on);                                    \
  void P##_StuffRx(uint8_t byte);                                 \
  int P##_DrainTx(uint8_t* byte);                                 \
  void P##_RtuTimerISR();

SCI_DECLARE_OPS(SCI0)
SCI_DECLARE_OPS(SCI1)
SCI_DECLARE_OPS(SCI2)
SCI_DECLARE_OPS(SCI3)

// Start-up: fill Vcomm_Drv[port], open the device and apply rism_mode.
// 1 when the device opened and the settings were applied, else 0.
int SCI0_Init(int port);
int SCI1_Init(int port);
int SCI2_Init(int port);
int SCI3_Init(int port);
// Back to the state before any Init: devices closed, character timers given
// back, settings, rings, intercept and modem modes cleared, and the IEC serial
// layer's descriptors forgotten. The port-operations records are Vcomm's.
void SCI_ResetState();

// What the serial driver asks of the protocols above it.
struct SciHooks {
  // Logical port of the programming protocol (its port's rate is shown in
  // system register 34); port 0 when the hook is not set.
  int (*programmingPort)();
  // The option board's serial-to-Ethernet module is being reconfigured.
  int (*boardReconfiguring)();
  // The programming port's open settings (six bytes), taken by the USB port
  // when it opens; without it the USB port keeps its own.
  const uint8_t* (*programmingMode)();
};
void SCI_SetHooks(const SciHooks& hooks);
// The programming port's open settings; null without the hook.
const uint8_t* SCI_ProgrammingMode();
