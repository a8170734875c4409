// Operand layouts of every ladder opcode, as its handler reads them.
#include "ladder/lad_layout.h"

#include <initializer_list>

#include "ladder/lad_flow.h"
#include "ladder/lad_opcodes.h"
#include "ladder/lad_string.h"

namespace {

// Measures ladder instructions without executing them and finds where jumps lead.
// Lad_InstructionWords sets a Walk just after the opcode, lets the opcode's branch step over its
// operands, and returns the distance covered, or 0 when the opcode is unknown or the operands run
// past the end. Lad_JumpTargets needs that length, because offsets count from the end of the
// instruction or of their own dword. Each layout has to consume exactly what the instruction's
// handler consumes; one word too many or too few would make the next operand be taken for an
// opcode.
constexpr uint16_t kEscape1 = 1776, kEscape2 = 1777;
constexpr uint16_t kExtension = 1023;  // optional trailing block of Modbus and key instructions
// Name references from 1 to 1023 are a count of inline words; from 1024 on nothing follows the
// reference.
constexpr uint32_t kInlineNameLimit = 1024;

// Walks operands from just after a token; `ok` turns false on a read past the end.
struct Walk {
  // Next word to read; it stays between the opcode and `end`, which is one past the last readable
  // word.
  LadderPos p;
  LadderPos end;
  bool m16;
  // Once false it stays false, and later reads return 0 without moving. Layouts can therefore
  // chain reads and leave the check to Lad_InstructionWords, except where a 0 would steer them
  // wrongly.
  bool ok = true;

