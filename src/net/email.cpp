#include "net/email.h"

unsigned EtnEmailInit(NxIpInstance*, NxPacketPool*) { return 0; }
int EtnEmailConnCnt(int) { return 0; }
int EtnEmailDiscnt() { return 0; }
void EtnEmailScan(int) {}
