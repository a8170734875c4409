// Register references of the web side (reference type, number, bit), the
// controller clock in UTC seconds and the text checks of web values.
#pragma once

#include <cstdint>

#include "core/regs/plc_reg.h"

// Register reference types (index = type number).
enum : int {
  DRAVO_REF_IG = 0, DRAVO_REF_QG, DRAVO_REF_S, DRAVO_REF_K, DRAVO_REF_AIG, DRAVO_REF_AQG, DRAVO_REF_SR,
  DRAVO_REF_F, DRAVO_REF_I, DRAVO_REF_Q, DRAVO_REF_T, DRAVO_REF_M, DRAVO_REF_AI, DRAVO_REF_AQ, DRAVO_REF_R,
  DRAVO_REF_ET, DRAVO_REF_EM, DRAVO_REF_ESR, DRAVO_REF_TYPES
};
extern const char* const RegTypeNames[DRAVO_REF_TYPES];

// Register bit address of a reference (type 0-17, register number, bit
// 1..16): 1 and the address, or 0 when the bit is outside 1..16, the number
// outside the type's range or the type unknown.
int EtnRdsPlcReg_Adr(PlcRegAddr* address, int type, int number, int bit);
// The first bit address behind the area of a valid reference (type, number):
// the end of the type's registers, for "SR" of the part (system or extended)
// the number lies in. A value must end by it, else it would take bits of
// another area.
uint64_t dravo_reg_area_end(int type, int number);
// Seconds since 1970 of a 6-byte stamp {second, minute, hour, day, month,
// year - 2000}; the controller clock is taken as UTC.
uint32_t dravo_Conversion_to_UTC_Time_func(const uint8_t stamp[6]);
// "Now" of the web side: the clock registers (system register 44 onward).
uint32_t dravo_controller_now();
// Replaces every character outside 32..126 by 0x80; the length.
int ConvertToAscii(char* text);
// 1 when the text is not empty and holds no character below 32 (0x80 and up
// count as below), else 0.
int isAscii(const char* text);
