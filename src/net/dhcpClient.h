// DHCP client. Not built yet: no lease is ever held.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

unsigned dhcpInit(NxIpInstance* ip, int enabled);
void dhcpScan(int running, int interface);
int dhcpBusy(int interface);
uint32_t getFromDhcp(int interface, int setting, int* busy);
