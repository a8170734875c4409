#include "net/egd.h"

unsigned Egd_Init(NxIpInstance*, NxPacketPool*) { return 0; }
void Egd_DeInit(NxIpInstance*) {}
void Egd_Scan(int) {}
int Egd_ConnCnt(int) { return 0; }
void Egd_Config(int) {}
