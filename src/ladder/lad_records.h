// Records of the decoded ladder form, shared by the decoder (lad_decode.cpp)
// and the executor (lad_exec.cpp). Not for other modules.
//
// A record starts with LadRec; records lie one after the other in an arena of
// 8-byte units, in program order along each run of straight-line code. The
// map gives, for every word of the program (and one past its end), the arena
// unit of the record decoded at that word, or LAD_NO_RECORD. A record always
// decodes the instruction(s) at its own position, so the scan may enter any
// record that the map names for the position it has reached.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ladder/lad_timer.h"

// Comparisons fused with their loads; each also in a form that pushes an
// input contact first and gives the flag to an output coil (name##Rung).
#define LAD_COMPARES(Y, X)                                                                           \
  Y(X, EqS16) Y(X, NeS16) Y(X, LtS16) Y(X, GtS16) Y(X, LeS16) Y(X, GeS16) Y(X, GtU16) Y(X, GeU16)     \
  Y(X, EqS32) Y(X, NeS32) Y(X, LtS32) Y(X, GtS32) Y(X, LeS32) Y(X, GeS32) Y(X, GtU32) Y(X, GeU32)     \
  Y(X, EqReal) Y(X, NeReal) Y(X, LtReal) Y(X, GtReal) Y(X, LeReal) Y(X, GeReal)
#define LAD_PLAIN_KIND(X, name) X(name)
#define LAD_RUNG_KIND(X, name) X(name##Rung)

// Two whole rungs in a row (each leaves both stacks as deep as it found
// them) run as one record: the first record's kind names the pair, and the
// second record keeps its own kind for entries from elsewhere.
#define LAD_ARITH16(Y, X) Y(X, Add16) Y(X, Sub16) Y(X, Mul16) Y(X, And16) Y(X, Or16) Y(X, Xor16)
// The 16-bit comparisons, then the same ones against an immediate second
// operand (I), which read it from the record itself: no pointer to load first.
#define LAD_COMPARES16(Y, X, a) LAD_COMPARES16_REG(Y, X, a) LAD_COMPARES16_IMM(Y, X, a)
#define LAD_COMPARES16_REG(Y, X, a)                                                                  \
  Y(X, a, EqS16) Y(X, a, NeS16) Y(X, a, LtS16) Y(X, a, GtS16) Y(X, a, LeS16) Y(X, a, GeS16)          \
  Y(X, a, GtU16) Y(X, a, GeU16)
#define LAD_COMPARES16_IMM(Y, X, a)                                                                  \
  Y(X, a, EqS16I) Y(X, a, NeS16I) Y(X, a, LtS16I) Y(X, a, GtS16I) Y(X, a, LeS16I) Y(X, a, GeS16I)    \
  Y(X, a, GtU16I) Y(X, a, GeU16I)
#define LAD_ARITH_THEN_COMPARE(X, op, cmp) X(op##Then##cmp##Rung)
#define LAD_ARITH_THEN(X, op) LAD_COMPARES16(LAD_ARITH_THEN_COMPARE, X, op)
#define LAD_COMPARE_THEN(X, unused, cmp) X(cmp##RungThenOnDelay)
#define LAD_PAIR_KINDS(X)                                                                            \
  LAD_ARITH16(LAD_ARITH_THEN, X)                                                                     \
  LAD_COMPARES16(LAD_COMPARE_THEN, X, _)                                                             \
  X(OnDelayThenWindow) X(OnDelayThenWindowAligned)

