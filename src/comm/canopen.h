// Controller network over CAN, CANopen and CAN talk-through.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

struct NetInitRec;

extern uint8_t CANOpen_dwnld;
extern uint8_t J1939_init_start;  // set while an IEC application brings up its CAN I/O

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
