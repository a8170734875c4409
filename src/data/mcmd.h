// Programming-command client: sends programming-protocol commands to the
// controller's own command server through the programming port in intercept
// mode, and keeps the command server and timers running while it waits.
#pragma once

#include <cstdint>

// Replies beside the protocol's bytes.
constexpr int MCMD_TIMEOUT = 0x8000;
constexpr int MCMD_BAD_CHECK = 0x8001;
constexpr int MCMD_OVERFLOW = 0x8002;  // a packet longer than its destination
constexpr int MCMD_DATA = 255;          // a data packet arrived
constexpr uint8_t MCMD_ACK = 160;
constexpr uint8_t MCMD_REJECT = 15;

// Results of MCMD_Init and the image operations (CfmResult).
constexpr int CFM_PORT_BUSY = 2004;       // "Program Port Busy"
constexpr int CFM_PORT_LADDER = 2005;     // "Program Port Owned by Ladder"
constexpr int CFM_INTERNAL_ERROR = 2006;  // "Internal Error - %d" with MCMD_Errno

// Step that failed.
extern int MCMD_Errno;
enum : int {
  MCMD_ERR_LOCK_SAVE = 1, MCMD_ERR_VERSION_SAVE = 2, MCMD_ERR_UPLOAD_START = 11,
  MCMD_ERR_UPLOAD_DATA = 12, MCMD_ERR_LOCK_HEADER = 20, MCMD_ERR_HEADER = 21,
  MCMD_ERR_VERSION_CHECK = 30, MCMD_ERR_SET_MODE = 40, MCMD_ERR_DOWNLOAD_START = 50,
  MCMD_ERR_DOWNLOAD_DATA = 51, MCMD_ERR_MAP_START = 60, MCMD_ERR_MAP_DATA = 61,
  MCMD_ERR_PRESET = 70, MCMD_ERR_RELEASE = 80,
};

struct VcommDrv;
// What the client needs of the command server above it, given at start-up:
// one pass of the server (run while the client waits for its answer) and the
// driver record of the programming port. Without them the client finds no port.
struct McmdHooks {
  void (*serverPass)();
  VcommDrv* (*programmingPort)();
};
void MCMD_SetHooks(const McmdHooks& hooks);

// Takes the programming port: 0, 2004 or 2005 (the port untouched).
int MCMD_Init(uint8_t target);
// Sends a command; for the commands answered with a data packet the packet
// replaces data (at most room bytes; *length gets its length when length is
// given) and the result is 255. Otherwise the single reply byte; 0x8000 on
// time-out, 0x8001 for a bad check byte, 0x8002 for a packet past room.
int MCMD_SendCmd(uint8_t command, uint8_t length, uint8_t* data, uint16_t room, uint8_t* received = nullptr);
// One data packet of a download (empty ends the table): the reply byte or 0x8000.
int MCMD_SendData(uint8_t length, const uint8_t* data);
// One data packet of an upload into destination (at most room bytes).
int MCMD_GetData(uint8_t* length, uint8_t* destination, uint16_t room);
void MCMD_SendCntl(uint8_t byte);
void MCMD_Close();
// Back to start: the port out of intercept mode (when its record still has the
// switch), the timer given back, both machines idle, no failed step.
void MCMD_ResetState();
// Unlocks the target and closes the client (MCMD_Errno 80 when refused).
void ReleaseCnxn(uint8_t target);
// 1 while the client holds the port.
int MCMD_IsOpen();
// The transmit machine's next byte (state 4: done) and the receive machine's step.
uint8_t TxMachine();
void RxMachine(uint8_t byte);