  bool room(uint32_t n) {
    // Testing `ok` first makes a failure permanent, even if a later, smaller request would still
    // fit.
    if (!ok || static_cast<uint64_t>(end - p) < n) ok = false;
    return ok;
  }
  uint16_t T() {  // one token
    if (!room(1)) return 0;
    return *p++;
  }
  uint32_t D() {  // two tokens, low word first
    if (!room(2)) return 0;
    // The words 0x5678, 0x1234 give 0x12345678.
    uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 16;
    p += 2;
    return v;
  }
  void N(uint32_t n) {
    if (room(n)) p += n;
  }
  void R16() {  // register reference, 16-bit form with its escapes
    uint16_t w = T();
    // 1776 and 1777 announce one further word, so such a reference takes two words and any other
    // takes one.
    if (ok && (w == kEscape1 || w == kEscape2)) T();
  }
  void R() {  // register reference in the program's operand mode
    if (m16) R16();
    else N(2);
  }
  // Must not go through R16: a bit address of 1776 is an ordinary address here, and treating it as
  // an escape would swallow the next operand.
  void B() { N(m16 ? 1 : 2); }  // bit operand: no escapes
  void X() { R(); }             // short index operand: as a reference in either mode
  void Name() {                 // file name: by register, inline, or by number
    // The dword itself is always consumed. After it, 0 is followed by two more words, 5 by five
    // words (seven in total), and 2000 by none.
    uint32_t ref = D();
    if (!ok) return;
    if (ref == 0) N(2);
    else if (ref < kInlineNameLimit) N(ref);
  }
  void Format() { N(LAD_FORMAT_WORDS); }
};

// Each time base owns six consecutive opcodes starting at its TONR32 register form, so renumbering
// them would break this test.
bool isTimer32(unsigned op) {
  for (unsigned base : {LOP_TONR32_1S_REG, LOP_TONR32_1MS_REG, LOP_TONR32_10MS_REG, LOP_TONR32_100MS_REG})
    if (op >= base && op < base + 6) return true;
  return false;
}
bool isTimer16(unsigned op) {
  return (op >= LOP_TON16_10MS_REG && op <= LOP_TONR16_100MS_IMM) ||
         (op >= LOP_TONR16_1S_REG && op <= LOP_TOF16_1S_IMM) ||
         (op >= LOP_TONR16_1MS_REG && op <= LOP_TOF16_1MS_IMM);
}
// Retentive timers carry one extra reference in front. The 1 s and 1 ms forms are named singly
// because their ranges in isTimer16 also hold timers without it.
bool retentive16(unsigned op) {
  return (op >= LOP_TONR16_10MS_REG && op <= LOP_TONR16_100MS_IMM) || op == LOP_TONR16_1S_REG ||
         op == LOP_TONR16_1S_IMM || op == LOP_TONR16_1MS_REG || op == LOP_TONR16_1MS_IMM;
}
bool retentive32(unsigned op) {
  return op == LOP_TONR32_1S_REG || op == LOP_TONR32_1S_IMM || op == LOP_TONR32_1MS_REG ||
         op == LOP_TONR32_1MS_IMM || op == LOP_TONR32_10MS_REG || op == LOP_TONR32_10MS_IMM ||
         op == LOP_TONR32_100MS_REG || op == LOP_TONR32_100MS_IMM;
}

// Typed header of LOP_BLOCK_MOVE and the array moves: true (type, flags set) when the
// two leading words are 0.
bool typedHeader(Walk& w, uint16_t* type, uint16_t* flags) {
  if (!w.room(2)) return false;
  // Nothing is consumed when the words are not both 0: they are then the start of the first
  // reference, and the caller reads them again as such.
  if (w.p[0] != 0 || w.p[1] != 0) return false;
  w.N(2);
  *type = w.T();
  *flags = w.T();
  return true;
}

void modbusExtension(Walk& w) {
  // The block is recognised only by the next word being 1023; the test against `end` covers an
  // instruction that closes the program.
  if (w.ok && w.p < w.end && *w.p == kExtension) {
    w.N(1);
    uint16_t n = w.T();
    if (n >= 1) w.N(2);  // forwarding-table length and a word not used
    if (n >= 2) w.R();   // forwarding table
    if (n >= 3) w.R();   // write-inhibit bit
    // The count is of entries, not words, because references vary in length. In 16-bit mode
    // without escapes, n = 5 takes the marker, the count, two words, two references and 5 - 3 = 2
    // further words, 8 in all.
    if (n > 3) w.N(n - 3u);
  }
}

void lreal(Walk& w) {
  uint16_t sub = w.T();
  switch (sub) {
    case 32: case 33: case 34: case 35: case 36: case 37: w.R(); break;
    case 38: case 48: w.R(); w.R(); break;
    case 39: w.R(); w.R(); w.T(); w.T(); w.Format(); break;
    // One reference, then four words of immediate data.
    case 49: w.R(); w.N(4); break;
    default: break;  // stack operations and unknown sub-operations
  }
}

// Mirrors the operand order of the flow handlers. References use R16 in both modes because those
// handlers call Lad_RegRef16; R would take two words in 32-bit mode and lose step.
void flow(Walk& w) {
  switch (w.T()) {
    case FLOW_ITS90_TO_68: w.R16(); w.T(); w.T(); w.R16(); break;
    case FLOW_CORRECTION: w.T(); w.R16(); w.T(); w.T(); w.R16(); break;
    case FLOW_LREAL_TO_REAL:
    case FLOW_REAL_TO_LREAL: w.R16(); w.R16(); break;
    case FLOW_DIVIDE:
    case FLOW_MULTIPLY:
    case FLOW_BASE_DENSITY: w.R16(); w.T(); w.T(); w.R16(); break;
    case FLOW_ROUND: w.R16(); w.T(); w.R16(); break;
    default: break;
  }
}

void canopen(Walk& w) {
  uint16_t head = w.T();
  unsigned sub = head & 0xFFu;
  // Codes 16 to 22 share the layouts of 0 to 6.
  if (sub >= 16 && sub <= 22) sub -= 16;
  if (!(head & 0x8000u)) {
    // With the top bit clear, bit 4 of the untouched head decides between two and four words.
    if (head & 0x10u) w.N(2);
    else w.N(4);
    return;
  }
  static const uint8_t dwords[] = {7, 7, 1, 2, 3, 3, 2};
  if (sub > 6) return;
  // Head 0x8011 has code 17, folded to 1: 7 dwords make 14 words, and the extra token below brings
  // the operands to 16 words including the head.
  w.N(2u * dwords[sub]);
  if (sub <= 1) w.T();
}

// File instructions: the walk starts just after the opcode.
void file(Walk& w, unsigned op, LadderPos at) {
  switch (op) {
    case LOP_FILE_RW: {  // CSV items: a block whose length in bytes stands at word 18
      // The walk stands at word 1, so 19 words here guarantee that at[18] can be read. With the
      // opcode that makes 20 words, the 40 bytes demanded below.
      if (!w.room(19)) return;
      uint32_t length = at[18];
      // The length counts from the opcode itself, so it is compared with the distance from `at`:
      // 50 bytes are 25 words, opcode included.
      if (length < 40 || static_cast<uint64_t>(w.end - at) < length / 2u) {
        w.ok = false;
        return;
      }
      w.p = at + length / 2u;
      if (w.p == at) w.ok = false;
      return;
    }
    case LOP_FILE_COPY: w.T(); w.D(); w.N(2); w.Name(); w.Name(); return;
    case LOP_FILE_READ:
    case LOP_FILE_WRITE: w.N(11); w.Name(); return;
    case LOP_FILE_RENAME: w.T(); w.D(); w.Name(); w.Name(); return;
    case LOP_FILE_DELETE: w.T(); w.D(); w.Name(); return;
    default: w.T(); w.D(); return;  // LOP_FILE_FORMAT
  }
}

void talkModem(Walk& w) {
  w.T();
  uint16_t function = w.T();
  // An unknown function has no layout; clearing `ok` makes the instruction length 0.
  if (!w.ok || function > 2) {
    w.ok = false;  // the instruction ends the scan
    return;
  }
  w.R();
  if (function == 0) {
    uint16_t length = w.T();
    // Text packs two characters to a word, rounded up: 5 characters take 3 words. From 1024 on, no
    // text follows.
    if (w.ok && length < 1024) w.N((length + 1u) / 2u);
  } else if (function == 1) {
    w.T();
    uint16_t length = w.T();
    // Unlike function 0, a length of 1024 or more is followed by one word.
    if (w.ok) w.N(length < 1024 ? (length + 1u) / 2u : 1u);
  } else {
    w.N(1);
  }
}

// Operands after the opcode; false for a token that is no instruction.
bool operands(Walk& w, unsigned op) {
  switch (op) {
    case LOP_END: case LOP_NOT: case LOP_TRUE: case LOP_FALSE: case LOP_OR: case LOP_AND: case LOP_POP:
    case LOP_REPUSH:
    case LOP_AND_NOT: case LOP_OR_NOT: case LOP_NAND: case LOP_NOR: case LOP_OR_SERIES: case LOP_AND_PARALLEL:
    case LOP_RETURN:
    case LOP_NOP_66: case LOP_NOP_67: case LOP_NOP_72: case LOP_NOP_88: case LOP_NOP_89: case LOP_NOP_138:
    case LOP_NOP_139: case LOP_NOP_159:
    case LOP_NOP_180: case LOP_NOP_181: case LOP_NOP_185: case LOP_NOP_186:
      return true;
    case LOP_CONTACT: case LOP_COIL: case LOP_COIL_POS_EDGE: case LOP_COIL_NEG_EDGE: case LOP_COIL_SET:
    case LOP_COIL_RESET: case LOP_COIL_NEGATED: w.B(); return true;
    case LOP_ALARM_SCREEN: case LOP_SCREEN_TEST: case LOP_SCREEN_CHANGE: w.T(); return true;
    case LOP_ALARM_LIST: w.N(3); w.B(); w.B(); w.B(); w.B(); w.B(); w.B(); return true;
    case LOP_JUMP_D: case LOP_CALL_D: w.D(); return true;
    case LOP_SKIP_FALSE: case LOP_JUMP_W: case LOP_CALL_W: w.T(); return true;
    case LOP_LOAD_S32_TO_S16: case LOP_LOAD_REAL_TO_S32: case LOP_LOAD_REAL_TO_S16: case LOP_LOAD_S32_TO_REAL:
    case LOP_LOAD_S16_TO_REAL: case LOP_LOAD_W: case LOP_STORE_W: case LOP_LOAD_D: case LOP_STORE_D:
    case LOP_LOAD_W_SX:
    case LOP_LOAD_BYTE: case LOP_STORE_BYTE: case LOP_CLOCK_SET: case LOP_CLOCK_SET_PTR: case LOP_STEP_ACTIVE:
    case LOP_LOAD_LREAL: case LOP_STORE_LREAL:
      w.R(); return true;
    case LOP_LOAD_IMM_W: case LOP_LOAD_IMM_W_SX: w.T(); return true;
    case LOP_LOAD_IMM_D: w.D(); return true;
    case LOP_LOAD_IMM_LREAL: w.N(4); return true;
    case LOP_MOVE_W: case LOP_MOVE_D: case LOP_STR_LENGTH: case LOP_U64_TO_TEXT: case LOP_PTR_COPY_D:
    case LOP_CSTR_COPY: case LOP_CSTR_APPEND: case LOP_CSTR_EQ: case LOP_CSTR_GT: case LOP_CSTR_GE:
      w.R(); w.R(); return true;
    case LOP_MOVE_IMM_W: w.R(); w.T(); return true;
    case LOP_FILL: case LOP_MAKE_POINTER: case LOP_PTR_BLOCK_COPY: case LOP_PTR_FILL: case LOP_TEXT_TO_NUMBER:
      w.R(); w.R(); w.T(); return true;
    case LOP_FILL_IMM: case LOP_PTR_FILL_IMM: w.R(); w.T(); w.T(); return true;
    case LOP_MOVE_IMM_D: case LOP_PTR_STORE_IMM_D: w.R(); w.D(); return true;
    case LOP_BLOCK_MOVE: {
      uint16_t type, flags;
      // An unsupported type ends the instruction after the four header words. Without a header the
      // && stops before `type`, which is then unset.
      if (typedHeader(w, &type, &flags) && (type < 1 || type > 4)) return true;
      w.R(); w.R(); w.T();
      return true;
    }
    case LOP_ARRAY_MOVE_SRC: case LOP_ARRAY_MOVE_DST: case LOP_ARRAY_MOVE_BOTH: {
      uint16_t type = 0, flags = 0;
      bool typed = typedHeader(w, &type, &flags);
      if (typed && (type < 1 || type > 5)) return true;
      w.R(); w.R(); w.T();
      if (typed) {
        bool always = type == 5;
        // Type 5 has an index for every indexed side; other types have one only when its flag is
        // set, 0x4 for the source and 0x8 for the destination. LOP_ARRAY_MOVE_BOTH with type 2 and
        // flags 0x4 thus reads a single index.
        if ((op == LOP_ARRAY_MOVE_SRC || op == LOP_ARRAY_MOVE_BOTH) && (always || (flags & 0x4u))) w.X();
        if ((op == LOP_ARRAY_MOVE_DST || op == LOP_ARRAY_MOVE_BOTH) && (always || (flags & 0x8u))) w.X();
      }
      return true;
    }
    case LOP_MULTI_SHIFT: case LOP_IEC_MULTI_SHIFT: w.T(); for (int k = 0; k < 6; ++k) w.R(); return true;
    case LOP_MULTI_ROTATE: case LOP_IEC_MULTI_ROTATE: w.T(); for (int k = 0; k < 4; ++k) w.R(); return true;
    case LOP_TALK_OPEN: w.N(4); return true;
    case LOP_TALK_SEND: case LOP_TALK_RECEIVE: w.T(); w.R(); w.R(); w.R(); return true;
    case LOP_TALK_CLOSE: w.T(); return true;
    case LOP_TALK_MODEM: talkModem(w); return true;
    case LOP_TALK_MODBUS: w.T(); for (int k = 0; k < 5; ++k) w.R(); modbusExtension(w); return true;
    case LOP_IEC_TALK_MODBUS:
      w.N(6);
      if (w.ok && w.p < w.end && *w.p == kExtension) {
        // Here the count is of words, unlike in modbusExtension: marker, count and that many words
        // are skipped together. room(2) comes first because p[1] is read directly.
        if (w.room(2)) w.N(2u + w.p[1]);
      }
      return true;
    case LOP_TALK_TRANSFER: {
      uint16_t m = w.T();
      // Modes above 3 carry no further operands.
      if (w.ok && m <= 3) { w.T(); w.R(); w.R(); w.R(); }
      return true;
    }
    case LOP_STR_COMPARE: case LOP_STR_COPY: w.T(); w.R(); w.R(); return true;
    case LOP_STR_COMPARE_TEXT: case LOP_STR_COPY_TEXT: {
      uint16_t len = w.T();
      w.R();
      // The reference stands between the length and its text, so the length is kept until now; 5
      // characters take 3 words, 0 take none.
      w.N((len + 1u) / 2u);
      return true;
    }
    case LOP_NUMBER_TO_TEXT: w.R(); w.R(); w.T(); w.T(); w.T(); w.Format(); return true;
    case LOP_CSTR_TO_NUMBER: case LOP_PTR_TEXT_TO_NUMBER: w.R(); w.R(); w.T(); return true;
    case LOP_PTR_NUMBER_TO_TEXT: case LOP_NUMBER_TO_CSTR:
      w.R(); w.R(); w.T(); w.T(); w.T(); w.Format(); return true;
    case LOP_COUNTER32: {  // 32-bit counter: sub-code, reset, register, preset
      uint16_t sub = w.T();
      w.R(); w.R();
      // Bit 0 of the sub-code marks an immediate preset, which is a full dword even in 16-bit
      // mode.
      if (sub & 1u) w.D();
      else w.R();
      return true;
    }
    case LOP_PID: case LOP_PID_DEP: case LOP_PID_TUNE: case LOP_PID_DEP_TUNE: case LOP_PID_PTR:
    case LOP_PID_PTR_DEP: case LOP_PID_PTR_TUNE: case LOP_PID_PTR_DEP_TUNE: {
      bool tune = op == LOP_PID_TUNE || op == LOP_PID_DEP_TUNE || op == LOP_PID_PTR_TUNE ||
                  op == LOP_PID_PTR_DEP_TUNE;
      w.T();
      for (int k = 0; k < 6; ++k) w.R();
      // The tuning forms add a reference and a word before the last common reference and one more
      // reference after it.
      if (tune) { w.R(); w.T(); }
      w.R();
      if (tune) w.R();
      return true;
    }
    case LOP_SUN_POSITION: w.R(); w.R(); w.X(); w.R(); w.R(); return true;
    case LOP_INDEXED_CONTACT: case LOP_INDEXED_COIL: w.T(); w.X(); return true;
    case LOP_INDEXED_LOAD_BYTE: case LOP_INDEXED_STORE_BYTE: case LOP_INDEXED_LOAD_W:
    case LOP_INDEXED_STORE_W: case LOP_INDEXED_LOAD_D: case LOP_INDEXED_STORE_D:
    case LOP_MASK_TEST16: case LOP_MASK_TEST32: case LOP_MASK_COIL16: case LOP_MASK_COIL32:
      w.R(); w.X(); return true;
    case LOP_PTR_LOAD_BYTE: case LOP_PTR_LOAD_W: case LOP_PTR_LOAD_D: case LOP_PTR_CONTACT:
    case LOP_PTR_STORE_BYTE: case LOP_PTR_STORE_W: case LOP_PTR_STORE_D: case LOP_PTR_COIL:
      w.R(); w.T(); return true;
    case LOP_MAKE_POINTER_INDEXED: w.R(); w.R(); w.X(); return true;
    case LOP_STEP_BRANCH: w.R(); w.N(8); return true;
    case LOP_CANOPEN: canopen(w); return true;
    case LOP_RECIPE: {
      w.T();
      uint32_t flags = w.D();
      w.D(); w.D();
      uint32_t product = w.D();
      // Inline data exists only with flag bit 0 clear and a value of at most 32. An odd value
      // rounds down: 7 gives 6 / 2 = 3 words.
      if (w.ok && !(flags & 1u) && product <= 32) w.N((product & ~1u) / 2u);
      return true;
    }
    case LOP_SCHED_TIME_OF_DAY: for (int k = 0; k < 4; ++k) w.R(); return true;
    case LOP_SCHED_DAY_OF_WEEK_IMM: case LOP_SCHED_MONTH_OF_YEAR_IMM: w.T(); return true;
    case LOP_SCHED_DAY_OF_WEEK_REG: case LOP_SCHED_DAY_OF_MONTH_REG: case LOP_SCHED_MONTH_OF_YEAR_REG:
    case LOP_SCHED_YEAR_REG: w.R(); return true;
    case LOP_SCHED_DAY_OF_MONTH_IMM: w.D(); return true;
    case LOP_SCHED_YEAR_IMM: w.T(); w.T(); return true;
    case LOP_FLOW: flow(w); return true;
    case LOP_BIT_STRING: w.N(8); return true;
    case LOP_PRESS_KEY:
      // Same order as PressKeyProcess: key, bit address, then the optional block whose second word
      // counts the words after it.
      w.T(); w.B();
      if (w.ok && w.p < w.end && *w.p == kExtension) {
        w.N(1);
        uint16_t n = w.T();
        w.N(n);
      }
      return true;
    case LOP_ALARM_HANDLER: w.N(9); return true;
    case LOP_LREAL: lreal(w); return true;
    case LOP_NETWORK_ID: w.B(); return true;
    case LOP_AND16: case LOP_OR16: case LOP_XOR16: case LOP_NOT16: case LOP_AND32: case LOP_OR32:
    case LOP_XOR32: case LOP_NOT32: case LOP_DEG_TO_RAD: case LOP_RAD_TO_DEG:
    case LOP_SHL16: case LOP_SHR16: case LOP_ROL16: case LOP_ROR16: case LOP_SHL32: case LOP_SHR32:
    case LOP_ROL32: case LOP_ROR32:
      return true;
    default:
      break;
  }
  // These families take no operand words. The tests are ranges, so a new opcode numbered inside
  // one inherits its layout.
  if ((op >= LOP_ADD_S16 && op <= LOP_DIV_REAL) || (op >= LOP_ABS_S16 && op <= LOP_ATAN_REAL) ||
      (op >= LOP_EQ_S16 && op <= LOP_GE_REAL) || (op >= LOP_RANGE_S16 && op <= LOP_RANGE_REAL) ||
      (op >= LOP_MUL_U8 && op <= LOP_ROR_U8) || (op >= LOP_GT_U8 && op <= LOP_GE_S8))
    return true;
  if (op >= LOP_ADD_U && op <= LOP_MOD_U) {
    w.T();
    return true;
  }
  if ((op >= LOP_LOAD_U8_TO_16 && op <= LOP_LOAD_REAL_TO_U32) ||
      (op >= LOP_LOAD_S8_TO_S16 && op <= LOP_LOAD_REAL_TO_S8)) {
    w.R();
    return true;
  }
  return false;
}

}  // namespace

