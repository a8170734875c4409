// Building the decoded form of a ladder program, and choosing it for a scan.
#include "ladder/lad_decode.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/tables/nvram.h"
#include "ladder/lad_layout.h"
#include "ladder/lad_opcodes.h"
#include "ladder/lad_records.h"
#include "ladder/ladder.h"
#include "platform/platform.h"

namespace {

// Arena units per program word: the largest record per word it covers is 16
// bytes (a 32-bit timer or a fused word operation in few words), so the form
// of the largest program the ladder table holds fits. Pages the decoder does
// not reach are never touched.
constexpr uint32_t kUnitsPerWord = 2;
constexpr uint32_t kSpareUnits = 16;
constexpr uint32_t kMaxBlock = LAD_LSTACK - 1;  // contacts a series block can push

LadForm g_form;
bool g_built = false;
bool g_enabled = true;
uint32_t g_lost = 0;
uint32_t g_runs = 0;
// The arena of the scan in progress, and a form replaced while that scan
// still runs on it: an instruction that waits runs whole main-loop passes,
// and a download or on-line change in one of them installs a new program
// under the running scan. The old form lives until that scan ends.
const uint64_t* g_scanArena = nullptr;
LadForm g_retired;

void freeForm(LadForm* f) {
  delete[] f->arena;
  delete[] f->map;
  delete[] f->pos;
  *f = LadForm{};
}

void dropForm() {
  g_built = false;
  if (g_form.arena && g_form.arena == g_scanArena) {
    g_retired = g_form;
    g_form = LadForm{};
  } else {
    freeForm(&g_form);
  }
}

bool isNop(unsigned tok) {
  switch (tok) {
    case LOP_NOP_66: case LOP_NOP_67: case LOP_NOP_72: case LOP_NOP_88: case LOP_NOP_89: case LOP_NOP_138:
    case LOP_NOP_139: case LOP_NOP_159: case LOP_NOP_180: case LOP_NOP_181: case LOP_NOP_185:
    case LOP_NOP_186:
      return true;
    default:
      return false;
  }
}

bool isTimer16(unsigned op) {
  return (op >= LOP_TON16_10MS_REG && op <= LOP_TONR16_100MS_IMM) ||
         (op >= LOP_TONR16_1S_REG && op <= LOP_TOF16_1S_IMM) ||
         (op >= LOP_TONR16_1MS_REG && op <= LOP_TOF16_1MS_IMM);
}
bool isTimer32(unsigned op) {
  for (unsigned base : {LOP_TONR32_1S_REG, LOP_TONR32_1MS_REG, LOP_TONR32_10MS_REG, LOP_TONR32_100MS_REG})
    if (op >= base && op < base + 6) return true;
  return false;
}

// The word operations a RecBin fuses: 16-bit ones read one word per operand.
LadKind binKind(unsigned op, bool* wide, bool* compare) {
  *compare = false;
  *wide = false;
  switch (op) {
    case LOP_ADD_S16: return LK_Add16;
    case LOP_SUB_S16: return LK_Sub16;
    case LOP_MUL_S16: return LK_Mul16;
    case LOP_AND16: return LK_And16;
    case LOP_OR16: return LK_Or16;
    case LOP_XOR16: return LK_Xor16;
    default: break;
  }
  *wide = true;
  switch (op) {
    case LOP_ADD_S32: return LK_Add32;
    case LOP_SUB_S32: return LK_Sub32;
    case LOP_AND32: return LK_And32;
    case LOP_OR32: return LK_Or32;
    case LOP_XOR32: return LK_Xor32;
    case LOP_ADD_REAL: return LK_AddReal;
    case LOP_SUB_REAL: return LK_SubReal;
    case LOP_MUL_REAL: return LK_MulReal;
    default: break;
  }
  *compare = true;
  if (op >= LOP_EQ_S32 && op <= LOP_GE_S32) return static_cast<LadKind>(LK_EqS32 + (op - LOP_EQ_S32));
  if (op == LOP_GT_U32 || op == LOP_GE_U32) return op == LOP_GT_U32 ? LK_GtU32 : LK_GeU32;
  if (op >= LOP_EQ_REAL && op <= LOP_GE_REAL) return static_cast<LadKind>(LK_EqReal + (op - LOP_EQ_REAL));
  *wide = false;
  if (op >= LOP_EQ_S16 && op <= LOP_GE_S16) return static_cast<LadKind>(LK_EqS16 + (op - LOP_EQ_S16));
  if (op == LOP_GT_U16 || op == LOP_GE_U16) return op == LOP_GT_U16 ? LK_GtU16 : LK_GeU16;
  return LK_COUNT;
}

class Builder {
 public:
  Builder(const uint8_t* program, uint32_t words, bool mode16)
      : start_(reinterpret_cast<LadderPos>(program)), words_(words), mode16_(mode16), target_(words + 1u, 0) {}

