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

// The counting step of the 16-bit on-delay timer below, apart from the
// paths most scans take: the whole units elapsed move the accumulator and the
// stamp by their ticks (the stamp keeps the remainder, and stays when no unit
// has passed); in the first scan the stamp moves to now. Returns 3 when the
// timer is done, else 2.
[[gnu::noinline]] uint32_t onDelayCount(const RecOnDelay* t, int32_t acc, int32_t preset, uint32_t now) {
  uint16_t* const w = t->words;
  uint32_t stamp = now;
  if (!SysBit(SB_FIRST_SCAN)) {
    const uint32_t from = w[1] & 0x3FFFu;
    const uint32_t units = Lad_TimerUnits((now - from) & 0x3FFFu, t->magic);
    acc += static_cast<int32_t>(units);
    stamp = (from + units * t->divisor) & 0x3FFFu;
  }
  const bool done = acc >= preset;
  w[0] = static_cast<uint16_t>(done ? preset : acc);
  w[1] = static_cast<uint16_t>((done ? 0xC000u : 0x4000u) | stamp);
  return done ? 3 : 2;
}

// The 16-bit on-delay timer of a record, as Lad_OnDelay16At leaves it, with
// fewer steps: a rung that is off costs two stores, a timer done two loads
// and two stores (the accumulator held at the preset, the stamp at now).
// Returns the output in bit 0, and 2 when the timer counted (0: rung off, 1:
// done), so that the caller's paths for the first two know their output.
// done: the scan's 14-bit time stamp with the status bits of a timer done.
[[gnu::always_inline]] inline uint32_t onDelay16(const RecOnDelay* t, bool rung, uint32_t done) {
  uint16_t* const w = t->words;
  const uint32_t now = done & 0x3FFFu;
  if (!rung) {
    w[0] = 0;
    w[1] = static_cast<uint16_t>(now);
    return 0;
  }
  // An immediate preset from the record; a register's through its pointer.
  int32_t preset = static_cast<int16_t>(t->imm);
  if (preset < 0) [[unlikely]]
    preset = static_cast<int16_t>(*t->preset);
  const int32_t acc = w[0];
  if (acc < preset) [[unlikely]]
    return onDelayCount(t, acc, preset, now);
  w[0] = static_cast<uint16_t>(preset);
  asm volatile("" ::: "memory");  // two stores, not one made of both
  w[1] = static_cast<uint16_t>(done);
  return 1;
}

// Writes two 16-bit stack words as two stores: merged into one, the values
// would first be shifted and joined in a register.
inline void putPair(uint16_t* wp, uint16_t first, uint16_t second) {
  wp[0] = first;
  asm volatile("" ::: "memory");
  wp[1] = second;
}

inline uint32_t word32(const uint16_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 16; }
inline void put32(uint16_t* p, uint32_t v) {
  p[0] = static_cast<uint16_t>(v);
  p[1] = static_cast<uint16_t>(v >> 16);
}

}  // namespace

namespace {
const void* const* g_code = nullptr;  // the scan's code of every kind
}  // namespace

const void* LadExec_Code(uint16_t kind) {
  if (!g_code) LadExec_Run(LadForm{}, nullptr);
  return kind < LK_COUNT ? g_code[kind] : nullptr;
}

