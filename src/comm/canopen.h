// Controller network over CAN, CANopen and CAN talk-through.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

struct NetInitRec;

extern uint8_t CANOpen_dwnld;
extern uint8_t J1939_init_start;  // set while an IEC application brings up its CAN I/O

// Back to the state at start-up: no CANopen table downloaded, no link.
void CANOpen_ResetState();

// The byte link to the other nodes of the controller network. Until the CAN
// stack is built none is installed: no byte arrives and nothing is sent. A
// simulated network (or a test's fake node) installs one; null removes it.
struct NetLink {
  int (*checkRx)();                                   // 1: a byte is waiting
  int (*getRx)();                                     // the next byte
  void (*flushRx)();                                  // discard waiting bytes
  void (*put)(const uint8_t* bytes, int count, int routingMode);
};
void CANOpen_SetNetLink(const NetLink* link);
void CANOpenInit(const NetInitRec* rec);
void CANOpenRxMsg();
void CANOpenTxMsg();
int Net_CheckRx();
int Net_GetRx();
int Net_FlushRx(int value);
int CANOpen_PutByte(const uint8_t* bytes, int count, int routingMode);
int CAN_TalkthruCMD(int subCommand, const uint8_t* parameters);
int CAN_TalkthruRX(int receiveMode, uint8_t* output);

// Ladder CANopen instruction (opcode 367): position after the opcode, advanced
// past the operands; returns the power out.
uint8_t CANOpenLadrBlock(LadderPos* position, uint8_t power, int unused, int instance);
