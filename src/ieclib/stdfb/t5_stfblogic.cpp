// Edge, bistable, semaphore, flip-flop, comparison, byte-split and alarm
// blocks, and the IEC counters the library keeps without registering them.
#include "ieclib/stdfb/t5_stfbrt.h"
#include "ieclib/stdlib/t5_vars.h"

using namespace t5lib;
using namespace t5fb;

namespace {

constexpr uint32_t kStartOption = 0x80;  // second flag word: R_TRIG starts with CLK seen TRUE

}  // namespace

uint32_t T5stfb_R_TRIG(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if ((cmd != kRun && cmd != kInitInstance) || !in) return Describe(cmd, 4, 1, false);
  if (cmd == kInitInstance) {
    // With the option set, a CLK that is already TRUE on the first run is not taken for an edge;
    // without it, that run gives a pulse.
    in[0] = (Field<uint32_t>(Status(db), T5ST_FLAGS2) & kStartOption) ? 1 : 0;
    return 0;
  }
  bool clk = B(db, op[0]);
  // The output must be worked out before CLK replaces the stored value, or no edge would be seen.
  PutB(db, op[1], clk && !in[0]);
  in[0] = clk;
  return 0;
}

uint32_t T5stfb_F_TRIG(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun || !in) return Describe(cmd, 5, 1, false);
  bool clk = B(db, op[0]);
  // A zeroed instance remembers CLK as FALSE, so a block starting with CLK FALSE reports no
  // falling edge.
  PutB(db, op[1], in[0] && !clk);
  in[0] = clk;
  return 0;
}

uint32_t T5stfb_RS(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun || !in) return Describe(cmd, 2, 1, false);
  // Reset is tested first and wins when both inputs are TRUE; with neither, the state holds.
  if (B(db, op[1])) in[0] = 0;
  else if (B(db, op[0])) in[0] = 1;
  PutB(db, op[2], in[0]);
  return 0;
}

uint32_t T5stfb_SR(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun || !in) return Describe(cmd, 3, 1, false);
  // The reverse of RS: set wins when both inputs are TRUE.
  if (B(db, op[0])) in[0] = 1;
  else if (B(db, op[1])) in[0] = 0;
  PutB(db, op[2], in[0]);
  return 0;
}

uint32_t T5stfb_SEMA(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun || !in) return Describe(cmd, 12, 1, false);
  // The output shows the state before this run's claim, so a claimer that reads FALSE has obtained
  // the semaphore. A second claim reads TRUE. When claim and release are both TRUE, the claim
  // branch is taken and nothing is released.
  PutB(db, op[2], in[0]);
  if (B(db, op[0])) {
    in[0] = 1;
  } else if (B(db, op[1])) {
    in[0] = 0;
    PutB(db, op[2], false);
  }
  return 0;
}

uint32_t T5stfb_FLIPFLOP(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun || !in) return Describe(cmd, 26, 2, false);
  bool x = B(db, op[0]);
  if (B(db, op[1])) {
    // The remembered input is cleared as well, so an input still TRUE when the reset ends counts
    // as a new edge and turns the output on.
    in[0] = in[1] = 0;
  } else {
    if (x && !in[0]) in[1] = !in[1];
    in[0] = x;
  }
  PutB(db, op[2], in[1]);
  return 0;
}

uint32_t T5stfb_CMP(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  // The block reports four instance bytes but works from its operands alone, so it needs no
  // instance pointer to run.
  if (cmd != kRun) return Describe(cmd, 13, 4, false);
  int32_t a = D(db, op[0]), b = D(db, op[1]);
  PutB(db, op[2], a < b);
  PutB(db, op[3], a == b);
  PutB(db, op[4], a > b);
  return 0;
}

// The eight outputs are written without consulting their lock bytes.
uint32_t T5stfb_UNPACK8(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd, 22, 0, true);
  uint8_t v = U8(db, op[0]);
  // Bit 0 goes to the first output: the value 5 sets the first and third outputs and clears the
  // others.
  for (int i = 0; i < 8; ++i) PutB(db, op[1 + i], (v >> i) & 1, true);
  return 0;
}