// Whole rungs whose stack words above the top (written as the separate
// instructions leave them) are all written again by the rungs that follow
// before anything can read them: the decoder gives such a record the Quiet
// form of its kind, which leaves those words out. A Quiet record checks the
// room every such rung needs (two logic slots and two words above the
// tops), so the rungs that write the words again cannot stop the scan for
// lack of room before they do.
#define LAD_QUIET_RUNG_COMPARE(X, unused, cmp) X(cmp##RungQuiet)
#define LAD_QUIET_ARITH(X, op) X(op##Quiet)
#define LAD_QUIET_ARITH_THEN_COMPARE(X, op, cmp) X(op##Then##cmp##RungQuiet)
#define LAD_QUIET_ARITH_THEN(X, op) LAD_COMPARES16(LAD_QUIET_ARITH_THEN_COMPARE, X, op)
#define LAD_QUIET_COMPARE_THEN(X, unused, cmp) X(cmp##RungThenOnDelayQuiet)
// The kinds that have a Quiet form (X(name) for each; the form is name##Quiet).
#define LAD_PLAIN_ARITH(X, op) X(op)
#define LAD_PLAIN_RUNG_COMPARE(X, unused, cmp) X(cmp##Rung)
#define LAD_QUIET_BASE_KINDS(X)                                                                      \
  X(WindowPushOut) X(WindowPushOutAligned)                                                          \
  X(ChainPushOut1) X(ChainPushOut2) X(ChainPushOut3) X(ChainPushOut4)                                \
  X(OnDelayInOut) LAD_ARITH16(LAD_PLAIN_ARITH, X) LAD_COMPARES16(LAD_PLAIN_RUNG_COMPARE, X, _)       \
  LAD_PAIR_KINDS(X)
#define LAD_QUIET_KINDS(X)                                                                           \
  X(WindowPushOutQuiet) X(WindowPushOutAlignedQuiet)                                                \
  X(ChainPushOut1Quiet) X(ChainPushOut2Quiet) X(ChainPushOut3Quiet)                                  \
  X(ChainPushOut4Quiet) X(OnDelayInOutQuiet)                                                         \
  LAD_ARITH16(LAD_QUIET_ARITH, X) LAD_COMPARES16(LAD_QUIET_RUNG_COMPARE, X, _)                       \
  LAD_ARITH16(LAD_QUIET_ARITH_THEN, X) LAD_COMPARES16(LAD_QUIET_COMPARE_THEN, X, _)                  \
  X(OnDelayThenWindowQuiet) X(OnDelayThenWindowAlignedQuiet)
// A Quiet record whose rung follows one that checked the same room (a Quiet
// or InRun record: a whole rung, so the tops stand where they stood) runs
// in its InRun form, without a check. Every other way in (a jump, a return,
// the interpreter) goes through the map to a RecGoto of kind EnterRun,
// which checks the room first.
#define LAD_INRUN_RUNG_COMPARE(X, unused, cmp) X(cmp##RungInRun)
#define LAD_INRUN_ARITH(X, op) X(op##InRun)
#define LAD_INRUN_ARITH_THEN_COMPARE(X, op, cmp) X(op##Then##cmp##RungInRun)
#define LAD_INRUN_ARITH_THEN(X, op) LAD_COMPARES16(LAD_INRUN_ARITH_THEN_COMPARE, X, op)
#define LAD_INRUN_COMPARE_THEN(X, unused, cmp) X(cmp##RungThenOnDelayInRun)
#define LAD_INRUN_KINDS(X)                                                                           \
  X(WindowPushOutInRun) X(WindowPushOutAlignedInRun)                                                \
  X(ChainPushOut1InRun) X(ChainPushOut2InRun) X(ChainPushOut3InRun)                                  \
  X(ChainPushOut4InRun) X(OnDelayInOutInRun)                                                         \
  LAD_ARITH16(LAD_INRUN_ARITH, X) LAD_COMPARES16(LAD_INRUN_RUNG_COMPARE, X, _)                       \
  LAD_ARITH16(LAD_INRUN_ARITH_THEN, X) LAD_COMPARES16(LAD_INRUN_COMPARE_THEN, X, _)                  \
  X(OnDelayThenWindowInRun) X(OnDelayThenWindowAlignedInRun)

