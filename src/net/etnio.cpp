#include "net/etnio.h"

unsigned EtnIo_Init(NxIpInstance*, NxPacketPool*) { return 0; }
void EtnIo_DeInit(NxIpInstance*) {}
void EtnIo_Scan(int) {}
int EtnIo_Conn_Cnt(int) { return 0; }
