#include "net/eip.h"

unsigned Eip_Init(NxIpInstance*, NxPacketPool*) { return 0; }
void Eip_DeInit(NxIpInstance*) {}
void Eip_Scan(int) {}
int Eip_Conn_Cnt(int) { return 0; }
