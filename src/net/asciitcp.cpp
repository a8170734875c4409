#include "net/asciitcp.h"

unsigned Ascii_Init(NxIpInstance*, NxPacketPool*) { return 0; }
void Ascii_DeInit(NxIpInstance*) {}
void Ascii_Scan(int) {}
int Ascii_cnn_cnt(int) { return 0; }
