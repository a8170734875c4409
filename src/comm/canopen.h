// Controller network over CAN, CANopen and CAN talk-through.
#pragma once

#include <cstdint>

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
