// Ladder interpreter: runs the downloaded token program once per scan.
//
// The program is a stream of 16-bit tokens: bit contacts from 1024, opcodes
// below 576 with their operands inline, LOP_END. Two evaluation stacks (logic
// and word) and a call stack live in fixed static storage. Everything the
// program supplies (operand addresses, stack depths, jump targets, the end of
// the stream) is checked before use; a bad program ends the scan with the word
// position of the failing instruction.
#pragma once

#include <cstdint>

#include "core/regs/plc_reg.h"
#include "core/regs/reg_operand.h"
#include "ladder/lad_routine.h"

extern const uint8_t on_mask[8];
extern const uint8_t off_mask[8];
extern const uint16_t on_mask_w[16];

constexpr int LAD_LSTACK = 20;  // logic stack entries
constexpr int LAD_WSTACK = 40;  // word stack entries
constexpr int LAD_CALLS = 8;    // call nesting

// Logic stack: l_ptr points at the top entry; l_stack[0] is the bottom slot.
// A pop only moves the pointer, so a re-push brings the old entry back.
extern uint8_t l_stack[LAD_LSTACK];
extern uint8_t* l_ptr;
// Word stack: w_ptr points just past the last word; grows upward.
extern uint16_t w_stack[LAD_WSTACK];
extern uint16_t* w_ptr;
extern LadderPos call_stack[LAD_CALLS];
extern int8_t call_stack_index;

// Scan timing.
extern int32_t local_scan_time;     // ms since the previous scan
extern int32_t local_scan_time_rm;  // 100-us counts carried to the next scan
extern uint32_t local_frt_100us;    // FrtTicks of this scan
extern uint16_t time_frt_100us;     // low 14 bits of the timers' clock: FrtTicks less the time between runs
// The timers' clock is FrtTicks less the time between runs: a timer that the
// first scan of a run does not reach (its subroutine not called yet, its rung
// jumped over) counts none of the stop when it runs again, like the timers
// the first scan renews. The counts taken off, and whether a scan ran yet.
extern uint32_t lad_timer_pause;
extern bool lad_timer_ran;

// Screen requests of the scan (published at END).
extern uint16_t alarm_screen_req;
// Alarm-list cursor and input edges (kept across scans), and its search index.
extern uint16_t alarm_status;
extern int16_t tmp_i;
extern uint16_t screen_change_req;
extern uint16_t old_change_screen;

// Length argument of LogicUpdate meaning "the length stored in the table
// header in front of the program" (ladder table or on-line ladder table).
constexpr uint32_t LAD_TABLE_LENGTH = 0xFFFFFFFFu;

// Back to the state before the first scan: stacks empty, no screen request
// seen or pending, no program position or fault, no alarm cursor or edges.
void Ladder_ResetState();

// Runs the program once. Returns -1 when END was reached (or an IEC cycle ran
// in its place), otherwise the word position of the failing instruction.
int LogicUpdate(const uint8_t* program, uint32_t lengthBytes = LAD_TABLE_LENGTH);
// Words LogicUpdate runs of a program given so: the length, or for
// LAD_TABLE_LENGTH the table header's (an empty header: its default END
// program), never beyond the table's storage.
uint32_t Lad_ProgramWords(const uint8_t* program, uint32_t lengthBytes);

// ---- Engine internals shared by the instruction families ------------------

extern LadderPos lad_pc;     // program position
extern LadderPos lad_start;  // first token of the running program
extern LadderPos lad_end;    // first word after it
extern LadderPos lad_op;     // position just after the opcode being executed
extern uint8_t lad_fault;    // a decoder met an operand it could not use
extern int32_t lad_result;   // what LogicUpdate returns once a handler stops

// A handler executes one opcode (lad_pc just after it). It returns true to go
// on, false to end the scan with lad_result.
using LadOpFn = bool (*)(unsigned op);
constexpr unsigned LAD_OPCODES = 576;

// The dispatch table (LAD_OPCODES entries; invalid opcodes fail).
const LadOpFn* Lad_Handlers();

// Map value of a program word where no record of the decoded form starts.
constexpr uint32_t LAD_NO_RECORD = 0xFFFFFFFFu;

// Runs instructions from *at with the logic-stack top in l_ptr. Without a map
// it runs until the scan ends and returns false (lad_result set). With the
// decoded form's map it also stops once an instruction has left the position
// on a word the map knows, and returns true with *at there.
bool Lad_Interpret(LadderPos* at, const uint32_t* map);