// Without `lost`, only makes the code of every kind known to LadExec_Code.
void LadExec_Run(const LadForm& form, uint32_t* lost) {
  static const void* const kLabels[LK_COUNT] = {
#define LAD_KIND_LABEL(name) &&L_##name,
      LAD_RECORD_KINDS(LAD_KIND_LABEL)
#undef LAD_KIND_LABEL
  };
  if (!lost) {
    g_code = kLabels;
    return;
  }
  const uint64_t* const arena = form.arena;
  const uint32_t* const map = form.map;
  const uint32_t* const posOf = form.pos;
  const LadderPos start = lad_start;
  const LadOpFn* const fn = Lad_Handlers();
  uint8_t* bytes = PlcRegBytes();
  asm("" : "+r"(bytes));  // held in a register, not made again in every record
  uint8_t* const lTop = &l_stack[LAD_LSTACK - 1];
  uint16_t* const wEnd = &w_stack[LAD_WSTACK];
  uint8_t* lp = l_ptr;
  uint16_t* wp = w_ptr;
  // The scan's time stamp is latched before the scan and stays through it;
  // held with the status bits of a timer done, as a done timer stores it.
  uint32_t nowDone = 0xC000u | (time_frt_100us & 0x3FFFu);
  const uint64_t* r = arena + map[0];
  LadderPos pc;

#define REC(T) (reinterpret_cast<const T*>(r))
// The time stamp is named at every dispatch, so that it stays in a register
// through the scan instead of a stack slot that every timer reads.
#define DISPATCH()                 \
  do {                             \
    asm("" : "+r"(nowDone));       \
    goto* REC(LadRec)->code;       \
  } while (0)
#define POS(rec) posOf[(rec) - arena]
#define NEXT(T)             \
  do {                      \
    r += LadUnits<T>();     \
    DISPATCH();             \
  } while (0)
// A record hands its work to the interpreter rarely: the paths that do are
// cold, so the registers serve the records' own values.
#define SLOW() [[unlikely]] goto slow
// Continues at the record the map names for word `at` of the program.
#define CONTINUE_AT(at)                        \
  do {                                         \
    uint32_t unit_ = map[(at)];                \
    if (unit_ == LAD_NO_RECORD) [[unlikely]] { \
      pc = start + (at);                       \
      ++*lost;                                 \
      goto interpret;                          \
    }                                          \
    r = arena + unit_;                         \
    DISPATCH();                                \
  } while (0)

  DISPATCH();

slow:
  pc = start + POS(r);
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
  pc = start + POS(r);
  const unsigned tok = *pc++;
  lad_pc = pc;
  lad_op = pc;
  l_ptr = lp;
  w_ptr = wp;
  if (!fn[tok](tok)) return;
  lp = l_ptr;
  wp = w_ptr;
  if (lad_pc == start + POS(r + LadUnits<LadRec>())) {
    r += LadUnits<LadRec>();
    DISPATCH();
  }
  CONTINUE_AT(static_cast<uint32_t>(lad_pc - start));
}

L_Finish:
  lad_result = static_cast<int32_t>(POS(r));
  l_ptr = lp;
  w_ptr = wp;
  return;

L_Goto:
  r = arena + REC(RecGoto)->target;
  DISPATCH();

// ---- Bit logic ------------------------------------------------------------------

L_Contact:
  if (lp >= lTop) SLOW();
  *++lp = LadBitTest(bytes, REC(RecBit)->bit);
  NEXT(RecBit);

// Contacts each joined to the top (after the first one pushed, or from the
// first on): the pattern of the contacts picks the result; the top ends as
// the result, the slot above it as the last contact read. The coil of the
// Out forms pops the result.
#define CHAIN_BODY(PUSH, OUT, N, CHECK, QUIET)                                                  \
  {                                                                                             \
    const RecChain* c_ = REC(RecChain);                                                         \
    constexpr bool joins_ = (N) > (PUSH);                                                       \
    if ((CHECK) && lp > lTop - ((PUSH) + (joins_ ? 1 : 0))) SLOW();                             \
    if ((CHECK) && !(PUSH) && (OUT) && lp == l_stack) SLOW();                                   \
    uint32_t pattern_ = 0;                                                                      \
    for (uint32_t k_ = 0; k_ < (N); ++k_) pattern_ |= LadBitSet(bytes, c_->bits[k_]) << k_;     \
    const uint8_t full_ = static_cast<uint8_t>(-((c_->full >> pattern_) & 1u));                 \
    uint8_t acc_ = full_;                                                                       \
    if (!(PUSH)) {                                                                              \
      const uint8_t keep_ = static_cast<uint8_t>(((c_->full | c_->zero) >> pattern_) & 1u) - 1; \
      acc_ = static_cast<uint8_t>(full_ | (*lp & keep_));                                       \
    }                                                                                           \
    lp += (PUSH);                                                                               \
    if (!(QUIET)) {                                                                             \
      *lp = acc_;                                                                               \
      if (joins_) lp[1] = static_cast<uint8_t>(-((pattern_ >> ((N) - 1)) & 1u));                \
    }                                                                                           \
    if (OUT) {                                                                                  \
      LadRefPut(bytes, c_->out, acc_ != 0);                                                     \
      --lp;                                                                                     \
    }                                                                                           \
  }
#define CHAIN(name, PUSH, OUT, N)                                                               \
  L_##name:                                                                                     \
  CHAIN_BODY(PUSH, OUT, N, 1, 0)                                                                \
  NEXT(RecChain);
