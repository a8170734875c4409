// Runs one scan on the decoded ladder form: direct dispatch from record to
// record, the stack tops in locals. A record that meets a condition it does
// not handle itself (a stack at its limit, a call too deep) hands its
// instructions to the interpreter before it has changed anything, so the
// interpreter's checks and error positions apply unchanged.
#include "ladder/lad_math.h"
#include "ladder/lad_ovf.h"
#include "ladder/lad_records.h"
#include "ladder/ladder.h"

namespace {

inline uint8_t contactValue(const uint8_t* bytes, uint32_t bit) {
  return static_cast<uint8_t>(-((bytes[bit >> 3] >> (bit & 7)) & 1u));
}

inline uint32_t word32(const uint16_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 16; }
inline void put32(uint16_t* p, uint32_t v) {
  p[0] = static_cast<uint16_t>(v);
  p[1] = static_cast<uint16_t>(v >> 16);
}

}  // namespace

void LadExec_Run(const LadForm& form, uint32_t* lost) {
  static const void* const kLabels[LK_COUNT] = {
#define LAD_KIND_LABEL(name) &&L_##name,
      LAD_RECORD_KINDS(LAD_KIND_LABEL)
#undef LAD_KIND_LABEL
  };
  const uint64_t* const arena = form.arena;
  const uint32_t* const map = form.map;
  const LadderPos start = lad_start;
  const LadOpFn* const fn = Lad_Handlers();
  uint8_t* const bytes = PlcRegBytes();
  uint8_t* const lTop = &l_stack[LAD_LSTACK - 1];
  uint16_t* const wEnd = &w_stack[LAD_WSTACK];
  uint8_t* lp = l_ptr;
  uint16_t* wp = w_ptr;
  const uint64_t* r = arena + map[0];
  LadderPos pc;

#define REC(T) (reinterpret_cast<const T*>(r))
#define DISPATCH() goto* kLabels[REC(LadRec)->kind]
#define NEXT(T)             \
  do {                      \
    r += LadUnits<T>();     \
    DISPATCH();             \
  } while (0)
#define SLOW() goto slow
// Continues at the record the map names for word `at` of the program.
#define CONTINUE_AT(at)                 \
  do {                                  \
    uint32_t unit_ = map[(at)];         \
    if (unit_ == LAD_NO_RECORD) {       \
      pc = start + (at);                \
      ++*lost;                          \
      goto interpret;                   \
    }                                   \
    r = arena + unit_;                  \
    DISPATCH();                         \
  } while (0)

  DISPATCH();

slow:
  pc = start + REC(LadRec)->pos;
interpret:
  l_ptr = lp;
  w_ptr = wp;
  if (!Lad_Interpret(&pc, map)) return;
  lp = l_ptr;
  wp = w_ptr;
  r = arena + map[pc - start];
  DISPATCH();

L_Slow:
  SLOW();

L_Generic: {
  pc = start + REC(LadRec)->pos;
  const unsigned tok = *pc++;
  lad_pc = pc;
  lad_op = pc;
  l_ptr = lp;
  w_ptr = wp;
  if (!fn[tok](tok)) return;
  lp = l_ptr;
  wp = w_ptr;
  const LadRec* next = reinterpret_cast<const LadRec*>(r + LadUnits<LadRec>());
  if (lad_pc == start + next->pos) {
    r += LadUnits<LadRec>();
    DISPATCH();
  }
  CONTINUE_AT(static_cast<uint32_t>(lad_pc - start));
}

L_Finish:
  lad_result = static_cast<int32_t>(REC(LadRec)->pos);
  l_ptr = lp;
  w_ptr = wp;
  return;

L_Goto:
  r = arena + REC(RecGoto)->target;
  DISPATCH();

// ---- Bit logic ------------------------------------------------------------------

L_Contact:
  if (lp >= lTop) SLOW();
  *++lp = contactValue(bytes, REC(LadRec)->arg);
  NEXT(LadRec);

L_AndContact: {
  if (lp >= lTop) SLOW();
  uint8_t v = contactValue(bytes, REC(LadRec)->arg);
  lp[1] = v;
  *lp &= v;  // v is 0 or 0xFF
  NEXT(LadRec);
}

L_OrContact: {
  if (lp >= lTop) SLOW();
  uint8_t v = contactValue(bytes, REC(LadRec)->arg);
  lp[1] = v;
  *lp |= v;
  NEXT(LadRec);
}

L_Block: {
  // n contacts pushed, then each operation joins the top two: slot k ends
  // as contact k joined with everything above it.
  const uint32_t n = REC(LadRec)->arg;
  if (static_cast<uint32_t>(lTop - lp) < n) SLOW();
  const uint16_t* bits = LadBlockBits(REC(RecBlock));
  const uint32_t ors = REC(RecBlock)->ors;
  uint8_t acc = contactValue(bytes, bits[n - 1]);
  lp[n] = acc;
  for (uint32_t k = n - 1; k-- > 0;) {
    uint8_t v = contactValue(bytes, bits[k]);
    acc = ((ors >> k) & 1u) ? static_cast<uint8_t>(v | acc) : static_cast<uint8_t>(v & acc);
    lp[k + 1] = acc;
  }
  ++lp;
  r += LadBlockUnits(n);
  DISPATCH();
}

L_And:
  if (lp == l_stack) SLOW();
  if (!*lp--) *lp = 0;
  NEXT(LadRec);

L_Or:
  if (lp == l_stack) SLOW();
  if (*lp--) *lp = 0xFF;
  NEXT(LadRec);

L_Not:
  *lp = *lp ? 0 : 1;
  NEXT(LadRec);

L_True:
  *lp = 0xFF;
  NEXT(LadRec);

L_False:
  *lp = 0;
  NEXT(LadRec);

L_Pop:
  if (lp == l_stack) SLOW();
  --lp;
  NEXT(LadRec);

L_Repush:
  if (lp >= lTop) SLOW();
  ++lp;
  NEXT(LadRec);

// ---- Coils ------------------------------------------------------------------------

L_Out:
  if (lp == l_stack) SLOW();
  Lad_PutBitOf(bytes, REC(RecBit)->bit, *lp-- != 0);
  NEXT(RecBit);

L_OutNot:
  if (lp == l_stack) SLOW();
  Lad_PutBitOf(bytes, REC(RecBit)->bit, *lp-- == 0);
  NEXT(RecBit);

L_Set:
  if (lp == l_stack) SLOW();
  if (*lp--) Lad_PutBitOf(bytes, REC(RecBit)->bit, true);
  NEXT(RecBit);

L_Reset:
  if (lp == l_stack) SLOW();
  if (*lp--) Lad_PutBitOf(bytes, REC(RecBit)->bit, false);
  NEXT(RecBit);

L_PosTrans: {
  if (lp == l_stack) SLOW();
  const uint32_t bit = REC(RecBit)->bit;
  uint8_t* mem = reinterpret_cast<uint8_t*>(old_reg);
  if (*lp--) {
    Lad_PutBitOf(bytes, bit, !Lad_BitOf(mem, bit));
    Lad_PutBitOf(mem, bit, true);
  } else {
    Lad_PutBitOf(mem, bit, false);
    Lad_PutBitOf(bytes, bit, false);
  }
  NEXT(RecBit);
}

L_NegTrans: {
  if (lp == l_stack) SLOW();
  const uint32_t bit = REC(RecBit)->bit;
  uint8_t* mem = reinterpret_cast<uint8_t*>(old_reg);
  if (*lp--) {
    Lad_PutBitOf(mem, bit, true);
    Lad_PutBitOf(bytes, bit, false);
  } else {
    Lad_PutBitOf(bytes, bit, Lad_BitOf(mem, bit));
    Lad_PutBitOf(mem, bit, false);
  }
  NEXT(RecBit);
}

// ---- Word stack and moves -----------------------------------------------------------

L_LoadW:
  if (wp >= wEnd) SLOW();
  *wp++ = plc_reg[REC(LadRec)->arg];
  NEXT(LadRec);

L_LoadI:
  if (wp >= wEnd) SLOW();
  *wp++ = REC(LadRec)->arg;
  NEXT(LadRec);

L_StoreW:
  if (wp == w_stack) SLOW();
  plc_reg[REC(LadRec)->arg] = *--wp;
  NEXT(LadRec);

L_LoadD:
  if (wEnd - wp < 2) SLOW();
  wp[0] = plc_reg[REC(LadRec)->arg];
  wp[1] = plc_reg[REC(LadRec)->arg + 1];
  wp += 2;
  NEXT(LadRec);

L_StoreD:
  if (wp - w_stack < 2) SLOW();
  wp -= 2;
  plc_reg[REC(LadRec)->arg] = wp[0];
  plc_reg[REC(LadRec)->arg + 1] = wp[1];
  NEXT(LadRec);

L_LoadDI:
  if (wEnd - wp < 2) SLOW();
  put32(wp, REC(RecValue)->value);
  wp += 2;
  NEXT(RecValue);

L_Move:
  plc_reg[REC(LadRec)->arg] = plc_reg[REC(RecValue)->value];
  NEXT(RecValue);

L_MoveI:
  plc_reg[REC(LadRec)->arg] = static_cast<uint16_t>(REC(RecValue)->value);
  NEXT(RecValue);

// ---- Jumps, calls and returns ---------------------------------------------------------

L_Jump:
  if (lp == l_stack) SLOW();
  if (*lp--) CONTINUE_AT(REC(RecJump)->target);
  NEXT(RecJump);

L_Call:
  if (lp == l_stack || (*lp && call_stack_index >= LAD_CALLS)) SLOW();
  if (*lp--) {
    call_stack[call_stack_index++] = start + REC(RecJump)->after;
    CONTINUE_AT(REC(RecJump)->target);
  }
  NEXT(RecJump);

L_SkipFalse:
  if (*lp) NEXT(RecJump);
  CONTINUE_AT(REC(RecJump)->target);

L_Return:
  if (lp == l_stack || (*lp && call_stack_index <= 0)) SLOW();
  if (*lp--) {
    const uint32_t back = static_cast<uint32_t>(call_stack[--call_stack_index] - start);
    CONTINUE_AT(back);
  }
  NEXT(LadRec);

// ---- Timers and counters ----------------------------------------------------------------

L_Timer:
  *lp = Lad_TimerRun(REC(RecTimer)->ops, *lp, time_frt_100us);
  NEXT(RecTimer);

L_Counter:
  *lp = Lad_CounterRun(REC(RecCounter)->ops, *lp);
  NEXT(RecCounter);

// ---- Fused word operations --------------------------------------------------------------
// The stack words end as the instructions leave them: the result (or the
// first operand of a comparison) at the old top, the second operand above it.

#define BIN16(name, ...)                                  \
  L_##name: {                                             \
    if (wEnd - wp < 2) SLOW();                            \
    const RecBin* b_ = REC(RecBin);                       \
    const uint16_t x = *b_->a, y = *b_->b;                \
    uint16_t res;                                         \
    __VA_ARGS__;                                          \
    wp[0] = res;                                          \
    wp[1] = y;                                            \
    *b_->dst = res;                                       \
    wp += b_->h.arg;                                      \
    NEXT(RecBin);                                         \
  }