// Each kind's effect on the record pointer and the stack tops is fixed, so
// the scan never waits for a record's fields to know where the next one is.
#define LAD_RECORD_KINDS(X)                                                                          \
  X(Slow)       /* the interpreter runs from pos until it reaches a record start */                  \
  X(Generic)    /* the opcode's handler runs on the stored program at pos */                         \
  X(Finish)     /* one past the last word: the scan ends with that position */                       \
  X(Goto)       /* RecGoto: continue at another record */                                            \
  X(Contact)    /* RecBit: push */                                                                   \
  /* RecChain: 1 to 4 contacts each joined to the top by AND or OR; the first one pushed */         \
  /* (Push) or joined too; the result given to an output coil (Out) or left on top */                \
  X(ChainJoin1) X(ChainJoin2) X(ChainJoin3) X(ChainJoin4)                                            \
  X(ChainPush1) X(ChainPush2) X(ChainPush3) X(ChainPush4)                                            \
  X(ChainOut1) X(ChainOut2) X(ChainOut3) X(ChainOut4)                                                \
  X(ChainPushOut1) X(ChainPushOut2) X(ChainPushOut3) X(ChainPushOut4)                                \
  /* RecWindow: a chain of 2 to 4 contacts within 6 bits in a row, read at once */                    \
  X(WindowJoin) X(WindowPush) X(WindowOut) X(WindowPushOut)                                          \
  X(WindowPushOutAligned) /* a WindowPushOut whose window starts a byte (shift 0): no shift */        \
  X(Block) X(BlockOut) /* RecBlock: n contacts pushed, then n - 1 ANDs or ORs */                     \
  X(And) X(Or) X(Not) X(True) X(False) X(Pop) X(Repush)                                              \
  X(Out) X(OutNot) X(Set) X(Reset) X(PosTrans) X(NegTrans) /* RecBit: coils */                        \
  X(LoadW) X(LoadI) X(StoreW) X(LoadD) X(StoreD) /* RecArg: word or immediate */                      \
  X(LoadDI)     /* RecValue */                                                                       \
  X(Move) X(MoveI) /* RecValue: source word or immediate, and the destination word */                 \
  X(Jump) X(Call) X(SkipFalse) /* RecJump */                                                          \
  X(Return)                                                                                          \
  /* RecTimer, RecCounter: the rung from the top or an input contact (In), the result on */          \
  /* top or given to an output coil (Out) */                                                         \
  X(Timer) X(TimerIn) X(TimerOut) X(TimerInOut)                                                      \
  X(OnDelay) X(OnDelayIn) X(OnDelayOut) X(OnDelayInOut) /* RecOnDelay */        \
  X(Counter) X(CounterIn) X(CounterOut) X(CounterInOut)                                              \
  /* RecBin: two loads, an operation and a store */                                                  \
  X(Add16) X(Sub16) X(Mul16) X(And16) X(Or16) X(Xor16)                                               \
  X(Add32) X(Sub32) X(And32) X(Or32) X(Xor32) X(AddReal) X(SubReal) X(MulReal)                        \
  /* RecBin: two loads and a comparison into the rung flag */                                        \
  LAD_COMPARES(LAD_PLAIN_KIND, X) LAD_COMPARES(LAD_RUNG_KIND, X)                                    \
  /* RecBin: a 16-bit comparison Rung against the immediate imm[1] */                                \
  LAD_COMPARES16_IMM(LAD_PLAIN_RUNG_COMPARE, X, _)                                                   \
  LAD_PAIR_KINDS(X)                                                                                  \
  LAD_QUIET_KINDS(X)                                                                                 \
  LAD_INRUN_KINDS(X)                                                                                 \
  X(EnterRun)   /* RecGoto: checks the room of a Quiet record, then continues at its InRun form */

enum LadKind : uint16_t {
#define LAD_KIND_ENUM(name) LK_##name,
  LAD_RECORD_KINDS(LAD_KIND_ENUM)
#undef LAD_KIND_ENUM
  LK_COUNT
};
// From a comparison's kind to its form with input contact and output coil.
constexpr uint16_t LK_RUNG_FORM = LK_EqS16Rung - LK_EqS16;
// From a 16-bit comparison's Rung form to its form against an immediate.
constexpr uint16_t LK_IMM_FORM = LK_EqS16IRung - LK_EqS16Rung;

