// Bit logic: contacts, rung-stack combinations, coils, transition coils,
// screen requests, indexed and masked bits.
#include "ladder/lad_opcodes.h"
#include "ladder/ladder.h"

namespace {

constexpr uint32_t kPlainAreaBytes = 104448;  // bytes of words 0..52223

// Gives exactly 0 or 1, while contacts push 0xFF for true. Stack values therefore count as true
// when nonzero, and only a fresh result of this function may be compared with 1.
inline uint8_t notOf(uint8_t v) { return v ? 0 : 1; }

// ---- Stack-only operations ------------------------------------------------------

bool opNot(unsigned) {  // LOP_NOT
  *l_ptr = notOf(*l_ptr);
  return true;
}
bool opTrue(unsigned) {  // LOP_TRUE
  *l_ptr = 0xFF;
  return true;
}
bool opFalse(unsigned) {  // LOP_FALSE
  *l_ptr = 0;
  return true;
}
// When the stack operation returns false, Lad_Fail() runs and its value becomes the handler's
// result. The other handlers report bad operands or a short stack the same way.
bool opOr(unsigned) { return Lad_Or(l_ptr) || Lad_Fail(); }    // LOP_OR
bool opAnd(unsigned) { return Lad_And(l_ptr) || Lad_Fail(); }  // LOP_AND
bool opAndNot(unsigned) {  // LOP_AND_NOT
  if (!Lad_LHas(1)) return Lad_Fail();
  // The inverted top is also left in the slot being vacated, where opRepush can bring it back.
  // With 0xFF below and 0 on top, n is 1 and the 0xFF stays as the result.
  uint8_t n = notOf(*l_ptr);
  *l_ptr-- = n;
  if (n == 0) *l_ptr = 0;
  return true;
}
bool opOrNot(unsigned) {  // LOP_OR_NOT
  if (!Lad_LHas(1)) return Lad_Fail();
  uint8_t n = notOf(*l_ptr);
  *l_ptr-- = n;
  if (n == 1) *l_ptr = 1;
  return true;
}
bool opNand(unsigned) {  // LOP_NAND
  if (!Lad_LHas(1)) return Lad_Fail();
  // A false top clears the value below and a true top leaves it, so that slot holds the AND before
  // it is inverted.
  if (!l_ptr[0]) l_ptr[-1] = 0;
  l_ptr[-1] = notOf(l_ptr[-1]);
  --l_ptr;
  return true;
}
bool opNor(unsigned) {  // LOP_NOR
  if (!Lad_LHas(1)) return Lad_Fail();
  if (l_ptr[0]) l_ptr[-1] = 1;
  l_ptr[-1] = notOf(l_ptr[-1]);
  --l_ptr;
  return true;
}
bool opOrSeries(unsigned) {  // LOP_OR_SERIES: c = c OR (a AND b)
  if (!Lad_LHas(2)) return Lad_Fail();
  // From the top down the slots hold a, b and c. The a AND b result stays in the slot just above
  // the new top, so a following opRepush finds it there.
  if (!l_ptr[0]) {
    l_ptr[-1] = 0;
    l_ptr -= 2;
  } else {
    l_ptr -= 2;
    if (l_ptr[1]) *l_ptr = 1;
  }
  return true;
}
bool opAndParallel(unsigned) {  // LOP_AND_PARALLEL: c = c AND (a OR b)
  if (!Lad_LHas(2)) return Lad_Fail();
  // With a false, b alone decides and already equals a OR b. With a true, the OR is true, so c
  // stands and 1 is stored in b's slot for opRepush.
  if (!l_ptr[0]) {
    l_ptr -= 2;
    if (!l_ptr[1]) *l_ptr = 0;
  } else {
    l_ptr[-1] = 1;
    l_ptr -= 2;
  }
  return true;
}
bool opPop(unsigned) {  // LOP_POP
  if (!Lad_LHas(1)) return Lad_Fail();
  // Only the pointer moves; the value stays in its slot until something overwrites it.
  --l_ptr;
  return true;
}
bool opRepush(unsigned) {  // LOP_REPUSH
  // The pointer may end on the last slot but not beyond it. No value is written: the slot's old
  // content becomes the top again.
  if (l_ptr >= &l_stack[LAD_LSTACK - 1]) return Lad_Fail();
  ++l_ptr;
  return true;
}

// ---- Contacts and coils ------------------------------------------------------------

bool opContact(unsigned) {  // LOP_CONTACT
  uint32_t bit;
  if (!Lad_BitOp(&lad_pc, &bit)) return Lad_Fail();
  return Lad_LPush(Lad_GetBit(bit) ? 0xFF : 0) || Lad_Fail();
}

// Decodes a coil's bit and pops the rung value.
bool coil(uint32_t* bit, bool* r) {
  // The operand is decoded and the stack depth checked before the pop, so a failure leaves the
  // rung value in place. Callers must call Lad_Fail() themselves.
  if (!Lad_BitOp(&lad_pc, bit) || !Lad_LHas(1)) return false;
  *r = *l_ptr-- != 0;
  return true;
}

bool opCoil(unsigned op) {  // LOP_COIL, LOP_COIL_SET, LOP_COIL_RESET, LOP_COIL_NEGATED
  uint32_t bit;
  bool r;
  if (!coil(&bit, &r)) return Lad_Fail();
  switch (op) {
    case LOP_COIL: Lad_PutBit(bit, r); break;
    case LOP_COIL_NEGATED: Lad_PutBit(bit, !r); break;
    default:  // LOP_COIL_SET sets, LOP_COIL_RESET resets, on a true rung only
      if (r) Lad_PutBit(bit, op == LOP_COIL_SET);
  }
  return true;
}

// Transition memory: the same bit of old_reg.
uint8_t* memBytes() { return reinterpret_cast<uint8_t*>(old_reg); }

bool opPosTransition(unsigned) {  // LOP_COIL_POS_EDGE
  uint32_t bit;
  bool r;
  if (!coil(&bit, &r)) return Lad_Fail();
  if (r) {
    // The coil must be written from the memory bit before that bit is set, or the rising edge
    // would be lost. From clear memory, rungs 0, 1, 1, 0 give coil values 0, 1, 0, 0.
    Lad_PutBit(bit, !Lad_BitOf(memBytes(), bit));
    Lad_PutBitOf(memBytes(), bit, true);
  } else {
    Lad_PutBitOf(memBytes(), bit, false);
    Lad_PutBit(bit, false);
  }
  return true;
}

bool opNegTransition(unsigned) {  // LOP_COIL_NEG_EDGE
  uint32_t bit;
  bool r;
  if (!coil(&bit, &r)) return Lad_Fail();
  if (r) {
    Lad_PutBitOf(memBytes(), bit, true);
    Lad_PutBit(bit, false);
  } else {
    // The memory bit is still set only if the rung was true at the previous run, so it must be
    // read before it is cleared. Rungs 0, 1, 1, 0 give 0, 0, 0, 1.
    Lad_PutBit(bit, Lad_BitOf(memBytes(), bit));
    Lad_PutBitOf(memBytes(), bit, false);
  }
  return true;
}

// ---- Screen instructions --------------------------------------------------------------

bool opAlarmScreen(unsigned) {  // LOP_ALARM_SCREEN
  uint16_t n;
  if (!Lad_Token(&lad_pc, &n) || !Lad_LHas(1)) return Lad_Fail();
  // The rung is popped either way, but a false one leaves an earlier request standing.
  if (*l_ptr--) alarm_screen_req = n;
  return true;
}

bool opScreenTest(unsigned) {  // LOP_SCREEN_TEST
  uint16_t n;
  if (!Lad_Token(&lad_pc, &n)) return Lad_Fail();
  bool on;
  // A nonzero system screen register makes every test false. Otherwise a pending alarm request is
  // compared alone, and the two registers count only while the request is 0xFFFF. They hold the
  // number plus one: 5 matches operand 4, and 0 wraps to 0xFFFF.
  if (SysReg(SR_SYSTEM_SCREEN) != 0) on = false;
  else if (alarm_screen_req == 0xFFFF)
    on = static_cast<uint16_t>(SysReg(SR_ALARM_SCREEN) - 1u) == n || static_cast<uint16_t>(SysReg(SR_USER_SCREEN) - 1u) == n;
  else on = alarm_screen_req == n;
  return Lad_LPush(on ? 0xFF : 0) || Lad_Fail();
}

bool opScreenChange(unsigned) {  // LOP_SCREEN_CHANGE
  uint16_t n;
  if (!Lad_Token(&lad_pc, &n) || !Lad_LHas(1)) return Lad_Fail();
  if (*l_ptr--) screen_change_req = n;
  return true;
}

// ---- Indexed and masked bits ----------------------------------------------------------

bool opIndexedContact(unsigned) {  // LOP_INDEXED_CONTACT
  uint16_t base;
  uint32_t x;
  if (!Lad_Token(&lad_pc, &base) || !Lad_IndexOp(&lad_pc, 1, &x)) return Lad_Fail();
  const uint32_t i = plc_reg[x];
  bool on = false;
  // A base below 1,024 reaches the register file once the index takes it there.
  const int64_t bit = static_cast<int64_t>(base) - 1024 + i - 1;
  // The index counts from 1, and index 0 reads as off. Base 1000 with index 30 gives bit 5, while
  // index 10 gives -15, which the signed type lets this test reject.
  if (i != 0 && bit >= 0 && bit / 8 < kPlainAreaBytes) on = Lad_GetBit(static_cast<uint32_t>(bit));
  return Lad_LPush(on ? 0xFF : 0) || Lad_Fail();
}

bool opIndexedCoil(unsigned) {  // LOP_INDEXED_COIL
  uint16_t base;
  uint32_t x;
  if (!Lad_Token(&lad_pc, &base) || !Lad_IndexOp(&lad_pc, 1, &x) || !Lad_LHas(1)) return Lad_Fail();
  uint32_t i = plc_reg[x];
  uint8_t v = *l_ptr--;
  // Index 0 writes nothing, though the rung is already popped. Otherwise a false rung writes 0, as
  // a plain coil does. The address keeps the 1,024 offset that opIndexedContact subtracts.
  if (i != 0) {
    uint8_t one = v ? 1 : 0;
    PlcReg_Set(static_cast<PlcRegAddr>(base) + i - 1u, &one, 1);
  }
  return true;
}

bool opMaskTest16(unsigned) {  // LOP_MASK_TEST16
  uint32_t t, m;
  if (!Lad_WordOp(&lad_pc, 1, &t) || !Lad_IndexOp(&lad_pc, 1, &m)) return Lad_Fail();
  return Lad_LPush((plc_reg[t] & plc_reg[m]) ? 0xFF : 0) || Lad_Fail();
}

bool opMaskTest32(unsigned) {  // LOP_MASK_TEST32
  uint32_t t, m;
  if (!Lad_WordOp(&lad_pc, 2, &t) || !Lad_IndexOp(&lad_pc, 2, &m)) return Lad_Fail();
  // True when any masked bit is set in either word; the masked bits need not all be set.
  bool on = (plc_reg[t] & plc_reg[m]) || (plc_reg[t + 1] & plc_reg[m + 1]);
  return Lad_LPush(on ? 0xFF : 0) || Lad_Fail();
}

bool opMaskCoil(unsigned op) {  // LOP_MASK_COIL16, LOP_MASK_COIL32
  uint32_t n = op == LOP_MASK_COIL16 ? 1 : 2;
  uint32_t t, m;
  if (!Lad_WordOp(&lad_pc, n, &t) || !Lad_IndexOp(&lad_pc, n, &m) || !Lad_LHas(1)) return Lad_Fail();
  bool r = *l_ptr-- != 0;
  for (uint32_t k = 0; k < n; ++k) {
    uint16_t mask = plc_reg[m + k];
    // Bits outside the mask keep their value. With target 0x00F0 and mask 0x0011, a true rung
    // gives 0x00F1 and a false one 0x00E0.
    if (r) plc_reg[t + k] |= mask;
    else plc_reg[t + k] &= static_cast<uint16_t>(~mask);
  }
  return true;
}

}  // namespace