uint32_t Lad_InstructionWords(LadderPos at, LadderPos end, bool mode16) {
  if (at >= end) return 0;
  unsigned op = *at;
  // Values from 1024 up count as a single word, with no operands examined.
  if (op >= 1024) return 1;
  Walk w{at + 1, end, mode16};
  // Timers, counters and file instructions read their opcode themselves.
  if (op >= LOP_CTU16_REG && op <= LOP_CTD16_IMM) {
    w.R(); w.R();
    // In the counter and timer families an odd opcode has an immediate preset and an even one a
    // register reference.
    if (op & 1u) w.T();
    else w.R();
  } else if (isTimer16(op)) {
    if (retentive16(op)) w.R();
    w.R();
    if (op & 1u) w.T();
    else w.R();
  } else if (isTimer32(op)) {
    if (retentive32(op)) w.R();
    w.R();
    // The 32-bit timers take their immediate preset as a dword, where the 16-bit ones take one
    // word.
    if (op & 1u) w.D();
    else w.R();
  } else if (op >= LOP_FILE_RW && op <= LOP_FILE_FORMAT) {
    file(w, op, at);
  } else if (!operands(w, op)) {
    return 0;
  }
  // One check covers every read above, because a failure in Walk is permanent.
  if (!w.ok) return 0;
  return static_cast<uint32_t>(w.p - at);
}