  bool build(LadForm* f) {
    f_ = f;
    f->capacity = kUnitsPerWord * words_ + kSpareUnits;
    f->arena = new (std::nothrow) uint64_t[f->capacity];
    f->map = new (std::nothrow) uint32_t[words_ + 1u];
    f->pos = new (std::nothrow) uint32_t[f->capacity];
    if (!f->arena || !f->map || !f->pos) return false;
    for (uint32_t k = 0; k <= words_; ++k) f->map[k] = LAD_NO_RECORD;
    markTargets();
    if (!sweep(0)) return false;
    if (f->map[words_] == LAD_NO_RECORD && !emit<LadRec>(words_, LK_Finish)) return false;
    for (uint32_t t = 0; t < words_; ++t)
      if (target_[t] && f->map[t] == LAD_NO_RECORD && !sweep(t)) return false;
    const std::vector<uint16_t> single = kinds_;
    pairRungs();
    quietRungs(single);
    link();
    return true;
  }

 private:
  LadderPos start_;
  uint32_t words_;
  bool mode16_;
  std::vector<uint8_t> target_;  // 1: a jump may land on this word
  LadForm* f_ = nullptr;
  uint32_t nopStart_ = LAD_NO_RECORD;
  std::vector<uint32_t> units_;  // arena unit of every record, in arena order
  std::vector<uint16_t> kinds_;  // and its kind
  std::vector<uint32_t> pos_;    // and the word its first instruction starts at

  // Gives every record the code of its kind, and the form each record's word.
  void link() {
    for (size_t i = 0; i < units_.size(); ++i) {
      recordAt(i)->code = LadExec_Code(kinds_[i]);
      f_->pos[units_[i]] = pos_[i];
    }
  }

  static_assert(LK_Xor16 == LK_Add16 + 5 && LK_GeU16Rung == LK_EqS16Rung + 7 && LK_GeU16IRung == LK_EqS16IRung + 7,
                "kinds in the order of their lists");
  static_assert(LK_EqS16RungThenOnDelay == LK_Add16ThenEqS16Rung + 96 &&
                    LK_Sub16ThenEqS16Rung == LK_Add16ThenEqS16Rung + 16 &&
                    LK_Add16ThenEqS16IRung == LK_Add16ThenEqS16Rung + 8 &&
                    LK_OnDelayThenWindow == LK_EqS16RungThenOnDelay + 16,
                "pair kinds in the order pairOf counts them");
  // A 16-bit comparison Rung's place in LAD_COMPARES16 (the immediate forms
  // after the others), or 16 for any other kind.
  static unsigned compare16(unsigned k) {
    if (k >= LK_EqS16Rung && k <= LK_GeU16Rung) return k - LK_EqS16Rung;
    if (k >= LK_EqS16IRung && k <= LK_GeU16IRung) return 8 + (k - LK_EqS16IRung);
    return 16;
  }
  // The kind of a record that runs the record at `first` and the one after
  // it in the arena (its successor in the program) together, or LK_COUNT.
  static LadKind pairOf(unsigned first, unsigned second) {
    auto arith = [](unsigned k) { return k >= LK_Add16 && k <= LK_Xor16; };
    if (arith(first) && compare16(second) < 16)
      return static_cast<LadKind>(LK_Add16ThenEqS16Rung + 16 * (first - LK_Add16) + compare16(second));
    if (compare16(first) < 16 && second == LK_OnDelayInOut)
      return static_cast<LadKind>(LK_EqS16RungThenOnDelay + compare16(first));
    if (first == LK_OnDelayInOut && second == LK_WindowPushOut) return LK_OnDelayThenWindow;
    if (first == LK_OnDelayInOut && second == LK_WindowPushOutAligned) return LK_OnDelayThenWindowAligned;
    return LK_COUNT;
  }

  // Gives pairs of whole rungs that follow each other one record: the first
  // record takes the pair's kind, the second keeps its own for entries from
  // elsewhere (a jump target, or the interpreter coming back).
  void pairRungs() {
    for (size_t i = 0; i + 1 < units_.size(); ++i) {
      const LadKind pair = pairOf(kinds_[i], kinds_[i + 1]);
      if (pair == LK_COUNT) continue;
      kinds_[i] = pair;
      ++f_->pairs;
      ++i;
    }
  }

  LadRec* recordAt(size_t i) const { return reinterpret_cast<LadRec*>(f_->arena + units_[i]); }

  // Stack words above the tops that a whole rung of a single kind always
  // writes: bit k of `logic` the slot k above the logic top (1, 2), bit k
  // of `words` the word k from the word top (0, 1). rung false: any other
  // record, which may read those words, leave the straight line or stop.
  struct Writes {
    bool rung;
    uint8_t logic, words;
  };
  static Writes writesOf(unsigned k) {
    if (k == LK_WindowPushOut || k == LK_WindowPushOutAligned || (k >= LK_ChainPushOut2 && k <= LK_ChainPushOut4))
      return {true, 6, 0};
    if (k == LK_ChainPushOut1 || k == LK_OnDelayInOut) return {true, 2, 0};
    if (k >= LK_Add16 && k <= LK_Xor16) return {true, 0, 3};
    if (compare16(k) < 16) return {true, 2, 3};
    return {false, 0, 0};
  }

