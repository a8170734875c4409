// Alarm list and sequence step instructions. The alarm list keeps its cursor
// and input edges in `alarm_status` and everything else in registers; the
// step pair keeps a state word and a millisecond timer per step.
#include "ladder/lad_opcodes.h"
#include "ladder/ladder.h"

uint16_t alarm_status;
int16_t tmp_i;

namespace {

// Alarm word bits.
constexpr uint16_t kCountMask = 0x00FF;
constexpr uint16_t kCondition = 0x0100;
constexpr uint16_t kActive = 0x0200;
constexpr uint16_t kAcked = 0x0400;
constexpr uint16_t kSomeUnacked = 0x4000;  // word of alarm 0 only
constexpr uint16_t kSomeActive = 0x8000;   // word of alarm 0 only

// alarm_status bits.
constexpr uint16_t kCursorMask = 0x01FF;
constexpr uint16_t kCursorNone = 0x01FF;
constexpr uint16_t kEdgeNext = 0x0200;
constexpr uint16_t kEdgePrev = 0x0400;
constexpr uint16_t kEdgeRemove = 0x0800;
constexpr uint16_t kEdgeAck = 0x1000;
constexpr uint16_t kEdgeBits = 0x7E00;  // bits 9-14 carried over
constexpr uint16_t kCursorValid = 0x8000;


// Step states.
constexpr uint16_t kStepActive = 1;
constexpr uint16_t kStepEnter = 2;
constexpr uint16_t kStepLeave = 3;

// Operand of the alarm list's tables: the bit-operand form, taken as a word.
bool tableWord(uint32_t* word) {
  PlcRegAddr a;
  if (RegTokLen_16b) {
    uint16_t w;
    if (!Lad_Token(&lad_pc, &w)) return false;
    a = w;
  } else {
    uint32_t d;
    if (!Lad_Dword(&lad_pc, &d)) return false;
    a = Lad_Remap(d);
  }
  return Lad_WordAt(a, 1, word);
}

// Index of the first active alarm, or -1.
int firstActive(uint32_t a, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k)
    if (plc_reg[a + k] & kActive) return static_cast<int>(k);
  return -1;
}

