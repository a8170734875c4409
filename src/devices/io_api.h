// Local I/O API: the calls other modules make on the I/O modules.
#pragma once

#include <cstdint>

// Sends the stop message to slots 0 and 1; returns 0.
int IoStop();
// Calibration request of the programming protocol: buf[0] length n, buf[2]
// slot, buf[3..n] the request. Replaced by the reply length and reply bytes.
void IoCal(uint8_t* buf);