#define CHAINS(name, PUSH, OUT)                                                                 \
  CHAIN(name##1, PUSH, OUT, 1) CHAIN(name##2, PUSH, OUT, 2) CHAIN(name##3, PUSH, OUT, 3)        \
  CHAIN(name##4, PUSH, OUT, 4)
  CHAINS(ChainJoin, 0, 0)
  CHAINS(ChainPush, 1, 0)
  CHAINS(ChainOut, 0, 1)
  CHAINS(ChainPushOut, 1, 1)

// A chain read as one window of bits: its value picks the result and the
// last contact's value.
// ALIGNED: the window starts a byte, so its value needs no shift.
#define WINDOW_BODY_A(PUSH, OUT, CHECK, QUIET, ALIGNED)                                         \
  {                                                                                             \
    const RecWindow* c_ = REC(RecWindow);                                                       \
    if ((CHECK) && lp > lTop - ((PUSH) + 1)) SLOW();                                            \
    if ((CHECK) && !(PUSH) && (OUT) && lp == l_stack) SLOW();                                   \
    const uint8_t* at_ = bytes + c_->byte;                                                      \
    const uint32_t word_ = at_[0] | static_cast<uint32_t>(at_[1]) << 8;                         \
    const uint32_t win_ = ((ALIGNED) ? word_ : word_ >> c_->shift) & ((1u << LAD_WINDOW_BITS) - 1); \
    uint8_t acc_ = static_cast<uint8_t>(-static_cast<uint32_t>((c_->full >> win_) & 1u));       \
    if (!(PUSH)) acc_ = static_cast<uint8_t>(acc_ | (*lp & -static_cast<uint32_t>((c_->keep >> win_) & 1u))); \
    lp += (PUSH);                                                                               \
    if (!(QUIET)) {                                                                             \
      *lp = acc_;                                                                               \
      lp[1] = static_cast<uint8_t>(-((word_ >> c_->last) & 1u));                                \
    }                                                                                           \
    if (OUT) {                                                                                  \
      LadBitPut(bytes, c_->out, acc_ != 0);                                                     \
      --lp;                                                                                     \
    }                                                                                           \
  }
#define WINDOW_BODY(PUSH, OUT, CHECK, QUIET) WINDOW_BODY_A(PUSH, OUT, CHECK, QUIET, 0)
#define WINDOW(name, PUSH, OUT)                                                                 \
  L_##name:                                                                                     \
  WINDOW_BODY(PUSH, OUT, 1, 0)                                                                  \
  NEXT(RecWindow);
  WINDOW(WindowJoin, 0, 0)
  WINDOW(WindowPush, 1, 0)
  WINDOW(WindowOut, 0, 1)
  WINDOW(WindowPushOut, 1, 1)
L_WindowPushOutAligned:
  WINDOW_BODY_A(1, 1, 1, 0, 1)
  NEXT(RecWindow);

// n contacts pushed, then each join takes the top two: slot k ends as
// contact k joined with everything above it.
#define BLOCK(name, OUT)                                                                        \
  L_##name: {                                                                                   \
    const RecBlock* b_ = REC(RecBlock);                                                         \
    const uint32_t n_ = b_->n, ors_ = b_->ors;                                              \
    if (static_cast<uint32_t>(lTop - lp) < n_) SLOW();                                          \
    uint8_t acc_ = contactValue(bytes, b_->bits[n_ - 1]);                                       \
    lp[n_] = acc_;                                                                              \
    if (ors_ == 0) { /* a series: every join an AND */                                          \
      for (uint32_t k_ = n_ - 1; k_-- > 0;) lp[k_ + 1] = acc_ &= contactValue(bytes, b_->bits[k_]); \
    } else {                                                                                    \
      for (uint32_t k_ = n_ - 1; k_-- > 0;) {                                                   \
        const uint8_t v_ = contactValue(bytes, b_->bits[k_]);                                   \
        const uint8_t or_ = static_cast<uint8_t>(-((ors_ >> k_) & 1u));                         \
        lp[k_ + 1] = acc_ = static_cast<uint8_t>((acc_ & (v_ | or_)) | (v_ & or_));              \
      }                                                                                         \
    }                                                                                           \
    if (OUT) {                                                                                  \
      LadBitPut(bytes, b_->out, acc_ != 0);                                                     \
    } else {                                                                                    \
      ++lp;                                                                                     \
    }                                                                                           \
    NEXT(RecBlock);                                                                             \
  }
  BLOCK(Block, 0)
  BLOCK(BlockOut, 1)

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
  LadBitPut(bytes, REC(RecBit)->bit, *lp-- != 0);
  NEXT(RecBit);

L_OutNot:
  if (lp == l_stack) SLOW();
  LadBitPut(bytes, REC(RecBit)->bit, *lp-- == 0);
  NEXT(RecBit);

L_Set:
  if (lp == l_stack) SLOW();
  if (*lp--) LadBitPut(bytes, REC(RecBit)->bit, true);
  NEXT(RecBit);

L_Reset:
  if (lp == l_stack) SLOW();
  if (*lp--) LadBitPut(bytes, REC(RecBit)->bit, false);
  NEXT(RecBit);

L_PosTrans: {
  if (lp == l_stack) SLOW();
  const LadBit bit = REC(RecBit)->bit;
  uint8_t* mem = reinterpret_cast<uint8_t*>(old_reg);
  if (*lp--) {
    LadBitPut(bytes, bit, !LadBitTest(mem, bit));
    LadBitPut(mem, bit, true);
  } else {
    LadBitPut(mem, bit, false);
    LadBitPut(bytes, bit, false);
  }
  NEXT(RecBit);
}

L_NegTrans: {
  if (lp == l_stack) SLOW();
  const LadBit bit = REC(RecBit)->bit;
  uint8_t* mem = reinterpret_cast<uint8_t*>(old_reg);
  if (*lp--) {
    LadBitPut(mem, bit, true);
    LadBitPut(bytes, bit, false);
  } else {
    LadBitPut(bytes, bit, LadBitTest(mem, bit));
    LadBitPut(mem, bit, false);
  }
  NEXT(RecBit);
}

// ---- Word stack and moves -----------------------------------------------------------

L_LoadW:
  if (wp >= wEnd) SLOW();
  *wp++ = plc_reg[REC(RecArg)->arg];
  NEXT(RecArg);

L_LoadI:
  if (wp >= wEnd) SLOW();
  *wp++ = static_cast<uint16_t>(REC(RecArg)->arg);
  NEXT(RecArg);

L_StoreW:
  if (wp == w_stack) SLOW();
  plc_reg[REC(RecArg)->arg] = *--wp;
  NEXT(RecArg);

L_LoadD:
  if (wp > wEnd - 2) SLOW();
  wp[0] = plc_reg[REC(RecArg)->arg];
  wp[1] = plc_reg[REC(RecArg)->arg + 1];
  wp += 2;
  NEXT(RecArg);

L_StoreD:
  if (wp < w_stack + 2) SLOW();
  wp -= 2;
  plc_reg[REC(RecArg)->arg] = wp[0];
  plc_reg[REC(RecArg)->arg + 1] = wp[1];
  NEXT(RecArg);

L_LoadDI:
  if (wp > wEnd - 2) SLOW();
  put32(wp, REC(RecValue)->value);
  wp += 2;
  NEXT(RecValue);

L_Move:
  plc_reg[REC(RecValue)->arg] = plc_reg[REC(RecValue)->value];
  NEXT(RecValue);

L_MoveI:
  plc_reg[REC(RecValue)->arg] = static_cast<uint16_t>(REC(RecValue)->value);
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

// The In forms push an input contact first and run on it; the Out forms pop
// their result into an output coil.
// CHECK 0: a pair record checked the room already. QUIET 1: the pair's
// second rung writes the slot above the top again, so this one skips it.
#define TAKE_RUNG_C(T, IN, OUT, CHECK)                                \
  const T* t_ = REC(T);                                               \
  if ((CHECK) && ((IN) ? lp >= lTop : ((OUT) && lp == l_stack))) SLOW();
#define TAKE_RUNG(T, IN, OUT) TAKE_RUNG_C(T, IN, OUT, 1)
#define RUNG_IN(IN) ((IN) ? LadBitTest(bytes, t_->in) : *lp)
#define GIVE_RUNG_Q(IN, OUT, QUIET, value)                            \
  do {                                                                \
    const uint8_t v_ = (value);                                       \
    lp += (IN);                                                       \
    if (!((QUIET) && (OUT))) *lp = v_;                                \
    if (OUT) {                                                        \
      LadBitPut(bytes, t_->out, v_ != 0);                             \
      --lp;                                                           \
    }                                                                 \
  } while (0)
#define GIVE_RUNG(IN, OUT, value) GIVE_RUNG_Q(IN, OUT, 0, value)

#define TIMER(name, IN, OUT)                                                   \
  L_##name: {                                                                  \
    TAKE_RUNG(RecTimer, IN, OUT);                                              \
    GIVE_RUNG(IN, OUT, Lad_TimerRun(t_->ops, RUNG_IN(IN), nowDone & 0x3FFFu));  \
    NEXT(RecTimer);                                                            \
  }
  TIMER(Timer, 0, 0)
  TIMER(TimerIn, 1, 0)
  TIMER(TimerOut, 0, 1)
  TIMER(TimerInOut, 1, 1)

