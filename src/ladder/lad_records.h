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

#define LAD_RECORD_KINDS(X)                                                                          \
  X(Slow)       /* the interpreter runs from pos until it reaches a record start */                  \
  X(Generic)    /* the opcode's handler runs on the stored program at pos */                         \
  X(Finish)     /* one past the last word: the scan ends with that position */                       \
  X(Goto)       /* RecGoto: continue at another record */                                            \
  X(Contact)    /* arg: bit; push */                                                                 \
  X(AndContact) /* arg: bit; push, then AND with the entry below */                                  \
  X(OrContact)  /* arg: bit; push, then OR */                                                        \
  X(Block)      /* RecBlock: n contacts pushed, then n - 1 ANDs or ORs */                            \
  X(And) X(Or) X(Not) X(True) X(False) X(Pop) X(Repush)                                               \
  X(Out) X(OutNot) X(Set) X(Reset) X(PosTrans) X(NegTrans) /* RecBit: coils */                        \
  X(LoadW) X(LoadI) X(StoreW) X(LoadD) X(StoreD) /* arg: word or immediate */                         \
  X(LoadDI)     /* RecValue */                                                                       \
  X(Move) X(MoveI) /* arg: destination word; RecValue: source word or immediate */                   \
  X(Jump) X(Call) X(SkipFalse) /* RecJump */                                                          \
  X(Return)                                                                                          \
  X(Timer)      /* RecTimer */                                                                       \
  X(Counter)    /* RecCounter */                                                                     \
  /* RecBin: two loads, an operation and a store (or the result left on the stack) */                \
  X(Add16) X(Sub16) X(Mul16) X(And16) X(Or16) X(Xor16)                                               \
  X(Add32) X(Sub32) X(And32) X(Or32) X(Xor32) X(AddReal) X(SubReal) X(MulReal)                        \
  /* RecBin: two loads and a comparison into the rung flag */                                        \
  X(EqS16) X(NeS16) X(LtS16) X(GtS16) X(LeS16) X(GeS16) X(GtU16) X(GeU16)                               \
  X(EqS32) X(NeS32) X(LtS32) X(GtS32) X(LeS32) X(GeS32) X(GtU32) X(GeU32)                               \
  X(EqReal) X(NeReal) X(LtReal) X(GtReal) X(LeReal) X(GeReal)

enum LadKind : uint16_t {
#define LAD_KIND_ENUM(name) LK_##name,
  LAD_RECORD_KINDS(LAD_KIND_ENUM)
#undef LAD_KIND_ENUM
  LK_COUNT
};

struct LadRec {
  uint32_t pos;  // word of the stored program where the record's first instruction starts
  uint16_t kind;
  uint16_t arg;
};

struct RecGoto {
  LadRec h;
  uint32_t target;  // arena unit
};

struct RecBlock {
  LadRec h;      // arg: number of contacts n (2 .. 19)
  uint32_t ors;  // bit k: contact k joins what follows it by OR (else AND)
  // n contact bits (uint16_t) follow, the first pushed first.
};
inline const uint16_t* LadBlockBits(const RecBlock* b) { return reinterpret_cast<const uint16_t*>(b + 1); }

struct RecBit {
  LadRec h;
  uint32_t bit;
};

struct RecValue {
  LadRec h;
  uint32_t value;
};

struct RecJump {
  LadRec h;
  uint32_t target;  // word of the stored program
  uint32_t after;   // word after the instruction (return position of a call)
};

struct RecTimer {
  LadRec h;
  LadTimerOps ops;
};

struct RecCounter {
  LadRec h;
  LadCounterOps ops;
};

struct RecBin {
  LadRec h;           // arg: 1 when the result stays on the word stack
  const uint16_t* a;  // first operand (register words or imm), pushed first
  const uint16_t* b;
  uint16_t* dst;      // destination of the store (a scratch word when none)
  uint16_t imm[4];    // immediates a and b point at
};

// Size of a record type in arena units.
template <typename T>
constexpr uint32_t LadUnits() {
  return static_cast<uint32_t>((sizeof(T) + 7) / 8);
}
inline uint32_t LadBlockUnits(uint32_t n) { return static_cast<uint32_t>((sizeof(RecBlock) + 2 * n + 7) / 8); }
static_assert(sizeof(RecBlock) == 12);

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
  uint32_t records = 0;
  uint32_t slow = 0;
};

// Runs one scan on the form (lad_start, lad_end and the stacks prepared);
// sets lad_result. Counts continuations at words no record starts at.
void LadExec_Run(const LadForm& form, uint32_t* lost);