  // True when the rungs from record `from` on write every word of w again
  // before any other record runs (the last rung before another record keeps
  // its words).
  bool writtenAgain(const std::vector<uint16_t>& single, size_t from, Writes w) const {
    for (size_t k = from; k < single.size() && (w.logic | w.words); ++k) {
      const Writes next = writesOf(single[k]);
      if (!next.rung) return false;
      w.logic = static_cast<uint8_t>(w.logic & ~next.logic);
      w.words = static_cast<uint8_t>(w.words & ~next.words);
    }
    return (w.logic | w.words) == 0;
  }

  static LadKind quietOf(unsigned k) {
    switch (k) {
#define LAD_QUIET_CASE(name) \
  case LK_##name:            \
    return LK_##name##Quiet;
      LAD_QUIET_BASE_KINDS(LAD_QUIET_CASE)
#undef LAD_QUIET_CASE
      default: return LK_COUNT;
    }
  }

  // Gives the Quiet form to every rung (or pair of rungs) whose stack words
  // above the tops the rungs after it write again. single: the kinds before
  // the pairs were made.
  void quietRungs(const std::vector<uint16_t>& single) {
    for (size_t i = 0; i < single.size(); ++i) {
      uint16_t& kind = kinds_[i];
      const bool pair = kind != single[i];
      Writes w = writesOf(single[i]);
      if (!w.rung) continue;
      if (pair) {
        const Writes second = writesOf(single[i + 1]);
        w.logic |= second.logic;
        w.words |= second.words;
      }
      const LadKind quiet = quietOf(kind);
      if (quiet == LK_COUNT || !writtenAgain(single, i + (pair ? 2 : 1), w)) continue;
      kind = quiet;
      ++f_->quiet;
    }
    inRuns(single.size());
  }

  static LadKind inRunOf(unsigned k) {
    switch (k) {
#define LAD_INRUN_CASE(name) \
  case LK_##name##Quiet:     \
    return LK_##name##InRun;
      LAD_QUIET_BASE_KINDS(LAD_INRUN_CASE)
#undef LAD_INRUN_CASE
      default: return LK_COUNT;
    }
  }
  static bool checksRunRoom(unsigned k) { return inRunOf(k) != LK_COUNT || (k >= LK_WindowPushOutInRun && k < LK_EnterRun); }
  static bool isPairKind(unsigned k) {
    switch (k) {
#define LAD_PAIR_CASE(name) case LK_##name: case LK_##name##Quiet: case LK_##name##InRun:
      LAD_PAIR_KINDS(LAD_PAIR_CASE)
#undef LAD_PAIR_CASE
      return true;
      default: return false;
    }
  }

  // A Quiet record that the scan reaches straight from a Quiet or InRun one
  // (the tops where they were, the room checked) takes its InRun form; its
  // words in the map (its own and the do-nothing opcodes before it) then
  // name an EnterRun record that checks the room for every other way in,
  // and Goto records take their target from the map again. The second
  // record of a pair is only entered from elsewhere and keeps its form.
  // Without arena room for the EnterRun record the record stays Quiet.
  void inRuns(size_t n) {
    bool checked = false;  // the record before checked the room of a run
    for (size_t i = 0; i < n;) {
      const LadKind inRun = inRunOf(kinds_[i]);
      if (checked && inRun != LK_COUNT) {
        const uint32_t pos = pos_[i];
        RecGoto* g = emit<RecGoto>(pos, LK_EnterRun, LadUnits<RecGoto>(), false);
        if (g) {
          const uint32_t unit = static_cast<uint32_t>(reinterpret_cast<uint64_t*>(g) - f_->arena);
          g->target = units_[i];
          for (uint32_t q = pos + 1; q-- > 0 && f_->map[q] == units_[i];) f_->map[q] = unit;
          kinds_[i] = inRun;
          ++f_->inRun;
        }
      }
      checked = checksRunRoom(kinds_[i]);
      i += isPairKind(kinds_[i]) ? 2 : 1;
    }
    for (size_t i = 0; i < n; ++i)
      if (kinds_[i] == LK_Goto) reinterpret_cast<RecGoto*>(recordAt(i))->target = f_->map[pos_[i]];
  }

  LadderPos at(uint32_t p) const { return start_ + p; }
  uint32_t length(uint32_t p) const { return p < words_ ? Lad_InstructionWords(at(p), at(words_), mode16_) : 0; }

  // Every word a jump, call or step branch may land on.
  void markTargets() {
    uint32_t t[4];
    for (uint32_t p = 0; p < words_;) {
      uint32_t n = length(p);
      if (n == 0) break;
      int k = Lad_JumpTargets(at(p), n, start_, at(words_), t);
      for (int i = 0; i < k; ++i) target_[t[i]] = 1;
      p += n;
    }
  }