#define ON_DELAY_BODY(IN, OUT, CHECK, QUIET)                                   \
  {                                                                            \
    TAKE_RUNG_C(RecOnDelay, IN, OUT, CHECK);                                   \
    const uint32_t r_ = onDelay16(t_, (IN) ? LadBitSet(bytes, t_->in.ref) != 0 : *lp != 0, nowDone); \
    if (r_ == 0) GIVE_RUNG_Q(IN, OUT, QUIET, 0);                               \
    else if (r_ == 1) GIVE_RUNG_Q(IN, OUT, QUIET, 1);                          \
    else GIVE_RUNG_Q(IN, OUT, QUIET, r_ & 1);                                  \
  }
#define ON_DELAY(name, IN, OUT)                                                \
  L_##name:                                                                    \
  ON_DELAY_BODY(IN, OUT, 1, 0)                                                 \
  NEXT(RecOnDelay);
  ON_DELAY(OnDelay, 0, 0)
  ON_DELAY(OnDelayIn, 1, 0)
  ON_DELAY(OnDelayOut, 0, 1)
  ON_DELAY(OnDelayInOut, 1, 1)

#define COUNTER(name, IN, OUT)                                                 \
  L_##name: {                                                                  \
    TAKE_RUNG(RecCounter, IN, OUT);                                            \
    GIVE_RUNG(IN, OUT, Lad_CounterRun(t_->ops, RUNG_IN(IN)));                  \
    NEXT(RecCounter);                                                          \
  }
  COUNTER(Counter, 0, 0)
  COUNTER(CounterIn, 1, 0)
  COUNTER(CounterOut, 0, 1)
  COUNTER(CounterInOut, 1, 1)