#define ARITH16(name, op)                                          \
  BIN16(name, {                                                    \
    int32_t s_ = static_cast<int16_t>(x) op static_cast<int16_t>(y); \
    if (s_ < -32768 || s_ > 32767) *lp = 0;                        \
    res = static_cast<uint16_t>(s_);                               \
  })
  ARITH16(Add16, +)
  ARITH16(Sub16, -)
  ARITH16(Mul16, *)
  BIN16(And16, res = static_cast<uint16_t>(x & y))
  BIN16(Or16, res = static_cast<uint16_t>(x | y))
  BIN16(Xor16, res = static_cast<uint16_t>(x ^ y))

#define BIN32(name, ...)                                  \
  L_##name: {                                             \
    if (wEnd - wp < 4) SLOW();                            \
    const RecBin* b_ = REC(RecBin);                       \
    const uint32_t x = word32(b_->a), y = word32(b_->b);  \
    uint32_t res;                                         \
    __VA_ARGS__;                                          \
    put32(wp, res);                                       \
    put32(wp + 2, y);                                     \
    put32(b_->dst, res);                                  \
    wp += 2 * b_->h.arg;                                  \
    NEXT(RecBin);                                         \
  }
#define OVF32(name, fnName)                                                         \
  BIN32(name, {                                                                     \
    int32_t s_;                                                                     \
    if (fnName(&s_, static_cast<int32_t>(x), static_cast<int32_t>(y))) *lp = 0;     \
    res = static_cast<uint32_t>(s_);                                                \
  })
  OVF32(Add32, LH_AddInt32)
  OVF32(Sub32, LH_SubInt32)
  BIN32(And32, res = x & y)
  BIN32(Or32, res = x | y)
  BIN32(Xor32, res = x ^ y)
