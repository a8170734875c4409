// The sample blocks of the custom block table: a floating-point PID and three
// counters with edge-triggered reset or load.
#pragma once

#include <cstdint>

namespace t5pfb {
uint32_t PID(uint16_t command, uint8_t* db, uint8_t* classData, uint8_t* instanceData, const uint16_t* operands);
uint32_t CTUR(uint16_t command, uint8_t* db, uint8_t* classData, uint8_t* instanceData, const uint16_t* operands);
uint32_t CTDR(uint16_t command, uint8_t* db, uint8_t* classData, uint8_t* instanceData, const uint16_t* operands);
uint32_t CTUDR(uint16_t command, uint8_t* db, uint8_t* classData, uint8_t* instanceData, const uint16_t* operands);
}  // namespace t5pfb