// The record's header: the code of its kind (LadExec_Code), so that the scan
// goes from one record to the next with one load. The decoder keeps each
// record's kind apart, and the form the word of the stored program where its
// first instruction starts.
struct LadRec {
  const void* code;
};

// Records whose kind takes a word index or an immediate.
struct RecArg {
  LadRec h;
  uint32_t arg;
};

struct RecGoto {
  LadRec h;
  uint32_t target;  // arena unit
};

// No input contact or output coil (while the decoder looks for them).
constexpr uint32_t LAD_NO_BIT = 0xFFFFFFFFu;

// A register-file bit as chains hold their contacts: its byte above, its
// mask in the low byte (the byte is below 2^24), so a test needs one shift.
inline uint32_t LadBitRef(uint32_t bit) { return (bit >> 3) << 8 | (1u << (bit & 7)); }
// 1 when the bit is set, else 0.
inline uint32_t LadBitSet(const uint8_t* bytes, uint32_t ref) {
  return (bytes[ref >> 8] & static_cast<uint8_t>(ref)) != 0 ? 1u : 0u;
}
// Sets (on) or clears the bits of mask in byte v: sets them all, then flips
// back those to clear, worked out apart from v, so that two steps follow the
// load of v (coils of one byte written in a row wait on each other's store);
// the empty asm keeps the compiler from folding them into more.
inline void LadMaskPut(uint8_t& v, uint8_t mask, bool on) {
  uint8_t clear = on ? 0 : mask;
  asm("" : "+r"(clear));
  v = static_cast<uint8_t>((v | mask) ^ clear);
}
inline void LadRefPut(uint8_t* bytes, uint32_t ref, bool on) {
  LadMaskPut(bytes[ref >> 8], static_cast<uint8_t>(ref), on);
}

// A register-file bit as other records hold it (contacts, input contacts,
// coils): a LadBitRef, read by one load; 0: no bit.
struct LadBit {
  uint32_t ref;
};
inline LadBit LadBitOf(uint32_t bit) {
  if (bit == LAD_NO_BIT) return LadBit{};
  return LadBit{LadBitRef(bit)};
}
// 0xFF when the bit is set, else 0 (as a contact pushes it).
inline uint8_t LadBitTest(const uint8_t* bytes, const LadBit& b) {
  return static_cast<uint8_t>(-static_cast<int>(LadBitSet(bytes, b.ref)));
}
// Where the path already knows the value, one step follows the load.
inline void LadBitPut(uint8_t* bytes, const LadBit& b, bool on) {
  const uint32_t ref = b.ref;
  const uint8_t mask = static_cast<uint8_t>(ref);
  uint8_t& v = bytes[ref >> 8];
  if (__builtin_constant_p(on)) {
    v = static_cast<uint8_t>(on ? v | mask : v & ~mask);
    return;
  }
  LadMaskPut(v, mask, on);
}

constexpr uint32_t LAD_CHAIN_MAX = 4;  // contacts of one chain record

// The chain's result for each pattern of its contacts (bit k of the pattern:
// contact k set): a pushed chain ends 0xFF where `full` has the pattern's
// bit, else 0; a joined chain ends 0xFF there, 0 where `zero` has it, and
// otherwise keeps the top it started from.
struct RecChain {
  LadRec h;                      // the kind gives the number of contacts
  uint16_t full, zero;
  uint32_t out;                  // output coil of the Out forms (LadBitRef: the record
                                 // stays within two words' room)
  uint32_t bits[LAD_CHAIN_MAX];  // LadBitRef
};