#define REAL32(name, op)                                                          \
  BIN32(name, {                                                                   \
    const float fa_ = LadReal_FromBits(x), fb_ = LadReal_FromBits(y);             \
    const float f_ = fa_ op fb_;                                                  \
    if (!LadReal_Valid(fa_) || !LadReal_Valid(fb_) || !LadReal_Valid(f_)) *lp = 0; \
    res = LadReal_Bits(f_);                                                       \
  })
  REAL32(AddReal, +)
  REAL32(SubReal, -)
  REAL32(MulReal, *)

// Comparisons of 16-bit words write the flag; wider ones only clear it.
#define CMP16(name, type, op)                                          \
  L_##name: {                                                          \
    if (wEnd - wp < 2) SLOW();                                         \
    const RecBin* b_ = REC(RecBin);                                    \
    const uint16_t x = *b_->a, y = *b_->b;                             \
    wp[0] = x;                                                         \
    wp[1] = y;                                                         \
    *lp = static_cast<type>(x) op static_cast<type>(y) ? 1 : 0;        \
    NEXT(RecBin);                                                      \
  }
  CMP16(EqS16, int16_t, ==)
  CMP16(NeS16, int16_t, !=)
  CMP16(LtS16, int16_t, <)
  CMP16(GtS16, int16_t, >)
  CMP16(LeS16, int16_t, <=)
  CMP16(GeS16, int16_t, >=)
  CMP16(GtU16, uint16_t, >)
  CMP16(GeU16, uint16_t, >=)

