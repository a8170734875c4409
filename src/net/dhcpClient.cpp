#include "net/dhcpClient.h"

unsigned dhcpInit(NxIpInstance*, int) { return 0; }
void dhcpScan(int, int) {}
int dhcpBusy(int) { return 0; }
uint32_t getFromDhcp(int, int, int* busy) {
  if (busy) *busy = 0;
  return 0;
}
