// Register addresses and controller time for the web side.
#pragma once

#include <cstdint>

#include "core/regs/plc_reg.h"

// Register reference types understood by the conversion.
constexpr int DRAVO_REF_ESR = 17;

// Register bit address of a reference (type, register number, bit 1..16);
// 0 on success, -1 when the reference does not convert.
int EtnRdsPlcReg_Adr(int type, int number, int bit, PlcRegAddr* address);
// Seconds since 1970 of a 6-byte stamp {second, minute, hour, day, month,
// year - 2000}; the controller clock is taken as UTC.
uint32_t dravo_Conversion_to_UTC_Time_func(const uint8_t stamp[6]);
// "Now" of the web side: the clock registers (system register 44 onward).
uint32_t dravo_controller_now();
