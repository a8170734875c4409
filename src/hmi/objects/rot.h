// Rotary gauge helpers other modules and tests use.
#pragma once

#include <cstdint>

// Text of the gauge's digital readout: below 1,000 three digits, a point and
// "00" ("007.00"); from 1,000 the last five digits ("23456"). out holds 8 bytes.
void ROT_ReadoutText(uint32_t value, char* out);