// The table is indexed by opcode, so it must reach the highest one used here; other entries are
// left alone. Opcodes sharing a handler are told apart by the opcode passed to it.
void LadBits_Register(LadOpFn* t) {
  t[LOP_CONTACT] = opContact;
  t[LOP_NOT] = opNot;
  t[LOP_TRUE] = opTrue;
  t[LOP_FALSE] = opFalse;
  t[LOP_OR] = opOr;
  t[LOP_AND] = opAnd;
  t[LOP_COIL] = opCoil;
  t[LOP_ALARM_SCREEN] = opAlarmScreen;
  t[LOP_SCREEN_TEST] = opScreenTest;
  t[LOP_SCREEN_CHANGE] = opScreenChange;
  t[LOP_COIL_POS_EDGE] = opPosTransition;
  t[LOP_COIL_NEG_EDGE] = opNegTransition;
  t[LOP_COIL_SET] = t[LOP_COIL_RESET] = t[LOP_COIL_NEGATED] = opCoil;
  t[LOP_POP] = opPop;
  t[LOP_REPUSH] = opRepush;
  t[LOP_AND_NOT] = opAndNot;
  t[LOP_OR_NOT] = opOrNot;
  t[LOP_NAND] = opNand;
  t[LOP_NOR] = opNor;
  t[LOP_OR_SERIES] = opOrSeries;
  t[LOP_AND_PARALLEL] = opAndParallel;
  t[LOP_INDEXED_CONTACT] = opIndexedContact;
  t[LOP_INDEXED_COIL] = opIndexedCoil;
  t[LOP_MASK_TEST16] = opMaskTest16;
  t[LOP_MASK_TEST32] = opMaskTest32;
  t[LOP_MASK_COIL16] = opMaskCoil;
  t[LOP_MASK_COIL32] = opMaskCoil;
}