bool opAlarmList(unsigned) {  // LOP_ALARM_LIST
  uint16_t n, base, mode;
  uint32_t a, b, inNext, inPrev, inRemove, inAck;
  if (!Lad_Token(&lad_pc, &n) || !Lad_Token(&lad_pc, &base) || !Lad_Token(&lad_pc, &mode) || !tableWord(&a) ||
      !tableWord(&b) || !Lad_BitOp(&lad_pc, &inNext) || !Lad_BitOp(&lad_pc, &inPrev) ||
      !Lad_BitOp(&lad_pc, &inRemove) || !Lad_BitOp(&lad_pc, &inAck))
    return Lad_Fail();
  uint32_t stamp = (mode & 0xFFu) == 0 ? 0 : (mode & 0xFFu) == 1 ? 6 : 12;
  // Tables that would leave the register file: nothing is touched.
  if (a + n > PLC_REG_WORDS || 2ull * b + static_cast<uint64_t>(stamp) * n > PLC_REG_BYTES) {
    Lad_ClearFlag();
    return true;
  }
  uint16_t* w = &plc_reg[a];
  // Screen number of alarm k (the cursor), and back.
  auto screenOf = [base](int k) { return static_cast<int32_t>(base) - 1 + k; };
  auto alarmOf = [base](int32_t c) { return c - static_cast<int32_t>(base) + 1; };

  if (!*l_ptr) {
    alarm_status &= static_cast<uint16_t>(~kCursorValid);
  } else {
    bool next = Lad_GetBit(inNext), prev = Lad_GetBit(inPrev), remove = Lad_GetBit(inRemove),
         ack = Lad_GetBit(inAck);
    int32_t c = alarm_status & kCursorMask;
    bool selected = true;
    // A cursor left by another alarm list (its alarm outside this one) is
    // as good as none.
    bool reselect = !(alarm_status & kCursorValid) || c == kCursorNone || alarmOf(c) < 0 || alarmOf(c) >= n;
    if (reselect) {
      int k = firstActive(a, n);
      if (k < 0) {
        alarm_screen_req = 0xFFFF;
        selected = false;
      } else {
        c = screenOf(k);
      }
    }
    if (selected) {
      int32_t i = alarmOf(c);
      if (next && !(alarm_status & kEdgeNext)) {
        for (int32_t k = i + 1; k < n; ++k)
          if (w[k] & kActive) {
            c = screenOf(k);
            break;
          }
        alarm_status |= kEdgeNext;
      }
      if (prev && !(alarm_status & kEdgePrev)) {
        if (i - 1 >= 0)
          for (tmp_i = static_cast<int16_t>(i - 1); tmp_i >= 0; --tmp_i)
            if (w[tmp_i] & kActive) {
              c = screenOf(tmp_i);
              break;
            }
        alarm_status |= kEdgePrev;
      }
      if (ack && !(alarm_status & kEdgeAck)) {
        w[alarmOf(c)] |= kAcked;
        alarm_status |= kEdgeAck;
      }
      uint16_t& shown = w[alarmOf(c)];
      if (!(shown & kActive) || (remove && !(alarm_status & kEdgeRemove) && (shown & kAcked))) {
        shown &= static_cast<uint16_t>(~(kActive | kAcked));
        int k = firstActive(a, n);
        c = k < 0 ? 0xFFFF : screenOf(k);
        alarm_status |= kEdgeRemove;
      }
      // Screen numbers beyond the 9-bit cursor count as none.
      bool none = c < 0 || c >= kCursorNone;
      alarm_status = static_cast<uint16_t>((none ? 0xFFFFu : static_cast<uint32_t>(c)) |
                                           (alarm_status & kEdgeBits) | kCursorValid);
      alarm_screen_req = none ? 0xFFFF : static_cast<uint16_t>(c);
    }
    if (!next) alarm_status &= static_cast<uint16_t>(~kEdgeNext);
    if (!prev) alarm_status &= static_cast<uint16_t>(~kEdgePrev);
    if (!remove) alarm_status &= static_cast<uint16_t>(~kEdgeRemove);
    if (!ack) alarm_status &= static_cast<uint16_t>(~kEdgeAck);
  }

  if (n == 0) return true;
  w[0] &= static_cast<uint16_t>(~(kSomeUnacked | kSomeActive));
  const uint8_t* clock = reinterpret_cast<const uint8_t*>(&SysReg(SR_CLOCK));
  for (uint32_t k = 0; k < n; ++k) {
    if (w[k] & kActive) {
      w[0] |= kSomeActive;
      if (!(w[k] & kAcked)) w[0] |= kSomeUnacked;
    }
    if ((w[k] & kCondition) && !(w[k] & kActive)) {
      uint8_t* to = PlcRegBytes() + 2u * b + stamp * k;
      for (uint32_t j = 0; j < stamp; ++j) to[j] = clock[j];
      if ((w[k] & kCountMask) != kCountMask) ++w[k];
    }
    if (w[k] & kCondition) w[k] |= kActive;
  }
  return true;
}

bool opStepActive(unsigned) {  // LOP_STEP_ACTIVE
  uint32_t s;
  if (!Lad_WordOp(&lad_pc, 1, &s)) return Lad_Fail();
  return Lad_LPush(plc_reg[s] == kStepActive ? 1 : 0) || Lad_Fail();
}

bool opStepBranch(unsigned) {  // LOP_STEP_BRANCH
  uint32_t s, o[4];
  if (!Lad_WordOp(&lad_pc, 3, &s)) return Lad_Fail();
  for (uint32_t& x : o)
    if (!Lad_Dword(&lad_pc, &x)) return Lad_Fail();
  // Each offset counts from the position just after its own dword.
  int64_t p = lad_pc - lad_start;
  int64_t target;
  switch (plc_reg[s]) {
    case kStepLeave:
      plc_reg[s] = 0;
      target = p - 2 + static_cast<int32_t>(o[2]);
      break;
    case kStepEnter:
      plc_reg[s] = kStepActive;
      Lad_PutU32(s + 1, 0);
      target = p - 6 + static_cast<int32_t>(o[0]);
      break;
    case kStepActive:
      Lad_PutU32(s + 1, Lad_GetU32(s + 1) + static_cast<uint32_t>(local_scan_time));
      target = p - 4 + static_cast<int32_t>(o[1]);
      break;
    default:
      target = p + static_cast<int32_t>(o[3]);
  }
  if (target < 0 || target > lad_end - lad_start) return Lad_FailAt(lad_pc);
  lad_pc = lad_start + target;
  return true;
}

}  // namespace

void LadAlarm_Register(LadOpFn* t) {
  t[LOP_ALARM_LIST] = opAlarmList;
  t[LOP_STEP_ACTIVE] = opStepActive;
  t[LOP_STEP_BRANCH] = opStepBranch;
}