  // True when none of the words p+1 .. p+n-1 can be entered from elsewhere.
  bool straight(uint32_t p, uint32_t n) const {
    for (uint32_t k = 1; k < n; ++k)
      if (target_[p + k]) return false;
    return true;
  }

  // Places a record of `units` arena units at the end; maps its position and
  // the do-nothing opcodes just before it (mapSelf false: a jump to a record
  // that the map already names for pos).
  template <typename T>
  T* emit(uint32_t pos, LadKind kind, uint32_t units = LadUnits<T>(), bool mapSelf = true) {
    if (f_->units + units > f_->capacity) return nullptr;
    uint32_t off = f_->units;
    f_->units += units;
    std::memset(f_->arena + off, 0, 8u * units);
    T* r = new (f_->arena + off) T{};
    if (mapSelf) f_->map[pos] = off;
    units_.push_back(off);
    kinds_.push_back(kind);
    pos_.push_back(pos);
    if (nopStart_ != LAD_NO_RECORD) {
      for (uint32_t q = nopStart_; q < pos; ++q) f_->map[q] = off;
      nopStart_ = LAD_NO_RECORD;
    }
    ++f_->records;
    if (kind == LK_Slow || kind == LK_Generic) ++f_->slow;
    return r;
  }

  // Decodes straight-line code from p until it meets decoded code, the end
  // of the program or an instruction of unknown length.
  bool sweep(uint32_t p) {
    for (;;) {
      if (f_->map[p] != LAD_NO_RECORD) {
        RecGoto* g = emit<RecGoto>(p, LK_Goto, LadUnits<RecGoto>(), false);
        if (!g) return false;
        g->target = f_->map[p];
        return true;
      }
      if (p == words_) return emit<LadRec>(p, LK_Finish) != nullptr;
      uint32_t n = length(p);
      if (n == 0) return emit<LadRec>(p, LK_Slow) != nullptr;
      if (isNop(*at(p))) {
        if (nopStart_ == LAD_NO_RECORD) nopStart_ = p;
        p += n;
        continue;
      }
      uint32_t covered = instruction(p, n);
      if (covered == 0) return false;
      p += covered;
    }
  }

  // Emits the record(s) for the instruction at p (n words) and perhaps the
  // ones after it; returns the words covered, 0 when the arena is full.
  uint32_t instruction(uint32_t p, uint32_t n) {
    unsigned tok = *at(p);
    if (tok >= 1024) return contacts(p);
    uint32_t covered = 0;
    if (!special(p, n, tok, &covered)) return emit<LadRec>(p, LK_Generic) ? n : 0;
    return covered;
  }

  unsigned tokenAt(uint32_t p) const { return p < words_ ? *at(p) : 0; }
  bool isContact(uint32_t p) const { return tokenAt(p) >= 1024; }
  bool isJoin(uint32_t p) const {
    return p < words_ && !target_[p] && (tokenAt(p) == LOP_OR || tokenAt(p) == LOP_AND);
  }
  uint16_t contactBit(uint32_t p) const { return static_cast<uint16_t>(*at(p) - 1024u); }

  // An output coil (LOP_COIL) at q that can end a fused record: its bit, and its
  // words in *n; LAD_NO_BIT (and *n = 0) otherwise.
  uint32_t coilAt(uint32_t q, uint32_t* n) {
    *n = 0;
    if (q >= words_ || target_[q] || tokenAt(q) != LOP_COIL) return LAD_NO_BIT;
    uint32_t len = length(q), bit;
    LadderPos pc = at(q) + 1;
    lad_fault = 0;
    if (len == 0 || !Lad_BitOp(&pc, &bit) || lad_fault || pc != at(q) + len) return LAD_NO_BIT;
    *n = len;
    return bit;
  }

