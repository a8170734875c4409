// System registers 1..192: the validation table and the side effects of writes.
#pragma once

#include <cstdint>

#include "core/regs/plc_reg.h"

struct SrInfo {
  uint32_t width;  // largest bit count of a write starting here; 0 = second word of a wider one
  uint32_t min;
  uint32_t max;    // min > max: read-only
};

constexpr int SR_COUNT = 192;
extern const SrInfo sr_info[SR_COUNT];

// Row of system register n (1..192), null outside.
const SrInfo* SysReg_Info(int n);
// Validation and side effects of a write that starts in the system-register
// range (called by PlcReg_Set). Returns non-zero when accepted.
int SysReg_Write(PlcRegAddr address, const uint8_t* src, uint32_t bits);

// Side effect of an accepted write of system register n, installed at
// start-up by the module that owns it; without one the write only stores (5
// and 34, which the owner stores itself, then change nothing). It gets the
// written value; 185 and 186 give the screen-saver delay they now make
// together (0: off).
using SysRegWriteHook = void (*)(uint32_t value);
void SysReg_OnWrite(int n, SysRegWriteHook hook);
// Runs the write hook of register n with its present value, as a write would.
void SysReg_Apply(int n);

uint16_t SYS_ReadSys(int n);
// Writes system register n with its range checks and side effects; 1 when the
// register took the value, 0 when it refused it.
int SYS_WriteSys(int n, uint16_t value);

// Last user screen written through SYS_WriteSys(SR_USER_SCREEN, ...) and
// taken by the register.
extern uint16_t SYS_lastLocalUser;
// No user screen written yet.
void SysReg_ResetState();

// Minimum and maximum (low 16 bits) of the row of system register n + 1.
void VmDbWordSR_MinMax(int16_t* min, int16_t* max, int n);
