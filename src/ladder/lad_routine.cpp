// Instructions the interpreter executes with the help of one routine: clock
// set and network ID (sun position: lad_sunpos.cpp).
#include "comm/net_start.h"
#include "core/services/rtc.h"
#include "ladder/lad_opcodes.h"
#include "ladder/ladder.h"

namespace {

constexpr uint32_t kClockRecordBytes = 14;  // seven words: second .. weekday

// Clock record from 14 register-file bytes (each word low byte first).
RtcRecord clockRecord(const uint8_t* p) {
  uint16_t v[7];
  for (int k = 0; k < 7; ++k) v[k] = static_cast<uint16_t>(p[2 * k] | p[2 * k + 1] << 8);
  return RtcRecord{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
}

// LOP_CLOCK_SET: seven registers; LOP_CLOCK_SET_PTR: a register pair holding their byte offset. With a
// true rung the clock is set (the weekday is computed) and the rung becomes
// the result; an invalid record gives false.
bool opClockSet(unsigned) {
  uint32_t w, at;
  bool direct = lad_op[-1] == LOP_CLOCK_SET;
  if (!Lad_WordOp(&lad_pc, direct ? 7 : 2, &w)) return Lad_Fail();
  if (!*l_ptr) return true;
  if (direct) at = 2 * w;
  else if (!Lad_PtrRoom(w, kClockRecordBytes, &at)) {
    Lad_ClearFlag();
    return true;
  }
  RtcRecord r = clockRecord(PlcRegBytes() + at);
  *l_ptr = RtcSet(&r) ? 1 : 0;
  return true;
}

constexpr uint32_t kNetIdMax = 128;  // IDs 1 .. 128 - system register 61

// LOP_NETWORK_ID: N is the ID itself up to 1,024, else the address of a register holding it.
bool opNetworkId(unsigned) {
  uint32_t n;
  uint16_t t;
  if (RegTokLen_16b) {
    if (!Lad_Token(&lad_pc, &t)) return Lad_Fail();
    n = t;
  } else if (!Lad_Dword(&lad_pc, &n)) {
    return Lad_Fail();
  }
  if (!*l_ptr) return true;
  uint16_t id = static_cast<uint16_t>(n);
  if (n > 1024 && !PlcReg_Get(&id, n, 16)) {
    Lad_ClearFlag();
    return true;
  }
  uint32_t count = SysReg(SR_NET_ID_COUNT);
  if (id < 1 || count >= kNetIdMax || id > kNetIdMax - count) {
    Lad_ClearFlag();
    return true;
  }
  *l_ptr = 1;
  if (id != SysReg(SR_NET_ID)) {
    SysReg(SR_NET_ID) = id;
    Plc_NetInit();
    // A node number in range now, as a write of system register 29 reports.
    SysReg(SR_STATUS) &= static_cast<uint16_t>(~PLC_ST_NET_ID_RANGE);
  }
  return true;
}

}  // namespace

void LadRoutine_Register(LadOpFn* t) {
  t[LOP_CLOCK_SET] = t[LOP_CLOCK_SET_PTR] = opClockSet;
  t[LOP_NETWORK_ID] = opNetworkId;
}
