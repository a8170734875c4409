// Virtual serial ports over Ethernet: 64 channels per IP interface that look
// like serial ports to protocol drivers and move their bytes over a TCP
// client connection or UDP datagrams to a device address. A 16-bit channel
// code names the interface and the channel; the reconnect cycle runs on
// every supervisor pass.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

constexpr int VCOMM_CHANNELS = 64;
constexpr int VCOMM_INTERFACES = 4;
// channel flags
constexpr uint8_t VCH_OPEN = 0x01, VCH_BOUND = 0x02, VCH_PENDING = 0x04, VCH_CONNECTED = 0x08;
// results
constexpr int VCOMM_LINK_DOWN = 40, VCOMM_NOT_CONNECTED = 45;

struct VCommChannel {
  uint8_t flags;
  uint16_t remotePort;
  uint16_t localPort;
  uint16_t settingsA;
  uint16_t settingsB;
  uint16_t settingsC;
  uint32_t remoteAddr;
  uint16_t transport;  // 0 TCP, otherwise UDP
  NxPacket* rx;
  NxPacket* tx;
  uint16_t readIndex;
  uint16_t txCount;
  NxTcpSocket tcp;
  NxUdpSocket udp;
  uint32_t addrReg;      // register bit address of the remote address (0: fixed)
  uint32_t lastAttempt;  // ms
};

struct VCommInterface {
  NxIpInstance* ip;
  uint8_t closeRequest;
  uint8_t mark;
  uint8_t cycleState;   // 0 idle, 1 disconnect, 2 waiting
  uint8_t cycleChannel;
  uint8_t lastChannel;
  uint32_t cycleStamp;
  VCommChannel ch[VCOMM_CHANNELS];
};
extern VCommInterface VCommConnEth[VCOMM_INTERFACES];
extern NxPacketPool* EtnVCommPacketPoolPtr;

unsigned EtnVComm_Init(NxIpInstance* ip, NxPacketPool* pool);
void EtnVComm_DeInit(NxIpInstance* ip);
void EtnVComm_Scan(int interface);
int EtnVComm_Conn_Cnt(int interface);
int EtnVComm_Open(int code, const uint8_t* settings);
int EtnVComm_Close(int code);
int EtnVComm_Close1(int code);
uint8_t EtnVComm_PutTx(int code, uint8_t byte);
int EtnVComm_DoTx(int code);
void EtnVComm_FlushTx(int code);
int EtnVComm_GetRx(int code);
int EtnVComm_CheckRx(int code);
void EtnVComm_FlushRx(int code);
void EtnVComm_InitWait(int code, uint32_t microseconds, int shortDelay);
int EtnVComm_WaitRx(int code, uint8_t* byte);
int32_t EtnVComm_IoCtl(int code, int command, int32_t* argument);
int EtnVComm_PutnTx(int code, const uint8_t* data, int n);
int EtnVComm_PutsTx(int code, const char* text);
int EtnVComm_GetNRx(int code, uint8_t* buffer, int n);
int EtnVComm_CountRx(int code);
int EtnVComm_CountTx(int code);
int EtnVComm_GetDtr(int code);
int EtnVComm_GetRts(int code);
int EtnVComm_Test(int code);
int EtnVComm_StatusRx(int code);
int EtnVComm_CheckTx(int code);
int EtnVComm_EmptyTx(int code);
void EtnVComm_SetCts(int code, int value);
void EtnVComm_SetDsr(int code, int value);
void EtnVComm_Disconnect(NxTcpSocket* socket);
// Interface and channel of a code; false when it names none.
bool EtnVComm_Resolve(int code, int* interface, int* channel);

struct PmgrHostServices;
// Puts the channel operations into a driver's host services.
void EtnVComm_FillHost(PmgrHostServices* host);

// Closes every channel socket and forgets the interfaces (tests, supervisor reset).
void EtnVComm_Reset();