// Each family fills its entries of the dispatch table.
void LadBits_Register(LadOpFn* table);
void LadLoad_Register(LadOpFn* table);
void LadMath_Register(LadOpFn* table);
void LadAlarm_Register(LadOpFn* table);
void LadMove_Register(LadOpFn* table);
void LadString_Register(LadOpFn* table);
void LadRoutine_Register(LadOpFn* table);
void LadSunPos_Register(LadOpFn* table);

// Ends the scan with an error at the given position / just after the opcode.
inline bool Lad_FailAt(LadderPos position) {
  lad_result = static_cast<int32_t>(position - lad_start);
  return false;
}
inline bool Lad_Fail() { return Lad_FailAt(lad_op); }

// ---- Checked operand decoders ---------------------------------------------
// Each reads at *pos and advances it. On a read past the program or an
// address outside the register file it sets lad_fault and returns false.

inline bool Lad_Bad() {
  lad_fault = 1;
  return false;
}

inline bool Lad_Token(LadderPos* pos, uint16_t* value) {
  if (*pos >= lad_end) return Lad_Bad();
  *value = *(*pos)++;
  return true;
}

// Two tokens, low word first.
inline bool Lad_Dword(LadderPos* pos, uint32_t* value) {
  if (lad_end - *pos < 2) return Lad_Bad();
  *value = static_cast<uint32_t>((*pos)[0]) | static_cast<uint32_t>((*pos)[1]) << 16;
  *pos += 2;
  return true;
}

inline bool Lad_Skip(LadderPos* pos, uint32_t words) {
  if (static_cast<uint64_t>(lad_end - *pos) < words) return Lad_Bad();
  *pos += words;
  return true;
}

// The three register windows that 32-bit addresses reach.
inline PlcRegAddr Lad_Remap(uint32_t a) { return PlcReg_Remap(a); }

// Register reference in the 16-bit form: one token, or 1776/1777 and one
// word n (n + 0x10000 / n + 0x20000).
inline bool Lad_RegRef16(LadderPos* pos, PlcRegAddr* a) {
  uint16_t w;
  if (!Lad_Token(pos, &w)) return false;
  if (w == 1776 || w == 1777) {
    uint16_t n;
    if (!Lad_Token(pos, &n)) return false;
    *a = n + (w == 1776 ? 0x10000u : 0x20000u);
  } else {
    *a = w;
  }
  return true;
}

// Register reference in the program's operand mode: the 16-bit form, or two
// tokens, remapped. The value is returned as it stands (below 1024 it is a
// constant for some instructions).
inline bool Lad_RegRef(LadderPos* pos, PlcRegAddr* a) {
  if (RegTokLen_16b) return Lad_RegRef16(pos, a);
  uint32_t d;
  if (!Lad_Dword(pos, &d)) return false;
  *a = Lad_Remap(d);
  return true;
}

// Word index of a register address with room for n words, or a fault.
inline bool Lad_WordAt(PlcRegAddr a, uint32_t n, uint32_t* word) {
  if (a < 1024u) return Lad_Bad();
  uint32_t w = (a - 1024u) / 16u;
  if (w + n > PLC_REG_WORDS) return Lad_Bad();
  *word = w;
  return true;
}

inline bool Lad_ByteAt(PlcRegAddr a, uint32_t n, uint32_t* byte) {
  if (a < 1024u) return Lad_Bad();
  uint32_t b = (a - 1024u) / 8u;
  if (static_cast<uint64_t>(b) + n > PLC_REG_BYTES) return Lad_Bad();
  *byte = b;
  return true;
}

inline bool Lad_BitAt(PlcRegAddr a, uint32_t* bit) {
  if (a < 1024u || (a - 1024u) / 8u >= PLC_REG_BYTES) return Lad_Bad();
  *bit = a - 1024u;
  return true;
}

// Word operand covering n words.
inline bool Lad_WordOp(LadderPos* pos, uint32_t n, uint32_t* word) {
  PlcRegAddr a;
  return Lad_RegRef(pos, &a) && Lad_WordAt(a, n, word);
}

// Byte operand covering n bytes.
inline bool Lad_ByteOp(LadderPos* pos, uint32_t n, uint32_t* byte) {
  PlcRegAddr a;
  return Lad_RegRef(pos, &a) && Lad_ByteAt(a, n, byte);
}

// Bit operand: 16-bit mode one token without escapes; 32-bit mode remapped.
inline bool Lad_BitOp(LadderPos* pos, uint32_t* bit) {
  PlcRegAddr a;
  if (RegTokLen_16b) {
    uint16_t w;
    if (!Lad_Token(pos, &w)) return false;
    a = w;
  } else {
    uint32_t d;
    if (!Lad_Dword(pos, &d)) return false;
    a = Lad_Remap(d);
  }
  return Lad_BitAt(a, bit);
}

