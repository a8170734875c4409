#include "net/http.h"

unsigned Http_Init(NxIpInstance*, NxPacketPool*) { return 0; }
void Http_DeInit(NxIpInstance*) {}
void Http_Scan(int) {}
int Http_ConnCnt(int) { return 0; }
