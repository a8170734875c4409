// Modem instruction of ladder and IEC programs: an AT command, a dial, or
// answering calls on one of the four logical serial ports. A Hayes modem
// with numeric result codes, a GSM/GPRS modem through the GSM driver and the
// modem arbiter (user 1), or, on cellular option boards, modem socket 0.
#pragma once

#include <cstdint>

#include "comm/at_cmd.h"

constexpr int MODEM_PORTS = 4;
constexpr uint16_t MODEM_ST_IDLE = 0xFFFF, MODEM_ST_BUSY = 0xFFFE, MODEM_ST_TIMEOUT = 0xFFFD;
// Function states.
enum ModemFnState : uint8_t { MF_IDLE, MF_HANGUP, MF_STARTED, MF_ESCAPE, MF_INIT_SENT, MF_READY, MF_SENT, MF_ERROR,
                              MF_DONE };

struct ModemRequest {
  uint16_t unused;
  uint16_t function;     // 0 AT command, 1 dial, 2 answer
  uint16_t* status;      // the caller's status word
  const uint8_t* data;   // the function's data
  uint32_t dataLength;   // bytes of data the caller has
  uint8_t iec;           // IEC form: a length of 10 marks a zero-terminated string
};

struct ModemChannel {
  ModemRequest slot[3];
  uint32_t stamp;
  int32_t length;        // below 1: never expires
  uint8_t busy;
  uint8_t state[3];
  char cmd[80];
  char reply[256];
  uint8_t replyLength;
  uint8_t replyOverlong;  // the line being received outgrew `reply`: skip to its CR
  uint8_t dataConn;
};
extern ModemChannel modem[MODEM_PORTS];
extern uint8_t GsmModem;
extern uint32_t GPRSTimeout, GPRSTimer;

void ModemInit(int port);
int ModemStart(int port, const ModemRequest* request);
int ModemExecute(int port, int function);
int T5ModemExecute(int port, int function);
int ModemStop(int port, int function);
uint16_t GetResult(int port);
uint16_t ResultToBin(ModemChannel* channel);
const char* BinToDec(uint8_t value);
int ModemTimer(ModemChannel* channel, int32_t ticks);
int GPRSIdleTimer(uint32_t ticks);

// The modem instruction's scan step (ladder TalkModem and the IEC block):
// first-scan status, the port check, the enable's edges and the step.
uint8_t Modem_Instruction(int port, int function, uint16_t* status, const uint8_t* data, uint32_t dataLength,
                          int enable, int iec);

// Channels and module state back to power-up.
void Modem_ResetState();