  // Contact tokens from p: a series block of three or more contacts with
  // their joins, a timer, counter or comparison that takes the contact as
  // its rung, or a chain of contacts each joined to the top; the block and
  // the chain take an output coil that follows them.
  uint32_t contacts(uint32_t p) {
    uint32_t k = 1;
    while (k < kMaxBlock && isContact(p + k) && !target_[p + k]) ++k;
    uint32_t m = 0;
    while (m + 1 < k && isJoin(p + k + m)) ++m;
    if (k >= 3 && m + 1 == k) {
      uint32_t outWords, out = coilAt(p + 2 * k - 1, &outWords);
      RecBlock* b = emit<RecBlock>(p, out == LAD_NO_BIT ? LK_Block : LK_BlockOut);
      if (!b) return 0;
      b->n = static_cast<uint16_t>(k);
      for (uint32_t j = 0; j < k; ++j) b->bits[j] = contactBit(p + j);
      // The first join takes the last two contacts, the next one the
      // contact before them, and so on.
      for (uint32_t j = 0; j + 1 < k; ++j)
        if (tokenAt(p + k + j) == LOP_OR) b->ors |= 1u << (k - 2 - j);
      b->out = LadBitOf(out);
      return 2 * k - 1 + outWords;
    }
    const bool push = !isJoin(p + 1);
    if (push && !target_[p + 1]) {
      uint32_t covered = 0;
      if (!body(p + 1, contactBit(p), &covered)) return 0;
      if (covered) return 1 + covered;
    }
    // The chain: the first contact pushed (or joined), then contact-join
    // pairs; a longer chain goes on in the next record.
    uint32_t n = 1, q = push ? p + 1 : p + 2;
    while (n < LAD_CHAIN_MAX && isContact(q) && !target_[q] && isJoin(q + 1)) {
      ++n;
      q += 2;
    }
    uint32_t outWords, out = coilAt(q, &outWords);
    if (push && n == 1 && out == LAD_NO_BIT) {
      RecBit* v = emit<RecBit>(p, LK_Contact);
      if (!v) return 0;
      v->bit = LadBitOf(contactBit(p));
      return 1;
    }
    const uint32_t form = (push ? 1 : 0) + (out != LAD_NO_BIT ? 2 : 0);
    uint32_t ors = 0;  // bit k: contact k joins by OR
    uint32_t bits[LAD_CHAIN_MAX], low = ~0u, high = 0;
    for (uint32_t j = 0, at = p; j < n; ++j) {
      bits[j] = contactBit(at);
      low = bits[j] < low ? bits[j] : low;
      high = bits[j] > high ? bits[j] : high;
      bool joined = !(j == 0 && push);
      if (joined && tokenAt(at + 1) == LOP_OR) ors |= 1u << j;
      at += joined ? 2 : 1;
    }
    uint16_t full = 0, zero = 0;
    chainTable(n, push, ors, &full, &zero);
    if (n >= 2 && high - low < LAD_WINDOW_BITS && low / 8 + 1 < PLC_REG_BYTES) {
      // A contact-into-coil window that starts a byte takes the form without a shift.
      const bool aligned = form == 3 && low % 8 == 0;
      RecWindow* w = emit<RecWindow>(p, aligned ? LK_WindowPushOutAligned : static_cast<LadKind>(LK_WindowJoin + form));
      if (!w) return 0;
      w->byte = low / 8;
      w->shift = static_cast<uint8_t>(low % 8);
      w->last = static_cast<uint8_t>(bits[n - 1] - low + low % 8);
      w->out = LadBitOf(out);
      for (uint32_t v = 0; v < (1u << LAD_WINDOW_BITS); ++v) {
        uint32_t pattern = 0;
        for (uint32_t j = 0; j < n; ++j) pattern |= ((v >> (bits[j] - low)) & 1u) << j;
        if ((full >> pattern) & 1u) w->full |= uint64_t{1} << v;
        if (!(((full | zero) >> pattern) & 1u)) w->keep |= uint64_t{1} << v;
      }
      return q - p + outWords;
    }
    RecChain* c = emit<RecChain>(p, static_cast<LadKind>(LK_ChainJoin1 + LAD_CHAIN_MAX * form + (n - 1)));
    if (!c) return 0;
    c->out = LadBitRef(out);
    for (uint32_t j = 0; j < n; ++j) c->bits[j] = LadBitRef(bits[j]);
    c->full = full;
    c->zero = zero;
    return q - p + outWords;
  }

  // The result of a chain of n contacts for every pattern of them (bit k:
  // contact k set), joined in order: an AND with a clear contact gives 0,
  // an OR with a set one 0xFF, the rest keep the top (a pushed chain starts
  // from its first contact).
  static void chainTable(uint32_t n, bool push, uint32_t ors, uint16_t* full, uint16_t* zero) {
    for (uint32_t pattern = 0; pattern < (1u << n); ++pattern) {
      enum { Keep, Zero, Full } state = push ? ((pattern & 1u) ? Full : Zero) : Keep;
      for (uint32_t j = push ? 1 : 0; j < n; ++j) {
        bool set = (pattern >> j) & 1u;
        if ((ors >> j) & 1u) {
          if (set) state = Full;
        } else if (!set) {
          state = Zero;
        }
      }
      if (state == Full) *full |= static_cast<uint16_t>(1u << pattern);
      if (state == Zero) *zero |= static_cast<uint16_t>(1u << pattern);
    }
  }

  // Kind of a timer or counter record with or without input contact and coil.
  static LadKind variant(LadKind base, uint32_t in, uint32_t out) {
    return static_cast<LadKind>(base + (in != LAD_NO_BIT ? 1 : 0) + (out != LAD_NO_BIT ? 2 : 0));
  }

