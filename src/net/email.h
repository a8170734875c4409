// E-mail client. Not built yet: no message is sent.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

unsigned EtnEmailInit(NxIpInstance* ip, NxPacketPool* pool);
int EtnEmailConnCnt(int interface);
int EtnEmailDiscnt();
// One pass of the e-mail client (1 from the supervisor, 0 from the scan).
void EtnEmailScan(int argument);