// A chain whose contacts all lie within LAD_WINDOW_BITS bits in a row of the
// register file: the bits from the window's first one, read with one 16-bit
// load, index the result (the same as the chain's for their pattern).
constexpr uint32_t LAD_WINDOW_BITS = 6;
struct RecWindow {
  LadRec h;
  uint32_t byte;   // register-file byte of the window's first bit
  uint8_t shift;   // that bit within the byte
  uint8_t last;    // the last contact's bit within the loaded 16 bits
  uint16_t spare;
  LadBit out;      // output coil of the Out forms
  uint64_t full;   // bit v: the window's value v makes the result 0xFF
  uint64_t keep;   // bit v: a joined chain keeps the top it started from
};

struct RecBlock {
  LadRec h;
  uint32_t ors;  // bit k: contact k joins what follows it by OR (else AND)
  LadBit out;    // output coil of BlockOut
  uint16_t n;    // number of contacts (2 .. LAD_LSTACK - 1)
  uint16_t bits[LAD_LSTACK - 1];  // bit indexes, the first pushed first
};

struct RecBit {
  LadRec h;
  LadBit bit;
};

struct RecValue {
  LadRec h;
  uint32_t value;
  uint16_t arg;  // destination word of a move
};

struct RecJump {
  LadRec h;
  uint32_t target;  // word of the stored program
  uint32_t after;   // word after the instruction (return position of a call)
};

// Timers, counters and comparisons may take their rung from a contact
// pushed just before them (in) and give their result to a coil (out), as
// their kind says.
struct RecTimer {
  LadRec h;
  LadBit in, out;
  LadTimerOps ops;
};

// A 16-bit on-delay timer with a register preset or an immediate one below
// 2^15 (a larger immediate is a RecTimer). An immediate preset is read from
// the record itself, with no pointer to load first.
struct RecOnDelay {
  LadRec h;
  LadBit in, out;
  uint16_t* words;       // accumulator, status
  const uint16_t* preset;  // the register preset (its signed word); null for an immediate
  uint32_t magic;        // of the time base
  uint16_t divisor;      // FrtTicks per unit
  uint16_t imm;          // the immediate preset, or LAD_PRESET_IN_REGISTER
};
// imm of an on-delay whose preset is a register's (negative as a signed word).
constexpr uint16_t LAD_PRESET_IN_REGISTER = 0xFFFFu;

struct RecCounter {
  LadRec h;
  LadBit in, out;
  LadCounterOps ops;
};

struct RecBin {
  LadRec h;
  const uint16_t* a;  // first operand (register words or imm), pushed first
  const uint16_t* b;
  uint16_t* dst;      // destination of the store (arithmetic)
  LadBit in, out;     // of comparisons in their Rung form
  uint16_t imm[4];    // immediates a and b point at (b's 16 bits at imm[1])
};

// Size of a record type in arena units.
template <typename T>
constexpr uint32_t LadUnits() {
  return static_cast<uint32_t>((sizeof(T) + 7) / 8);
}


// The decoded form of one program.
struct LadForm {
  const uint8_t* program = nullptr;
  uint32_t words = 0;
  bool mode16 = true;
  bool table = false;      // the program is the ladder table body: its header must still match
  uint16_t crc = 0;
  uint32_t length = 0;     // header length in bytes
  uint64_t* arena = nullptr;
  uint32_t units = 0;      // arena units in use
  uint32_t capacity = 0;   // arena units
  uint32_t* map = nullptr; // words + 1 entries
  uint32_t* pos = nullptr; // per arena unit: the program word of the record starting there
  uint32_t records = 0;
  uint32_t slow = 0;
  uint32_t pairs = 0;
  uint32_t quiet = 0;      // records in their Quiet or InRun form
  uint32_t inRun = 0;      // records in their InRun form
};

// The code a record of the given kind starts with (its header).
const void* LadExec_Code(uint16_t kind);

// Runs one scan on the form (lad_start, lad_end and the stacks prepared);
// sets lad_result. Counts continuations at words no record starts at.
void LadExec_Run(const LadForm& form, uint32_t* lost);
