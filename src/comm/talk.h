// Serial communication instructions of the ladder program: open a port with
// the program's settings, send and receive raw bytes, run a Modbus master or
// slave, give the port back; and the reservation of ports by other users.
// Each instruction takes the program position after its opcode and the rung,
// advances the position past its operands and returns the byte that
// replaces the rung value.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

constexpr int TALK_PORTS = 4;
constexpr uint16_t TALK_IDLE = 0xFFFF;  // progress word of an idle transfer
constexpr uint16_t TALK_MODBUS_EXT = 1023;  // operand word that starts a Modbus extension
constexpr uint16_t TALK_OPEN_REGS = 0x4000;   // open mode in registers
constexpr uint16_t TALK_OPEN_OFFSET = 0x6000; // open mode in registers at a byte offset

// One per logical serial port; cleared by TalkInit.
struct TalkChannel {
  const void* openOwner;   // operand of the open instruction that holds the port
  uint8_t open;            // the port runs the protocol the program asked for
  uint8_t openEnable;      // last enable of the open instruction
  const void* closeOwner;
  uint8_t closeEnable;
  uint8_t modemActive[3];
  uint8_t modemInit;
  uint8_t modbusRole[2];   // 0 master, 1 slave
  uint8_t modbusEngine;
};

extern TalkChannel Talk[TALK_PORTS];
extern uint8_t TalkOverride[TALK_PORTS];
extern uint8_t TalkModemProtect;

void TalkInit();
uint8_t TalkOpen(LadderPos* position, uint8_t rung);
// pointerFlag 1: the data register pair holds a byte offset into the registers.
uint8_t IEC_TalkSend(LadderPos* position, uint8_t rung, int pointerFlag);
uint8_t IEC_TalkReceive(LadderPos* position, uint8_t rung, int pointerFlag);
uint8_t TalkClose(LadderPos* position, uint8_t rung);
// 255 for an unknown modem function, with the position set back to the opcode.
uint8_t TalkModem(LadderPos* position, uint8_t rung);
uint8_t TalkModbus(LadderPos* position, uint8_t rung);
uint8_t IEC_TalkModbus(LadderPos* position, uint8_t rung);

// Records of the IEC communication blocks (in-memory; pointers are the
// host's own).
struct T5TalkOpenRec {
  uint16_t port;     // bit 15 on port 0: Modbus/TCP through the option board
  uint8_t mode[6];   // SciOpenMode
};
struct T5TalkXferRec {
  uint16_t port;
  uint16_t count;
  uint8_t* data;
  uint16_t* progress;
};
struct T5TalkModbusRec {
  uint16_t port;
  uint16_t spare;
  uint32_t station;  // low 16 bits: own station, 0 master
  uint16_t timeout;  // 100-ms units
  uint16_t spare2;
  uint16_t* control;
  uint8_t* data;     // T5ModCommand (master) or T5ModSlaveMap (slave)
  uint16_t* status;
};
// The modem request of the IEC modem blocks (58 bytes): port, function,
// status, then the function's words and text as the ladder instruction has
// them after its status operand: AT command: length, text; dial: options,
// number length, number; answer: rings.
constexpr uint32_t T5TALK_MODEM_ARGS = 52;
struct T5TalkModemRec {
  uint16_t port;
  uint16_t function;  // 0 AT command, 1 dial, 2 answer
  uint16_t status;
  uint8_t args[T5TALK_MODEM_ARGS];  // 16-bit words little-endian, then the text and its NUL
};

// IEC block bodies: the record's address is the owner identity.
uint8_t T5TalkOpen(T5TalkOpenRec* record, int enable);
uint8_t T5TalkClose(uint16_t* port, int enable);
uint8_t T5TalkSend(T5TalkXferRec* record, int enable);
uint8_t T5TalkReceive(T5TalkXferRec* record, int enable);
uint8_t T5_TalkModbus(T5TalkModbusRec* record, int enable);
uint8_t T5TalkModem(T5TalkModemRec* record, int enable);

// The open flag of a port; a mode change clears it.
// Channels, reservations and open modes back to a fresh start (tests).
void Talk_ResetState();
int TalkOpened(int port);
void TalkClosed(int port);

// 1 when port 0..3 was free and is now reserved, else 0.
int Talk_Override(int port);
void Talk_Release(int port);
