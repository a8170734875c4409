// Local I/O API: modules in slots 0 and 1, the Ethernet module as slot 2, and
// the lines of the option communication board.
#pragma once

#include <cstdint>

// DTR of the option board's modem port; returns 0 written, 1 failed.
int IoPutDTR(int port, int on);
// Carrier detect of the option board's modem port: 1 when active.
int IoGetDCD(int port);
// Sends the stop message to slots 0 and 1; returns 0.
int IoStop();
// Calibration request of the programming protocol: buf[0] length n, buf[2]
// slot, buf[3..n] the request. Replaced by the reply length and reply bytes.
void IoCal(uint8_t* buf);