// `words` must be the length Lad_InstructionWords gave for `at`, since the offset words are read
// without a bounds check. Targets are word indexes from `start`; entries past the returned count
// are left unwritten.
int Lad_JumpTargets(LadderPos at, uint32_t words, LadderPos start, LadderPos end, uint32_t targets[4]) {
  if (words == 0) return 0;
  // 64-bit arithmetic keeps an index plus any 32-bit offset from wrapping before the range test.
  const int64_t after = (at + words) - start, size = end - start;
  int64_t t[4];
  int n = 0;
  switch (*at) {
    case LOP_JUMP_D:
    case LOP_CALL_D:
      t[n++] = after + static_cast<int32_t>(static_cast<uint32_t>(at[1]) | static_cast<uint32_t>(at[2]) << 16);
      break;
    // This offset is unsigned, so the skip only goes forward.
    case LOP_SKIP_FALSE: t[n++] = after + at[1]; break;
    case LOP_JUMP_W:
    // Sign extension allows backward jumps: a two-word jump at index 10 with offset 0xFFFC (-4)
    // leads to 12 - 4 = 8.
    case LOP_CALL_W: t[n++] = after + static_cast<int16_t>(at[1]); break;
    case LOP_STEP_BRANCH:
      // Each offset counts from the position just after its own dword.
      for (int k = 0; k < 4; ++k) {
        // The four dwords are located from the end of the instruction, because the reference
        // before them may take one or two words.
        LadderPos d = at + words - 8 + 2 * k;
        t[n++] = (d + 2 - start) + static_cast<int32_t>(static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 16);
      }
      break;
    default: return 0;
  }
  int kept = 0;
  for (int k = 0; k < n; ++k)
    if (t[k] >= 0 && t[k] <= size) targets[kept++] = static_cast<uint32_t>(t[k]);
  // Targets outside the program have been dropped, while one equal to `size`, just past the last
  // word, is kept. Repeated targets are not merged.
  return kept;
}