// Bit given as a register reference (escapes allowed), as the reset inputs of
// timers and counters use.
inline bool Lad_BitRef(LadderPos* pos, uint32_t* bit) {
  PlcRegAddr a;
  return Lad_RegRef(pos, &a) && Lad_BitAt(a, bit);
}

// Short index operand covering n words: 16-bit mode as a word operand; 32-bit
// mode only the low 16 bits count, without remap.
inline bool Lad_IndexOp(LadderPos* pos, uint32_t n, uint32_t* word) {
  if (RegTokLen_16b) return Lad_WordOp(pos, n, word);
  uint32_t d;
  if (!Lad_Dword(pos, &d)) return false;
  uint32_t w = ((d & 0xFFFFu) / 16u - 64u) & 0xFFFFu;
  if (w + n > PLC_REG_WORDS) return Lad_Bad();
  *word = w;
  return true;
}

// ---- Register-file helpers --------------------------------------------------

// Bit n of a byte image (the register file or its shadow copy).
inline bool Lad_BitOf(const uint8_t* bytes, uint32_t bit) { return (bytes[bit >> 3] & on_mask[bit & 7]) != 0; }
inline void Lad_PutBitOf(uint8_t* bytes, uint32_t bit, bool on) {
  // Without a branch: coils follow data that no predictor learns.
  uint8_t& b = bytes[bit >> 3];
  const uint8_t m = on_mask[bit & 7];
  b = static_cast<uint8_t>((b & ~m) | (m & -static_cast<uint8_t>(on)));
}
inline bool Lad_GetBit(uint32_t bit) { return Lad_BitOf(PlcRegBytes(), bit); }
inline void Lad_PutBit(uint32_t bit, bool on) { Lad_PutBitOf(PlcRegBytes(), bit, on); }
inline uint32_t Lad_GetU32(uint32_t word) {
  return static_cast<uint32_t>(plc_reg[word]) | static_cast<uint32_t>(plc_reg[word + 1]) << 16;
}
inline void Lad_PutU32(uint32_t word, uint32_t v) {
  plc_reg[word] = static_cast<uint16_t>(v);
  plc_reg[word + 1] = static_cast<uint16_t>(v >> 16);
}

// Clears the rung flag (the logic-stack top): the data fault of an instruction.
inline void Lad_ClearFlag() { *l_ptr = 0; }

// Byte offset held in the register pair at word (a pointer into the register
// file), when n bytes from it lie inside the file.
inline bool Lad_PtrRoom(uint32_t word, uint32_t n, uint32_t* byte) {
  uint32_t off = Lad_GetU32(word);
  if (static_cast<uint64_t>(off) + n > PLC_REG_BYTES) return false;
  *byte = off;
  return true;
}

// ---- Stack helpers ----------------------------------------------------------

inline bool Lad_LPush(uint8_t v) {
  if (l_ptr >= &l_stack[LAD_LSTACK - 1]) return Lad_Bad();
  *++l_ptr = v;
  return true;
}
// Entries above the bottom slot that a pop may remove.
inline bool Lad_LHas(int n) { return l_ptr - l_stack >= n; }
// Series (LOP_AND) and parallel (LOP_OR) combination of the two top entries,
// on a given top pointer (the interpreter keeps it in a local).
inline bool Lad_And(uint8_t*& lp) {
  if (lp == l_stack) return false;
  uint8_t a = *lp--;
  if (!a) *lp = 0;
  return true;
}
inline bool Lad_Or(uint8_t*& lp) {
  if (lp == l_stack) return false;
  uint8_t a = *lp--;
  if (a) *lp = 0xFF;
  return true;
}
inline bool Lad_WHas(int n) { return w_ptr - w_stack >= n; }
inline bool Lad_WRoom(int n) { return &w_stack[LAD_WSTACK] - w_ptr >= n; }
inline void Lad_WPush32(uint32_t v) {
  w_ptr[0] = static_cast<uint16_t>(v);
  w_ptr[1] = static_cast<uint16_t>(v >> 16);
  w_ptr += 2;
}
// 32-bit value whose low word is at p.
inline uint32_t Lad_W32(const uint16_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 16;
}
inline void Lad_W32Set(uint16_t* p, uint32_t v) {
  p[0] = static_cast<uint16_t>(v);
  p[1] = static_cast<uint16_t>(v >> 16);
}