// ---- Fused word operations --------------------------------------------------------------
// The stack words end as the instructions leave them: the result (or the
// first operand of a comparison) at the old top, the second operand above it.

#define BIN16_BODY(CHECK, QUIET, ...)                     \
  {                                                       \
    if ((CHECK) && wp > wEnd - 2) SLOW();                 \
    const RecBin* b_ = REC(RecBin);                       \
    const uint16_t x = *b_->a, y = *b_->b;                \
    uint16_t res;                                         \
    __VA_ARGS__;                                          \
    if (!(QUIET)) putPair(wp, res, y);                    \
    *b_->dst = res;                                       \
  }
// The operation on 16 bits, its overflow from the processor's own flag.
#define ARITH16_OP(fn)                                                           \
  {                                                                              \
    int16_t s_;                                                                  \
    if (fn(static_cast<int16_t>(x), static_cast<int16_t>(y), &s_))              \
      *lp = 0;                                                                   \
    res = static_cast<uint16_t>(s_);                                             \
  }
#define LOGIC16_OP(op) res = static_cast<uint16_t>(x op y)
// The 16-bit operations by kind, with or without their check and stack words.
#define BODY_Add16(CHECK, QUIET) BIN16_BODY(CHECK, QUIET, ARITH16_OP(__builtin_add_overflow))
#define BODY_Sub16(CHECK, QUIET) BIN16_BODY(CHECK, QUIET, ARITH16_OP(__builtin_sub_overflow))
#define BODY_Mul16(CHECK, QUIET) BIN16_BODY(CHECK, QUIET, ARITH16_OP(__builtin_mul_overflow))
#define BODY_And16(CHECK, QUIET) BIN16_BODY(CHECK, QUIET, LOGIC16_OP(&))
#define BODY_Or16(CHECK, QUIET) BIN16_BODY(CHECK, QUIET, LOGIC16_OP(|))
#define BODY_Xor16(CHECK, QUIET) BIN16_BODY(CHECK, QUIET, LOGIC16_OP(^))
#define BIN16(unused, name)  \
  L_##name:                  \
  BODY_##name(1, 0)          \
  NEXT(RecBin);
  LAD_ARITH16(BIN16, _)

#define BIN32(name, ...)                                  \
  L_##name: {                                             \
    if (wp > wEnd - 4) SLOW();                            \
    const RecBin* b_ = REC(RecBin);                       \
    const uint32_t x = word32(b_->a), y = word32(b_->b);  \
    uint32_t res;                                         \
    __VA_ARGS__;                                          \
    put32(wp, res);                                       \
    put32(wp + 2, y);                                     \
    put32(b_->dst, res);                                  \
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
// QUIET 1 leaves out the flag's slot above the top, 2 the stack words too.
// SECOND: how the second operand is read (through its pointer, or the
// immediate from the record).
#define CMP16_BODY_Y(IN, OUT, type, op, CHECK, QUIET, SECOND)          \
  {                                                                    \
    if ((CHECK) && wp > wEnd - 2) SLOW();                              \
    TAKE_RUNG_C(RecBin, IN, OUT, CHECK);                               \
    const uint16_t x = *t_->a, y = SECOND;                             \
    if ((QUIET) < 2) putPair(wp, x, y);                                \
    GIVE_RUNG_Q(IN, OUT, QUIET, static_cast<type>(x) op static_cast<type>(y) ? 1 : 0); \
  }
