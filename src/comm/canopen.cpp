// Controller network over CAN and CANopen. Without the CAN stack no byte
// arrives from other nodes and nothing is sent.
#include "comm/canopen.h"

uint8_t CANOpen_dwnld;
uint8_t J1939_init_start;

void CANOpenInit(const NetInitRec*) {}
void CANOpenRxMsg() {}
void CANOpenTxMsg() {}
int Net_CheckRx() { return 0; }
int Net_GetRx() { return 0; }
int Net_FlushRx(int value) { return value; }
int CANOpen_PutByte(const uint8_t*, int, int) { return 0; }
int CAN_TalkthruCMD(int, const uint8_t*) { return 0; }
int CAN_TalkthruRX(int, uint8_t*) { return 0; }
