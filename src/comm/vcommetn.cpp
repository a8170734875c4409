#include "comm/vcommetn.h"

unsigned EtnVComm_Init(NxIpInstance*, NxPacketPool*) { return 0; }
void EtnVComm_DeInit(NxIpInstance*) {}
void EtnVComm_Scan(int) {}
int EtnVComm_Conn_Cnt(int) { return 0; }
