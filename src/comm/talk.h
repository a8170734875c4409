// Serial communication instructions of the ladder program and of the IEC
// blocks: open a port with the program's settings, send and receive raw
// bytes, run a Modbus master or slave, give the port back; and the
// reservation of ports by other users. The ladder decodes the instructions'
// operands (ladder/lad_talk) and hands them here; each body returns the byte
// that replaces the rung value.
#pragma once

#include <cstdint>

#include "core/regs/plc_reg.h"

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
  const void* modbusOwner[2];  // operand of the instruction that started each role, null for none
};

extern TalkChannel Talk[TALK_PORTS];
extern uint8_t TalkOverride[TALK_PORTS];
extern uint8_t TalkModemProtect;

void TalkInit();
// The ladder program was replaced while it runs (on-line change): the
// instructions that started the Modbus roles are no longer known by their
// operands; the roles keep running.
void Talk_ProgramChanged();

// Open with the settings in the instruction: port word and 6-byte open mode;
// owner tells the instructions apart.
uint8_t Talk_OpenDirect(const void* owner, uint16_t portWord, const uint8_t* mode, uint8_t enable);
// Open with the settings in an 8-word register block (form TALK_OPEN_REGS),
// or at a byte offset from it (TALK_OPEN_OFFSET); ops tells the
// instructions apart, each reading its block when its enable changes.
uint8_t Talk_OpenRegs(const void* ops, uint16_t form, PlcRegAddr block, uint8_t enable);
uint8_t Talk_Close(const void* owner, uint16_t port, uint8_t rung);
// Send or receive: count (constant or register), data register (pointerFlag
// 1: a register pair holding a byte offset into the registers), progress word.
uint8_t Talk_Transfer(uint16_t port, PlcRegAddr count, PlcRegAddr data, PlcRegAddr progress, uint8_t rung,
                      int pointerFlag, bool send);
// Modem instruction: status register and the function's words and text.
uint8_t Talk_Modem(uint16_t port, uint16_t function, PlcRegAddr status, const uint8_t* data, uint32_t bytes,
                   uint8_t rung);
// Operands of a Modbus instruction; data is the data's register bit address,
// or with dataIndirect a register that holds it.
struct TalkModbusOps {
  uint16_t port;
  PlcRegAddr station, timeout, control, data, status;
  bool dataIndirect;
  uint16_t extCount, fwdLength;
  PlcRegAddr fwdTable, inhibit;
  // Tells the instructions apart: only the one that started a role steps and
  // stops it. Null: any instruction of the role does.
  const void* owner;
};
uint8_t Talk_Modbus(const TalkModbusOps& ops, uint8_t rung);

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
