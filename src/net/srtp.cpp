#include "net/srtp.h"

unsigned Srtp_Init(NxIpInstance*, NxPacketPool*) { return 0; }
void Srtp_DeInit(NxIpInstance*) {}
void Srtp_Scan(int) {}
int Srtp_Conn_Cnt(int) { return 0; }