#define CMP16_BODY(IN, OUT, type, op, CHECK, QUIET) CMP16_BODY_Y(IN, OUT, type, op, CHECK, QUIET, *t_->b)
#define CMP16I_BODY(IN, OUT, type, op, CHECK, QUIET) CMP16_BODY_Y(IN, OUT, type, op, CHECK, QUIET, t_->imm[1])
#define CMP16(name, IN, OUT, type, op)                                 \
  L_##name:                                                            \
  CMP16_BODY(IN, OUT, type, op, 1, 0)                                  \
  NEXT(RecBin);
// The 16-bit comparisons with input contact and output coil, by kind.
#define BODY_EqS16Rung(CHECK, QUIET) CMP16_BODY(1, 1, int16_t, ==, CHECK, QUIET)
#define BODY_NeS16Rung(CHECK, QUIET) CMP16_BODY(1, 1, int16_t, !=, CHECK, QUIET)
#define BODY_LtS16Rung(CHECK, QUIET) CMP16_BODY(1, 1, int16_t, <, CHECK, QUIET)
#define BODY_GtS16Rung(CHECK, QUIET) CMP16_BODY(1, 1, int16_t, >, CHECK, QUIET)
#define BODY_LeS16Rung(CHECK, QUIET) CMP16_BODY(1, 1, int16_t, <=, CHECK, QUIET)
#define BODY_GeS16Rung(CHECK, QUIET) CMP16_BODY(1, 1, int16_t, >=, CHECK, QUIET)
#define BODY_GtU16Rung(CHECK, QUIET) CMP16_BODY(1, 1, uint16_t, >, CHECK, QUIET)
#define BODY_GeU16Rung(CHECK, QUIET) CMP16_BODY(1, 1, uint16_t, >=, CHECK, QUIET)
#define BODY_EqS16IRung(CHECK, QUIET) CMP16I_BODY(1, 1, int16_t, ==, CHECK, QUIET)
#define BODY_NeS16IRung(CHECK, QUIET) CMP16I_BODY(1, 1, int16_t, !=, CHECK, QUIET)
#define BODY_LtS16IRung(CHECK, QUIET) CMP16I_BODY(1, 1, int16_t, <, CHECK, QUIET)
#define BODY_GtS16IRung(CHECK, QUIET) CMP16I_BODY(1, 1, int16_t, >, CHECK, QUIET)
#define BODY_LeS16IRung(CHECK, QUIET) CMP16I_BODY(1, 1, int16_t, <=, CHECK, QUIET)
#define BODY_GeS16IRung(CHECK, QUIET) CMP16I_BODY(1, 1, int16_t, >=, CHECK, QUIET)
#define BODY_GtU16IRung(CHECK, QUIET) CMP16I_BODY(1, 1, uint16_t, >, CHECK, QUIET)
#define BODY_GeU16IRung(CHECK, QUIET) CMP16I_BODY(1, 1, uint16_t, >=, CHECK, QUIET)
#define CMP32(name, IN, OUT, ...)                                      \
  L_##name: {                                                          \
    if (wp > wEnd - 4) SLOW();                                         \
    TAKE_RUNG(RecBin, IN, OUT);                                        \
    const uint32_t x = word32(t_->a), y = word32(t_->b);               \
    put32(wp, x);                                                      \
    put32(wp + 2, y);                                                  \
    GIVE_RUNG(IN, OUT, (__VA_ARGS__) ? RUNG_IN(IN) : 0);               \
    NEXT(RecBin);                                                      \
  }