  // A timer, counter or comparison at q whose rung comes from the contact
  // `in` (LAD_NO_BIT: the top as it stands) and which perhaps hands its
  // result to an output coil. *covered: its words from q, 0 when there is
  // none at q. False when the arena is full.
  bool body(uint32_t q, uint32_t in, uint32_t* covered) {
    *covered = 0;
    if (q >= words_) return true;
    const uint32_t pos = in == LAD_NO_BIT ? q : q - 1;
    unsigned tok = tokenAt(q);
    uint32_t n = length(q);
    if (n == 0) return true;
    LadderPos pc = at(q);
    lad_fault = 0;
    if ((tok >= LOP_CTU16_REG && tok <= LOP_CTD16_IMM) || tok == LOP_COUNTER32) {
      LadCounterOps c;
      if (tok == LOP_COUNTER32) ++pc;
      if (!Lad_CounterDecode(&pc, tok == LOP_COUNTER32, &c) || lad_fault || pc != at(q) + n) return true;
      uint32_t outWords, out = coilAt(q + n, &outWords);
      RecCounter* r = emit<RecCounter>(pos, variant(LK_Counter, in, out));
      if (!r) return false;
      r->in = LadBitOf(in);
      r->out = LadBitOf(out);
      r->ops = c;
      *covered = n + outWords;
      return true;
    }
    if (isTimer16(tok) || isTimer32(tok)) {
      LadTimerOps t;
      if (!Lad_TimerDecode(&pc, isTimer32(tok), &t) || lad_fault || pc != at(q) + n) return true;
      uint32_t outWords, out = coilAt(q + n, &outWords);
      if (t.kind == LAD_TIMER_ON_DELAY && !t.wide && (!t.immediate || t.preset < 0x8000u)) {
        RecOnDelay* r = emit<RecOnDelay>(pos, variant(LK_OnDelay, in, out));
        if (!r) return false;
        r->in = LadBitOf(in);
        r->out = LadBitOf(out);
        r->words = &plc_reg[t.reg];
        r->magic = t.magic;
        r->divisor = static_cast<uint16_t>(t.divisor);
        r->imm = t.immediate ? static_cast<uint16_t>(t.preset) : LAD_PRESET_IN_REGISTER;
        r->preset = t.immediate ? nullptr : &plc_reg[t.preset];
        *covered = n + outWords;
        return true;
      }
      RecTimer* r = emit<RecTimer>(pos, variant(LK_Timer, in, out));
      if (!r) return false;
      r->in = LadBitOf(in);
      r->out = LadBitOf(out);
      r->ops = t;
      *covered = n + outWords;
      return true;
    }
    if (tok == LOP_LOAD_W || tok == LOP_LOAD_IMM_W || tok == LOP_LOAD_D || tok == LOP_LOAD_IMM_D)
      return fused(q, in, covered);
    return true;
  }

  // Records of the instructions this decoder resolves, with the
  // interpreter's own checked operand decoders on the stored program; false
  // (an unusable operand, or an opcode left to its handler): run the handler.
  bool special(uint32_t p, uint32_t n, unsigned tok, uint32_t* covered) {
    lad_fault = 0;
    LadderPos pc = at(p) + 1;
    const LadderPos next = at(p) + n;
    auto done = [&](bool ok) { return ok && !lad_fault && pc == next; };
    switch (tok) {
      case LOP_CONTACT: {
        uint32_t bit;
        if (!done(Lad_BitOp(&pc, &bit))) return false;
        RecBit* v = emit<RecBit>(p, LK_Contact);
        if (!v) return fullArena(covered);
        v->bit = LadBitOf(bit);
        *covered = n;
        return true;
      }
      case LOP_NOT: return simple(p, n, LK_Not, covered);
      case LOP_TRUE: return simple(p, n, LK_True, covered);
      case LOP_FALSE: return simple(p, n, LK_False, covered);
      case LOP_OR: return simple(p, n, LK_Or, covered);
      case LOP_AND: return simple(p, n, LK_And, covered);
      case LOP_POP: return simple(p, n, LK_Pop, covered);
      case LOP_REPUSH: return simple(p, n, LK_Repush, covered);
      case LOP_COIL: case LOP_COIL_POS_EDGE: case LOP_COIL_NEG_EDGE: case LOP_COIL_SET: case LOP_COIL_RESET:
      case LOP_COIL_NEGATED: {
        uint32_t bit;
        if (!done(Lad_BitOp(&pc, &bit))) return false;
        static const LadKind coils[] = {LK_PosTrans, LK_NegTrans, LK_Set, LK_Reset, LK_OutNot};
        RecBit* r = emit<RecBit>(p, tok == LOP_COIL ? LK_Out : coils[tok - LOP_COIL_POS_EDGE]);
        if (!r) return fullArena(covered);
        r->bit = LadBitOf(bit);
        *covered = n;
        return true;
      }
      case LOP_LOAD_W: case LOP_LOAD_IMM_W: case LOP_LOAD_D: case LOP_LOAD_IMM_D:
        if (!fused(p, LAD_NO_BIT, covered)) return fullArena(covered);
        if (*covered) return true;
        return load(p, n, tok, covered);
      case LOP_STORE_W: case LOP_STORE_D: {
        uint32_t w;
        if (!done(Lad_WordOp(&pc, tok == LOP_STORE_W ? 1 : 2, &w))) return false;
        return withArg(p, n, tok == LOP_STORE_W ? LK_StoreW : LK_StoreD, static_cast<uint16_t>(w), covered);
      }
      case LOP_MOVE_W: case LOP_MOVE_IMM_W: {
        uint32_t dst, src = 0;
        uint16_t v = 0;
        if (!Lad_WordOp(&pc, 1, &dst)) return false;
        bool ok = tok == LOP_MOVE_W ? Lad_WordOp(&pc, 1, &src) : Lad_Token(&pc, &v);
        if (!done(ok)) return false;
        RecValue* r = emit<RecValue>(p, tok == LOP_MOVE_W ? LK_Move : LK_MoveI);
        if (!r) return fullArena(covered);
        r->arg = static_cast<uint16_t>(dst);
        r->value = tok == LOP_MOVE_W ? src : v;
        *covered = n;
        return true;
      }
      case LOP_JUMP_D: case LOP_CALL_D: case LOP_SKIP_FALSE: case LOP_JUMP_W: case LOP_CALL_W: {
        uint32_t t[4];
        if (Lad_JumpTargets(at(p), n, start_, at(words_), t) != 1) return false;  // leaves the program
        LadKind kind = tok == LOP_SKIP_FALSE                      ? LK_SkipFalse
                       : (tok == LOP_CALL_D || tok == LOP_CALL_W) ? LK_Call
                                                                  : LK_Jump;
        RecJump* r = emit<RecJump>(p, kind);
        if (!r) return fullArena(covered);
        r->target = t[0];
        r->after = p + n;
        *covered = n;
        return true;
      }
      case LOP_RETURN: return simple(p, n, LK_Return, covered);
      default: break;
    }
    if (tok == LOP_COUNTER32 || (tok >= LOP_CTU16_REG && tok <= LOP_CTD16_IMM) || isTimer16(tok) ||
        isTimer32(tok)) {
      if (!body(p, LAD_NO_BIT, covered)) return fullArena(covered);
      return *covered != 0;
    }
    return false;
  }

