// CAN driver: what other modules read of the CAN ports.
#pragma once

#include <cstdint>

// Error bits of a CAN port (0x80 bus-off), plus 0x10 while receive overflowed.
uint8_t _Can_Status(int port);