#define SIGNED32(op) static_cast<int32_t>(x) op static_cast<int32_t>(y)
#define REALS(op) LadReal_FromBits(x) op LadReal_FromBits(y)
#define COMPARES(suffix, IN, OUT)                        \
  CMP16(EqS16##suffix, IN, OUT, int16_t, ==)             \
  CMP16(NeS16##suffix, IN, OUT, int16_t, !=)             \
  CMP16(LtS16##suffix, IN, OUT, int16_t, <)              \
  CMP16(GtS16##suffix, IN, OUT, int16_t, >)              \
  CMP16(LeS16##suffix, IN, OUT, int16_t, <=)             \
  CMP16(GeS16##suffix, IN, OUT, int16_t, >=)             \
  CMP16(GtU16##suffix, IN, OUT, uint16_t, >)             \
  CMP16(GeU16##suffix, IN, OUT, uint16_t, >=)            \
  CMP32(EqS32##suffix, IN, OUT, SIGNED32(==))            \
  CMP32(NeS32##suffix, IN, OUT, SIGNED32(!=))            \
  CMP32(LtS32##suffix, IN, OUT, SIGNED32(<))             \
  CMP32(GtS32##suffix, IN, OUT, SIGNED32(>))             \
  CMP32(LeS32##suffix, IN, OUT, SIGNED32(<=))            \
  CMP32(GeS32##suffix, IN, OUT, SIGNED32(>=))            \
  CMP32(GtU32##suffix, IN, OUT, x > y)                   \
  CMP32(GeU32##suffix, IN, OUT, x >= y)                  \
  CMP32(EqReal##suffix, IN, OUT, REALS(==))              \
  CMP32(NeReal##suffix, IN, OUT, REALS(!=))              \
  CMP32(LtReal##suffix, IN, OUT, REALS(<))               \
  CMP32(GtReal##suffix, IN, OUT, REALS(>))               \
  CMP32(LeReal##suffix, IN, OUT, REALS(<=))              \
  CMP32(GeReal##suffix, IN, OUT, REALS(>=))
  COMPARES(, 0, 0)
  COMPARES(Rung, 1, 1)
#define CMP16I(unused1, unused2, cmp) \
  L_##cmp##Rung:                      \
  BODY_##cmp##Rung(1, 0)              \
  NEXT(RecBin);
  LAD_COMPARES16_IMM(CMP16I, _, _)

// ---- Pairs of whole rungs ------------------------------------------------------------------
// Both rungs leave the stacks as deep as they found them, so the room of
// both is checked before the first one runs: a pair that lacks it goes to
// the interpreter from its first word, which meets the second rung's record
// on its way. The first rung skips the stack words the second one writes
// again.

#define NO_ROOM_WINDOW (lp > lTop - 2)
#define NO_ROOM_WORDS16 (wp > wEnd - 2)
#define NO_ROOM_RUNG_IN (lp >= lTop)
#define NO_ROOM_QUIET (lp > lTop - 2 || wp > wEnd - 2)
#define PAIR_ARITH_THEN_COMPARE(unused, op, cmp)       \
  L_##op##Then##cmp##Rung:                             \
  if (NO_ROOM_WORDS16 || NO_ROOM_RUNG_IN) SLOW();            \
  BODY_##op(0, 1)                                      \
  r += LadUnits<RecBin>();                             \
  BODY_##cmp##Rung(0, 0)                               \
  NEXT(RecBin);                                        \
  L_##op##Then##cmp##RungQuiet:                        \
  if (NO_ROOM_QUIET) SLOW();                           \
  L_##op##Then##cmp##RungInRun:                        \
  BODY_##op(0, 1)                                      \
  r += LadUnits<RecBin>();                             \
  BODY_##cmp##Rung(0, 2)                               \
  NEXT(RecBin);
#define PAIR_ARITH_THEN(X, op) LAD_COMPARES16(PAIR_ARITH_THEN_COMPARE, X, op)
  LAD_ARITH16(PAIR_ARITH_THEN, _)
#define PAIR_COMPARE_THEN_ON_DELAY(unused1, unused2, cmp) \
  L_##cmp##RungThenOnDelay:                               \
  if (NO_ROOM_WORDS16 || NO_ROOM_RUNG_IN) SLOW();               \
  BODY_##cmp##Rung(0, 1)                                  \
  r += LadUnits<RecBin>();                                \
  ON_DELAY_BODY(1, 1, 0, 0)                               \
  NEXT(RecOnDelay);                                       \
  L_##cmp##RungThenOnDelayQuiet:                          \
  if (NO_ROOM_QUIET) SLOW();                              \
  L_##cmp##RungThenOnDelayInRun:                          \
  BODY_##cmp##Rung(0, 2)                                  \
  r += LadUnits<RecBin>();                                \
  ON_DELAY_BODY(1, 1, 0, 1)                               \
  NEXT(RecOnDelay);
  LAD_COMPARES16(PAIR_COMPARE_THEN_ON_DELAY, _, _)

#define PAIR_ON_DELAY_THEN_WINDOW(name, ALIGNED) \
  L_##name:                                      \
  if (NO_ROOM_WINDOW) SLOW();                    \
  ON_DELAY_BODY(1, 1, 0, 1)                      \
  r += LadUnits<RecOnDelay>();                   \
  WINDOW_BODY_A(1, 1, 0, 0, ALIGNED)             \
  NEXT(RecWindow);                               \
  L_##name##Quiet:                               \
  if (NO_ROOM_QUIET) SLOW();                     \
  L_##name##InRun:                               \
  ON_DELAY_BODY(1, 1, 0, 1)                      \
  r += LadUnits<RecOnDelay>();                   \
  WINDOW_BODY_A(1, 1, 0, 1, ALIGNED)             \
  NEXT(RecWindow);
  PAIR_ON_DELAY_THEN_WINDOW(OnDelayThenWindow, 0)
  PAIR_ON_DELAY_THEN_WINDOW(OnDelayThenWindowAligned, 1)

// ---- Rungs in their Quiet and InRun forms ------------------------------------------------------
// The rungs after them write their stack words above the tops again: they
// leave them out, after checking the room all such rungs need (the InRun
// form: the rung before checked it, at the same tops).

L_EnterRun:
  if (NO_ROOM_QUIET) SLOW();
  r = arena + REC(RecGoto)->target;
  DISPATCH();

L_WindowPushOutQuiet:
  if (NO_ROOM_QUIET) SLOW();
L_WindowPushOutInRun:
  WINDOW_BODY(1, 1, 0, 1)
  NEXT(RecWindow);

L_WindowPushOutAlignedQuiet:
  if (NO_ROOM_QUIET) SLOW();
L_WindowPushOutAlignedInRun:
  WINDOW_BODY_A(1, 1, 0, 1, 1)
  NEXT(RecWindow);

#define CHAIN_QUIET(N)                  \
  L_ChainPushOut##N##Quiet:             \
  if (NO_ROOM_QUIET) SLOW();            \
  L_ChainPushOut##N##InRun:             \
  CHAIN_BODY(1, 1, N, 0, 1)             \
  NEXT(RecChain);
  CHAIN_QUIET(1)
  CHAIN_QUIET(2)
  CHAIN_QUIET(3)
  CHAIN_QUIET(4)

L_OnDelayInOutQuiet:
  if (NO_ROOM_QUIET) SLOW();
L_OnDelayInOutInRun:
  ON_DELAY_BODY(1, 1, 0, 1)
  NEXT(RecOnDelay);

#define ARITH_QUIET(unused, name) \
  L_##name##Quiet:                \
  if (NO_ROOM_QUIET) SLOW();      \
  L_##name##InRun:                \
  BODY_##name(0, 1)               \
  NEXT(RecBin);
  LAD_ARITH16(ARITH_QUIET, _)

#define COMPARE_QUIET(unused1, unused2, cmp) \
  L_##cmp##RungQuiet:                        \
  if (NO_ROOM_QUIET) SLOW();                 \
  L_##cmp##RungInRun:                        \
  BODY_##cmp##Rung(0, 2)                     \
  NEXT(RecBin);
  LAD_COMPARES16(COMPARE_QUIET, _, _)

#undef REC
#undef DISPATCH
#undef POS
#undef NEXT
#undef SLOW
#undef CONTINUE_AT
#undef BIN16
#undef ARITH16
#undef BIN32
#undef OVF32
#undef REAL32
#undef CMP16
#undef CMP16I
#undef CMP32
#undef COMPARES
#undef CHAIN
#undef CHAINS
#undef WINDOW
#undef BLOCK
#undef TIMER
#undef ON_DELAY
#undef COUNTER
#undef TAKE_RUNG
#undef RUNG_IN
#undef GIVE_RUNG
#undef SIGNED32
#undef REALS
#undef WINDOW_BODY
#undef WINDOW_BODY_A
#undef PAIR_ON_DELAY_THEN_WINDOW
#undef ON_DELAY_BODY
#undef BIN16_BODY
#undef CMP16_BODY
#undef CMP16I_BODY
#undef CMP16_BODY_Y
#undef TAKE_RUNG_C
#undef GIVE_RUNG_Q
#undef NO_ROOM_WINDOW
#undef NO_ROOM_WORDS16
#undef NO_ROOM_RUNG_IN
#undef NO_ROOM_QUIET
#undef CHAIN_BODY
#undef CHAIN_QUIET
#undef ARITH_QUIET
#undef COMPARE_QUIET
#undef PAIR_ARITH_THEN_COMPARE
#undef PAIR_ARITH_THEN
#undef PAIR_COMPARE_THEN_ON_DELAY
}