namespace {

enum AlarmState : uint8_t { kIdle = 0, kActive = 1, kAcked = 2 };

void alarmOutputs(uint8_t* db, uint8_t state, uint16_t active, uint16_t acked) {
  PutB(db, active, state == kActive);
  PutB(db, acked, state == kAcked);
}

}  // namespace

uint32_t T5stfb_ALARM_M(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun || !in) return Describe(cmd, 33, 1, false);
  bool x = B(db, op[0]), ack = B(db, op[1]), rst = B(db, op[2]);
  // At most one transition happens per run, so an acknowledge given in the run that raises the
  // alarm counts only if it is still TRUE on the next. The alarm stays active after its input
  // drops, and leaving the acknowledged state needs both a FALSE input and a reset.
  switch (in[0]) {
    case kIdle: if (x) in[0] = kActive; break;
    case kActive: if (ack) in[0] = kAcked; break;
    case kAcked: if (!x && rst) in[0] = kIdle; break;
    default: in[0] = kIdle; break;
  }
  alarmOutputs(db, in[0], op[3], op[4]);
  return 0;
}

uint32_t T5stfb_ALARM_A(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun || !in) return Describe(cmd, 34, 1, false);
  bool x = B(db, op[0]), ack = B(db, op[1]);
  switch (in[0]) {
    case kIdle: if (x) in[0] = kActive; break;
    // Acknowledging after the input has dropped returns directly to idle; otherwise the
    // acknowledged state lasts until the input drops.
    case kActive: if (ack) in[0] = x ? kAcked : kIdle; break;
    case kAcked: if (!x) in[0] = kIdle; break;
    // A state byte outside the enum falls back to idle, and the input is looked at again on the
    // next run.
    default: in[0] = kIdle; break;
  }
  alarmOutputs(db, in[0], op[2], op[3]);
  return 0;
}

// ---- IEC counters (level-counting, kept unregistered) ----

uint32_t T5stfb_CTU(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun || !in) return Describe(cmd, 6, 4, false);
  int32_t c = Field<int32_t>(in, 0), pv = D(db, op[2]);
  // Reset comes before counting. A count input held TRUE adds one per run up to PV: with PV 3 the
  // count goes 1, 2, 3 and stays. Lowering PV below the count leaves the count alone and the
  // output TRUE.
  if (B(db, op[1])) c = 0;
  else if (B(db, op[0]) && c < pv) ++c;
  SetField(in, 0, c);
  PutB(db, op[3], c >= pv);
  PutD(db, op[4], c);
  return 0;
}

uint32_t T5stfb_CTD(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun || !in) return Describe(cmd, 7, 4, false);
  int32_t c = Field<int32_t>(in, 0);
  // Load comes before counting and takes PV as it is; a negative PV therefore turns the output on
  // at once.
  if (B(db, op[1])) c = D(db, op[2]);
  else if (B(db, op[0]) && c > 0) --c;
  SetField(in, 0, c);
  PutB(db, op[3], c <= 0);
  PutD(db, op[4], c);
  return 0;
}

uint32_t T5stfb_CTUD(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun || !in) return Describe(cmd, 8, 4, false);
  int32_t c = Field<int32_t>(in, 0), pv = D(db, op[4]);
  bool cu = B(db, op[0]), cd = B(db, op[1]);
  // Reset beats load, and load beats counting. When both count inputs are TRUE only up is
  // considered; the test of cu in the down branch keeps the count from dropping once it has
  // reached PV.
  if (B(db, op[2])) c = 0;
  else if (B(db, op[3])) c = pv;
  else if (cu && c < pv) ++c;
  else if (cd && !cu && c > 0) --c;
  SetField(in, 0, c);
  PutB(db, op[5], c >= pv);
  PutB(db, op[6], c <= 0);
  PutD(db, op[7], c);
  return 0;
}