  bool fullArena(uint32_t* covered) {
    *covered = 0;
    return true;
  }

  bool simple(uint32_t p, uint32_t n, LadKind kind, uint32_t* covered) {
    *covered = emit<LadRec>(p, kind) ? n : 0;
    return true;
  }

  bool withArg(uint32_t p, uint32_t n, LadKind kind, uint16_t arg, uint32_t* covered) {
    RecArg* r = emit<RecArg>(p, kind);
    if (r) r->arg = arg;
    *covered = r ? n : 0;
    return true;
  }

  bool load(uint32_t p, uint32_t n, unsigned tok, uint32_t* covered) {
    LadderPos pc = at(p) + 1;
    lad_fault = 0;
    if (tok == LOP_LOAD_IMM_D) {
      uint32_t v;
      if (!Lad_Dword(&pc, &v)) return false;
      RecValue* r = emit<RecValue>(p, LK_LoadDI);
      if (!r) return fullArena(covered);
      r->value = v;
      *covered = n;
      return true;
    }
    if (tok == LOP_LOAD_IMM_W) return withArg(p, n, LK_LoadI, *(at(p) + 1), covered);
    uint32_t w;
    if (!Lad_WordOp(&pc, tok == LOP_LOAD_W ? 1 : 2, &w) || lad_fault || pc != at(p) + n) return false;
    return withArg(p, n, tok == LOP_LOAD_W ? LK_LoadW : LK_LoadD, static_cast<uint16_t>(w), covered);
  }

  // One operand of a fused word operation: register words or an immediate.
  struct Source {
    const uint16_t* reg = nullptr;
    uint32_t imm = 0;
  };
  bool operand(uint32_t p, bool wide, Source* s, uint32_t* n) {
    unsigned tok = tokenAt(p);
    *n = length(p);
    if (*n == 0) return false;
    LadderPos pc = at(p) + 1;
    if (tok == (wide ? 84u : 81u)) {
      s->imm = wide ? (static_cast<uint32_t>(pc[0]) | static_cast<uint32_t>(pc[1]) << 16) : pc[0];
      return true;
    }
    if (tok != (wide ? 83u : 80u)) return false;
    uint32_t w;
    lad_fault = 0;
    if (!Lad_WordOp(&pc, wide ? 2 : 1, &w) || lad_fault || pc != at(p) + *n) return false;
    s->reg = &plc_reg[w];
    return true;
  }