#define CMP32(name, ...)                                               \
  L_##name: {                                                          \
    if (wEnd - wp < 4) SLOW();                                         \
    const RecBin* b_ = REC(RecBin);                                    \
    const uint32_t x = word32(b_->a), y = word32(b_->b);               \
    put32(wp, x);                                                      \
    put32(wp + 2, y);                                                  \
    if (!(__VA_ARGS__)) *lp = 0;                                       \
    NEXT(RecBin);                                                      \
  }
#define SIGNED32(op) static_cast<int32_t>(x) op static_cast<int32_t>(y)
#define REALS(op) LadReal_FromBits(x) op LadReal_FromBits(y)
  CMP32(EqS32, SIGNED32(==))
  CMP32(NeS32, SIGNED32(!=))
  CMP32(LtS32, SIGNED32(<))
  CMP32(GtS32, SIGNED32(>))
  CMP32(LeS32, SIGNED32(<=))
  CMP32(GeS32, SIGNED32(>=))
  CMP32(GtU32, x > y)
  CMP32(GeU32, x >= y)
  CMP32(EqReal, REALS(==))
  CMP32(NeReal, REALS(!=))
  CMP32(LtReal, REALS(<))
  CMP32(GtReal, REALS(>))
  CMP32(LeReal, REALS(<=))
  CMP32(GeReal, REALS(>=))

#undef REC
#undef DISPATCH
#undef NEXT
#undef SLOW
#undef CONTINUE_AT
#undef BIN16
#undef ARITH16
#undef BIN32
#undef OVF32
#undef REAL32
#undef CMP16
#undef CMP32
#undef SIGNED32
#undef REALS
}
