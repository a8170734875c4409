// Serial ports by logical number 0..3: one operations record per port.
#pragma once

#include <cstdint>

// 6-byte settings of a port: baud index, parity, data bits, stop bits,
// handshake, protocol (low nibble) and line flags (high nibble).
using SciOpenMode = uint8_t[6];

struct VcommDrv {
  uint8_t* settings;  // the port's current SciOpenMode
  int (*Open)(int port, const uint8_t* mode);
  int (*Test)(int port);
  uint8_t (*StatusRx)(int port, int clear);
  int (*CheckRx)(int port);  // 1 byte ready, 255 end of an RTU frame, 0 nothing
  uint16_t (*CountRx)(int port);
  void (*FlushRx)(int port);
  uint8_t (*GetRx)(int port);
  int (*EmptyTx)(int port);
  int (*CheckTx)(int port);
  uint16_t (*CountTx)(int port);
  void (*FlushTx)(int port);
  uint8_t (*PutTx)(int port, uint8_t byte);
  int (*PutnTx)(int port, const uint8_t* data, int length);
  uint16_t (*PutsTx)(int port, const char* text);
  int (*RtuTx)(int port);
  int (*GetRts)(int port);
  void (*SetCts)(int port, int value);
  int (*GetDtr)(int port);
  void (*SetDsr)(int port, int value);
  int (*GetDCD)(int port);
  void (*Enable)(int port, int on);
  void (*InitWait)(int port, uint32_t microseconds, int shortDelay);
  // 1 a byte; 0 frame end, time-out or mode not 2; 2 the caller put 0xAA at byte
  int (*WaitRx)(int port, uint8_t* byte);
  int32_t (*IoCtl)(int port, int command, int32_t* argument);
  void (*SetIntrcpt)(int on);
  void (*StuffRx)(uint8_t byte);
  int (*DrainTx)(uint8_t* byte);
};

constexpr int VCOMM_PORTS = 4;
extern VcommDrv Vcomm_Drv[VCOMM_PORTS];

// Every port record emptied: no driver attached.
void Vcomm_ResetState();