  // Load, load and operation as one record: arithmetic with its store, a
  // comparison alone or with an input contact (at p - 1) and an output coil.
  // *covered: words from p, 0 when the pattern is not there. False when the
  // arena is full.
  bool fused(uint32_t p, uint32_t in, uint32_t* covered) {
    *covered = 0;
    bool wide = tokenAt(p) == LOP_LOAD_D || tokenAt(p) == LOP_LOAD_IMM_D;
    uint32_t n1, n2;
    Source a, b;
    if (!operand(p, wide, &a, &n1)) return true;
    if (p + n1 >= words_ || target_[p + n1] || !operand(p + n1, wide, &b, &n2)) return true;
    uint32_t q = p + n1 + n2;
    if (q >= words_ || target_[q]) return true;
    bool opWide, compare;
    LadKind kind = binKind(tokenAt(q), &opWide, &compare);
    if (kind == LK_COUNT || opWide != wide) return true;
    uint32_t n = n1 + n2 + 1, out = LAD_NO_BIT, extra = 0;
    uint16_t* dst = nullptr;
    if (compare) {
      if (in != LAD_NO_BIT) {
        out = coilAt(q + 1, &extra);
        if (out == LAD_NO_BIT) return true;
        kind = static_cast<LadKind>(kind + LK_RUNG_FORM);
        if (!wide && !b.reg) kind = static_cast<LadKind>(kind + LK_IMM_FORM);
      }
    } else {
      unsigned store = wide ? 85u : 82u;
      uint32_t w;
      extra = q + 1 < words_ && !target_[q + 1] && tokenAt(q + 1) == store ? length(q + 1) : 0;
      LadderPos pc = at(q + 1) + 1;
      lad_fault = 0;
      if (in != LAD_NO_BIT || extra == 0 || !Lad_WordOp(&pc, wide ? 2 : 1, &w) || lad_fault ||
          pc != at(q + 1) + extra)
        return true;
      dst = &plc_reg[w];
    }
    RecBin* r = emit<RecBin>(in == LAD_NO_BIT ? p : p - 1, kind);
    if (!r) return false;
    // Immediates live in the record itself: a's words first, then b's.
    const uint32_t bAt = wide ? 2 : 1;
    r->imm[0] = static_cast<uint16_t>(a.imm);
    r->imm[1] = static_cast<uint16_t>(a.imm >> 16);
    r->imm[bAt] = static_cast<uint16_t>(b.imm);
    if (wide) r->imm[bAt + 1] = static_cast<uint16_t>(b.imm >> 16);
    r->a = a.reg ? a.reg : &r->imm[0];
    r->b = b.reg ? b.reg : &r->imm[bAt];
    r->dst = dst;
    r->in = LadBitOf(in);
    r->out = LadBitOf(out);
    *covered = n + extra;
    return true;
  }
};

// Words of the installed ladder program, as LogicUpdate counts them.
uint32_t installedWords() { return Lad_ProgramWords(ladder, LAD_TABLE_LENGTH); }

bool buildForm(const uint8_t* program, uint32_t words, bool mode16, bool table) {
  // No scan may run (from the time slice) while the decoder borrows the
  // interpreter's operand decoders and their globals.
  PLAT_NoSlice noSlice;
  dropForm();
  if (!program || (reinterpret_cast<uintptr_t>(program) & 1u)) return false;
  const LadderPos savedStart = lad_start, savedEnd = lad_end;
  const uint8_t savedFault = lad_fault, savedMode = RegTokLen_16b;
  lad_start = reinterpret_cast<LadderPos>(program);
  lad_end = lad_start + words;
  RegTokLen_16b = mode16 ? 1 : 0;
  LadForm f;
  f.program = program;
  f.words = words;
  f.mode16 = mode16;
  f.table = table;
  if (table) {
    f.crc = NvHdr_Crc(ladder_bl);
    f.length = NvHdr_Length(ladder_bl);
  }
  bool ok = Builder(program, words, mode16).build(&f);
  lad_start = savedStart;
  lad_end = savedEnd;
  lad_fault = savedFault;
  RegTokLen_16b = savedMode;
  if (!ok) {
    delete[] f.arena;
    delete[] f.map;
    delete[] f.pos;
    return false;
  }
  g_form = f;
  g_built = true;
  return true;
}

}  // namespace

void LadDecode_Install() {
  buildForm(ladder, installedWords(), NV_Operands16b(), true);
}

bool LadDecode_Build(const uint8_t* program, uint32_t words, bool mode16) {
  return buildForm(program, words, mode16, false);
}

bool LadDecode_Run(const uint8_t* program, uint32_t words) {
  const LadForm& f = g_form;
  if (!g_built || !g_enabled || f.program != program || f.words != words || f.mode16 != (RegTokLen_16b != 0))
    return false;
  if (f.table && (NvHdr_Crc(ladder_bl) != f.crc || NvHdr_Length(ladder_bl) != f.length)) return false;
  ++g_runs;
  const LadForm running = f;
  g_scanArena = running.arena;
  if (LadDecode_ScanHook) LadDecode_ScanHook();
  LadExec_Run(running, &g_lost);
  g_scanArena = nullptr;
  if (g_retired.arena) freeForm(&g_retired);
  return true;
}

void (*LadDecode_ScanHook)() = nullptr;

void LadDecode_Enable(bool on) { g_enabled = on; }

LadDecodeInfo LadDecode_Info() {
  return {g_built,      g_form.words, g_form.records, 8u * g_form.units, g_form.slow, g_form.pairs,
          g_form.quiet, g_form.inRun, g_runs,           g_lost,            g_retired.arena != nullptr};
}

void LadDecode_ResetState() {
  dropForm();
  freeForm(&g_retired);
  g_scanArena = nullptr;
  LadDecode_ScanHook = nullptr;
  g_enabled = true;
  g_lost = 0;
  g_runs = 0;
}
