// PID loop: one integer step of a PID controller on a 16-word block, with
// per-loop private state for 64 loops, shared by the ladder PID instructions
// (opcodes LOP_PID..LOP_PID_DEP_TUNE, LOP_PID_PTR..LOP_PID_PTR_DEP_TUNE) and the IEC PID blocks.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

constexpr int PID_LOOPS = 64;

// Words of the PID block.
enum : int {
  PID_W_SAMPLE = 0,   // sample time, 10 ms units (unsigned)
  PID_W_DB_HIGH = 1,  // deadband upper limit
  PID_W_DB_LOW = 2,   // deadband lower limit
  PID_W_GAIN = 3,     // percent
  PID_W_DERIV = 4,    // derivative time, 0.01 s (0.0001 s with PID_F_DERIV_FINE)
  PID_W_INTEG = 5,    // integral setting (unsigned), 0 = off
  PID_W_BIAS = 6,
  PID_W_OUT_HIGH = 7,
  PID_W_OUT_LOW = 8,
  PID_W_SLEW = 9,     // seconds for 32,000 counts (unsigned), 0 = off
  PID_W_FLAGS = 10,
  PID_W_MANUAL = 11,  // manual output; receives the clamped output in automatic mode
  PID_W_SP = 12,
  PID_W_PV = 13,
  PID_W_OUT = 14,
  PID_W_CYCLE = 15,   // time-proportioning cycle, seconds; <= 0 on/off switching
  PID_WORDS = 16
};

// Flags (word 10).
constexpr uint16_t PID_F_LOCAL = 0x0001;
constexpr uint16_t PID_F_MANUAL = 0x0002;
constexpr uint16_t PID_F_EXECUTED = 0x0004;
constexpr uint16_t PID_F_RAMP_UP = 0x0008;
constexpr uint16_t PID_F_RAMP_DOWN = 0x0010;
constexpr uint16_t PID_F_DEPENDENT = 0x0080;
constexpr uint16_t PID_F_REVERSE = 0x0100;
constexpr uint16_t PID_F_NEGATE = 0x0200;
constexpr uint16_t PID_F_DERIV_PV = 0x0400;
constexpr uint16_t PID_F_DB_OFFSET = 0x0800;
constexpr uint16_t PID_F_INT_HOLD = 0x1000;
constexpr uint16_t PID_F_DERIV_FINE = 0x2000;
constexpr uint16_t PID_F_TIME_PROP = 0x4000;
constexpr uint16_t PID_F_INIT = 0x8000;
constexpr uint16_t PID_F_MODE_BITS = PID_F_MANUAL | PID_F_RAMP_UP | PID_F_RAMP_DOWN;

// PidLoopRef flags byte.
constexpr uint8_t PID_REF_TUNE_DONE = 0x01;   // output
constexpr uint8_t PID_REF_TUNE_REQ = 0x02;    // input
constexpr uint8_t PID_REF_TUNE_2_3 = 0x04;    // input: reference = 2/3 of the setpoint

// Results of fbk_pid.
constexpr int PID_OK = 0;
constexpr int PID_INITIALISED = 1;
constexpr int PID_BAD_DEADBAND = 2;
constexpr int PID_BAD_LIMITS = 3;
constexpr int PID_BAD_LOOP = 4;  // loop number outside 0..63: nothing touched

struct PidBlock {
  int16_t w[PID_WORDS];
};

struct PidLoopRef {
  uint32_t now;     // FrtTicks (100-us counts)
  uint16_t loop;    // 0..63
  uint8_t flags;    // PID_REF_*
  uint8_t options;  // auto-tune: bits 1-2 rule family, 3-4 variant, 5-7 hysteresis exponent
};

// Private state of one loop.
struct PidState {
  int16_t lastOut;
  int16_t lastDiff;     // last derivative input (error or PV)
  int16_t intRem;       // what the integral's division by 100 left over
  uint32_t lastTime;    // FrtTicks of the last step
  int32_t intAcc;
  uint32_t cycleStart;  // time-proportioning cycle start / last on-off switch
  uint8_t tpState;      // 0..3
  uint8_t tpOff;        // 1 = output off
  uint32_t slewRem;
};

// Auto-tune state of one loop.
struct PidTune {
  uint32_t first, second;  // rising crossing times
  int16_t maxPos, maxNeg;
  uint16_t stage;          // 0..7
  int16_t reference;
  int16_t savedOut;        // word 11 before the tune
  int16_t band;            // hysteresis
  uint16_t savedInt;       // word 5
  uint16_t mode;           // mode bits the step uses
  uint8_t repeat;          // one more relay cycle pending before measuring
};

// Scratch of one step, shared by all loops.
struct PidScratch {
  uint32_t elapsed;
  int32_t diff, integ, out;
  int16_t error;
};

extern PidState pid_st[PID_LOOPS];
extern PidTune pid_at[PID_LOOPS];
extern PidScratch pid_int;

// Tuning rules: family (PID, PI, P) x variant x r0..r5.
extern const int32_t rule[3][4][6];

// One step of the loop. Updates the block (words 3-5 by the auto-tuner, 11 and
// 14 on every step) and the loop's state; returns PID_* (in time-proportioned
// mode the off flag, inverted with PID_F_NEGATE).
int fbk_pid(PidLoopRef* ref, PidBlock* block);

// Clears every loop's private and auto-tune state (start-up).
void PID_Reset();

// Saturating 32-bit arithmetic: stores the clamped result, returns 1 when clamped.
int adds32_limited(int32_t* result, int32_t a, int32_t b);
int subs32_limited(int32_t* result, int32_t a, int32_t b);
int muls32_limited(int32_t* result, int32_t a, int32_t b);
int64_t __MULSQ(int32_t a, int32_t b);
int64_t mul_int64_by_int16(int64_t a, int16_t b);

// Ladder PID instruction. position: first token after the opcode; now: the
// scan's FrtTicks; rung: the logic-stack top (cleared when the step reports
// non-zero); indirect: 1 for LOP_PID_PTR..LOP_PID_PTR_DEP_TUNE. Returns the position after the operands.
LadderPos IEC_NON_IEC_PidParser(LadderPos position, uint16_t opcode, uint32_t now, uint8_t* rung,
                                int indirect);
